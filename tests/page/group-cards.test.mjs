// The Work group view's cards against the real core and the stand-in's work group: what each
// card shows, the pickers, passwords, the folder checklists and texts with markup.
import { test } from "node:test";
import assert from "node:assert/strict";
import { DEMO, isShown, sleep, text, waitShown, waitText } from "./harness/session.mjs";
import {
  ALPHABET,
  CANARY,
  OWNER,
  TEAM,
  card,
  choose,
  groupView,
  headings,
  member,
  noCanary,
  pass,
  pickerState,
  redrawnAfter,
  sent,
  waitMember,
  waitSent,
} from "./harness/group.mjs";

// ---- cards ----

test("each card shows the member's role, access and folders; the owner's has no controls", async (t) => {
  const odd = [
    { id: "dora", name: "Dora", email: "dora@example.com", accessMode: "weird", accessAll: false },
    { id: "eli", name: "Eli", email: "eli@example.com", accessMode: "", accessAll: true },
    { id: "fay", name: "", email: "fay@example.com", accessMode: "files", accessAll: true },
    { id: "gus", name: "", email: "", accessMode: "files", accessAll: true },
  ];
  const { page, problems } = await groupView(t, { ...TEAM, maxUsers: 9, members: [...TEAM.members, ...odd] });
  const owner = await page.evaluate(() => {
    const c = document.querySelector('.person[data-id="ann"]');
    return { texts: [...c.children].map((e) => e.textContent), controls: c.querySelectorAll("button, input").length };
  });
  assert.deepEqual(owner, { texts: ["Ann", `${DEMO.email} · Owner`, "All files"], controls: 0 });

  const cases = [
    { id: "ben", role: "Collaborator", access: "files", label: "All files", checks: false, ticked: [] },
    { id: "cleo", role: "Read only", access: "pick", label: "Specific folders", checks: true, ticked: ["f1"] },
    { id: "dora", role: "Collaborator", access: "pick", label: "Specific folders", checks: true, ticked: [] },
    { id: "eli", role: "Collaborator", access: "files", label: "All files", checks: false, ticked: [] },
  ];
  for (const c of cases) {
    const seen = await page.evaluate((id) => {
      const el = document.querySelector(`.person[data-id="${id}"]`);
      const checks = el.querySelector(".checks");
      return {
        role: el.querySelector('.pick[data-kind="role"]').dataset.value,
        access: el.querySelector('.pick[data-kind="access"]').dataset.value,
        label: el.querySelector('.pick[data-kind="access"] .pick-label').textContent,
        checks: checks.checkVisibility(),
        ticked: [...checks.querySelectorAll("input:checked")].map((b) => b.value),
        rows: [...checks.querySelectorAll("label")].map((l) => [l.textContent, l.style.marginLeft]),
        buttons: [...el.querySelectorAll("button:not(.pick button)")].map((b) => [b.textContent, b.type]),
        password: el.querySelector("[data-password]").placeholder,
      };
    }, c.id);
    assert.deepEqual(
      seen,
      {
        role: c.role,
        access: c.access,
        label: c.label,
        checks: c.checks,
        ticked: c.ticked,
        rows: [
          ["Plans", "0px"],
          ["Drafts", "14px"],
        ],
        buttons: [
          ["Generate", "button"],
          ["Set password", "button"],
          ["Remove", "button"],
        ],
        password: "New password",
      },
      c.id,
    );
  }
  // A member without a name is headed by the address, or "Person".
  assert.deepEqual(await headings(page), ["Ann", "Ben", "Cleo", "Dora", "Eli", "fay@example.com", "Person"]);
  assert.equal(await text(page, "group-note"), "7 of 9 people");
  assert.deepEqual(problems, []);
});

// ---- pickers ----

test("choosing a role or access sends the member with the card's choices", async (t) => {
  const { bridge, page, calls } = await groupView(t);
  const ben = card(page, "ben");

  await redrawnAfter(page, () => choose(page, ben, "role", "Read only"));
  assert.deepEqual(await waitSent(calls, "save_member", 1), {
    id: "ben",
    name: "Ben",
    email: "ben@example.com",
    role: "Read only",
    accessMode: "files",
    folderIds: [],
    password: "",
  });
  await waitMember(bridge, "ben", (m) => m.role === "Read only");
  assert.deepEqual(await pickerState(page, '.person[data-id="ben"] .pick[data-kind="role"]'), {
    value: "Read only",
    label: "Read only",
    hint: "Opens files, does not change them",
    marked: ["Read only"],
    open: false,
  });

  // The option already chosen saves too.
  await choose(page, ben, "role", "Read only");
  await waitSent(calls, "save_member", 2);

  await redrawnAfter(page, () => choose(page, ben, "access", "folders"));
  const folders = await waitSent(calls, "save_member", 3);
  assert.deepEqual([folders.accessMode, folders.folderIds, folders.role], ["folders", [], "Read only"]);
  await waitMember(bridge, "ben", (m) => m.accessMode === "folders");

  // Specific folders without a tick: the checklist opens, nothing is sent.
  await choose(page, ben, "access", "pick");
  await waitText(page, "group-error", "Choose a folder");
  await sleep(300);
  assert.equal(sent(calls, "save_member").length, 3);
  assert.equal(await ben.locator(".checks").isVisible(), true);
  // Ticking a folder sends the member with it.
  await redrawnAfter(page, () => ben.locator('.checks input[value="f2"]').check());
  const picked = await waitSent(calls, "save_member", 4);
  assert.deepEqual([picked.accessMode, picked.folderIds], ["pick", ["f2"]]);
  await waitMember(bridge, "ben", (m) => m.accessMode === "pick" && m.folderIds.join() === "f2");
  assert.equal(await text(page, "group-error"), "");

  // A role change of a "pick" member carries its ticked folders.
  await choose(page, card(page, "cleo"), "role", "Collaborator");
  const cleo = await waitSent(calls, "save_member", 5);
  assert.deepEqual([cleo.role, cleo.accessMode, cleo.folderIds], ["Collaborator", "pick", ["f1"]]);
});

test("one picker is open at a time; a click elsewhere closes it", async (t) => {
  const { page, calls } = await groupView(t);
  const open = () => page.evaluate(() => [...document.querySelectorAll(".pick.open")].map((p) => p.id || p.closest(".person").dataset.id + "/" + p.dataset.kind));
  await page.click('.person[data-id="ben"] .pick[data-kind="role"] [data-pick-toggle]');
  assert.deepEqual(await open(), ["ben/role"]);
  assert.equal(await page.locator('.person[data-id="ben"] .pick[data-kind="role"] .pick-menu').isVisible(), true);
  await page.click("#role-pick [data-pick-toggle]");
  assert.deepEqual(await open(), ["role-pick"]);
  await page.click("#role-pick [data-pick-toggle]");
  assert.deepEqual(await open(), []);
  await page.click('.person[data-id="cleo"] .pick[data-kind="access"] .pick-label');
  assert.deepEqual(await open(), ["cleo/access"]);
  // Inside the open menu but on no option: nothing changes.
  await page.evaluate(() => document.querySelector(".pick.open .pick-menu").click());
  assert.deepEqual(await open(), ["cleo/access"]);
  await page.click("#view-group h1");
  assert.deepEqual(await open(), []);
  assert.equal(sent(calls, "save_member").length, 0);
});

// ---- passwords ----

test("Set password trims, needs 8 characters and keeps the text after saving", async (t) => {
  const { page, calls } = await groupView(t);
  const ben = card(page, "ben");
  const input = ben.locator("[data-password]");
  for (const short of ["abcdefg", "  abcdefg  ", "       "]) {
    await page.evaluate(() => (document.getElementById("group-error").textContent = ""));
    await input.fill(short);
    await ben.locator("[data-set-password]").click();
    await waitText(page, "group-error", "Password needs 8 characters");
  }
  assert.equal(sent(calls, "save_member").length, 0);

  await input.fill("  abcdefgh  ");
  await ben.locator("[data-set-password]").click();
  const saved = await waitSent(calls, "save_member", 1);
  assert.deepEqual([saved.password, saved.role, saved.accessMode], ["abcdefgh", "Collaborator", "files"]);
  // The service's note stands in the error line; the input keeps its text.
  await waitText(page, "group-error", "Password set for ben@example.com.");
  await sleep(1500);
  assert.equal(await input.inputValue(), "  abcdefgh  ");
});

test("Generate fills a 16-character password from the alphabet", async (t) => {
  const { page, calls } = await groupView(t);
  const ben = card(page, "ben");
  await ben.locator("[data-password]").fill("");
  await ben.locator("[data-generate]").click();
  const one = await ben.locator("[data-password]").inputValue();
  await ben.locator("[data-generate]").click();
  const two = await ben.locator("[data-password]").inputValue();
  for (const p of [one, two]) {
    assert.equal(p.length, 16);
    assert.ok([...p].every((ch) => ALPHABET.includes(ch)), p);
  }
  assert.notEqual(one, two);
  // The form's own button moves the focus to the password.
  await page.click("#member-generate");
  const form = await page.evaluate(() => [document.activeElement.id, document.getElementById("member-password").value]);
  assert.equal(form[0], "member-password");
  assert.equal(form[1].length, 16);
  assert.equal(sent(calls, "save_member").length, 0);
});

// ---- folder checklists ----

test("folder rows are indented by depth, at most six levels, and a loop ends the walk", async (t) => {
  const chain = Array.from({ length: 8 }, (_, i) => ({ id: `c${i}`, parentId: i ? `c${i - 1}` : null, name: `Level ${i}` }));
  const folders = [
    { id: "orphan", parentId: "gone", name: "Orphan" },
    { id: "l1", parentId: "l2", name: "Loop one" },
    { id: "l2", parentId: "l1", name: "Loop two" },
    { id: "blank", name: "" },
    ...chain,
  ];
  const { page } = await groupView(t, { maxUsers: 5, members: [OWNER], folders });
  await choose(page, null, "#access-pick", "pick");
  const rows = await page.evaluate(() =>
    [...document.querySelectorAll("#member-folders label")].map((l) => [l.textContent, l.style.marginLeft]),
  );
  assert.deepEqual(rows, [
    ["Orphan", "14px"],
    ["Loop one", "28px"],
    ["Loop two", "28px"],
    ["Folder", "0px"],
    ["Level 0", "0px"],
    ["Level 1", "14px"],
    ["Level 2", "28px"],
    ["Level 3", "42px"],
    ["Level 4", "56px"],
    ["Level 5", "70px"],
    ["Level 6", "84px"],
    ["Level 7", "84px"],
  ]);
});

test("new folders keep the add form's ticks of the folders still there", async (t) => {
  const { bridge, page } = await groupView(t);
  await choose(page, null, "#access-pick", "pick");
  await page.check('#member-folders input[value="f1"]');
  await page.check('#member-folders input[value="f2"]');
  await bridge.control("group", {
    ...TEAM,
    folders: [
      { id: "f0", name: "Archive" },
      { id: "f2", parentId: "f1", name: "Drafts" },
    ],
  });
  await pass(bridge);
  await page.waitForFunction(() => document.querySelector("#member-folders label").textContent === "Archive");
  const rows = await page.evaluate(() =>
    [...document.querySelectorAll("#member-folders input")].map((b) => [b.value, b.checked]),
  );
  assert.deepEqual(rows, [
    ["f0", false],
    ["f2", true],
  ]);
  assert.equal(await isShown(page, "member-folders"), true);
});

// ---- outside texts ----

test("names, addresses, folders, colours and service texts with markup stay text", async (t) => {
  const bad = {
    id: `x${CANARY}`,
    name: `Eve ${CANARY}`,
    email: `eve${CANARY}@example.com`,
    color: `#123456" onload="window.__pwned=1`,
    accessMode: "pick",
    folderIds: [`f${CANARY}`],
    spacePercent: 40,
  };
  const { bridge, page, problems } = await groupView(t, {
    maxUsers: 5,
    members: [OWNER, bad],
    folders: [{ id: `f${CANARY}`, name: `Plans ${CANARY}` }],
  });
  await bridge.control("space", { usedBytes: 0, quotaBytes: 1000 });
  await pass(bridge);
  await waitShown(page, "space-pie");
  await noCanary(page, "cards, folders and chart");
  const shown = await page.evaluate(() => ({
    heading: document.querySelector(".person:nth-child(2) h3").textContent,
    folder: document.querySelector(".person:nth-child(2) .checks label").textContent,
    legend: document.querySelector(".pie-legend li span").textContent,
    colour: document.querySelector(".pie-legend li i").style.backgroundColor,
  }));
  assert.deepEqual(shown, {
    heading: `Eve ${CANARY}`,
    folder: `Plans ${CANARY}`,
    legend: `Eve ${CANARY}`,
    colour: "rgb(224, 122, 61)",
  });
  // A refusal's text and the note that carries an address.
  page.on("dialog", (dialog) => dialog.accept());
  await bridge.control("force", {
    action: "group",
    status: 409,
    body: JSON.stringify({ error: `No ${CANARY}` }),
    times: 1,
  });
  await redrawnAfter(page, async () => {
    await page.locator(".person:nth-child(2) [data-remove]").click();
    await waitText(page, "group-error", `No ${CANARY}`);
  });
  await page.locator(".person:nth-child(2) [data-password]").fill("long-enough");
  await page.locator(".person:nth-child(2) [data-set-password]").click();
  await waitText(page, "group-error", `Password set for eve${CANARY}@example.com.`);
  await noCanary(page, "error line");
  assert.deepEqual(problems, []);
});
