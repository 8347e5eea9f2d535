// Debian's Chromium for the page tests, one per test file: `startChromium` in `before`,
// `stopChromium` in `after`, and `needBrowser(t)` first in each test that uses the browser. Under
// CI=true a test whose browser could not start fails; elsewhere it is skipped.

import assert from "node:assert/strict";
import { chromium } from "playwright-core";

export const REQUIRED = process.env.CI === "true";

let browser = null;
let failure = "";

// The browser, or null when it could not start (the reason goes to `needBrowser`).
export async function startChromium() {
  try {
    browser = await chromium.launch({
      executablePath: process.env.PELKO_CHROMIUM || "/usr/bin/chromium",
      args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
    });
  } catch (error) {
    failure = `Chromium did not start: ${error.message}`;
  }
  return browser;
}

export async function stopChromium() {
  if (browser) await browser.close();
  browser = null;
}

export function needBrowser(t) {
  if (browser) return true;
  if (REQUIRED) assert.fail(failure);
  t.skip(failure);
  return false;
}
