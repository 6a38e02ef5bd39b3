// Preferences and the two-step uninstall dialog: the facts, the choice, the alert's texts, what
// "Continue" sends, a refusal, and the tray's "show-uninstall".
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, rm, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { isShown, session, sleep, text, waitText } from "./harness/session.mjs";

const AGENTS = [
  { platform: "Linux", agent: "Mozilla/5.0 (X11; Linux x86_64) Chrome/156", word: "this Mac" },
  { platform: "Windows", agent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/156", word: "this PC" },
];

// What a person sees of the dialog.
function dialog(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return {
      panel: el("uninstall-panel").checkVisibility(),
      chosen: ["keep", "delete"].filter((c) => el(`uninstall-${c}`).classList.contains("on")),
      confirm: !el("uninstall-confirm").disabled,
      alert: el("uninstall-alert").checkVisibility(),
      title: el("uninstall-alert-title").textContent,
      text: el("uninstall-alert-text").textContent,
      danger: el("uninstall-continue").classList.contains("danger"),
      proceed: !el("uninstall-continue").disabled,
      error: el("uninstall-alert-error").textContent,
    };
  });
}

const openPanel = async (page) => {
  await page.click('.nav-btn[data-view="preferences"]');
  await page.click("#uninstall-open");
};

test("Preferences shows the folder facts, the version and the uninstall opener", async (t) => {
  const { bridge, page, problems } = await session(t);
  await page.click('.nav-btn[data-view="preferences"]');
  const rows = await page.$$eval(".prefs > div", (divs) =>
    divs.map((d) => [d.querySelector("dt").textContent, d.querySelector("dd").textContent]),
  );
  assert.deepEqual(rows, [
    ["Folder name", "Meridale"],
    ["macOS", "Home folder"],
    ["Windows", "User profile"],
    ["Version", "0.1.21"],
  ]);
  assert.equal(
    await text(page, "uninstall-lead"),
    `Remove MERIDALE from this Mac. Files on ${bridge.site.name} stay either way.`,
  );
  assert.equal(await isShown(page, "uninstall-panel"), false);
  assert.equal(await isShown(page, "uninstall-alert"), false);
  assert.deepEqual(problems, []);
});

test("the choice leads to its alert, in the platform's words; cancelling starts afresh", async (t) => {
  for (const a of AGENTS) {
    await t.test(a.platform, async (t) => {
      const { bridge, page, problems } = await session(t, { userAgent: a.agent });
      const site = bridge.site.name;
      const closed = { panel: true, chosen: [], confirm: false, alert: false, danger: false, proceed: true, error: "" };
      const alerts = {
        keep: {
          title: "Keep the files?",
          text: `MERIDALE will close and this computer will be signed out. The Meridale folder stays on ${a.word}. Files on ${site} stay.`,
          danger: false,
        },
        delete: {
          title: `Delete the files from ${a.word}?`,
          text: `The Meridale folder will be removed from ${a.word}. Copies on ${site} stay. This cannot be undone on this computer.`,
          danger: true,
        },
      };
      await openPanel(page);
      assert.equal(await text(page, "uninstall-lead"), `Remove MERIDALE from ${a.word}. Files on ${site} stay either way.`);
      assert.equal(await text(page, "uninstall-question"), `What should happen to the Meridale folder on ${a.word}?`);
      assert.equal(await text(page, "uninstall-delete"), `Delete the files from ${a.word}`);
      const { title, text: words, ...fresh } = await dialog(page);
      assert.deepEqual(fresh, { ...closed });

      // Keep, then delete: the last choice counts.
      await page.click("#uninstall-keep");
      await page.click("#uninstall-delete");
      assert.deepEqual((await dialog(page)).chosen, ["delete"]);
      // Leaving the view and coming back finds the dialog as it was.
      await page.click('.nav-btn[data-view="status"]');
      await page.click('.nav-btn[data-view="preferences"]');
      assert.deepEqual((await dialog(page)).chosen, ["delete"]);

      for (const choice of ["delete", "keep"]) {
        await page.click(`#uninstall-${choice}`);
        await page.click("#uninstall-confirm");
        assert.deepEqual(await dialog(page), {
          ...closed, chosen: [choice], confirm: true, alert: true, ...alerts[choice],
        }, choice);
        // Cancel in the alert keeps the panel and its choice.
        await page.click("#uninstall-alert-cancel");
        const after = await dialog(page);
        assert.deepEqual([after.alert, after.panel, after.chosen], [false, true, [choice]]);
      }

      await page.click("#uninstall-cancel");
      assert.equal((await dialog(page)).panel, false);
      await page.click("#uninstall-open");
      const reopened = await dialog(page);
      assert.deepEqual([reopened.panel, reopened.chosen, reopened.confirm], [true, [], false]);
      assert.deepEqual(problems, []);
    });
  }
});

test("a refused uninstall shows the core's text in the alert and lets the user try again", async (t) => {
  const { bridge, page, calls, problems } = await session(t);
  // The support folder cannot be made where a file stands in its place.
  const support = join(bridge.home, ".local", "share", "MERIDALE");
  // The running program may make the folder (and those above it) at any moment: the file is
  // put in its place until it stays there.
  for (let tries = 1; ; tries += 1) {
    await rm(support, { recursive: true, force: true });
    await mkdir(dirname(support), { recursive: true });
    try {
      await writeFile(support, "not a folder", { flag: "wx" });
      break;
    } catch (error) {
      if (tries === 50 || !["EEXIST", "EISDIR"].includes(error.code)) throw error;
    }
  }
  const refusal = await bridge.invoke("uninstall", { deleteFiles: true });
  assert.equal(refusal.ok, false);

  await openPanel(page);
  await page.click("#uninstall-delete");
  await page.click("#uninstall-confirm");
  await page.click("#uninstall-continue");
  await waitText(page, "uninstall-alert-error", refusal.error);
  const shown = await dialog(page);
  assert.deepEqual(
    [shown.alert, shown.panel, shown.chosen, shown.proceed, shown.danger],
    [true, true, ["delete"], true, true],
  );
  assert.equal(await text(page, "uninstall-error"), "", "the panel's own line stays empty");
  // Red, as every error line, although the card's paragraphs are grey.
  assert.equal(await page.$eval("#uninstall-alert-error", (p) => getComputedStyle(p).color), "rgb(180, 35, 24)");
  // Cancel and Confirm again: the same alert with its error line emptied.
  await page.click("#uninstall-alert-cancel");
  await page.click("#uninstall-confirm");
  assert.equal((await dialog(page)).error, "");
  await page.click("#uninstall-continue");
  await waitText(page, "uninstall-alert-error", refusal.error);
  assert.deepEqual(
    calls.filter((c) => c.cmd === "uninstall").map((c) => c.args),
    [{ deleteFiles: true }, { deleteFiles: true }],
  );
  assert.deepEqual(await bridge.exits(), []);
  assert.deepEqual(problems, []);
});

test("Continue sends the choice, the program ends with 0 and the button stays disabled", async (t) => {
  const { bridge, page, calls, problems } = await session(t);
  await openPanel(page);
  await page.click("#uninstall-keep");
  await page.click("#uninstall-confirm");
  await page.click("#uninstall-continue");
  for (let i = 0; i < 100 && (await bridge.exits()).length === 0; i++) await sleep(100);
  assert.deepEqual(await bridge.exits(), [0]);
  // After a success the page does nothing more: the program is ending.
  assert.equal((await dialog(page)).proceed, false);
  assert.deepEqual(calls.filter((c) => c.cmd === "uninstall").map((c) => c.args), [{ deleteFiles: false }]);
  assert.equal((await dialog(page)).error, "");
  assert.deepEqual(problems, []);
});

test("show-uninstall opens a fresh panel on Preferences from any view, over an earlier alert", async (t) => {
  const { page, problems } = await session(t);
  await page.click('.nav-btn[data-view="errors"]');
  const emit = () => page.evaluate(() => window.__MERIDALE_EMIT__("show-uninstall", { any: "payload" }));
  await emit();
  assert.equal(await isShown(page, "view-preferences"), true);
  assert.equal(await isShown(page, "view-errors"), false);
  assert.deepEqual((await dialog(page)).panel, true);

  await page.click("#uninstall-delete");
  await page.click("#uninstall-confirm");
  assert.equal((await dialog(page)).alert, true);
  await emit();
  const fresh = await dialog(page);
  assert.deepEqual(
    [fresh.panel, fresh.alert, fresh.chosen, fresh.confirm, fresh.danger],
    [true, false, [], false, false],
  );
  assert.deepEqual(problems, []);
});

test("in a plain browser the dialog opens but Continue sends nothing", async (t) => {
  const { page, calls, problems } = await session(t, { shell: false });
  await openPanel(page);
  await page.click("#uninstall-delete");
  await page.click("#uninstall-confirm");
  await page.click("#uninstall-continue");
  await sleep(300);
  const shown = await dialog(page);
  assert.deepEqual([shown.alert, shown.proceed, shown.error], [true, true, ""]);
  assert.deepEqual(calls, []);
  assert.deepEqual(problems, []);
});
