"use strict";
// The pairing page: draws the phone-state record, polls it every second and on the "phone" event,
// and sends the user's choices to the shell. Refused calls are not caught: the next poll redraws.

const HOST = "@PELKO_HOST@";
const HIDE_AFTER_MS = 300000;
const POLL_MS = 1000;

const $ = (id) => document.getElementById(id);
let expiry = null;

function statusText(s) {
  if (!s.signedIn) return "Sign in to Pelko in the main window first.";
  if (!s.online) return "Connecting…";
  if (s.code) return "Scan this with your phone’s camera, then sign in as the same person. It works once, for five minutes.";
  if (s.connected) return "Your phone is connected.";
  if (s.phones.length > 0) return "Open " + HOST + "/remote on your phone to connect.";
  return "You’ll see this screen on your phone, and can tap and type.";
}

function modelText(f, running, lowMemory) {
  if (running) return "Downloading the screen model: " + f.getting + "%";
  if (f.failed) return f.failed;
  if (!f.possible) return "The screen model can’t run on this PC, so Find uses names and words.";
  if (!f.ready) return "The screen model isn’t installed. Until it is, Find uses names and words.";
  if (f.mode === "light") return "The screen model is installed, but Light doesn’t use it.";
  if (lowMemory) {
    return "The screen model is installed, but needs " + f.needMb.toLocaleString() +
      " MB of free memory. " + f.freeMb.toLocaleString() + " MB is free now.";
  }
  return "The screen model is installed and ready.";
}

const LAST_TEXTS = {
  name: "Last time, it was found by its name.",
  reading: "Last time, it was found by reading the screen.",
  model: "Last time, it was found by the screen model.",
};

function drawFind(f, busy) {
  $("find").hidden = busy;
  for (const radio of document.getElementsByName("mode")) radio.checked = radio.value === f.mode;
  const running = f.getting !== null && f.getting !== undefined;
  const lowMemory = f.freeMb < f.needMb;
  $("get").hidden = !f.possible || f.ready || running;
  $("cancel").hidden = !running;
  const text = modelText(f, running, lowMemory);
  if ($("model").textContent !== text) $("model").textContent = text;
  $("last").textContent = Object.hasOwn(LAST_TEXTS, f.last) ? LAST_TEXTS[f.last] : "";
}

function phoneRow(phone) {
  const row = document.createElement("li");
  const added = document.createElement("span");
  const day = new Date(phone.added * 1000).toLocaleDateString(undefined, { day: "numeric", month: "long" });
  added.textContent = "Phone added " + day;
  const remove = document.createElement("button");
  remove.textContent = "Remove";
  remove.addEventListener("click", () => { window.pelko.invoke("remove_phone", { id: phone.id }); });
  row.append(added, remove);
  return row;
}

function draw(s) {
  drawFind(s.find, Boolean(s.code));
  $("code").hidden = !s.code;
  // The code's markup is made by the shell from the pairing code, never taken from the web.
  $("code").innerHTML = s.code || "";
  $("show").hidden = !s.online || Boolean(s.code);
  $("stop").hidden = !s.connected;
  $("show").textContent = s.phones.length > 0 ? "Add a phone" : "Show code";
  $("text").textContent = statusText(s);
  $("phones").replaceChildren(...s.phones.map(phoneRow));
}

async function refresh() {
  draw(await window.pelko.invoke("phone_state"));
}

function restartHideTimer() {
  if (expiry !== null) clearTimeout(expiry);
  expiry = setTimeout(async () => {
    expiry = null;
    await window.pelko.invoke("hide_code");
    await refresh();
  }, HIDE_AFTER_MS);
}

for (const radio of document.getElementsByName("mode")) {
  radio.addEventListener("change", async () => {
    await window.pelko.invoke("find_mode", { mode: radio.value });
    await refresh();
  });
}
$("get").addEventListener("click", async () => {
  await window.pelko.invoke("get_model");
  await refresh();
});
$("cancel").addEventListener("click", async () => {
  await window.pelko.invoke("cancel_model");
  await refresh();
});
$("show").addEventListener("click", () => {
  window.pelko.invoke("show_code");
  restartHideTimer();
});
$("stop").addEventListener("click", () => { window.pelko.invoke("stop_phones"); });

window.pelko.invoke("listen", { event: "phone", target: "any", handler: window.pelko.callback(draw) });
refresh();
setInterval(refresh, POLL_MS);
