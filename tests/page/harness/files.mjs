// What the file-view tests share: a tree put into the stand-in, the board and crumbs read back,
// and waits for the page's own calls.
import assert from "node:assert/strict";
import { sleep } from "./session.mjs";

// No "/" so that it can be a name; it runs script if it ever becomes an element.
export const CANARY = "<img src=x data-canary onerror=window.__pwned=1>";

export async function assertNoCanaryElement(page, where) {
  const found = await page.evaluate(() => ({
    elements: document.querySelectorAll("[data-canary]").length,
    ran: window.__pwned === 1,
  }));
  assert.deepEqual(found, { elements: 0, ran: false }, where);
}

// Puts nodes into the stand-in; `parentId` names an earlier node by its key. Answers key -> id.
// A node is { key, name, parent?, kind?, content?, id? (fixed id, put as given), ...flags }.
export async function addTree(bridge, nodes) {
  const ids = {};
  for (const n of nodes) {
    const parentId = n.parent === undefined ? null : (ids[n.parent] ?? n.parent);
    if (n.id !== undefined) {
      await bridge.control("put-node", { ...n, parentId: n.parentId ?? parentId });
      ids[n.key ?? n.name] = n.id;
      continue;
    }
    const made =
      n.kind === "folder"
        ? await bridge.control("add-folder", { parentId, name: n.name })
        : await bridge.control("add-file", { parentId, name: n.name, content: n.content ?? "x" });
    ids[n.key ?? n.name] = made.id;
    if (n.shared !== undefined || n.preview !== undefined) {
      await bridge.control("set-flags", { id: made.id, shared: n.shared, preview: n.preview });
    }
  }
  return ids;
}

// Clicks "My files" and waits until the answer of its list is drawn.
export async function enterFiles(page) {
  const answered = page.waitForResponse(
    (r) => r.url().endsWith("/invoke") && (r.request().postData() ?? "").includes('"list_files"'),
  );
  await page.click('.nav-btn[data-view="files"]');
  await answered;
  await sleep(50);
}

export function boardNames(page) {
  return page.$$eval("#file-list > div", (items) =>
    items.map((item) => item.querySelector(".file-name").textContent),
  );
}

export function crumbs(page) {
  return page.$$eval("#file-crumbs button", (buttons) => buttons.map((b) => b.textContent));
}

export function boardText(page) {
  return page.$eval("#file-list", (board) => board.textContent);
}

// The item element of the board whose name is exactly `name`.
export async function item(page, name) {
  const index = await page.$$eval(
    "#file-list > div",
    (items, name) => items.findIndex((i) => i.querySelector(".file-name").textContent === name),
    name,
  );
  assert.ok(index >= 0, `no item named ${name} on the board`);
  return page.locator("#file-list > div").nth(index);
}

export async function clickCrumb(page, label) {
  const index = await page.$$eval(
    "#file-crumbs button",
    (buttons, label) => buttons.findIndex((b) => b.textContent === label),
    label,
  );
  assert.ok(index >= 0, `no crumb ${label}`);
  await page.locator("#file-crumbs button").nth(index).click();
}

export function callsOf(calls, cmd) {
  return calls.filter((c) => c.cmd === cmd);
}

// Waits until `check()` holds, polling every 50 ms for up to 10 s.
export async function until(check, what) {
  for (let tries = 0; tries < 200; tries += 1) {
    if (await check()) return;
    await sleep(50);
  }
  assert.fail(`never: ${what}`);
}
