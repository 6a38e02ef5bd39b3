// What the work-group page tests share: a team at the stand-in, the view signed in with its
// cards drawn, and ways to drive the pickers and watch the page's calls and the service's group.
import assert from "node:assert/strict";
import { DEMO, signedIn, sleep } from "./session.mjs";

export const CANARY = "<img src=x data-canary onerror=window.__pwned=1>";
export const OWNER = { id: "ann", name: "Ann", email: DEMO.email, accessMode: "files", accessAll: true };
export const BEN = { id: "ben", name: "Ben", email: "ben@example.com", accessMode: "files", accessAll: true };
export const CLEO = {
  id: "cleo",
  name: "Cleo",
  email: "cleo@example.com",
  role: "Read only",
  accessMode: "pick",
  folderIds: ["f1"],
};
export const FOLDERS = [
  { id: "f1", name: "Plans" },
  { id: "f2", parentId: "f1", name: "Drafts" },
];
export const TEAM = { maxUsers: 5, members: [OWNER, BEN, CLEO], folders: FOLDERS };
export const ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

export async function pass(bridge) {
  assert.equal((await bridge.invoke("sync_now")).ok, true);
  assert.deepEqual(await bridge.control("wait-idle"), { idle: true });
}

export function headings(page) {
  return page.evaluate(() => [...document.querySelectorAll("#group-list .person h3")].map((h) => h.textContent));
}

// Waits until the member list shows cards headed so, in order.
export async function waitCards(page, expected) {
  await page
    .waitForFunction(
      (expected) =>
        JSON.stringify([...document.querySelectorAll("#group-list .person h3")].map((h) => h.textContent)) ===
        expected,
      JSON.stringify(expected),
      { timeout: 15_000 },
    )
    .catch(async (error) => {
      throw new Error(`cards never read ${JSON.stringify(expected)}: ${JSON.stringify(await headings(page))}`, {
        cause: error,
      });
    });
}

// Signed in as Ann with `group` at the stand-in, on the Work group view, its cards drawn.
export async function groupView(t, group = TEAM, options = {}) {
  const world = await signedIn(t, options);
  await world.bridge.control("group", group);
  await pass(world.bridge);
  await world.page.click('.nav-btn[data-view="group"]');
  const names = group.members.map((m) => m.name || m.email || "Person");
  if (names.length > 0) await waitCards(world.page, names);
  return world;
}

export const card = (page, id) => page.locator(`.person[data-id="${id}"]`);

export async function choose(page, scope, kind, value) {
  const picker = kind.startsWith("#") ? page.locator(kind) : scope.locator(`.pick[data-kind="${kind}"]`);
  await picker.locator("[data-pick-toggle]").click();
  await picker.locator(`[data-pick="${value}"]`).click();
}

export function pickerState(page, selector) {
  return page.evaluate((selector) => {
    const p = document.querySelector(selector);
    return {
      value: p.dataset.value,
      label: p.querySelector(".pick-label").textContent,
      hint: p.querySelector(".pick-hint").textContent,
      marked: [...p.querySelectorAll(".pick-menu .on")].map((o) => o.dataset.pick),
      open: p.classList.contains("open"),
    };
  }, selector);
}

// The calls of `cmd` the page made so far.
export const sent = (calls, cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);

export async function waitSent(calls, cmd, count) {
  for (let i = 0; i < 100 && sent(calls, cmd).length < count; i += 1) await sleep(50);
  assert.equal(sent(calls, cmd).length, count, `${cmd} calls`);
  return sent(calls, cmd).at(-1);
}

export async function member(bridge, id) {
  const { members } = await bridge.control("group-state");
  return members.find((m) => m.id === id);
}

export async function waitMember(bridge, id, check) {
  for (let i = 0; i < 100; i += 1) {
    const m = await member(bridge, id);
    if (check(m)) return m;
    await sleep(50);
  }
  assert.fail(`member ${id} never changed as expected: ${JSON.stringify(await member(bridge, id))}`);
}

export async function noCanary(page, where) {
  const found = await page.evaluate(() => ({
    elements: document.querySelectorAll("[data-canary]").length,
    ran: window.__pwned === 1,
  }));
  assert.deepEqual(found, { elements: 0, ran: false }, where);
}

// Runs `action`, which changes the group, and waits until the list is drawn again from the
// answer, so that later clicks meet the new cards.
export async function redrawnAfter(page, action) {
  await page.evaluate(() => document.querySelectorAll("#group-list .person").forEach((c) => (c.dataset.old = "1")));
  await action();
  await page.waitForFunction(() => !document.querySelector("#group-list .person[data-old]"), null, { timeout: 15_000 });
}

