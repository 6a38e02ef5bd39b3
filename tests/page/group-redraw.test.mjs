// The Work group view's redraw rules while the user types and while member requests run, the
// password note, and the space chart's figures.
import { test } from "node:test";
import assert from "node:assert/strict";
import { DEMO, sleep, text, waitText } from "./harness/session.mjs";
import {
  BEN,
  CLEO,
  OWNER,
  TEAM,
  card,
  choose,
  groupView,
  member,
  pass,
  sent,
  waitCards,
  waitMember,
} from "./harness/group.mjs";

// ---- redraw rules ----

test("the list is not rebuilt under the user's typing unless the group changes", async (t) => {
  const { bridge, page } = await groupView(t);
  const ben = card(page, "ben");
  await ben.locator("[data-password]").fill("half-typed");
  await page.evaluate(() => (document.querySelector('.person[data-id="ben"]').dataset.mark = "kept"));
  await pass(bridge); // the same group again
  await sleep(2200);
  assert.equal(await ben.locator("[data-password]").inputValue(), "half-typed");
  assert.equal(await page.evaluate(() => document.querySelector('.person[data-id="ben"]').dataset.mark), "kept");

  await bridge.control("group", { ...TEAM, members: [OWNER, { ...BEN, name: "Benjamin" }, CLEO] });
  await pass(bridge);
  await waitCards(page, ["Ann", "Benjamin", "Cleo"]);
  assert.equal(await ben.locator("[data-password]").inputValue(), "");
});

test("while two member requests run the list waits for both", async (t) => {
  const { bridge, page } = await groupView(t);
  const groupRequests = async () =>
    (await (await fetch(`${bridge.url}/control/requests?action=group`)).json()).requests.length;
  // The first request is held 3 s at the service, the second 6 s, so the second is still under
  // way when the first is answered, whether the core runs them one after the other or at once.
  await bridge.control("delay", { action: "group", ms: 3000, times: 1 });
  const firstAnswer = page.waitForResponse(
    (r) => r.url().endsWith("/invoke") && r.request().postData().includes('"id":"ben"'),
    { timeout: 20_000 },
  );
  await choose(page, card(page, "ben"), "role", "Read only");
  for (let i = 0; i < 100 && (await groupRequests()) < 1; i += 1) await sleep(50);
  await bridge.control("delay", { action: "group", ms: 6000, times: 1 });
  await sleep(1200); // a poll goes out between the two
  const cleo = card(page, "cleo");
  await choose(page, cleo, "role", "Collaborator");
  await cleo.locator("[data-password]").fill("typed-meanwhile");
  await firstAnswer;
  // The first answer changed the group and polls render, but the cards stay as they are.
  await sleep(1300);
  assert.equal((await member(bridge, "cleo")).role, "Read only", "the second request still runs");
  assert.equal(await cleo.locator("[data-password]").inputValue(), "typed-meanwhile");
  // Both done: the next render draws the new content.
  await waitMember(bridge, "cleo", (m) => m.role === "Collaborator");
  await page.waitForFunction(() => document.querySelector('.person[data-id="cleo"] [data-password]').value === "");
});

test("a double click on Add person adds one person", async (t) => {
  const { bridge, page, calls } = await groupView(t);
  await bridge.control("delay", { action: "group", ms: 2500, times: 1 });
  await page.fill("#member-name", "Dan");
  await page.fill("#member-email", "dan@example.com");
  await page.fill("#member-password", "long-enough");
  await page.dblclick("#member-add");
  assert.equal(await page.isDisabled("#member-add"), true);
  await sleep(1500); // polls answer meanwhile
  assert.equal(await page.isDisabled("#member-add"), true);
  await page.click("#member-add", { force: true });
  await waitCards(page, ["Ann", "Ben", "Cleo", "Dan"]);
  await sleep(500);
  assert.equal(sent(calls, "save_member").length, 1);
  assert.equal((await bridge.control("group-state")).members.length, 4);
  assert.equal(await page.isEnabled("#member-add"), true);
});

test("the password note appears when it arrives and never hides a later error", async (t) => {
  const { bridge, page } = await groupView(t);
  await page.evaluate(() => (document.getElementById("group-error").textContent = ""));
  // A page text, then a note from a change made elsewhere: the note replaces it.
  await card(page, "ben").locator("[data-password]").fill("short");
  await card(page, "ben").locator("[data-set-password]").click();
  await waitText(page, "group-error", "Password needs 8 characters");
  const elsewhere = await bridge.invoke("save_member", { ...CLEO, password: "from-elsewhere" });
  assert.equal(elsewhere.ok, true);
  await waitText(page, "group-error", "Password set for cleo@example.com.");
  // A refusal written after the note stays while the note lasts.
  await bridge.control("force", { action: "group", status: 409, body: '{"error":"Not now"}', times: 1 });
  await choose(page, card(page, "ben"), "role", "Read only");
  await waitText(page, "group-error", "Not now");
  await sleep(2200);
  assert.equal(await text(page, "group-error"), "Not now");
  // A page text too.
  await card(page, "ben").locator("[data-set-password]").click();
  await waitText(page, "group-error", "Password needs 8 characters");
  await sleep(1500);
  assert.equal(await text(page, "group-error"), "Password needs 8 characters");
  // The same note again from a new change is written again.
  await card(page, "cleo").locator("[data-password]").fill("from-elsewhere");
  await card(page, "cleo").locator("[data-set-password]").click();
  await waitText(page, "group-error", "Password set for cleo@example.com.");
});

// ---- the space chart ----

// The chart's figures: slice colours and wedge paths, legend lines and the note.
function chart(page) {
  return page.evaluate(() => {
    const box = document.getElementById("space-pie");
    if (!box.checkVisibility()) return null;
    const svg = box.querySelector("svg");
    return {
      label: svg.getAttribute("aria-label"),
      shapes: [...svg.children].map((s) => [s.tagName, s.style.fill]),
      paths: [...svg.querySelectorAll("path")].map((p) => p.getAttribute("d")),
      title: box.querySelector(".pie-title").textContent,
      note: box.querySelector(".quiet").textContent,
      legend: [...box.querySelectorAll(".pie-legend li")].map((li) => [
        li.querySelector("i").style.backgroundColor,
        li.querySelector("span").textContent,
        li.querySelector("b").textContent,
      ]),
    };
  });
}

const named = (name, spacePercent, extra = {}) => ({
  id: name.toLowerCase(),
  name,
  email: `${name.toLowerCase()}@example.com`,
  accessAll: true,
  spacePercent,
  ...extra,
});

test("the space chart divides the quota as the members' shares say", async (t) => {
  const { bridge, page } = await groupView(t, { maxUsers: 5, members: [OWNER, BEN] });
  const TB = 1_000_000_000_000;
  const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;
  const cases = [
    {
      what: "set shares and Free",
      // Zed has no slice but keeps his place in the palette.
      members: [named("Ann", 30, { email: DEMO.email, color: "#12ab3C" }), named("Zed", 0), named("Ben", 20, { color: "red" })],
      quota: TB,
      shapes: [["path", rgb("#12ab3c")], ["path", rgb("#12b76a")], ["path", rgb("#e7e9ef")]],
      paths: [
        "M80.00 80.00 L80.00 6.00 A74 74 0 0 1 150.38 102.87 Z",
        "M80.00 80.00 L150.38 102.87 A74 74 0 0 1 80.00 154.00 Z",
        "M80.00 80.00 L80.00 154.00 A74 74 0 0 1 80.00 6.00 Z",
      ],
      title: "Shared space · 1 TB available",
      note: "Each person keeps the part set for them. Free is the rest of the disk.",
      legend: [
        [rgb("#12ab3c"), "Ann · You", "30% · 300 GB"],
        [rgb("#12b76a"), "Ben", "20% · 200 GB"],
        [rgb("#e7e9ef"), "Free", "50% · 500 GB"],
      ],
    },
    {
      what: "equal shares",
      members: [named("Ann", 0, { email: DEMO.email }), named("Ben", 0, { color: "#fff" }), named("Cy", 0)],
      quota: 3_000_000_000,
      note: "The available space is shared equally, like partitions of one disk.",
      legend: [
        [rgb("#5967ff"), "Ann · You", "33.3% · 999.9 MB"],
        [rgb("#e07a3d"), "Ben", "33.3% · 999.9 MB"],
        [rgb("#12b76a"), "Cy", "33.3% · 1 GB"],
      ],
    },
    {
      what: "one member with all of it, an unnamed one left out but counted",
      members: [named("", 50, { id: "x", email: "x@example.com" }), named("Ben", 100)],
      quota: TB,
      shapes: [["circle", rgb("#5967ff")]],
      legend: [[rgb("#5967ff"), "Ben", "100% · 1 TB"]],
    },
    {
      what: "shares adding up to 100 leave no Free",
      members: [named("Ann", 60, { email: DEMO.email }), named("Ben", 40)],
      quota: TB,
      legend: [
        [rgb("#5967ff"), "Ann · You", "60% · 600 GB"],
        [rgb("#e07a3d"), "Ben", "40% · 400 GB"],
      ],
    },
    {
      what: "shares over 100, drawn as given",
      members: [named("Ann", 80, { email: DEMO.email }), named("Ben", 70), named("Cy", 200)],
      quota: TB,
      shapes: [["path", rgb("#5967ff")], ["path", rgb("#e07a3d")], ["circle", rgb("#12b76a")]],
      paths: ["M80.00 80.00 L80.00 6.00 A74 74 0 1 1 9.62 57.13 Z", "M80.00 80.00 L9.62 57.13 A74 74 0 1 1 80.00 154.00 Z"],
      legend: [
        [rgb("#5967ff"), "Ann · You", "80% · 800 GB"],
        [rgb("#e07a3d"), "Ben", "70% · 700 GB"],
        [rgb("#12b76a"), "Cy", "100% · 1 TB"],
      ],
    },
    { what: "no quota", members: [named("Ann", 50, { email: DEMO.email })], quota: 0, hidden: true },
    { what: "no named member", members: [named("", 50, { id: "x", email: "x@example.com" })], quota: TB, hidden: true },
  ];
  for (const c of cases) {
    await bridge.control("group", { maxUsers: 5, members: c.members });
    await bridge.control("space", { usedBytes: 0, quotaBytes: c.quota });
    await pass(bridge);
    await waitCards(page, c.members.map((m) => m.name || m.email));
    await sleep(1200);
    const seen = await chart(page);
    if (c.hidden) {
      assert.equal(seen, null, c.what);
      assert.equal(await page.evaluate(() => document.getElementById("space-pie").children.length), 0, c.what);
      continue;
    }
    assert.equal(seen.label, "How the available space is shared", c.what);
    for (const key of ["shapes", "paths", "title", "note", "legend"]) {
      if (c[key] !== undefined) assert.deepEqual(seen[key], c[key], `${c.what}: ${key}`);
    }
  }
});
