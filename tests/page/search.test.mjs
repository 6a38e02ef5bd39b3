// Search on a large account: a letter that matches hundreds of rows still puts every match on
// the board in list order, while the board is drawn a slice at a time (items the view has not
// reached wait hidden). Whatever renders the board next drops the rest of an older drawing,
// and selection, the keyboard and empty results work while a drawing goes on.
import { test } from "node:test";
import assert from "node:assert/strict";
import { DEMO, session, sleep } from "./harness/session.mjs";
import { boardNames, boardText, enterFiles, until } from "./harness/files.mjs";

const FOLDERS = 4;
const FILES = 2000; // every fifth a photo: "p" matches 400 files, far more than a screenful

// A signed-in computer (no sync pass) whose account holds the seeded tree, in My files.
async function largeAccount(t) {
  const world = await session(t);
  await world.bridge.control("seed", { folders: FOLDERS, files: FILES });
  await world.bridge.control("sign-in-locally", { email: DEMO.email });
  const listed = (await world.bridge.invoke("list_files")).value.map((row) => row.name);
  await enterFiles(world.page);
  await until(async () => (await boardNames(world.page)).length === FOLDERS, "the top level is drawn");
  const matching = (typed) => listed.filter((name) => name.toLowerCase().includes(typed.trim().toLowerCase()));
  return { ...world, matching };
}

const boardCount = (page) => page.$$eval("#file-list > div", (items) => items.length);
const selectedNames = (page) =>
  page.$$eval("#file-list > .on", (items) => items.map((i) => i.querySelector(".file-name").textContent));

async function waitBoard(page, names, what) {
  await until(async () => (await boardCount(page)) === names.length, what);
  assert.deepEqual(await boardNames(page), names, what);
}

// In the page: the names of the shown items inside the scrolled view, and whether the view is
// filled (shown items reach its bottom, or the last item is shown).
function inView() {
  const main = document.querySelector(".main");
  const view = main.getBoundingClientRect();
  const items = [...document.querySelectorAll("#file-list > div")];
  const shown = items.filter((i) => !i.hidden);
  const seen = shown.filter((i) => {
    const box = i.getBoundingClientRect();
    return box.bottom > view.top && box.top < view.bottom;
  });
  return {
    names: seen.map((i) => i.querySelector(".file-name").textContent),
    filled: shown.at(-1).getBoundingClientRect().bottom >= view.bottom || !items.at(-1).hidden,
    shown: shown.length,
    firstTop: items[0].getBoundingClientRect().top + main.scrollTop,
  };
}

// Scrolls the view a screen at a time from the top to the end of the board, and answers the
// names of the items seen on the way, each once, in the order met, and the most shown at once.
async function walkToEnd(page) {
  await page.evaluate(() => document.querySelector(".main").scrollTo(0, 0));
  const met = [];
  let most = 0;
  for (let atEnd = false; !atEnd; ) {
    let now;
    await until(async () => (now = await page.evaluate(inView)).filled, "the view is filled");
    for (const name of now.names) if (!met.includes(name)) met.push(name);
    most = Math.max(most, now.shown);
    atEnd = await page.evaluate(() => {
      const main = document.querySelector(".main");
      const before = main.scrollTop;
      main.scrollBy(0, main.clientHeight);
      return main.scrollTop === before;
    });
  }
  return { met, most };
}

test("many matches: every one on the board in list order, shown as the view passes it", async (t) => {
  const { page, matching, problems } = await largeAccount(t);
  const expected = matching("p");
  assert.equal(expected.length, FILES / 5);
  for (const layout of ["icons", "list"]) {
    await page.click(`#file-view-${layout}`);
    await page.fill("#file-search", "P");
    await waitBoard(page, expected, `${layout}: every match, in the order of the list`);
    const start = await page.evaluate(inView);
    assert.equal(start.names[0], expected[0], `${layout}: the first screenful at once`);
    assert.ok(start.shown < expected.length, `${layout}: items far below the view wait hidden`);

    const { met, most } = await walkToEnd(page);
    assert.deepEqual(met, expected, `${layout}: each match is shown as the view passes it, in order`);
    assert.ok(most < expected.length, `${layout}: what the view left far behind is hidden again`);
    assert.deepEqual(await boardNames(page), expected, `${layout}: showing and hiding kept the order`);

    // Back at the top, the first items stand where they stood: the padding kept their place.
    await page.evaluate(() => document.querySelector(".main").scrollTo(0, 0));
    await until(async () => (await page.evaluate(inView)).names[0] === expected[0], `${layout}: back at the top`);
    assert.equal((await page.evaluate(inView)).firstTop, start.firstTop, `${layout}: nothing moved`);
    const late = await page.$eval("#file-list > div:last-child", (i) => i.className);
    assert.equal(late, `file-${layout === "icons" ? "tile" : "row"} photo`, "an item built late is built like the first");
  }
  assert.deepEqual(problems, []);
});

// Each case types a letter with many matches and, in the same task, does something that
// renders the board again; the older drawing's remaining slices must never reach the board.
const FOLDERS_ONLY = ["Folder 0", "Folder 1", "Folder 2", "Folder 3"];
const AFTER_A_LARGE_DRAWING = [
  { what: "another letter", then: { type: "photo 12" }, board: (matching) => matching("photo 12") },
  { what: "a letter with no match", then: { type: "pz" }, board: () => [], text: "No matches." },
  { what: "clearing the field", then: { type: "" }, board: () => FOLDERS_ONLY },
  {
    what: "the list layout",
    then: { click: "file-view-list" },
    board: (matching) => matching("p"),
    layout: "file-board list",
  },
  {
    what: "the trash",
    then: { click: "file-trash" },
    board: () => [],
    text: "Trash is empty. A file deleted from the Meridale folder can be restored here.",
    layout: "file-board list",
  },
];

test("whatever renders the board next drops the rest of an older drawing", async (t) => {
  const { page, matching, problems } = await largeAccount(t);
  for (const { what, then, board, text, layout = "file-board icons" } of AFTER_A_LARGE_DRAWING) {
    await page.click("#file-view-icons");
    await page.evaluate((then) => {
      const field = document.getElementById("file-search");
      const type = (value) => {
        field.value = value;
        field.dispatchEvent(new Event("input", { bubbles: true }));
      };
      type("p");
      if (then.click) document.getElementById(then.click).click();
      else type(then.type);
    }, then);
    const expected = board(matching);
    if (text) await until(async () => (await boardText(page)) === text, `${what}: ${text}`);
    await waitBoard(page, expected, what);
    // Long enough for every slice the older drawing had left to run.
    await sleep(300);
    assert.deepEqual(await boardNames(page), expected, `${what}: nothing of the older drawing`);
    if (text) assert.equal(await boardText(page), text, what);
    assert.equal(await page.getAttribute("#file-list", "class"), layout, what);
    await page.fill("#file-search", ""); // also leaves the trash
  }
  assert.deepEqual(problems, []);
});

test("selection and the keyboard while a large board is drawn", async (t) => {
  const { page, matching, problems } = await largeAccount(t);
  // Typing goes on while the matches of the first letter are drawn; the field keeps the focus.
  await page.focus("#file-search");
  await page.keyboard.type("photo 1");
  assert.equal(await page.evaluate(() => document.activeElement.id), "file-search");
  await waitBoard(page, matching("photo 1"), "the matches of what was typed last");

  // A click selects while the drawing goes on; later items never take the highlight.
  await page.fill("#file-search", "p");
  await page.locator("#file-list > div").nth(2).click();
  await waitBoard(page, matching("p"), "all matches");
  assert.deepEqual(await selectedNames(page), [matching("p")[2]]);

  // An item reached by scrolling keeps its selection into a new drawing, where it is built late.
  await walkToEnd(page);
  await page.locator("#file-list > div:last-child").click();
  await page.click("#file-view-list");
  await waitBoard(page, matching("p"), "all matches in the list layout");
  assert.deepEqual(await selectedNames(page), [matching("p").at(-1)]);

  // The keyboard reaches the first item's "···" past the tool bar, and Enter opens its menu.
  await page.fill("#file-search", "p");
  await page.focus("#file-search");
  for (const next of ["file-trash", "file-view-icons", "file-view-list"]) {
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), next);
  }
  await page.keyboard.press("Tab");
  assert.equal(
    await page.evaluate(() => document.activeElement.getAttribute("aria-label")),
    `Actions for ${matching("p")[0]}`,
  );
  await page.keyboard.press("Enter");
  await until(() => page.evaluate(() => !document.getElementById("file-menu").hidden), "the menu opens");
  assert.deepEqual(await selectedNames(page), [matching("p")[0]]);
  assert.deepEqual(problems, []);
});
