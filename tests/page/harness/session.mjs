// One test's world: a fresh test bridge (real command table and stand-in) and the page in a
// fresh chromium profile, both closed when the test ends. Plus the few waits the tests share.
import { DEMO, startBridge } from "./bridge.mjs";
import { openPage } from "./browser.mjs";

export { DEMO };

export async function session(
  t,
  { shell = true, userAgent, terms, locale, timezoneId, permissions, ...bridgeOptions } = {},
) {
  const bridge = await startBridge(bridgeOptions);
  let view;
  try {
    view = await openPage(bridge.page, {
      shell,
      userAgent,
      site: bridge.site,
      terms,
      locale,
      timezoneId,
      permissions,
    });
  } catch (error) {
    await bridge.stop();
    throw error;
  }
  t.after(async () => {
    await view.close();
    await bridge.stop();
  });
  return { bridge, page: view.page, problems: view.problems, calls: view.calls };
}

const WAIT_MS = 10_000;

export function text(page, id) {
  return page.evaluate((id) => document.getElementById(id).textContent, id);
}

// Waits until the element's text is exactly `expected`.
export async function waitText(page, id, expected) {
  await page
    .waitForFunction(
      ([id, expected]) => document.getElementById(id)?.textContent === expected,
      [id, expected],
      { timeout: WAIT_MS },
    )
    .catch(async (error) => {
      const now = await text(page, id).catch(() => "(no element)");
      throw new Error(`#${id} never read ${JSON.stringify(expected)}; it reads ${JSON.stringify(now)}`, {
        cause: error,
      });
    });
}

export async function waitShown(page, id, shown = true) {
  await page
    .waitForFunction(
      ([id, shown]) => document.getElementById(id)?.checkVisibility() === shown,
      [id, shown],
      { timeout: WAIT_MS },
    )
    .catch((error) => {
      throw new Error(`#${id} was never ${shown ? "shown" : "hidden"}`, { cause: error });
    });
}

export function isShown(page, id) {
  return page.evaluate((id) => document.getElementById(id).checkVisibility(), id);
}

export function iconKind(page) {
  return page.evaluate(() => document.getElementById("sync-icon").dataset.kind);
}

export async function waitIcon(page, kind) {
  await page
    .waitForFunction((kind) => document.getElementById("sync-icon").dataset.kind === kind, kind, {
      timeout: WAIT_MS,
    })
    .catch(async (error) => {
      const now = await iconKind(page).catch(() => "(no icon)");
      const pill = await text(page, "sync-pill").catch(() => "");
      throw new Error(`the icon never showed ${kind}; it shows ${now} (${pill})`, { cause: error });
    });
}

export async function signIn(page, email, password) {
  await page.fill("#email", email);
  await page.fill("#password", password);
  await page.click("#sign-in");
}

// Signs in with the demo account and waits for the first pass to end.
export async function signedIn(t, options = {}) {
  const world = await session(t, options);
  await signIn(world.page, DEMO.email, DEMO.password);
  await waitShown(world.page, "signed-in");
  await waitIcon(world.page, "check");
  return world;
}

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
