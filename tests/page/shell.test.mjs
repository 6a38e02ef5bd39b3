// The page frame: the plain-browser mode, the view switch, the platform wording, the event from
// the shell and the start-up calls.
import { test } from "node:test";
import assert from "node:assert/strict";
import { DEMO, isShown, session, signIn, sleep, text } from "./harness/session.mjs";

const VIEWS = ["status", "files", "transfers", "errors", "account", "group", "preferences", "updates"];

async function shownView(page) {
  return page.evaluate(() => ({
    sections: [...document.querySelectorAll("main .view.on")].map((s) => s.id),
    buttons: [...document.querySelectorAll(".nav-btn.on")].map((b) => b.dataset.view),
    visible: [...document.querySelectorAll("main .view")]
      .filter((s) => s.checkVisibility())
      .map((s) => s.id),
  }));
}

test("in a plain browser the page works and reaches no core", async (t) => {
  const { page, calls, problems } = await session(t, { shell: false });
  await page.evaluate(() => (window.stillHere = true));
  await signIn(page, DEMO.email, DEMO.password);
  await sleep(1500);
  assert.deepEqual(calls, []);
  assert.equal(await isShown(page, "signed-out"), true);
  assert.equal(await isShown(page, "signed-in"), false);
  assert.equal(await text(page, "folder-path"), "Open this screen from the MERIDALE app.");
  assert.equal(await text(page, "app-version"), "Version 0.1.21");
  assert.equal(await text(page, "form-error"), "");
  assert.equal(await page.evaluate(() => window.stillHere), true, "the form never navigates");
  await page.click('.nav-btn[data-view="errors"]');
  assert.deepEqual((await shownView(page)).visible, ["view-errors"]);
  assert.deepEqual(problems, []);
});

test("the view switch shows exactly one view, also when clicked again", async (t) => {
  const { page } = await session(t);
  assert.deepEqual(await shownView(page), {
    sections: ["view-status"],
    buttons: ["status"],
    visible: ["view-status"],
  });
  for (const view of [...VIEWS, "updates", "status"]) {
    await page.click(`.nav-btn[data-view="${view}"]`);
    const expected = [`view-${view}`];
    assert.deepEqual(await shownView(page), { sections: expected, buttons: [view], visible: expected });
  }
});

test("the platform wording follows the user agent", async (t) => {
  const cases = [
    { userAgent: "Mozilla/5.0 (X11; Linux x86_64) Chrome/156", word: "in the menu bar" },
    { userAgent: "Mozilla/5.0 (windows nt 10.0; Win64; x64) Chrome/156", word: "in the notification area" },
  ];
  for (const c of cases) {
    const { page } = await session(t, { userAgent: c.userAgent });
    const lead = await page.textContent("#view-preferences .lead");
    assert.ok(lead.includes(`leaves the app ${c.word}.`), lead);
  }
});

test("start-up asks the version, the status and the update, then polls; the event opens Preferences", async (t) => {
  const { page, calls, problems } = await session(t);
  await sleep(1200);
  const first = [...new Set(calls.map((c) => c.cmd))];
  assert.deepEqual(first.slice(0, 3).sort(), ["app_version", "check_update", "desktop_status"]);
  assert.equal(await text(page, "app-version"), "Version 0.1.21");
  // No update command yet: its refusal shows nothing and leaves the dot hidden.
  assert.equal(await isShown(page, "updates-alert"), false);
  assert.equal(await text(page, "form-error"), "");

  await page.evaluate(() => window.__MERIDALE_EMIT__("show-uninstall", null));
  assert.deepEqual((await shownView(page)).visible, ["view-preferences"]);
  assert.deepEqual(problems, []);
});
