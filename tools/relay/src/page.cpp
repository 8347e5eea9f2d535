#include "page.hpp"

namespace pelko::relay {

std::string sign_in_page(bool auto_pair) {
  std::string page = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pelko sign-in</title>
<script src="/sign-in.js" defer></script>
</head>
<body data-auto=")";
  page += auto_pair ? "1" : "0";
  page += R"(">
<h1>Pelko</h1>
<p id="state">Signed out</p>
<p>
<button id="sign-in" type="button">Sign in</button>
<button id="sign-out" type="button">Sign out</button>
<button id="phone" type="button">Use my phone</button>
</p>
<p><label for="pad">Text</label><br>
<textarea id="pad" rows="6" cols="60"></textarea></p>
</body>
</html>
)";
  return page;
}

std::string_view sign_in_script() {
  return R"js('use strict';
(() => {
  const state = () => document.getElementById('state');
  const show = () => {
    state().textContent = localStorage.getItem('token') ? 'Signed in as demo' : 'Signed out';
  };
  const signIn = async () => {
    const answer = await fetch('/api/sign-in', { method: 'POST' });
    if (!answer.ok) throw new Error('sign-in failed: ' + answer.status);
    const { token } = await answer.json();
    localStorage.setItem('token', token);
    show();
  };
  const signOut = async () => {
    const token = localStorage.getItem('token');
    localStorage.removeItem('token');
    show();
    if (token) {
      await fetch('/api/sign-out', { method: 'POST', headers: { Authorization: 'Bearer ' + token } });
    }
  };
  const openPairing = () => {
    if (window.pelko && window.pelko.invoke) return window.pelko.invoke('phone_window');
    state().textContent = 'Open this page in Pelko to use your phone';
    return Promise.resolve(null);
  };
  let sending = Promise.resolve();
  const sendPad = () => {
    const text = document.getElementById('pad').value;
    sending = sending.then(() => fetch('/api/pad', { method: 'POST', body: text })).catch(() => {});
  };
  document.addEventListener('DOMContentLoaded', async () => {
    document.getElementById('sign-in').addEventListener('click', () => signIn().catch(() => {}));
    document.getElementById('sign-out').addEventListener('click', () => signOut().catch(() => {}));
    document.getElementById('phone').addEventListener('click', () => openPairing().catch(() => {}));
    document.getElementById('pad').addEventListener('input', sendPad);
    show();
    try {
      if (document.body.dataset.auto === '1') {
        if (!localStorage.getItem('token')) await signIn();
        if (!sessionStorage.getItem('paired-once')) {
          sessionStorage.setItem('paired-once', '1');
          await openPairing();
        }
      }
    } catch (e) {
      state().textContent = String(e);
    }
    document.body.dataset.loaded = '1';
  });
})();
)js";
}

}  // namespace pelko::relay
