// The Account view against the real core: who is signed in, the plan, the space line, the
// devices with their last-seen texts (the page's clock fixed), and "Sign out".
import { test } from "node:test";
import assert from "node:assert/strict";
import { DEMO, isShown, session, signedIn, sleep, text, waitShown, waitText } from "./harness/session.mjs";

const CANARY = "<img src=x data-canary onerror=window.__pwned=1>";
const NOW = Date.parse("2026-12-01T12:00:00Z");
const MIN = 60_000;
const HOUR = 60 * MIN;

function deviceTexts(page) {
  return page.evaluate(() => [...document.querySelectorAll("#device-list li")].map((li) => li.textContent));
}

async function waitDevices(page, expected) {
  await page
    .waitForFunction(
      (expected) =>
        JSON.stringify([...document.querySelectorAll("#device-list li")].map((li) => li.textContent)) === expected,
      JSON.stringify(expected),
      { timeout: 15_000 },
    )
    .catch(async (error) => {
      throw new Error(`devices never read ${JSON.stringify(expected)}: ${JSON.stringify(await deviceTexts(page))}`, {
        cause: error,
      });
    });
}

async function pass(bridge) {
  assert.equal((await bridge.invoke("sync_now")).ok, true);
  assert.deepEqual(await bridge.control("wait-idle"), { idle: true });
}

test("title and lead follow the account's name, address and plan", async (t) => {
  const { bridge, page } = await signedIn(t);
  await page.click('.nav-btn[data-view="account"]');
  await waitText(page, "account-title", DEMO.name);
  const cases = [
    { name: "Ana", plan: "Team", title: "Ana", lead: `${DEMO.email} · Team` },
    { name: "Ana", plan: "", title: "Ana", lead: DEMO.email },
    { name: "", plan: "Solo", title: DEMO.email, lead: `${DEMO.email} · Solo` },
  ];
  for (const c of cases) {
    await bridge.control("account", { email: DEMO.email, name: c.name, plan: c.plan });
    await pass(bridge);
    await waitText(page, "account-lead", c.lead);
    assert.equal(await text(page, "account-title"), c.title, JSON.stringify(c));
  }
  // Signed out, the kept profile does not show.
  await bridge.control("account", { email: DEMO.email, name: "Ana", plan: "Team" });
  await pass(bridge);
  await waitText(page, "account-lead", `${DEMO.email} · Team`);
  await bridge.control("sign-out-locally");
  await waitText(page, "account-title", "Not connected");
  assert.equal(await text(page, "account-lead"), "Sign in from Status. The password is not stored on this computer.");
  assert.equal(await text(page, "account-space"), "");
  assert.equal(await isShown(page, "sign-out"), false);
  const kept = await bridge.invoke("desktop_status");
  assert.deepEqual([kept.value.name, kept.value.plan], ["Ana", "Team"]);
});

test("the space line shows the disk figures while signed in with a quota", async (t) => {
  const { bridge, page } = await signedIn(t);
  await page.click('.nav-btn[data-view="account"]');
  await bridge.control("space", { usedBytes: 1_500_000_000, quotaBytes: 50_000_000_000 });
  await pass(bridge);
  await waitText(page, "account-space", "3% of disk · 1.5 GB of 50 GB");
  await bridge.control("space", { usedBytes: 10, quotaBytes: 0 });
  await pass(bridge);
  await waitText(page, "account-space", "");
});

test("devices read their kind, label, this computer and how long ago they were seen", async (t) => {
  const { bridge, page } = await signedIn(t);
  await page.clock.setFixedTime(NOW);
  await page.click('.nav-btn[data-view="account"]');
  // One device per boundary, in this order; the label says which.
  const cases = [
    { label: "Studio", kind: "desktop", current: true, ago: 30_000, text: "Studio · Computer · This Mac · Active now" },
    { label: "", kind: "web", ago: 3 * HOUR, text: "Web · Web · Last seen 3h ago" },
    { label: "never", kind: "laptop", seenAt: 0, text: "never · Computer" },
    { label: "", kind: "desktop", current: true, seenAt: 0, text: "Computer · Computer · This Mac" },
    { label: "2m", ago: 2 * MIN, text: "2m · Computer · Last seen 2m ago" },
    { label: "just under 2m", ago: 2 * MIN - 1, text: "just under 2m · Computer · Active now" },
    { label: "ahead", ago: -5 * MIN, text: "ahead · Computer · Active now" },
    { label: "59m29s", ago: 59 * MIN + 29_000, text: "59m29s · Computer · Last seen 59m ago" },
    { label: "59m30s", ago: 59 * MIN + 30_000, text: "59m30s · Computer · Last seen 1h ago" },
    { label: "2m30s", ago: 2 * MIN + 30_000, text: "2m30s · Computer · Last seen 3m ago" },
    { label: "23h29m", ago: 23 * HOUR + 29 * MIN, text: "23h29m · Computer · Last seen 23h ago" },
    { label: "23h30m", ago: 23 * HOUR + 30 * MIN, text: "23h30m · Computer · Last seen" },
    { label: "3 days", ago: 72 * HOUR, text: "3 days · Computer · Last seen" },
    { label: `Odd ${CANARY}`, kind: `web ${CANARY}`, ago: 0, text: `Odd ${CANARY} · Computer · Active now` },
  ];
  await bridge.control("devices", {
    devices: cases.map((c) => ({
      kind: c.kind ?? "desktop",
      label: c.label,
      seenAt: c.seenAt ?? NOW - c.ago,
      current: c.current ?? false,
    })),
  });
  await pass(bridge);
  await waitDevices(
    page,
    cases.map((c) => c.text),
  );
  const found = await page.evaluate(() => ({
    elements: document.querySelectorAll("[data-canary]").length,
    ran: window.__pwned === 1,
  }));
  assert.deepEqual(found, { elements: 0, ran: false });

  // The texts move on with the clock alone, at the next render.
  await page.clock.setFixedTime(NOW + 2 * MIN);
  await page.waitForFunction(
    () => document.querySelector("#device-list li").textContent === "Studio · Computer · This Mac · Last seen 3m ago",
  );
});

test("under the platform flag the current device is This PC", async (t) => {
  const { bridge, page } = await signedIn(t, { userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/156" });
  await bridge.control("devices", { devices: [{ kind: "desktop", label: "Desk", seenAt: 0, current: true }] });
  await pass(bridge);
  await waitDevices(page, ["Desk · Computer · This PC"]);
});

test("an empty device list says it is checking only while signed in", async (t) => {
  const { bridge, page } = await signedIn(t);
  await bridge.control("devices", { devices: [] });
  await pass(bridge);
  await waitDevices(page, ["Checking computers and web browsers…"]);
  assert.equal((await bridge.invoke("sign_out")).ok, true);
  await waitDevices(page, []);
});

test("Sign out signs this computer out; twice quickly changes nothing more", async (t) => {
  const { page, calls } = await signedIn(t);
  await page.click('.nav-btn[data-view="account"]');
  await waitShown(page, "sign-out");
  // The button sits directly in the view, in no row of its own.
  assert.equal(await page.$eval("#sign-out", (b) => b.parentElement.id), "view-account");
  await page.evaluate(() => {
    const button = document.getElementById("sign-out");
    button.click();
    button.click();
  });
  await waitText(page, "account-title", "Not connected");
  await sleep(500);
  assert.equal(calls.filter((c) => c.cmd === "sign_out").length, 2);
  assert.equal(await isShown(page, "sign-out"), false);
  assert.equal(await text(page, "account-lead"), "Sign in from Status. The password is not stored on this computer.");
  assert.equal(await text(page, "account-space"), "");
  assert.deepEqual(await deviceTexts(page), []);
  // The next poll puts the last account's address in the sign-in form.
  await page.click('.nav-btn[data-view="status"]');
  await page.waitForFunction(
    (email) => document.getElementById("email").value === email,
    DEMO.email,
  );
});

test("a sign-out elsewhere shows within one poll", async (t) => {
  const { bridge, page } = await signedIn(t);
  await page.click('.nav-btn[data-view="account"]');
  await waitText(page, "account-title", DEMO.name);
  assert.equal((await bridge.invoke("sign_out")).ok, true);
  await waitText(page, "account-title", "Not connected");
  assert.equal(await isShown(page, "sign-out"), false);
});

test("outside the shell Sign out stays hidden and the document's texts stand", async (t) => {
  const { page, calls } = await session(t, { shell: false });
  await page.click('.nav-btn[data-view="account"]');
  await sleep(1200);
  assert.equal(await text(page, "account-title"), "Not connected");
  assert.equal(await isShown(page, "sign-out"), false);
  assert.deepEqual(calls, []);
});
