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

// Opens the page served at `url`. With `shell` the page gets the bridge object that the window
// would give it, with `site` ({origin, name}, as the test bridge's greeting gives them); without,
// it runs as in a plain browser. `calls` lists the commands the page
// sent. Problems of the page (uncaught errors,
// refused resources, policy violations) are collected in `problems`.
export async function openPage(
  url,
  { shell = true, userAgent, site = { origin: "", name: "" } } = {},
) {
  const profile = await mkdtemp(join(tmpdir(), "meridale-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport: { width: 1040, height: 720 },
    userAgent,
  });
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
