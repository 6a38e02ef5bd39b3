// Debian's chromium, headless, driven by playwright-core, one fresh profile per launch.
import { chromium } from "playwright-core";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";

const CHROMIUM = process.env.MERIDALE_CHROMIUM || "/usr/bin/chromium";
const ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

const initScript = await readFile(new URL("./bridge-init.js", import.meta.url), "utf8");

// The version of the built-in terms, and the page's storage key for the accepted one.
export const TERMS_VERSION = "2026-11-03";
export const TERMS_KEY = "meridale-terms";

function presetTerms({ key, value }) {
  if (localStorage.getItem(key) === null) localStorage.setItem(key, value);
}

// Opens the page served at `url`. With `shell` the page gets the bridge object that the window
// would give it, with `site` ({origin, name}, as the test bridge's greeting gives them); without,
// it runs as in a plain browser. `calls` lists the commands the page
// sent. Problems of the page (uncaught errors,
// refused resources, policy violations) are collected in `problems`. `terms` is what the page's
// storage holds for the terms gate before the first load, unless the page stored something
// itself: by default the accepted version, so the gate stays out of the way; null for nothing.
// `locale` and `timezoneId` fix how dates are written; `permissions` are granted to the page's
// origin (for instance "clipboard-read" and "clipboard-write").
export async function openPage(
  url,
  {
    shell = true,
    userAgent,
    site = { origin: "", name: "" },
    terms = TERMS_VERSION,
    locale,
    timezoneId,
    permissions,
  } = {},
) {
  const profile = await mkdtemp(join(tmpdir(), "meridale-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport: { width: 1040, height: 720 },
    userAgent,
    locale,
    timezoneId,
  });
  if (permissions) await context.grantPermissions(permissions, { origin: new URL(url).origin });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  // Every command the page sends, in order: { cmd, args, at } with `at` in ms since the load.
  const calls = [];
  const loaded = Date.now();
  page.on("request", (request) => {
    if (!request.url().endsWith("/invoke")) return;
    const { cmd, args } = JSON.parse(request.postData() ?? "{}");
    calls.push({ cmd, args, at: Date.now() - loaded });
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console: ${msg.text()}`);
  });
  if (shell) await page.addInitScript(`${initScript.trim()}(${JSON.stringify(site)});`);
  if (terms !== null) await page.addInitScript(presetTerms, { key: TERMS_KEY, value: terms });
  await page.goto(url);
  return {
    page,
    problems,
    calls,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
