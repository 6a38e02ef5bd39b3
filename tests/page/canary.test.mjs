// Texts from outside the page (folder paths, error texts, file and folder names, the profile)
// carry markup here; the page must show them as text and never make an element of them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { session, signIn, waitShown, waitText } from "./harness/session.mjs";

// No "/" so that it can be a folder name; it runs script if it ever becomes an element.
const CANARY = "<img src=x data-canary onerror=window.__pwned=1>";
const ACCOUNT = { email: "cleo@example.com", password: "tide-pool-7", name: `Cleo ${CANARY}` };

async function assertNoCanaryElement(page, where) {
  const found = await page.evaluate(() => ({
    elements: document.querySelectorAll("[data-canary]").length,
    ran: window.__pwned === 1,
  }));
  assert.deepEqual(found, { elements: 0, ran: false }, where);
}

test("outside texts are shown as text, never as markup", async (t) => {
  const { bridge, page, problems } = await session(t, {
    home: `home ${CANARY}`,
    accounts: [ACCOUNT],
  });
  const folder = join(bridge.home, "Meridale");

  // An error text of the service, in the sign-in form.
  await bridge.control("force", {
    action: "login",
    status: 401,
    body: JSON.stringify({ error: `Refused ${CANARY}` }),
    times: 1,
  });
  await signIn(page, ACCOUNT.email, ACCOUNT.password);
  await waitText(page, "form-error", `Refused ${CANARY}`);
  await assertNoCanaryElement(page, "sign-in error");

  // The folder path and the profile (whose name the status carries).
  await page.click("#sign-in");
  await waitShown(page, "signed-in");
  await waitText(page, "folder-path", folder);
  await assertNoCanaryElement(page, "folder and profile");

  // A failed pass's text in the pill.
  await bridge.control("force", {
    action: "tree",
    status: 500,
    body: JSON.stringify({ error: `Broken ${CANARY}` }),
    times: 1,
  });
  await page.click("#sync-now");
  await waitText(page, "sync-pill", `Broken ${CANARY}`);
  await assertNoCanaryElement(page, "pass error");

  // Folder and people names of a share notice, in the alert.
  await bridge.control("notices", {
    notices: [{ folderId: "f1", name: `Plans ${CANARY}`, actor: `Ben ${CANARY}` }],
  });
  await page.click("#sync-now");
  await waitText(page, "sync-alert-text", `Ben ${CANARY} changed Plans ${CANARY}`);
  await assertNoCanaryElement(page, "share notice");
  assert.deepEqual(problems, []);
});

test("the site name and the release's texts are shown as text in the gate, dialog and Updates", async (t) => {
  const { bridge, page, problems } = await session(t, {
    terms: null,
    env: { MERIDALE_SITE_NAME: `Site ${CANARY}` },
  });
  const site = `Site ${CANARY}`;
  await waitText(page, "terms-site", `Terms on ${site}`);
  await waitText(page, "privacy-site", `Privacy on ${site}`);
  await assertNoCanaryElement(page, "terms gate");
  await page.check("#terms-check");
  await page.click("#terms-agree");

  await page.click('.nav-btn[data-view="preferences"]');
  await waitText(page, "uninstall-lead", `Remove MERIDALE from this Mac. Files on ${site} stay either way.`);
  await page.click("#uninstall-open");
  await page.click("#uninstall-keep");
  await page.click("#uninstall-confirm");
  await waitText(
    page,
    "uninstall-alert-text",
    `MERIDALE will close and this computer will be signed out. The Meridale folder stays on this Mac. Files on ${site} stay.`,
  );
  await assertNoCanaryElement(page, "uninstall dialog");
  await page.click("#uninstall-alert-cancel");

  const version = `0.1.22${CANARY}`;
  await bridge.control("force", {
    action: "update",
    status: 200,
    body: JSON.stringify({ version, title: `Title ${CANARY}`, notes: [`Note ${CANARY}`], url: "" }),
  });
  await page.click('.nav-btn[data-view="updates"]');
  await waitText(page, "update-versions", `This Mac has 0.1.21. The new version is ${version}.`);
  await waitText(page, "update-notes-title", `Title ${CANARY}`);
  await assertNoCanaryElement(page, "Updates view");
  assert.deepEqual(problems, []);
});
