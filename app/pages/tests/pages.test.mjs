// The pairing page and the control bar in Chromium, served by the page server exactly as the
// shell serves them (fresh style nonce, content security policy). The shell's page interface is
// given to the page through an init script that forwards to this test, which plays the shell: it
// answers phone_state with the record the test sets, records every call, and refuses the commands
// a test names.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { REQUIRED, needBrowser, startChromium, stopChromium } from "../../../tools/testkit/chromium.mjs";

const SERVER = process.env.PELKO_PAGE_SERVER;
const SHOTS = process.env.PELKO_PAGE_SHOTS;
const SCRIPTS = process.env.PELKO_PAGE_SCRIPTS;

let server;
let origin;
let browser;

before(async () => {
  server = spawn(SERVER, [], { stdio: ["ignore", "pipe", "inherit"] });
  origin = await new Promise((resolve, reject) => {
    server.stdout.once("data", (data) => {
      const port = /port (\d+)/.exec(String(data));
      port ? resolve(`http://127.0.0.1:${port[1]}`) : reject(new Error(String(data)));
    });
    server.once("error", reject);
  });
  browser = await startChromium();
});

after(async () => {
  await stopChromium();
  server.kill();
});

function record(changes = {}) {
  const find = { mode: "auto", getting: null, failed: null, possible: true, ready: true,
                 freeMb: 8000, needMb: 3000, last: null, ...(changes.find || {}) };
  return { code: null, online: true, signedIn: true, connected: 0, phones: [], ...changes, find };
}

// A page with the shell's interface, playing the shell's side.
async function openPage(t, file, { locale = "en-GB", state = record(), clock = false } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 420, height: 900 } });
  const page = await context.newPage();
  t.after(async () => {
    const violations = await page.evaluate(() => window.__violations);
    await context.close();
    assert.deepEqual(violations, [], "no policy violation");
  });
  const shell = { state, calls: [], refused: new Set(), handler: null, page };
  await page.exposeBinding("__pelkoShell", (_source, name, args) => {
    shell.calls.push(args === null ? { name } : { name, args });
    if (shell.refused.has(name)) throw new Error(`Command ${name} not allowed by ACL`);
    if (name === "phone_state") return shell.state;
    if (name === "listen") shell.handler = args.handler;
    return null;
  });
  await page.addInitScript(() => {
    const handlers = new Map();
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
    window.pelko = {
      invoke: (name, args) => window.__pelkoShell(name, args === undefined ? null : args),
      callback: (fn) => { const id = handlers.size + 1; handlers.set(id, fn); return id; },
    };
    window.__pelkoCall = (id, payload) => handlers.get(id)(payload);
  });
  if (clock) await page.clock.install({ time: 0 });
  if (clock === "paused") await page.clock.pauseAt(0);
  await page.goto(`${origin}/${file}`);
  if (file === "phone.html") await page.waitForFunction(() => document.getElementById("text").textContent !== "");
  // The record of a "phone" event, drawn at once.
  shell.emit = async (next) => {
    shell.state = next;
    await page.evaluate(([id, payload]) => window.__pelkoCall(id, payload), [shell.handler, next]);
  };
  return shell;
}

const text = (page, id) => page.$eval(`#${id}`, (e) => e.textContent);
const hidden = (page, id) => page.$eval(`#${id}`, (e) => e.hidden);
const shown = async (page, selector) => page.$eval(selector, (e) => getComputedStyle(e).display !== "none");

test("the nonce'd style applies and the page listens for the phone event", async (t) => {
  if (!needBrowser(t)) return;
  const { page, calls } = await openPage(t, "phone.html");
  assert.equal(await page.$eval("body", (e) => getComputedStyle(e).backgroundColor), "rgb(246, 241, 234)");
  assert.deepEqual(calls.slice(0, 2), [
    { name: "listen", args: { event: "phone", target: "any", handler: 1 } },
    { name: "phone_state" },
  ]);
});

test("the status text is the first that applies", async (t) => {
  if (!needBrowser(t)) return;
  const shell = await openPage(t, "phone.html");
  const phone = { id: "0001020304050607", added: 1741132800 };
  const rows = [
    [{ signedIn: false, online: false, code: "<svg></svg>", connected: 1, phones: [phone] }, "Sign in to Pelko in the main window first."],
    [{ online: false, code: "<svg></svg>", connected: 1, phones: [phone] }, "Connecting…"],
    [{ code: "<svg></svg>", connected: 1, phones: [phone] }, "Scan this with your phone’s camera, then sign in as the same person. It works once, for five minutes."],
    [{ connected: 2, phones: [phone] }, "Your phone is connected."],
    [{ phones: [phone] }, "Open pelko.invalid/remote on your phone to connect."],
    [{}, "You’ll see this screen on your phone, and can tap and type."],
  ];
  for (const [changes, want] of rows) {
    await shell.emit(record(changes));
    assert.equal(await text(shell.page, "text"), want);
  }
});

test("signed out with a code shows the code and hides Find", async (t) => {
  if (!needBrowser(t)) return;
  const shell = await openPage(t, "phone.html");
  await shell.emit(record({ signedIn: false, code: '<svg id="qr" viewBox="0 0 1 1"></svg>' }));
  assert.equal(await text(shell.page, "text"), "Sign in to Pelko in the main window first.");
  assert.equal(await shown(shell.page, "#code"), true);
  assert.equal(await shown(shell.page, "#find"), false);
  assert.equal(await shown(shell.page, "#show"), false);
  assert.equal(await shell.page.$$eval("#code svg", (s) => s.length), 1, "the code goes in as markup");
});

test("the screen-model text and its buttons", async (t) => {
  if (!needBrowser(t)) return;
  const shell = await openPage(t, "phone.html", { locale: "en-US" });
  const rows = [
    [{ getting: 0, failed: "Network down" }, "Downloading the screen model: 0%", { get: false, cancel: true }],
    [{ getting: 40, ready: false }, "Downloading the screen model: 40%", { get: false, cancel: true }],
    [{ failed: "The download failed." }, "The download failed.", { get: false, cancel: false }],
    [{ possible: false, ready: false }, "The screen model can’t run on this PC, so Find uses names and words.", { get: false, cancel: false }],
    [{ ready: false }, "The screen model isn’t installed. Until it is, Find uses names and words.", { get: true, cancel: false }],
    [{ mode: "light", freeMb: 100, needMb: 3000 }, "The screen model is installed, but Light doesn’t use it.", { get: false, cancel: false }],
    [{ freeMb: 1500, needMb: 3000 }, "The screen model is installed, but needs 3,000 MB of free memory. 1,500 MB is free now.", { get: false, cancel: false }],
    [{ freeMb: 3000, needMb: 3000 }, "The screen model is installed and ready.", { get: false, cancel: false }],
  ];
  for (const [find, want, buttons] of rows) {
    await shell.emit(record({ find }));
    assert.equal(await text(shell.page, "model"), want, JSON.stringify(find));
    assert.equal(!(await hidden(shell.page, "get")), buttons.get, `get ${JSON.stringify(find)}`);
    assert.equal(!(await hidden(shell.page, "cancel")), buttons.cancel, `cancel ${JSON.stringify(find)}`);
  }
});

test("the model text is written only when it changes", async (t) => {
  if (!needBrowser(t)) return;
  const shell = await openPage(t, "phone.html");
  await shell.emit(record({ find: { ready: false } }));
  await shell.page.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((m) => { window.__mutations += m.length; })
      .observe(document.getElementById("model"), { childList: true, characterData: true, subtree: true });
  });
  await shell.emit(record({ find: { ready: false } }));
  await shell.emit(record({ find: { ready: false } }));
  assert.equal(await shell.page.evaluate(() => window.__mutations), 0);
  await shell.emit(record());
  assert.ok(await shell.page.evaluate(() => window.__mutations) > 0);
});

test("Show and Stop, and the Show label", async (t) => {
  if (!needBrowser(t)) return;
  const shell = await openPage(t, "phone.html");
  const phone = { id: "0001020304050607", added: 1741132800 };
  const rows = [
    [{}, { show: true, stop: false, label: "Show code", rows: 0 }],
    [{ phones: [phone] }, { show: true, stop: false, label: "Add a phone", rows: 1 }],
    [{ phones: [phone, phone], connected: 1 }, { show: true, stop: true, label: "Add a phone", rows: 2 }],
    [{ online: false }, { show: false, stop: false, label: "Show code", rows: 0 }],
    [{ code: "<svg></svg>" }, { show: false, stop: false, label: "Show code", rows: 0 }],
  ];
  for (const [changes, want] of rows) {
    await shell.emit(record(changes));
    const got = {
      show: !(await hidden(shell.page, "show")),
      stop: !(await hidden(shell.page, "stop")),
      label: await text(shell.page, "show"),
      rows: await shell.page.$$eval("#phones li", (r) => r.length),
    };
    assert.deepEqual(got, want, JSON.stringify(changes));
  }
});

test("the last-find text", async (t) => {
  if (!needBrowser(t)) return;
  const shell = await openPage(t, "phone.html");
  const rows = [
    ["name", "Last time, it was found by its name."],
    ["reading", "Last time, it was found by reading the screen."],
    ["model", "Last time, it was found by the screen model."],
    ["toString", ""],
    ["Name", ""],
    [null, ""],
  ];
  for (const [last, want] of rows) {
    await shell.emit(record({ find: { last } }));
    assert.equal(await text(shell.page, "last"), want, String(last));
  }
});

test("dates and numbers follow the locale", async (t) => {
  if (!needBrowser(t)) return;
  const state = record({ phones: [{ id: "00", added: 1741132800 }], find: { freeMb: 1500, needMb: 3000 } });
  const rows = [
    ["en-GB", "Phone added 5 March", "1,500"],
    ["en-US", "Phone added March 5", "1,500"],
    ["de-DE", "Phone added 5. März", "1.500"],
  ];
  for (const [locale, date, number] of rows) {
    const { page } = await openPage(t, "phone.html", { locale, state });
    assert.equal(await page.$eval("#phones li span", (e) => e.textContent), date, locale);
    assert.match(await text(page, "model"), new RegExp(` ${number.replace(".", "\\.")} MB is free now`), locale);
  }
});

test("the page's calls", async (t) => {
  if (!needBrowser(t)) return;
  const phone = { id: "0a0b0c0d0e0f1011", added: 1741132800 };
  // The page's clock stands still, so its once-a-second refresh stays out of the calls seen.
  const shell = await openPage(t, "phone.html", {
    state: record({ phones: [phone], connected: 1, find: { ready: false } }), clock: "paused" });
  // The calls an action makes: those expected first, then a moment more for any that should not
  // come.
  const expectCalls = async (action, expected, message) => {
    shell.calls.length = 0;
    await action();
    for (let i = 0; i < 500 && shell.calls.length < expected.length; i++) {
      await shell.page.waitForTimeout(10);
    }
    await shell.page.waitForTimeout(50);
    assert.deepEqual(shell.calls.map((c) => c.name === "phone_state" ? "phone_state" : c), expected,
                     message);
  };
  await expectCalls(() => shell.page.click("text=Accurate"),
                    [{ name: "find_mode", args: { mode: "accurate" } }, "phone_state"]);
  await expectCalls(() => shell.page.click("#get"), [{ name: "get_model" }, "phone_state"]);
  await shell.emit(record({ phones: [phone], connected: 1, find: { getting: 5 } }));
  await expectCalls(() => shell.page.click("#cancel"), [{ name: "cancel_model" }, "phone_state"]);
  await expectCalls(() => shell.page.click("text=Remove"),
                    [{ name: "remove_phone", args: { id: "0a0b0c0d0e0f1011" } }]);
  await expectCalls(() => shell.page.click("#stop"), [{ name: "stop_phones" }]);
  shell.refused.add("find_mode");
  await expectCalls(() => shell.page.click("text=Light"),
                    [{ name: "find_mode", args: { mode: "light" } }], "no refresh after a refusal");
});

test("the code hides five minutes after the last Show", async (t) => {
  if (!needBrowser(t)) return;
  const shell = await openPage(t, "phone.html", { clock: true });
  const names = () => shell.calls.map((c) => c.name).filter((n) => n !== "phone_state");
  await shell.page.click("#show");
  await shell.page.clock.runFor(4 * 60000);
  await shell.page.click("#show");
  await shell.page.clock.runFor(60000 + 1000);
  assert.deepEqual(names(), ["listen", "show_code", "show_code"], "not at 5:00");
  shell.calls.length = 0;
  await shell.page.clock.runFor(4 * 60000);
  await shell.page.waitForTimeout(50);
  assert.deepEqual(shell.calls.map((c) => c.name).filter((n) => n !== "phone_state").slice(0, 1), ["hide_code"]);
  const hide = shell.calls.findIndex((c) => c.name === "hide_code");
  assert.equal(shell.calls[hide + 1]?.name, "phone_state", "a refresh follows");
});

test("hostile texts stay text", async (t) => {
  if (!needBrowser(t)) return;
  const shell = await openPage(t, "phone.html");
  const evil = '<img src=x onerror="window.__pwned=1">';
  await shell.emit(record({ phones: [{ id: evil, added: 0 }], find: { failed: evil } }));
  assert.equal(await text(shell.page, "model"), evil);
  assert.equal(await shell.page.$$eval("img", (i) => i.length), 0);
  shell.calls.length = 0;
  await shell.page.click("text=Remove");
  assert.deepEqual(shell.calls, [{ name: "remove_phone", args: { id: evil } }]);
  assert.equal(await shell.page.evaluate(() => window.__pwned), undefined);
});

test("the bar's Stop ends phone control", async (t) => {
  if (!needBrowser(t)) return;
  const shell = await openPage(t, "bar.html");
  await shell.page.setViewportSize({ width: 340, height: 44 });
  await shell.page.click("#stop");
  assert.deepEqual(shell.calls, [{ name: "stop_phones" }]);
  assert.equal(await shell.page.$eval("#stop", (e) => e.title), "Ctrl+Alt+Esc");
  assert.equal(await shell.page.$eval("body", (e) => getComputedStyle(e).backgroundColor), "rgb(244, 88, 42)");
});

test("screenshots for a reviewer", async (t) => {
  if (!needBrowser(t)) return;
  mkdirSync(SHOTS, { recursive: true });
  const phone = { id: "0a0b0c0d0e0f1011", added: 1741132800 };
  const shots = [
    ["phone-idle.png", record()],
    ["phone-connected.png", record({ phones: [phone], connected: 1, find: { last: "name" } })],
    ["phone-downloading.png", record({ phones: [phone], find: { ready: false, getting: 42 } })],
  ];
  for (const [file, state] of shots) {
    const { page } = await openPage(t, "phone.html", { state });
    await page.screenshot({ path: join(SHOTS, file), fullPage: true });
  }
  const { page } = await openPage(t, "bar.html");
  await page.setViewportSize({ width: 340, height: 44 });
  await page.screenshot({ path: join(SHOTS, "bar.png") });

  // The code as the shell draws it for a pairing link, read back from the screenshot.
  const link = "https://pelko.invalid/remote#" + "aZ-_09".repeat(10) + "Qx-_";
  const code = execFileSync(SCRIPTS, ["qr", link], { encoding: "utf8" });
  const shown = await openPage(t, "phone.html", { state: record({ code }) });
  const file = join(SHOTS, "phone-code.png");
  await shown.page.screenshot({ path: file, fullPage: true });
  let read = "";
  try {
    read = execFileSync("zbarimg", ["--quiet", "--raw", file], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  } catch (error) {
    if (REQUIRED || error.code !== "ENOENT") throw error;
    t.diagnostic("zbarimg missing: the code was not read back");
    return;
  }
  assert.equal(read.trimEnd(), link);
});
