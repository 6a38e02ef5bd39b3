// Trash mode of My files: listing, restoring, leaving it, and its failures.
import { test } from "node:test";
import assert from "node:assert/strict";
import { signedIn, text, waitText } from "./harness/session.mjs";
import {
  CANARY,
  addTree,
  assertNoCanaryElement,
  boardNames,
  boardText,
  callsOf,
  crumbs,
  enterFiles,
  until,
} from "./harness/files.mjs";

const EMPTY = "Trash is empty. A file deleted from the Meridale folder can be restored here.";

async function clickTrash(page) {
  const answered = page.waitForResponse(
    (r) => r.url().endsWith("/invoke") && (r.request().postData() ?? "").includes('"list_trash"'),
  );
  await page.click("#file-trash");
  await answered;
  await page.waitForTimeout(50);
}

const trashRows = (page) =>
  page.$$eval("#file-list > .file-row", (rows) =>
    rows.map((r) => [...r.children].map((c) => `${c.tagName}.${c.className}:${c.textContent}`)),
  );

test("an empty trash, then trashed items listed as a list whatever the layout", async (t) => {
  const { bridge, page, problems } = await signedIn(t);
  const ids = await addTree(bridge, [{ name: `old ${CANARY}.txt` }, { name: "older.txt" }, { name: "kept.txt" }]);
  await enterFiles(page);

  await clickTrash(page);
  assert.equal(await boardText(page), EMPTY);
  assert.deepEqual(await crumbs(page), ["My files"]);
  await page.click("#file-crumbs button");
  assert.deepEqual(await boardNames(page), ["kept.txt", "old " + CANARY + ".txt", "older.txt"].sort((a, b) => new Intl.Collator().compare(a, b)));

  await bridge.control("trash", { id: ids[`old ${CANARY}.txt`] });
  await bridge.control("trash", { id: ids["older.txt"] });
  await clickTrash(page);
  assert.equal(await page.getAttribute("#file-list", "class"), "file-board list");
  const expected = (await bridge.invoke("list_trash")).value.map((r) => [
    `SPAN.file-name:${r.name}`,
    "BUTTON.file-more:Restore",
  ]);
  assert.equal(expected.length, 2);
  assert.deepEqual(await trashRows(page), expected);
  // A layout button renders, and the trash stays a list.
  await page.click("#file-view-icons");
  assert.equal(await page.getAttribute("#file-list", "class"), "file-board list");
  // The "Trash" button again leaves it: icons again, from the list as it was loaded.
  await page.click("#file-trash");
  assert.equal(await page.getAttribute("#file-list", "class"), "file-board icons");
  assert.equal((await boardNames(page)).length, 3);
  await enterFiles(page);
  assert.deepEqual(await boardNames(page), ["kept.txt"]);
  await assertNoCanaryElement(page, "trash");
  assert.deepEqual(problems, []);
});

test("restore: the row goes at once, the item shows at the next entry; a refusal keeps it", async (t) => {
  const { bridge, page, calls } = await signedIn(t);
  const ids = await addTree(bridge, [{ name: "back.txt" }, { name: "stays.txt" }]);
  await bridge.control("trash", { id: ids["back.txt"] });
  await bridge.control("trash", { id: ids["stays.txt"] });
  await enterFiles(page);
  await clickTrash(page);

  await bridge.control("force", { action: "restore", status: 500, body: `{"error":"Not now ${CANARY}"}` });
  await page.click("#file-list > .file-row:nth-child(2) .file-more");
  await waitText(page, "file-error", `Not now ${CANARY}`);
  assert.equal((await trashRows(page)).length, 2);
  await bridge.control("clear-faults");

  const row = await page.$$eval("#file-list .file-name", (n) => n.map((e) => e.textContent).indexOf("back.txt"));
  await page.locator("#file-list > .file-row").nth(row).locator(".file-more").click();
  await until(async () => (await trashRows(page)).length === 1, "the row is gone");
  assert.equal(await text(page, "file-error"), "");
  assert.deepEqual(callsOf(calls, "restore_trash").at(-1).args, { id: ids["back.txt"] });
  assert.deepEqual(await page.$$eval("#file-list .file-name", (n) => n.map((e) => e.textContent)), ["stays.txt"]);

  // Trash mode survives a view switch; entering again reloads the files, not the trash.
  const trashCalls = callsOf(calls, "list_trash").length;
  await page.click('.nav-btn[data-view="status"]');
  await enterFiles(page);
  assert.equal(callsOf(calls, "list_trash").length, trashCalls);
  assert.deepEqual(await page.$$eval("#file-list .file-name", (n) => n.map((e) => e.textContent)), ["stays.txt"]);
  await page.click("#file-crumbs button");
  assert.deepEqual(await boardNames(page), ["back.txt"]);
  await assertNoCanaryElement(page, "restore");
});

test("search and trash: the button empties the search, typing leaves the trash", async (t) => {
  const { bridge, page } = await signedIn(t);
  const ids = await addTree(bridge, [{ name: "report.txt" }, { name: "other.txt" }, { name: "gone.txt" }]);
  await bridge.control("trash", { id: ids["gone.txt"] });
  await enterFiles(page);
  await page.fill("#file-search", "report");
  assert.deepEqual(await boardNames(page), ["report.txt"]);

  await clickTrash(page);
  assert.equal(await page.inputValue("#file-search"), "");
  assert.deepEqual(await page.$$eval("#file-list .file-name", (n) => n.map((e) => e.textContent)), ["gone.txt"]);
  await page.click("#file-trash");
  assert.deepEqual(await boardNames(page), ["other.txt", "report.txt"]);

  await clickTrash(page);
  await page.fill("#file-search", "oth");
  assert.deepEqual(await boardNames(page), ["other.txt"]);
  assert.deepEqual(await crumbs(page), ["My files"]);
});

test("a failed trash request returns to the folder view without a search", async (t) => {
  const { bridge, page } = await signedIn(t);
  await addTree(bridge, [{ name: "a.txt" }, { name: "b.txt" }]);
  await enterFiles(page);
  await page.fill("#file-search", "a.txt");
  await bridge.control("force", { action: "trash", status: 503, body: `{"error":"Trash resting ${CANARY}"}` });
  await clickTrash(page);
  assert.equal(await text(page, "file-error"), `Trash resting ${CANARY}`);
  assert.deepEqual(await boardNames(page), ["a.txt", "b.txt"]);
  assert.equal(await page.inputValue("#file-search"), "");
  await assertNoCanaryElement(page, "trash error");
});
