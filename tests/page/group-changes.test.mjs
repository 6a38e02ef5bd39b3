// Adding, changing and removing people from the Work group view, with the stand-in's answers
// and refusals; the view signed out, and outside the shell.
import { test } from "node:test";
import assert from "node:assert/strict";
import { isShown, session, sleep, text, waitText } from "./harness/session.mjs";
import {
  BEN,
  CLEO,
  FOLDERS,
  OWNER,
  TEAM,
  card,
  choose,
  groupView,
  headings,
  pass,
  pickerState,
  redrawnAfter,
  sent,
  waitCards,
  waitSent,
} from "./harness/group.mjs";

// ---- adding ----

test("the add form checks, sends, resets, and keeps its content after a refusal", async (t) => {
  const { bridge, page, calls } = await groupView(t);
  await page.fill("#member-name", "Dan");
  await page.fill("#member-email", "dan@example.com");
  await page.fill("#member-password", "short");
  await choose(page, null, "#access-pick", "pick");
  assert.equal(await isShown(page, "member-folders"), true);
  // Both faults at once: only the folder is named.
  await page.click("#member-add");
  await waitText(page, "group-error", "Choose a folder");
  await page.check('#member-folders input[value="f2"]');
  await page.click("#member-add");
  await waitText(page, "group-error", "Password needs 8 characters");
  assert.equal(sent(calls, "save_member").length, 0);

  await choose(page, null, "#role-pick", "Read only");
  await page.fill("#member-password", "  long-enough  ");
  await page.click("#member-add");
  assert.deepEqual(await waitSent(calls, "save_member", 1), {
    id: "",
    name: "Dan",
    email: "dan@example.com",
    role: "Read only",
    accessMode: "pick",
    folderIds: ["f2"],
    password: "long-enough",
  });
  await waitCards(page, ["Ann", "Ben", "Cleo", "Dan"]);
  assert.equal(await text(page, "group-error"), "Password set for dan@example.com.");
  const form = await page.evaluate(() => ({
    inputs: ["member-name", "member-email", "member-password"].map((id) => document.getElementById(id).value),
    ticked: document.querySelectorAll("#member-folders input:checked").length,
    folders: document.getElementById("member-folders").checkVisibility(),
  }));
  assert.deepEqual(form, { inputs: ["", "", ""], ticked: 0, folders: false });
  assert.deepEqual(await pickerState(page, "#role-pick"), {
    value: "Collaborator",
    label: "Collaborator",
    hint: "Can change files",
    marked: ["Collaborator"],
    open: false,
  });
  assert.deepEqual(await pickerState(page, "#access-pick"), {
    value: "files",
    label: "All files",
    hint: "Every file in this space",
    marked: ["files"],
    open: false,
  });
  assert.equal(await text(page, "group-note"), "4 of 5 people");

  // The service refuses a second Dan: its text, and the form as it was.
  await page.fill("#member-name", "Dan again");
  await page.fill("#member-email", "dan@example.com");
  await page.fill("#member-password", "another-one");
  await page.click("#member-add");
  await waitText(page, "group-error", "This person is already in the group");
  const kept = await page.evaluate(() => ["member-name", "member-email", "member-password"].map((id) => document.getElementById(id).value));
  assert.deepEqual(kept, ["Dan again", "dan@example.com", "another-one"]);
  assert.equal(await page.isEnabled("#member-add"), true);
  assert.equal((await bridge.control("group-state")).members.length, 4);
});

test("an error of the add form is brought into view, above the member list", async (t) => {
  const extra = ["Dee", "Eli", "Fay"].map((name) => ({ ...BEN, id: name, name, email: `${name}@example.com` }));
  const { page } = await groupView(t, { ...TEAM, maxUsers: 10, members: [...TEAM.members, ...extra] });
  const inView = () =>
    page.$eval("#group-error", (line) => {
      const r = line.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    });
  await page.fill("#member-name", "Dan");
  await page.fill("#member-email", "dan@example.com");
  await page.fill("#member-password", "short");
  await page.locator("#member-add").scrollIntoViewIfNeeded();
  assert.equal(await inView(), false, "the form is far below the error line");
  await page.click("#member-add");
  await waitText(page, "group-error", "Password needs 8 characters");
  assert.equal(await inView(), true);
});

test("the form's own validation stops an empty or malformed entry", async (t) => {
  const { page, calls } = await groupView(t);
  for (const [name, email, password] of [
    ["", "x@example.com", "long-enough"],
    ["X", "not-an-address", "long-enough"],
    ["X", "x@example.com", ""],
  ]) {
    await page.fill("#member-name", name);
    await page.fill("#member-email", email);
    await page.fill("#member-password", password);
    await page.click("#member-add");
  }
  await sleep(300);
  assert.equal(sent(calls, "save_member").length, 0);
  assert.equal(await text(page, "group-error"), "");
});

test("the limit: the note counts people and a full group disables Add person", async (t) => {
  const { bridge, page } = await groupView(t);
  const five = [OWNER, BEN, CLEO, { ...BEN, id: "d", name: "D", email: "d@x.com" }, { ...BEN, id: "e", name: "E", email: "e@x.com" }];
  const cases = [
    { maxUsers: 5, members: five, note: "5 of 5 people", enabled: false },
    { maxUsers: 5, members: five.slice(0, 4), note: "4 of 5 people", enabled: true },
    { maxUsers: 1, members: [OWNER], note: "1 of 1 person", enabled: false },
    { maxUsers: 1, members: [OWNER, BEN], note: "2 of 1 person", enabled: false },
    { maxUsers: 0, members: [OWNER, BEN], note: "", enabled: true },
  ];
  for (const c of cases) {
    await bridge.control("group", { maxUsers: c.maxUsers, members: c.members, folders: FOLDERS });
    await pass(bridge);
    await waitCards(page, c.members.map((m) => m.name));
    await waitText(page, "group-note", c.note);
    assert.equal(await page.isEnabled("#member-add"), c.enabled, c.note);
  }
});

// ---- removing ----

test("Remove asks first; declining sends nothing, confirming removes", async (t) => {
  const { bridge, page, calls } = await groupView(t, {
    ...TEAM,
    members: [...TEAM.members, { id: "anon", name: "", email: "anon@example.com", accessAll: true }],
  });
  const questions = [];
  let answer = false;
  page.on("dialog", (dialog) => {
    questions.push([dialog.type(), dialog.message()]);
    return answer ? dialog.accept() : dialog.dismiss();
  });
  await card(page, "ben").locator("[data-remove]").click();
  await sleep(300);
  assert.deepEqual(questions, [["confirm", "Remove Ben from the work group? Files stay in My files."]]);
  assert.equal(sent(calls, "remove_member").length, 0);

  answer = true;
  await card(page, "ben").locator("[data-remove]").click();
  assert.deepEqual(await waitSent(calls, "remove_member", 1), { id: "ben" });
  await waitCards(page, ["Ann", "Cleo", "anon@example.com"]);
  await card(page, "anon").locator("[data-remove]").click();
  await waitCards(page, ["Ann", "Cleo"]);
  assert.equal(questions[2][1], "Remove this person from the work group? Files stay in My files.");
  assert.equal((await bridge.control("group-state")).members.length, 2);
});

test("a refused change shows the service's text and undoes the card's choices", async (t) => {
  const { bridge, page } = await groupView(t);
  page.on("dialog", (dialog) => dialog.accept());
  const ben = card(page, "ben");
  const refuse = (status, error) =>
    bridge.control("force", { action: "group", status, body: JSON.stringify({ error }), times: 1 });

  // The refusal empties what the list was drawn from, so the next render draws it afresh.
  await refuse(403, "Only the owner can change this");
  await redrawnAfter(page, async () => {
    await choose(page, ben, "role", "Read only");
    await waitText(page, "group-error", "Only the owner can change this");
  });
  const role = await page.evaluate(() => document.querySelector('.person[data-id="ben"] .pick[data-kind="role"]').dataset.value);
  assert.equal(role, "Collaborator");

  await refuse(500, "Try again");
  await redrawnAfter(page, async () => {
    await ben.locator("[data-remove]").click();
    await waitText(page, "group-error", "Try again");
  });
  assert.deepEqual(await headings(page), ["Ann", "Ben", "Cleo"]);
  assert.equal((await bridge.control("group-state")).members.length, 3);
});

// ---- signed out and checking ----

test("signed out the view asks to sign in; an empty group says it is checking, once", async (t) => {
  const { bridge, page } = await groupView(t, { maxUsers: 0, members: [] });
  await waitText(page, "group-list", "Checking the work group…");
  assert.equal(await isShown(page, "space-pie"), false);
  await page.evaluate(() => (document.querySelector("#group-list p").dataset.mark = "kept"));
  await sleep(1500);
  assert.equal(await page.evaluate(() => document.querySelector("#group-list p").dataset.mark), "kept");
  assert.equal(await isShown(page, "group-form"), true);

  assert.equal((await bridge.invoke("sign_out")).ok, true);
  await waitText(page, "group-list", "Sign in from Status to manage the work group.");
  assert.equal(await isShown(page, "group-form"), false);
  assert.equal(await text(page, "group-note"), "");
});

test("outside the shell the form submits nothing", async (t) => {
  const { page, calls } = await session(t, { shell: false });
  await page.click('.nav-btn[data-view="group"]');
  await page.evaluate(() => {
    document.getElementById("group-form").hidden = false;
  });
  await page.fill("#member-name", "Dan");
  await page.fill("#member-email", "dan@example.com");
  await page.fill("#member-password", "long-enough");
  await page.click("#member-add");
  await sleep(300);
  assert.deepEqual(calls, []);
  assert.equal(await page.evaluate(() => location.pathname), "/index.html");
});
