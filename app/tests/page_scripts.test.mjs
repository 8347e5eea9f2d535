// The main window's initialisation script and the task script in Chromium, as the shell's
// generator writes them (printed by the page-scripts helper). Pages are served by route
// interception at https origins; the page interface is a recording stand-in with the shell's
// names (a frozen window.pelko with invoke and callback); time runs on Playwright's fake clock.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { needBrowser, startChromium, stopChromium } from "../../tools/testkit/chromium.mjs";

const SCRIPTS = process.env.PELKO_PAGE_SCRIPTS;
const BASE = "https://app.test";

let browser;

before(async () => {
  browser = await startChromium();
});

after(async () => { await stopChromium(); });

const initScript = (base) => execFileSync(SCRIPTS, ["init", base], { encoding: "utf8" });
const taskScript = (job, bytes) =>
  execFileSync(SCRIPTS, ["task", String(job), Buffer.from(bytes).toString("hex")], { encoding: "utf8" });

// A page at `url` with the stand-in interface, optionally a throwing localStorage, and the init
// script of `base`. `frame` serves a page holding an iframe of the same origin.
async function open(t, { base = BASE, throwingStorage = false, frame = false, token = null } = {}) {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  const shell = { calls: [], refuse: false, page };
  await page.route(/^https:\/\//, (route) => {
    const inner = frame && !route.request().url().endsWith("/inner");
    route.fulfill({ contentType: "text/html", body: inner ? '<iframe src="/inner"></iframe>' : "<p>page</p>" });
  });
  await page.exposeBinding("__record", (source, name, args) => {
    shell.calls.push({ name, args, top: source.frame === page.mainFrame() });
    if (shell.refuse) throw new Error("Command signed_in not allowed by ACL");
    return null;
  });
  if (token !== null) {
    await page.addInitScript((value) => {
      if (window.top === window && !sessionStorage.getItem("seeded")) {
        localStorage.setItem("token", value);
        sessionStorage.setItem("seeded", "1");
      }
    }, token);
  }
  if (throwingStorage) {
    await page.addInitScript(() => {
      Object.defineProperty(window, "localStorage", { get() { throw new Error("denied"); } });
    });
  }
  await page.addInitScript(() => {
    const handlers = new Map();
    window.__settled = 0;
    window.pelko = Object.freeze({
      invoke: (name, args) => {
        const answer = window.__record(name, args === undefined ? null : args);
        answer.finally(() => { window.__settled++; }).catch(() => {});
        return answer;
      },
      callback: (fn) => { const id = handlers.size + 1; handlers.set(id, fn); return id; },
    });
  });
  await page.addInitScript({ content: initScript(base) });
  // Time stands still but for the test's own steps.
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(1000);
  // Waits until the page has heard the answers of its first `count` calls.
  shell.settled = (count) => page.waitForFunction((n) => window.__settled >= n, count, { polling: 20 });
  return shell;
}

const signedIn = (shell) => shell.calls.filter((c) => c.name === "signed_in").map((c) => c.args.token);

test("the token goes to signed_in at load, then on every change", async (t) => {
  if (!needBrowser(t)) return;
  const shell = await open(t, { token: "t1" });
  await shell.page.goto(`${BASE}/`);
  await shell.settled(1);
  assert.deepEqual(signedIn(shell), ["t1"], "one call at once");
  await shell.page.clock.runFor(6000);
  assert.deepEqual(signedIn(shell), ["t1"], "unchanged: no call");
  await shell.page.evaluate(() => localStorage.setItem("token", "t2"));
  await shell.page.clock.runFor(2999);
  assert.deepEqual(signedIn(shell), ["t1"], "not before the next step");
  await shell.page.clock.runFor(1);
  await shell.settled(2);
  assert.deepEqual(signedIn(shell), ["t1", "t2"], "changed: one call at the next step");
  await shell.page.evaluate(() => localStorage.removeItem("token"));
  await shell.page.clock.runFor(3000);
  await shell.settled(3);
  assert.deepEqual(signedIn(shell), ["t1", "t2", null], "removed: null");
  assert.ok(shell.calls.every((c) => c.top));
});

test("a refused signed_in is sent again at the next step", async (t) => {
  if (!needBrowser(t)) return;
  const shell = await open(t);
  shell.refuse = true;
  await shell.page.goto(`${BASE}/`);
  await shell.settled(1);
  assert.deepEqual(signedIn(shell), [null]);
  shell.refuse = false;
  await shell.page.clock.runFor(3000);
  await shell.settled(2);
  assert.deepEqual(signedIn(shell), [null, null]);
  await shell.page.clock.runFor(3000);
  assert.deepEqual(signedIn(shell), [null, null], "accepted: not again");
});

test("a throwing localStorage reads as null", async (t) => {
  if (!needBrowser(t)) return;
  const shell = await open(t, { throwingStorage: true });
  await shell.page.goto(`${BASE}/`);
  await shell.settled(1);
  assert.deepEqual(signedIn(shell), [null]);
});

test("frames and other origins are left alone", async (t) => {
  if (!needBrowser(t)) return;
  const cases = [
    ["an iframe of the same origin", { frame: true }, `${BASE}/`, [null]],
    ["another origin", {}, "https://other.test/", []],
    ["the same host on another port", {}, "https://app.test:8443/", []],
    ["a base with a path never equals an origin", { base: `${BASE}/` }, `${BASE}/`, []],
  ];
  for (const [what, options, url, want] of cases) {
    const shell = await open(t, options);
    await shell.page.goto(url);
    await shell.page.clock.runFor(7000);
    await shell.settled(want.length);
    assert.deepEqual(signedIn(shell), want, what);
    assert.ok(shell.calls.every((c) => c.top), `${what}: only the top frame calls`);
  }
});

// Runs the task script as the shell does (not awaited) and gives what PelkoTask received.
async function runTask(shell, script, defineAtMs) {
  await shell.page.evaluate(() => { window.__tasks = []; window.__start = Date.now(); });
  await shell.page.evaluate((s) => { (0, eval)(s); }, script);
  if (defineAtMs !== null) {
    await shell.page.clock.runFor(defineAtMs);
    await shell.page.evaluate(() => { window.PelkoTask = (t, n) => window.__tasks.push([t, n, Date.now() - window.__start]); });
  }
}

test("a task reaches PelkoTask once, at the first check that finds it", async (t) => {
  if (!needBrowser(t)) return;
  const shell = await open(t);
  await shell.page.goto(`${BASE}/`);
  await runTask(shell, taskScript(42, "open mail"), 1200);
  await shell.page.clock.runFor(299);
  assert.deepEqual(await shell.page.evaluate(() => window.__tasks), []);
  await shell.page.clock.runFor(60000);
  const tasks = await shell.page.evaluate(() => window.__tasks);
  assert.equal(tasks.length, 1);
  assert.deepEqual(tasks[0], ["open mail", 42, 1500], "called once, at 1.5 s");
});

test("a task whose page never defines PelkoTask is dropped", async (t) => {
  if (!needBrowser(t)) return;
  const shell = await open(t);
  await shell.page.goto(`${BASE}/`);
  await runTask(shell, taskScript(1, "x"), null);
  await shell.page.clock.runFor(60000);
  await shell.page.evaluate(() => { window.PelkoTask = (t, n) => window.__tasks.push([t, n]); });
  await shell.page.clock.runFor(10000);
  assert.deepEqual(await shell.page.evaluate(() => window.__tasks), []);
});

test("task texts arrive unchanged, bad bytes as U+FFFD", async (t) => {
  if (!needBrowser(t)) return;
  const shell = await open(t);
  await shell.page.goto(`${BASE}/`);
  const texts = [
    [Buffer.from("say \"hi\" \\ 'there'\r\n</script>", "utf8"), "say \"hi\" \\ 'there'\r\n</script>"],
    [Buffer.from("a\u2028b\u2029c 😀 é", "utf8"), "a\u2028b\u2029c 😀 é"],
    [Buffer.from([0x61, 0xff, 0x62]), "a\ufffdb"],
  ];
  for (const [bytes, want] of texts) {
    await runTask(shell, taskScript(18446744073709551615n, bytes), 0);
    await shell.page.clock.runFor(600);
    const tasks = await shell.page.evaluate(() => window.__tasks);
    assert.equal(tasks.length, 1);
    assert.equal(tasks[0][0], want);
    assert.equal(tasks[0][1], 18446744073709552000, "the job id as a number");
    await shell.page.evaluate(() => { delete window.PelkoTask; });
  }
});
