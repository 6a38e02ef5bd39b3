// The terms gate: its states, what the page's storage keeps, keyboard modality, the legal text's
// structure and wording, and the commands its "Quit" and links send.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { TERMS_KEY, TERMS_VERSION } from "./harness/browser.mjs";
import { isShown, session, sleep, text, waitShown } from "./harness/session.mjs";

const HINT = "Check the box to agree.";
const config = JSON.parse(await readFile(new URL("../../config/app.json", import.meta.url), "utf8"));

// What a person sees of the gate's controls.
function gateState(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return {
      gate: el("terms-gate").checkVisibility(),
      agreeEnabled: !el("terms-agree").disabled,
      hint: el("terms-hint").textContent,
      ticked: el("terms-check").checked,
      actions: el("terms-actions").checkVisibility(),
      quitStep: el("terms-quit").checkVisibility(),
      appInert: el("app").inert,
    };
  });
}

const stored = (page) => page.evaluate((key) => localStorage.getItem(key), TERMS_KEY);

const READING = { gate: true, agreeEnabled: false, hint: HINT, ticked: false, actions: true, quitStep: false, appInert: true };

test("ticking, disagreeing and going back, then agreeing without scrolling stores the version", async (t) => {
  const { page, problems } = await session(t, { terms: null });
  assert.deepEqual(await gateState(page), READING);

  for (let i = 0; i < 2; i++) {
    await page.click("#terms-check");
    assert.deepEqual(await gateState(page), { ...READING, agreeEnabled: true, hint: "", ticked: true });
    await page.click("#terms-check");
    assert.deepEqual(await gateState(page), READING);
  }
  await page.click("#terms-check");
  await page.click("#terms-disagree");
  assert.deepEqual(await gateState(page), {
    ...READING, agreeEnabled: true, hint: "", ticked: true, actions: false, quitStep: true,
  });
  await page.click("#terms-quit-no");
  assert.deepEqual(await gateState(page), { ...READING, agreeEnabled: true, hint: "", ticked: true });
  assert.equal(await stored(page), null, "nothing is stored before Agree");

  assert.equal(await page.evaluate(() => document.getElementById("terms-scroll").scrollTop), 0);
  await page.click("#terms-agree");
  assert.equal((await gateState(page)).gate, false);
  assert.equal((await gateState(page)).appInert, false);
  assert.equal(await stored(page), TERMS_VERSION);
  // The page behind is usable at once.
  await page.click('.nav-btn[data-view="errors"]');
  assert.equal(await isShown(page, "view-errors"), true);

  // The next load hides the gate before anything can be seen of it, and leaves it unwired.
  await page.reload();
  assert.equal((await gateState(page)).gate, false);
  await page.evaluate(() => (document.getElementById("terms-gate").hidden = false));
  await page.click("#terms-check");
  const unwired = await gateState(page);
  assert.deepEqual([unwired.agreeEnabled, unwired.hint], [false, HINT]);
  assert.deepEqual(problems, []);
});

test("only the built-in version counts as accepted; agreeing replaces any other value", async (t) => {
  const { page, problems } = await session(t, { terms: null });
  const cases = [
    { stored: null, gate: true },
    { stored: "2026-01-15", gate: true },
    { stored: "yes", gate: true },
    { stored: "", gate: true },
    { stored: TERMS_VERSION, gate: false },
  ];
  for (const c of cases) {
    await page.evaluate(
      ([key, value]) => (value === null ? localStorage.removeItem(key) : localStorage.setItem(key, value)),
      [TERMS_KEY, c.stored],
    );
    await page.reload();
    assert.equal(await isShown(page, "terms-gate"), c.gate, `stored ${JSON.stringify(c.stored)}`);
    if (!c.gate) continue;
    await page.check("#terms-check");
    await page.click("#terms-agree");
    assert.equal(await isShown(page, "terms-gate"), false);
    assert.equal(await stored(page), TERMS_VERSION, `stored ${JSON.stringify(c.stored)}`);
  }
  assert.deepEqual(problems, []);
});

test("while the gate shows, the keyboard and the pointer reach nothing behind it", async (t) => {
  const { page, problems } = await session(t, { terms: null });
  const focusedIds = new Set();
  for (let i = 0; i < 25; i++) {
    await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
    const focus = await page.evaluate(() => {
      const el = document.activeElement;
      return { id: el?.id ?? "", inGate: !!el?.closest("#terms-gate"), body: el === document.body };
    });
    assert.ok(focus.inGate || focus.body, `focus left the gate: #${focus.id}`);
    if (focus.inGate) focusedIds.add(focus.id);
  }
  for (const id of ["terms-scroll", "terms-check", "terms-site", "privacy-site", "terms-disagree"]) {
    assert.ok(focusedIds.has(id), `${id} is never reached by Tab`);
  }
  // The pointer lands on the gate wherever the sidebar or a view lies.
  const box = await page.locator('.nav-btn[data-view="errors"]').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  assert.equal(await isShown(page, "view-status"), true);

  // The legal text scrolls from the keyboard.
  await page.focus("#terms-scroll");
  await page.keyboard.press("PageDown");
  await page.waitForFunction(() => document.getElementById("terms-scroll").scrollTop > 0);

  // Agreeing by keyboard alone: the box with Space, then Agree with Enter.
  await page.focus("#terms-check");
  await page.keyboard.press("Space");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "terms-agree");
  await page.keyboard.press("Enter");
  assert.equal(await isShown(page, "terms-gate"), false);
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => !!document.activeElement.closest("#app")), true);
  assert.deepEqual(problems, []);
});

// The legal text as the scroll box holds it: headings and, under each, its paragraphs.
function legalText(page) {
  return page.evaluate(() => {
    const scroll = document.getElementById("terms-scroll");
    const sections = [];
    for (const el of scroll.children) {
      if (el.tagName === "H2") sections.push({ heading: el.textContent, paragraphs: [] });
      else if (el.tagName === "P") sections.at(-1).paragraphs.push(el.textContent);
      else sections.push({ other: el.tagName });
    }
    return {
      sections,
      lists: scroll.querySelectorAll("ul, ol").length,
      lead: document.getElementById("terms-lead").textContent,
    };
  });
}

const SECTION_TITLES = [
  "Agreement", "Who we are", "Eligibility", "The Service", "Accounts and security", "Your files",
  "Acceptable use", "Links, sends and the work group", "Plans and fees",
  "Disclaimers and liability", "Indemnity", "Infringement complaints", "Disputes",
  "Changes and ending",
];

test("the legal text has its fixed structure, dates, paths and operator", async (t) => {
  const { page } = await session(t, { terms: null });
  const { sections, lists } = await legalText(page);
  assert.equal(lists, 0);
  assert.deepEqual(
    sections.map((s) => s.heading),
    ["Terms of Use", ...SECTION_TITLES.map((title, i) => `${i + 1}. ${title}`), "Privacy"],
  );
  assert.deepEqual(
    sections.map((s) => s.paragraphs.length),
    [2, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3],
  );
  const all = sections.flatMap((s) => s.paragraphs);
  assert.equal(all.length, 20);
  const [terms, privacy] = [sections[0].paragraphs[0], sections[15].paragraphs[0]];
  for (const p of [terms, privacy]) assert.match(p, /November 3, 2026/);
  assert.match(terms, /\/terms\.html/);
  assert.match(privacy, /\/privacy\.html/);
  assert.ok(terms.includes(config.legal.operatorName) && terms.includes(config.legal.operatorAddress));
  assert.ok(sections[2].paragraphs[0].includes(config.legal.operatorName), "section 2 names the operator");
  assert.ok(all.every((p) => !p.includes("__MERIDALE_")), "every placeholder is filled");

  // "Mac app" stands in exactly three paragraphs: section 1, section 4's second, privacy's third.
  const macApp = all.flatMap((p, i) => (/\b[Tt]he Mac app\b/.test(p) ? [i] : []));
  const at = (section, paragraph) => all.indexOf(sections[section].paragraphs[paragraph]);
  assert.deepEqual(macApp, [at(1, 0), at(4, 1), at(15, 2)]);
});

test("under the platform flag the lead and the three paragraphs speak of the PC's app", async (t) => {
  const cases = [
    { agent: "Mozilla/5.0 (X11; Linux x86_64) Chrome/156", app: "Mac app", computer: "this Mac" },
    { agent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/156", app: "Windows app", computer: "this PC" },
  ];
  for (const c of cases) {
    const { page } = await session(t, { terms: null, userAgent: c.agent });
    const { sections, lead } = await legalText(page);
    assert.equal(
      lead,
      `Read the terms and the privacy notice. Agree to open MERIDALE on ${c.computer}. If you do not agree, the app quits.`,
    );
    const all = sections.flatMap((s) => s.paragraphs);
    const three = [sections[1].paragraphs[0], sections[4].paragraphs[1], sections[15].paragraphs[2]];
    for (const p of three) assert.match(p, new RegExp(`\\b[Tt]he ${c.app}\\b`));
    assert.equal(all.filter((p) => /Mac app|Windows app/.test(p)).length, 3);
  }
});

test("Quit ends the program and the links open the site's pages; a plain browser sends nothing", async (t) => {
  const { bridge, page, calls, problems } = await session(t, { terms: null });
  await page.click("#terms-site");
  await page.click("#privacy-site");
  await page.click("#terms-disagree");
  await page.click("#terms-quit-yes");
  await sleep(500);
  const sent = calls.filter((c) => ["open_update", "quit_app"].includes(c.cmd));
  assert.deepEqual(sent.map(({ cmd, args }) => ({ cmd, args })), [
    { cmd: "open_update", args: { url: `${bridge.site.origin}/terms.html` } },
    { cmd: "open_update", args: { url: `${bridge.site.origin}/privacy.html` } },
    { cmd: "quit_app", args: {} },
  ]);
  assert.deepEqual(await bridge.exits(), [0]);
  // The pages go to the browser as addresses; nothing is downloaded in their place.
  assert.deepEqual(await bridge.opened(), [
    [`${bridge.site.origin}/terms.html`],
    [`${bridge.site.origin}/privacy.html`],
  ]);
  // The gate stays as it was, with no text of any answer.
  assert.deepEqual(await gateState(page), { ...READING, actions: false, quitStep: true });
  assert.deepEqual(problems, []);

  const plain = await session(t, { terms: null, shell: false });
  for (const id of ["terms-site", "privacy-site", "terms-disagree", "terms-quit-yes", "terms-quit-no"]) {
    await plain.page.click(`#${id}`);
  }
  await plain.page.check("#terms-check");
  await plain.page.click("#terms-agree");
  assert.equal(await isShown(plain.page, "terms-gate"), false);
  assert.equal(await stored(plain.page), TERMS_VERSION);
  assert.deepEqual(plain.calls, []);
  assert.deepEqual(plain.problems, []);
});

test("show-uninstall behind the gate opens the dialog unseen until the terms are agreed", async (t) => {
  const { page, problems } = await session(t, { terms: null });
  await page.evaluate(() => window.__MERIDALE_EMIT__("show-uninstall", null));
  await waitShown(page, "view-preferences");
  assert.equal(await isShown(page, "uninstall-panel"), true);
  const hit = () =>
    page.evaluate(() => {
      const r = document.getElementById("uninstall-keep").getBoundingClientRect();
      const el = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return el.closest("#terms-gate") ? "gate" : el.id;
    });
  assert.equal(await hit(), "gate");
  await page.check("#terms-check");
  await page.click("#terms-agree");
  assert.equal(await hit(), "uninstall-keep");
  assert.equal(await text(page, "uninstall-question"), "What should happen to the Meridale folder on this Mac?");
  assert.deepEqual(problems, []);
});
