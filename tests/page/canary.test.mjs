// Texts from outside the page (folder paths, error texts, file and folder names, the profile)
// carry markup here; the page must show them as text and never make an element of them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { DEMO, session, signIn, signedIn, waitShown, waitText } from "./harness/session.mjs";
import { addTree, enterFiles, item, until } from "./harness/files.mjs";
import { pass } from "./harness/group.mjs";

// No "/" so that it can be a folder name; it runs script if it ever becomes an element.
const CANARY = "<img src=x data-canary onerror=window.__pwned=1>";
const ACCOUNT = { email: "cleo@example.com", password: "tide-pool-7", name: `Cleo ${CANARY}` };

async function assertNoCanaryElement(page, where) {
  const found = await page.evaluate(() => ({
    elements: document.querySelectorAll("[data-canary]").length,
    ran: window.__pwned === 1,
  }));
  assert.deepEqual(found, { elements: 0, ran: false }, where);
}

test("outside texts are shown as text, never as markup", async (t) => {
  const { bridge, page, problems } = await session(t, {
    home: `home ${CANARY}`,
    accounts: [ACCOUNT],
  });
  const folder = join(bridge.home, "Meridale");

  // An error text of the service, in the sign-in form.
  await bridge.control("force", {
    action: "login",
    status: 401,
    body: JSON.stringify({ error: `Refused ${CANARY}` }),
    times: 1,
  });
  await signIn(page, ACCOUNT.email, ACCOUNT.password);
  await waitText(page, "form-error", `Refused ${CANARY}`);
  await assertNoCanaryElement(page, "sign-in error");

  // The folder path and the profile (whose name the status carries).
  await page.click("#sign-in");
  await waitShown(page, "signed-in");
  await waitText(page, "folder-path", folder);
  await assertNoCanaryElement(page, "folder and profile");

  // A failed pass's text in the pill.
  await bridge.control("force", {
    action: "tree",
    status: 500,
    body: JSON.stringify({ error: `Broken ${CANARY}` }),
    times: 1,
  });
  await page.click("#sync-now");
  await waitText(page, "sync-pill", `Broken ${CANARY}`);
  await assertNoCanaryElement(page, "pass error");

  // Folder and people names of a share notice, in the alert.
  await bridge.control("notices", {
    notices: [{ folderId: "f1", name: `Plans ${CANARY}`, actor: `Ben ${CANARY}` }],
  });
  await page.click("#sync-now");
  await waitText(page, "sync-alert-text", `Ben ${CANARY} changed Plans ${CANARY}`);
  await assertNoCanaryElement(page, "share notice");
  assert.deepEqual(problems, []);
});

test("the site name and the release's texts are shown as text in the gate, dialog and Updates", async (t) => {
  const { bridge, page, problems } = await session(t, {
    terms: null,
    env: { MERIDALE_SITE_NAME: `Site ${CANARY}` },
  });
  const site = `Site ${CANARY}`;
  await waitText(page, "terms-site", `Terms on ${site}`);
  await waitText(page, "privacy-site", `Privacy on ${site}`);
  await assertNoCanaryElement(page, "terms gate");
  await page.check("#terms-check");
  await page.click("#terms-agree");

  await page.click('.nav-btn[data-view="preferences"]');
  await waitText(page, "uninstall-lead", `Remove MERIDALE from this Mac. Files on ${site} stay either way.`);
  await page.click("#uninstall-open");
  await page.click("#uninstall-keep");
  await page.click("#uninstall-confirm");
  await waitText(
    page,
    "uninstall-alert-text",
    `MERIDALE will close and this computer will be signed out. The Meridale folder stays on this Mac. Files on ${site} stay.`,
  );
  await assertNoCanaryElement(page, "uninstall dialog");
  await page.click("#uninstall-alert-cancel");

  const version = `0.1.22${CANARY}`;
  await bridge.control("force", {
    action: "update",
    status: 200,
    body: JSON.stringify({ version, title: `Title ${CANARY}`, notes: [`Note ${CANARY}`], url: "" }),
  });
  await page.click('.nav-btn[data-view="updates"]');
  await waitText(page, "update-versions", `This Mac has 0.1.21. The new version is ${version}.`);
  await waitText(page, "update-notes-title", `Title ${CANARY}`);
  await assertNoCanaryElement(page, "Updates view");
  assert.deepEqual(problems, []);
});

// Names that carry bidirectional controls, each with the text the page shows for it: every
// control as U+FFFD, so that the name reads in the order of its characters ("c\u202egpj.exe"
// would read "cexe.jpg" otherwise).
const BIDI_NAMES = [
  ["c\u202egpj.exe", "c\ufffdgpj.exe"], // right-to-left override
  ["report\u202bfdp.\u202cexe", "report\ufffdfdp.\ufffdexe"], // embedding and its end
  ["photo\u2067gnp.exe\u2069", "photo\ufffdgnp.exe\ufffd"], // isolate and its end
  ["notes\u200f.txt", "notes\ufffd.txt"], // right-to-left mark
  ["memo\u061c.exe", "memo\ufffd.exe"], // Arabic letter mark
  ["\u202dtxt.exe", "\ufffdtxt.exe"], // left-to-right override
  ["data\u2068x\u2069.csv\u200e", "data\ufffdx\ufffd.csv\ufffd"], // first-strong isolate, mark
];
const BIDI_FOLDER = ["Di\u202egpj.exe", "Di\ufffdgpj.exe"];
const shownFor = new Map([...BIDI_NAMES, BIDI_FOLDER]);

// Each element's text, and whether its characters are drawn in the order of the text: every
// character's box starts right of the one before it on its line, or on a line below it.
function shownTexts(page, selector) {
  return page.$$eval(selector, (elements) =>
    elements.map((element) => {
      const boxes = [];
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (let i = 0; i < node.data.length; i += 1) {
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          boxes.push(range.getBoundingClientRect());
        }
      }
      const follows = (box, before) =>
        Math.abs(box.top - before.top) < 1 ? box.left > before.left : box.top > before.top;
      return { text: element.textContent, inOrder: boxes.every((b, i) => i === 0 || follows(b, boxes[i - 1])) };
    }),
  );
}

async function assertShownInOrder(page, selector, expected, where) {
  const shown = await shownTexts(page, selector);
  assert.deepEqual(
    shown.map((s) => s.text).sort(),
    [...expected].sort(),
    `${where}: the texts shown`,
  );
  assert.deepEqual(
    shown.filter((s) => !s.inOrder).map((s) => s.text),
    [],
    `${where}: texts not drawn in the order of their characters`,
  );
}

test("bidirectional controls in names are shown, and names read in the order of their characters", async (t) => {
  const { bridge, page, problems } = await signedIn(t);
  const files = BIDI_NAMES.map(([name]) => name);
  const ids = await addTree(bridge, [
    ...files.map((name) => ({ name })),
    { name: BIDI_FOLDER[0], kind: "folder" },
    { key: "gone", name: "gone\u202egpj.exe" },
  ]);
  await bridge.control("trash", { id: ids.gone });
  const shownFiles = BIDI_NAMES.map(([, shown]) => shown);

  // The board in both layouts, and the crumbs inside the folder.
  await enterFiles(page);
  const board = [...shownFiles, BIDI_FOLDER[1]];
  await assertShownInOrder(page, "#file-list .file-name", board, "icons");
  await page.click("#file-view-list");
  await assertShownInOrder(page, "#file-list .file-name", board, "list");
  await (await item(page, BIDI_FOLDER[1])).dblclick();
  await assertShownInOrder(page, "#file-crumbs button:last-child", [BIDI_FOLDER[1]], "crumbs");
  await page.click("#file-crumbs button");

  // The information dialog: the name, and the path that ends with it.
  for (const [name, shown] of BIDI_NAMES) {
    await (await item(page, shown)).click({ button: "right" });
    await page.locator("#file-menu button", { hasText: "File information" }).click();
    await assertShownInOrder(page, "#file-info-body > div:first-child dd", [shown], `information of ${shown}`);
    const path = await page.$eval("#file-info-body > div:last-child dd", (dd) => dd.textContent);
    assert.ok(path.endsWith(`/${shown}`), path);
    await page.click("#file-info-close");
  }

  // The trash.
  await page.click("#file-trash");
  await page.waitForFunction(() => document.querySelectorAll("#file-list .file-name").length === 1);
  await assertShownInOrder(page, "#file-list .file-name", ["gone\ufffdgpj.exe"], "trash");

  // Member cards, the chart's legend and the question before a removal.
  const members = [
    { id: "ann", name: "Ann", email: DEMO.email, accessMode: "files", accessAll: true },
    ...[...BIDI_NAMES, BIDI_FOLDER].map(([name], i) => ({
      id: `m${i}`,
      name,
      email: `m${i}@example.com`,
      accessMode: "files",
      accessAll: true,
    })),
  ];
  await bridge.control("group", { maxUsers: 10, members });
  await bridge.control("space", { usedBytes: 0, quotaBytes: 1_000_000_000 });
  await pass(bridge);
  await page.click('.nav-btn[data-view="group"]');
  const people = ["Ann", ...[...BIDI_NAMES, BIDI_FOLDER].map(([, shown]) => shown)];
  await page.waitForFunction((n) => document.querySelectorAll("#group-list .person").length === n, people.length);
  await page.waitForFunction(() => !document.getElementById("space-pie").hidden);
  await assertShownInOrder(page, "#group-list .person h3", people, "member cards");
  await assertShownInOrder(
    page,
    ".pie-legend span",
    people.map((p) => (p === "Ann" ? "Ann · You" : p)),
    "chart legend",
  );
  const questions = [];
  page.on("dialog", (dialog) => {
    questions.push(dialog.message());
    return dialog.dismiss();
  });
  await page.locator('.person[data-id="m0"] [data-remove]').click();
  await until(async () => questions.length === 1, "the question");
  assert.deepEqual(questions, [`Remove ${shownFor.get(BIDI_NAMES[0][0])} from the work group? Files stay in My files.`]);
  assert.deepEqual(problems, []);
});
