// The Transfers and Errors views as real passes fill them: the item moving now, the completed
// transfers newest first, the failed items, their empty states, the core's limits and sign-out.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { signedIn, text, waitText } from "./harness/session.mjs";

const CANARY = "<img src=x data-canary onerror=window.__pwned=1>";

function listTexts(page, id) {
  return page.evaluate((id) => [...document.getElementById(id).children].map((li) => li.textContent), id);
}

async function waitList(page, id, expected) {
  await page
    .waitForFunction(
      ([id, expected]) =>
        JSON.stringify([...document.getElementById(id).children].map((li) => li.textContent)) === expected,
      [id, JSON.stringify(expected)],
      { timeout: 15_000 },
    )
    .catch(async (error) => {
      throw new Error(`#${id} never listed ${JSON.stringify(expected)}: ${JSON.stringify(await listTexts(page, id))}`, {
        cause: error,
      });
    });
}

// A pass asked for through the real command, waited for to its end.
async function pass(bridge) {
  assert.equal((await bridge.invoke("sync_now")).ok, true);
  assert.deepEqual(await bridge.control("wait-idle"), { idle: true });
}

async function coreStatus(bridge) {
  const answer = await bridge.invoke("desktop_status");
  assert.equal(answer.ok, true);
  return answer.value;
}

test("transfers: nothing moving, the active item, then recent files newest first", async (t) => {
  const { bridge, page, problems } = await signedIn(t);
  await page.click('.nav-btn[data-view="transfers"]');
  await waitText(page, "transfer-title", "Nothing is moving");
  await waitList(page, "transfer-list", []);

  // One file a pass, so the order is known: the newest comes first.
  for (const name of ["a.txt", "b.txt"]) {
    await writeFile(join(bridge.syncDir, name), name);
    await pass(bridge);
  }
  await waitList(page, "transfer-list", ["b.txt", "a.txt"]);
  // The title follows the list at the page's next reading of the status.
  await waitText(page, "transfer-title", "Recent files");

  // While an upload is held the title names it; the list still shows what is done.
  await bridge.control("delay", { action: "upload", ms: 3000, times: 1 });
  await writeFile(join(bridge.syncDir, "c.txt"), "c");
  assert.equal((await bridge.invoke("sync_now")).ok, true);
  await waitText(page, "transfer-title", "c.txt");
  assert.deepEqual(await listTexts(page, "transfer-list"), ["b.txt", "a.txt"]);
  await bridge.control("wait-idle");
  await waitList(page, "transfer-list", ["c.txt", "b.txt", "a.txt"]);
  await waitText(page, "transfer-title", "Recent files");
  assert.deepEqual(problems, []);
});

test("transfers: the active item stands alone while nothing is done yet", async (t) => {
  const { bridge, page } = await signedIn(t);
  await page.click('.nav-btn[data-view="transfers"]');
  await bridge.control("delay", { action: "upload", ms: 3000, times: 1 });
  await writeFile(join(bridge.syncDir, "first.txt"), "first");
  assert.equal((await bridge.invoke("sync_now")).ok, true);
  await waitText(page, "transfer-title", "first.txt");
  assert.deepEqual(await listTexts(page, "transfer-list"), []);
});

test("errors: a failed item is listed until a pass goes through", async (t) => {
  const { bridge, page } = await signedIn(t);
  await page.click('.nav-btn[data-view="errors"]');
  await waitText(page, "error-title", "No errors");
  await waitList(page, "error-list", []);

  await bridge.control("force", { action: "upload", status: 500, body: '{"error":"Try later"}', times: 1 });
  await writeFile(join(bridge.syncDir, "d.txt"), "d");
  await pass(bridge);
  const { errors } = await coreStatus(bridge);
  assert.equal(errors.length, 1);
  assert.ok(errors[0].startsWith("d.txt: "), errors[0]);
  await waitList(page, "error-list", errors);
  assert.equal(await text(page, "error-title"), "Needs attention");

  await pass(bridge);
  await waitText(page, "error-title", "No errors");
  await waitList(page, "error-list", []);
});

test("both lists show all the core keeps, in its order, and nothing more", async (t) => {
  const { bridge, page } = await signedIn(t);
  for (let i = 0; i < 45; i += 1) await writeFile(join(bridge.syncDir, `up-${i}.txt`), `${i}`);
  await pass(bridge);
  const { done } = await coreStatus(bridge);
  assert.equal(done.length, 40);
  await page.click('.nav-btn[data-view="transfers"]');
  await waitList(page, "transfer-list", done);

  await bridge.control("force", { action: "upload", status: 500, body: '{"error":"Full"}' });
  for (let i = 0; i < 35; i += 1) await writeFile(join(bridge.syncDir, `late-${i}.txt`), `${i}`);
  await pass(bridge);
  await bridge.control("clear-faults");
  const { errors } = await coreStatus(bridge);
  assert.equal(errors.length, 30);
  await page.click('.nav-btn[data-view="errors"]');
  await waitList(page, "error-list", errors);
});

test("after sign-out both views are empty again", async (t) => {
  const { bridge, page } = await signedIn(t);
  await bridge.control("force", { action: "upload", status: 500, body: '{"error":"No"}', times: 1 });
  await writeFile(join(bridge.syncDir, "x.txt"), "x");
  await writeFile(join(bridge.syncDir, "y.txt"), "y");
  await pass(bridge);
  await page.click('.nav-btn[data-view="account"]');
  await page.click("#sign-out");
  await page.click('.nav-btn[data-view="transfers"]');
  await waitText(page, "transfer-title", "Nothing is moving");
  assert.deepEqual(await listTexts(page, "transfer-list"), []);
  await page.click('.nav-btn[data-view="errors"]');
  await waitText(page, "error-title", "No errors");
  assert.deepEqual(await listTexts(page, "error-list"), []);
});

test("names and error texts with markup are shown as text", async (t) => {
  const { bridge, page } = await signedIn(t);
  const name = `${CANARY}.txt`;
  await writeFile(join(bridge.syncDir, name), "odd");
  await pass(bridge);
  await bridge.control("force", {
    action: "upload",
    status: 500,
    body: JSON.stringify({ error: `Refused ${CANARY}` }),
    times: 1,
  });
  await writeFile(join(bridge.syncDir, "z.txt"), "z");
  await pass(bridge);
  await waitList(page, "transfer-list", [name]);
  const { errors } = await coreStatus(bridge);
  assert.ok(errors[0].includes(`Refused ${CANARY}`), errors[0]);
  await waitList(page, "error-list", errors);
  const found = await page.evaluate(() => ({
    elements: document.querySelectorAll("[data-canary]").length,
    ran: window.__pwned === 1,
  }));
  assert.deepEqual(found, { elements: 0, ran: false });
});
