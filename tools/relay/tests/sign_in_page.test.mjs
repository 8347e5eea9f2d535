// The stand-in relay's sign-in page in Chromium, served by pelko-relay itself. The program's page
// interface is given to the page through an init script that records each invoke.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { needBrowser, startChromium, stopChromium } from "../../testkit/chromium.mjs";

const RELAY = process.env.PELKO_RELAY;

let browser;
const relays = [];

// Starts pelko-relay on a free port; its printed address and the lines it prints after it.
async function startRelay(args = []) {
  const child = spawn(RELAY, ["--listen", "127.0.0.1:0", ...args], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  relays.push(child);
  const lines = [];
  let waiting = null;
  let pending = "";
  child.stdout.on("data", (data) => {
    pending += String(data);
    for (let at; (at = pending.indexOf("\n")) >= 0; ) {
      lines.push(pending.slice(0, at));
      pending = pending.slice(at + 1);
      if (waiting) waiting();
    }
  });
  const line = (index) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the relay printed nothing more")), 10000);
      const check = () => {
        if (lines.length > index) {
          clearTimeout(timer);
          waiting = null;
          resolve(lines[index]);
        }
      };
      waiting = check;
      check();
    });
  const first = await line(0);
  const base = /^listening on (http:\/\/\S+)$/.exec(first);
  assert.ok(base, first);
  return { base: base[1], line };
}

before(async () => {
  browser = await startChromium();
});

after(async () => {
  await stopChromium();
  for (const child of relays) child.kill();
});

// Waits (at most 10 s) until `ready` holds.
async function until(page, ready) {
  for (let i = 0; i < 200 && !ready(); i++) await page.waitForTimeout(50);
  assert.ok(ready(), "waited 10 s");
}

async function openPage(t, base) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const invokes = [];
  await page.exposeBinding("__pelkoInvoke", (_source, name) => {
    invokes.push(name);
    return null;
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations.push(e.violatedDirective);
    });
    window.pelko = { invoke: (name) => window.__pelkoInvoke(name) };
  });
  t.after(async () => {
    const violations = await page.evaluate(() => window.__violations);
    await context.close();
    assert.deepEqual(violations, [], "no policy violation");
  });
  await page.goto(base + "/");
  return { page, invokes };
}

test("signs in, opens the pairing window, sends the pad and signs out", async (t) => {
  if (!needBrowser(t)) return;
  const relay = await startRelay();
  const { page, invokes } = await openPage(t, relay.base);
  assert.equal(await page.evaluate(() => localStorage.getItem("token")), null);
  assert.deepEqual(invokes, []);

  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByText("Signed in as demo").waitFor();
  const token = await page.evaluate(() => localStorage.getItem("token"));
  assert.match(token, /^[A-Za-z0-9_-]{43}$/);

  await page.getByRole("button", { name: "Use my phone" }).click();
  await until(page, () => invokes.length > 0);
  assert.deepEqual(invokes, ["phone_window"]);

  await page.locator("#pad").fill('Hello "pad"');
  assert.equal(await relay.line(1), '"Hello \\"pad\\""');

  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByText("Signed out").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("token")), null);
  // The token is revoked: signing it out again is refused.
  const again = await fetch(relay.base + "/api/sign-out", {
    method: "POST",
    headers: { Authorization: "Bearer " + token },
  });
  assert.equal(again.status, 401);
});

test("with --auto it signs in at load and opens the pairing window once", async (t) => {
  if (!needBrowser(t)) return;
  const relay = await startRelay(["--auto"]);
  const { page, invokes } = await openPage(t, relay.base);
  await page.locator("body[data-loaded='1']").waitFor();
  assert.deepEqual(invokes, ["phone_window"]);
  const token = await page.evaluate(() => localStorage.getItem("token"));
  assert.match(token, /^[A-Za-z0-9_-]{43}$/);
  await page.reload();
  await page.locator("body[data-loaded='1']").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("token")), token);
  assert.deepEqual(invokes, ["phone_window"]);
});

test("the phone page is not here", async () => {
  const relay = await startRelay();
  const answer = await fetch(relay.base + "/remote");
  assert.equal(answer.status, 404);
  assert.equal(
    await answer.text(),
    "This stand-in has no phone page; the phone simulator plays the phone.",
  );
});
