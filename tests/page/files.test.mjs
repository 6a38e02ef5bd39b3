// The My files board as a user meets it: browsing with crumbs, search, both layouts, opening
// items, and every name carrying markup that must stay a name.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { signedIn, text, waitText } from "./harness/session.mjs";
import {
  CANARY,
  addTree,
  assertNoCanaryElement,
  boardNames,
  boardText,
  callsOf,
  clickCrumb,
  crumbs,
  enterFiles,
  item,
  until,
} from "./harness/files.mjs";

const DOCS = `Docs ${CANARY}`;

// Folders first, then files, each kind in the web view's collation (not by code points).
const TREE = [
  { name: "zeta.txt" },
  { name: "Alpha.txt" },
  { name: "beta.txt" },
  { key: "docs", name: DOCS, kind: "folder" },
  { key: "reports", name: "Reports", kind: "folder", parent: "docs" },
  { name: "Quarterly report.pdf", parent: "reports" },
  { name: `note ${CANARY}.txt`, parent: "docs" },
  { key: "empty", name: "Empty", kind: "folder" },
  { key: "team", name: "Team", kind: "folder", shared: true },
  // Unreachable by browsing: a folder whose parent is missing, and two folders in a loop.
  { key: "orphan", id: "nOrphan1", name: "Orphaned", kind: "folder", parentId: "nGone001" },
  { id: "nLoopAA1", name: "Loop A", kind: "folder", parentId: "nLoopBB1" },
  { id: "nLoopBB1", name: "Loop B", kind: "folder", parentId: "nLoopAA1" },
  { id: "nInLoop1", name: "inside loop.txt", parentId: "nLoopAA1" },
];

test("browsing: folders first, crumbs, both layouts, empty folders", async (t) => {
  const { bridge, page, problems } = await signedIn(t);
  const ids = await addTree(bridge, TREE);
  await enterFiles(page);
  assert.deepEqual(await boardNames(page), [DOCS, "Empty", "Team", "Alpha.txt", "beta.txt", "zeta.txt"]);
  assert.deepEqual(await crumbs(page), ["My files"]);

  await (await item(page, DOCS)).dblclick();
  assert.deepEqual(await boardNames(page), ["Reports", `note ${CANARY}.txt`]);
  await (await item(page, "Reports")).dblclick();
  assert.deepEqual(await crumbs(page), ["My files", DOCS, "Reports"]);
  assert.deepEqual(await boardNames(page), ["Quarterly report.pdf"]);

  // The list layout adds the meta text; the layout holds while browsing.
  await page.click("#file-view-list");
  assert.equal(await page.getAttribute("#file-list", "class"), "file-board list");
  assert.deepEqual(
    await page.$$eval("#file-list .file-row .file-meta", (m) => m.map((e) => e.textContent)),
    ["1 B"],
  );
  await clickCrumb(page, DOCS);
  assert.deepEqual(
    await page.$$eval("#file-list .file-row .file-meta", (m) => m.map((e) => e.textContent)),
    ["Folder", "1 B"],
  );
  assert.deepEqual(await crumbs(page), ["My files", DOCS]);
  await page.click("#file-view-icons");
  assert.equal(await page.getAttribute("#file-list", "class"), "file-board icons");
  assert.equal(await page.$$eval("#file-list .file-tile", (t) => t.length), 2);
  assert.deepEqual(
    await page.$$eval(".file-views button.on", (b) => b.map((e) => e.id)),
    ["file-view-icons"],
  );

  await clickCrumb(page, "My files");
  await (await item(page, "Empty")).dblclick();
  assert.equal(await boardText(page), "This folder is empty.");
  assert.deepEqual(await crumbs(page), ["My files", "Empty"]);

  // Entering the view again reloads; a current folder gone from the new list leaves the top.
  await bridge.control("remove", { id: ids.empty });
  await enterFiles(page);
  assert.deepEqual(await crumbs(page), ["My files"]);
  assert.deepEqual(await boardNames(page), [DOCS, "Team", "Alpha.txt", "beta.txt", "zeta.txt"]);
  await assertNoCanaryElement(page, "board and crumbs");
  assert.deepEqual(problems, []);
});

test("item elements: classes, thumbnail box, more button, selection", async (t) => {
  const { bridge, page } = await signedIn(t);
  // Never here, so that no thumbnail changes a box while it is read.
  await bridge.control("force", { action: "download", status: 500, body: "{}" });
  const ids = await addTree(bridge, [
    { key: "team", name: "Team", kind: "folder", shared: true },
    { name: "Sunset.JPG" },
    { name: "clip.mkv" },
  ]);
  await enterFiles(page);
  const tiles = await page.$$eval("#file-list > div", (items) =>
    items.map((i) => ({
      cls: i.className,
      box: [i.children[0].className, i.children[0].dataset.thumb !== undefined, i.children[0].dataset.preview],
      inBox: [...i.children[0].children].map((c) => c.className),
      more: [i.lastElementChild.textContent, i.lastElementChild.getAttribute("aria-label")],
    })),
  );
  assert.deepEqual(tiles, [
    {
      cls: "file-tile folder shared",
      box: ["thumbsmith", true, ""],
      inBox: ["file-glyph", "share-badge"],
      more: ["···", "Actions for Team"],
    },
    {
      cls: "file-tile",
      box: ["thumbsmith", true, ids["clip.mkv"]],
      inBox: ["file-glyph"],
      more: ["···", "Actions for clip.mkv"],
    },
    {
      cls: "file-tile photo",
      box: ["thumbsmith", true, ids["Sunset.JPG"]],
      inBox: ["file-glyph"],
      more: ["···", "Actions for Sunset.JPG"],
    },
  ]);
  // The badge's symbol: two people in the current colour.
  const symbol = await page.$eval(".share-badge svg", (svg) => ({
    box: svg.getAttribute("viewBox"),
    stroke: svg.getAttribute("stroke"),
    width: svg.getAttribute("stroke-width"),
    shapes: [...svg.children].map((c) => c.getAttribute("d") ?? `circle ${c.getAttribute("cx")} ${c.getAttribute("cy")} ${c.getAttribute("r")}`),
  }));
  assert.deepEqual(symbol, {
    box: "0 0 24 24",
    stroke: "currentColor",
    width: "1.8",
    shapes: [
      "M16 21v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2",
      "circle 9 7 3",
      "M22 21v-2a4 4 0 0 0-3-3.87",
      "M16 3.13a4 4 0 0 1 0 7.75",
    ],
  });

  // A click selects and moves the highlight; the selection survives a redraw.
  await (await item(page, "clip.mkv")).click();
  await (await item(page, "Sunset.JPG")).click();
  const selected = () => page.$$eval("#file-list > .on", (i) => i.map((e) => e.querySelector(".file-name").textContent));
  assert.deepEqual(await selected(), ["Sunset.JPG"]);
  await page.click("#file-view-list");
  assert.deepEqual(await selected(), ["Sunset.JPG"]);
  assert.equal(await page.$eval("#file-list > .on", (e) => e.className), "file-row photo on");

  // In rows a file's glyph is drawn like the folder glyph, upright: 22 x 28 px with the tab
  // (14 x 8 px, 6 px above) and the blue body; a folder's lies on its side (28 x 22 px).
  const glyph = (name) =>
    page.$$eval(
      "#file-list > div",
      (items, name) => {
        const g = items.find((i) => i.querySelector(".file-name").textContent === name).querySelector(".file-glyph");
        const [own, tab, body] = [null, "::before", "::after"].map((p) => getComputedStyle(g, p));
        return {
          size: [own.width, own.height, own.marginTop],
          tab: [tab.content, tab.width, tab.height, tab.top, tab.backgroundColor, tab.borderRadius],
          body: [body.backgroundImage, body.borderRadius],
        };
      },
      name,
    );
  const tab = ['""', "14px", "8px", "-6px", "rgb(159, 214, 244)", "6px 6px 0px 0px"];
  const body = ["linear-gradient(rgb(126, 200, 239), rgb(74, 163, 216))", "8px 8px 6px 6px"];
  assert.deepEqual(await glyph("clip.mkv"), { size: ["22px", "28px", "6px"], tab, body });
  await bridge.control("set-flags", { id: ids.team, shared: false });
  await enterFiles(page);
  assert.deepEqual(await glyph("Team"), { size: ["28px", "22px", "6px"], tab, body });
});

test("search: every folder, list order, trimmed and lower-cased; crumbs move under the matches", async (t) => {
  const { bridge, page, problems } = await signedIn(t);
  await addTree(bridge, TREE);
  await enterFiles(page);
  const search = async (value) => {
    await page.fill("#file-search", value);
    return boardNames(page);
  };
  // "Reports" and the pdf, wherever they lie, in the order of the list.
  const listed = (await bridge.invoke("list_files")).value.map((r) => r.name);
  const expected = listed.filter((n) => n.toLowerCase().includes("report"));
  assert.deepEqual(expected.sort(), ["Quarterly report.pdf", "Reports"]);
  assert.deepEqual(await search(" REPORT "), listed.filter((n) => n.toLowerCase().includes("report")));
  assert.deepEqual(await search("zzz"), []);
  assert.equal(await boardText(page), "No matches.");
  assert.deepEqual(await search("   "), [DOCS, "Empty", "Team", "Alpha.txt", "beta.txt", "zeta.txt"]);
  // Markup in the search text is only text to look for.
  assert.deepEqual(await search(CANARY.toUpperCase()), [DOCS, `note ${CANARY}.txt`].sort((a, b) => listed.indexOf(a) - listed.indexOf(b)));

  // Unreachable rows are found by search; a found orphan's crumbs start with itself, a
  // folder in a loop has crumbs that end at the first repeated id.
  assert.deepEqual((await search("orphan")), ["Orphaned"]);
  await (await item(page, "Orphaned")).dblclick();
  assert.deepEqual(await crumbs(page), ["My files", "Orphaned"]);
  assert.deepEqual(await boardNames(page), ["Orphaned"], "the matches stay on the board");
  await search("loop a");
  await (await item(page, "Loop A")).dblclick();
  assert.deepEqual(await crumbs(page), ["My files", "Loop B", "Loop A"]);
  await search("");
  assert.deepEqual(await boardNames(page), ["Loop B", "inside loop.txt"]);
  await clickCrumb(page, "My files");
  const top = await boardNames(page);
  assert.ok(!top.includes("Orphaned") && !top.includes("Loop A") && !top.includes("Loop B"), top.join());
  await assertNoCanaryElement(page, "search");
  assert.deepEqual(problems, []);
});

test("opening items: folders browse, local files open, the rest are refused", async (t) => {
  const { bridge, page, problems } = await signedIn(t);
  // Synced by the first pass after sign-in: present.
  await addTree(bridge, [{ name: `here ${CANARY}.txt`, content: "local" }]);
  await page.click("#sync-now");
  await until(async () => (await bridge.invoke("list_files")).value.every((r) => r.present), "the file is synced");
  await bridge.control("wait-idle");
  // Never downloaded from here on: not present.
  await bridge.control("force", { action: "download", status: 500, body: '{"error":"resting"}' });
  await addTree(bridge, [
    { name: "away.txt" },
    // No usable name on this computer: listed, never present, never the sync folder.
    { id: "nNoName1", name: "bad\u0001name.txt" },
  ]);
  await enterFiles(page);

  await (await item(page, `here ${CANARY}.txt`)).dblclick();
  await until(async () => (await bridge.opened()).length === 1, "the file is opened");
  assert.deepEqual(await bridge.opened(), [[join(bridge.syncDir, `here ${CANARY}.txt`)]]);
  assert.equal(await text(page, "file-error"), "");
  // A double-click on its "···" opens it like any double-click on it.
  await (await item(page, `here ${CANARY}.txt`)).hover();
  await (await item(page, `here ${CANARY}.txt`)).locator(".file-more").dblclick();
  await until(async () => (await bridge.opened()).length === 2, "the file is opened from its more button");

  for (const name of ["away.txt", "bad\u0001name.txt"]) {
    await page.evaluate(() => (document.getElementById("file-error").textContent = ""));
    await (await item(page, name)).dblclick();
    await waitText(page, "file-error", "This file is not on this Mac yet.");
  }
  assert.equal((await bridge.opened()).length, 2, "nothing else was opened");
  const noName = await item(page, "bad\u0001name.txt");
  assert.equal(await noName.locator(".thumbsmith").getAttribute("data-thumb"), "");
  await assertNoCanaryElement(page, "opening");
  assert.deepEqual(problems, []);
});

test("under the platform flag a file not here reads as not on this PC", async (t) => {
  const { bridge, page } = await signedIn(t, {
    userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/156",
  });
  await bridge.control("force", { action: "download", status: 500, body: "{}" });
  await addTree(bridge, [{ name: "away.txt" }]);
  await enterFiles(page);
  await (await item(page, "away.txt")).dblclick();
  await waitText(page, "file-error", "This file is not on this PC yet.");
});

test("a failed list keeps the board and shows the error; a load clears the error line", async (t) => {
  const { bridge, page, calls } = await signedIn(t);
  await addTree(bridge, [{ name: "kept.txt" }]);
  await enterFiles(page);
  await bridge.control("force", { action: "tree", status: 503, body: `{"error":"Resting ${CANARY}"}` });
  await enterFiles(page);
  assert.equal(await text(page, "file-error"), `Resting ${CANARY}`);
  await bridge.control("clear-faults");
  assert.deepEqual(await boardNames(page), ["kept.txt"]);
  await enterFiles(page);
  assert.equal(await text(page, "file-error"), "");
  assert.equal(callsOf(calls, "list_files").length, 3, "one request per entry");
  await assertNoCanaryElement(page, "error line");
});
