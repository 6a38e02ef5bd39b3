// The file menu, the share link with its dialog, and the information dialog, against the real
// command table and the stand-in; the clipboard is read back from chromium.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { isShown, signedIn, text, waitShown, waitText } from "./harness/session.mjs";
import { CANARY, addTree, assertNoCanaryElement, enterFiles, item, until } from "./harness/files.mjs";

const CLIPBOARD = ["clipboard-read", "clipboard-write"];

const menuLabels = (page) =>
  page.$$eval("#file-menu button", (b) => b.map((e) => e.textContent));

async function menuEntry(page, label) {
  const labels = await menuLabels(page);
  const index = labels.indexOf(label);
  assert.ok(index >= 0, `no entry ${label} in ${labels.join(", ")}`);
  return page.locator("#file-menu button").nth(index);
}

function menuBox(page) {
  return page.$eval("#file-menu", (m) => {
    const r = m.getBoundingClientRect();
    return { left: r.left, top: r.top, shown: m.checkVisibility() };
  });
}

test("the menu: entries by kind, placement, clamping and closing", async (t) => {
  const { bridge, page, problems } = await signedIn(t);
  await addTree(bridge, [{ name: `Plans ${CANARY}`, kind: "folder" }, { name: "a.txt" }]);
  await enterFiles(page);

  await (await item(page, "a.txt")).click({ button: "right", position: { x: 20, y: 20 } });
  const file = ["Open", "Copy Meridale link", "Share", "File information", "Show in Finder"];
  const labels = await menuLabels(page);
  assert.equal(labels.length, 6);
  assert.deepEqual(labels.filter((l) => !l.startsWith("View on ")), file);
  assert.ok(labels[3].startsWith("View on "), labels[3]);
  assert.deepEqual(
    await page.$$eval("#file-list > .on .file-name", (n) => n.map((e) => e.textContent)),
    ["a.txt"],
  );

  // A right-click on a second item moves the menu there, now with "Manage access" fifth.
  const folder = await item(page, `Plans ${CANARY}`);
  const box = await folder.boundingBox();
  await folder.click({ button: "right", position: { x: 30, y: 40 } });
  assert.equal((await menuLabels(page))[4], "Manage access");
  assert.equal((await menuLabels(page)).length, 7);
  // At the pointer, which the browser reports in whole pixels.
  const placed = await menuBox(page);
  assert.ok(Math.abs(placed.left - (box.x + 30)) < 1 && Math.abs(placed.top - (box.y + 40)) < 1, JSON.stringify([placed, box]));

  // The more button: at its left edge, 6 px below it; it does not count as a click elsewhere.
  const more = (await item(page, "a.txt")).locator(".file-more");
  await page.mouse.click(900, 650); // away from the menu, which lies over the tiles
  await (await item(page, "a.txt")).hover();
  const moreBox = await more.boundingBox();
  await more.click();
  assert.deepEqual(await menuBox(page), { left: moreBox.x, top: moreBox.y + moreBox.height + 6, shown: true });

  // Near the edges the menu is moved in: at most 252 px from the right, 280 px from the bottom,
  // never closer than 12 px to the top or left.
  const cases = [
    { at: [1030, 710], expected: [1040 - 252, 720 - 280] },
    { at: [3, 2], expected: [12, 12] },
  ];
  for (const c of cases) {
    await page.evaluate(([x, y]) => {
      const target = document.querySelector("#file-list > div");
      target.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: x, clientY: y }));
    }, c.at);
    const placed = await menuBox(page);
    assert.deepEqual([placed.left, placed.top], c.expected, `at ${c.at}`);
  }

  // A press inside (on its top padding, 3 px into it) keeps it; a press outside, and the window
  // losing focus, close it.
  await page.mouse.move(100, 15);
  await page.mouse.down();
  await page.mouse.up();
  assert.equal((await menuBox(page)).shown, true);
  await page.mouse.click(600, 100);
  assert.equal((await menuBox(page)).shown, false);
  assert.equal(await page.$eval("#file-menu", (m) => m.children.length), 0);
  await (await item(page, "a.txt")).click({ button: "right" });
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  assert.equal((await menuBox(page)).shown, false);

  // Leaving My files closes it.
  await (await item(page, "a.txt")).click({ button: "right" });
  await page.click('.nav-btn[data-view="errors"]');
  assert.equal((await menuBox(page)).shown, false);
  await assertNoCanaryElement(page, "menu");
  assert.deepEqual(problems, []);
});

test("the entries: open, manage access, show in the file manager", async (t) => {
  const { bridge, page } = await signedIn(t);
  await addTree(bridge, [{ name: "Plans", kind: "folder" }, { name: "here.txt", content: "here" }]);
  await page.click("#sync-now");
  await until(async () => (await bridge.invoke("list_files")).value.every((r) => r.present), "synced");
  await bridge.control("force", { action: "download", status: 500, body: "{}" });
  await addTree(bridge, [{ name: "away.txt" }, { id: "nNoName1", name: "bad\u0001name.txt" }]);
  await enterFiles(page);

  await (await item(page, "here.txt")).click({ button: "right" });
  await (await menuEntry(page, "Show in Finder")).click();
  assert.equal((await page.$eval("#file-menu", (m) => m.checkVisibility())), false);
  // No session bus here: the file manager is reached through the parent folder.
  await until(async () => (await bridge.opened()).length === 1, "shown in the file manager");
  assert.deepEqual(await bridge.opened(), [[bridge.syncDir]]);

  // Not here, or no place here at all: refused by the core's path check, nothing opened.
  for (const name of ["away.txt", "bad\u0001name.txt"]) {
    await page.evaluate(() => (document.getElementById("file-error").textContent = ""));
    await (await item(page, name)).click({ button: "right" });
    await (await menuEntry(page, "Show in Finder")).click();
    await waitText(page, "file-error", "This file is not on this Mac yet.");
  }
  assert.equal((await bridge.opened()).length, 1);

  await (await item(page, "here.txt")).click({ button: "right" });
  await (await menuEntry(page, "Open")).click();
  await until(async () => (await bridge.opened()).length === 2, "opened");
  assert.deepEqual((await bridge.opened())[1], [join(bridge.syncDir, "here.txt")]);

  await (await item(page, "Plans")).click({ button: "right" });
  await (await menuEntry(page, "Open")).click();
  assert.deepEqual(await page.$$eval("#file-crumbs button", (b) => b.map((e) => e.textContent)), ["My files", "Plans"]);
  await page.click("#file-crumbs button");
  await (await item(page, "Plans")).click({ button: "right" });
  await (await menuEntry(page, "Manage access")).click();
  assert.equal(await isShown(page, "view-group"), true);
});

test("copying a link: read back from the clipboard, no dialog", async (t) => {
  const { bridge, page, problems } = await signedIn(t, { permissions: CLIPBOARD });
  const ids = await addTree(bridge, [{ name: `Plan ${CANARY}.txt` }]);
  await enterFiles(page);
  await (await item(page, `Plan ${CANARY}.txt`)).click({ button: "right" });
  await (await menuEntry(page, "Copy Meridale link")).click();
  await waitText(page, "file-error", "Link copied.");
  assert.equal(await isShown(page, "file-share"), false);
  const links = await bridge.control("links");
  assert.equal(links.links.length, 1);
  assert.deepEqual([links.links[0].id, links.links[0].email], [ids[`Plan ${CANARY}.txt`], ""]);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), links.links[0].url);
  assert.deepEqual(problems, []);
});

test("the share dialog: link, copy, send, mail errors and refusals", async (t) => {
  const { bridge, page } = await signedIn(t, { permissions: CLIPBOARD });
  const name = `Plan ${CANARY}.txt`;
  await addTree(bridge, [{ name }]);
  await enterFiles(page);
  const share = async () => {
    await (await item(page, name)).click({ button: "right" });
    await (await menuEntry(page, "Share")).click();
  };
  const url = () => page.inputValue("#file-share-url");

  // "Copy link" before the link has arrived does nothing.
  await bridge.control("delay", { action: "link", ms: 1500, times: 1 });
  await share();
  await waitShown(page, "file-share");
  assert.equal(await text(page, "file-share-text"), `Anyone with this link can open ${name}.`);
  await page.click("#file-share-copy");
  assert.equal(await text(page, "file-share-error"), "");
  await waitText(page, "file-error", "Link copied.");
  const first = await url();
  assert.ok(first.includes("/s/"), first);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), first);

  // "Send" without an address sends nothing.
  for (const typed of ["", "   "]) {
    await page.fill("#file-share-email", typed);
    await page.click("#file-share-send");
    assert.equal(await text(page, "file-share-error"), "Enter the email that should receive the link");
  }
  assert.equal((await bridge.control("links")).links.length, 1);

  // A sent link replaces the one shown and is not copied; "Sending…" until the answer.
  await page.evaluate(() => navigator.clipboard.writeText("before"));
  await bridge.control("delay", { action: "link", ms: 800, times: 1 });
  await page.fill("#file-share-email", "  ben@example.com ");
  await page.click("#file-share-send");
  assert.equal(await text(page, "file-share-error"), "Sending\u2026");
  await waitText(page, "file-share-error", "Sent.");
  assert.equal(await text(page, "file-share-text"), `The link for ${name} is ready.`);
  const links = (await bridge.control("links")).links;
  assert.equal(links.at(-1).email, "ben@example.com");
  assert.equal(await url(), links.at(-1).url);
  assert.notEqual(await url(), first);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "before");

  // The service's mail error in place of "Sent."; a refusal in both lines.
  await page.fill("#file-share-email", "not-an-address");
  await page.click("#file-share-send");
  await waitText(page, "file-share-error", "This email address is not valid");
  await bridge.control("force", { action: "link", status: 500, body: `{"error":"No links ${CANARY}"}` });
  await page.click("#file-share-send");
  await waitText(page, "file-share-error", `No links ${CANARY}`);
  assert.equal(await text(page, "file-error"), `No links ${CANARY}`);
  assert.equal(await page.inputValue("#file-share-email"), "not-an-address");

  // "Copy link" copies the shown link; "Close" keeps the fields for the next opening's reset.
  await page.click("#file-share-copy");
  await waitText(page, "file-share-error", "Link copied.");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await url());
  await page.click("#file-share-close");
  assert.equal(await isShown(page, "file-share"), false);
  await assertNoCanaryElement(page, "share dialog");
});

test("a copy the web view refuses leaves the link selected in the dialog, opened afresh", async (t) => {
  const { bridge, page } = await signedIn(t);
  const ids = await addTree(bridge, [{ name: "plan.txt" }, { name: "other.txt" }]);
  await enterFiles(page);
  // The dialog used for another item first: a link mailed to someone.
  await (await item(page, "other.txt")).click({ button: "right" });
  await (await menuEntry(page, "Share")).click();
  await page.fill("#file-share-email", "dana@example.com");
  await page.click("#file-share-send");
  await waitText(page, "file-share-error", "Sent.");
  await page.click("#file-share-close");
  // The web view refuses both ways of copying, as when the click's gesture has run out.
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException("refused", "NotAllowedError"));
    document.execCommand = () => false;
  });
  await (await item(page, "plan.txt")).click({ button: "right" });
  await (await menuEntry(page, "Copy Meridale link")).click();
  await waitText(page, "file-error", "The link could not be copied.");
  await waitShown(page, "file-share");
  // Opened as "Share" opens it: for this item, without the earlier recipient.
  assert.deepEqual(
    await page.evaluate(() => ({
      text: document.getElementById("file-share-text").textContent,
      email: document.getElementById("file-share-email").value,
      message: document.getElementById("file-share-error").textContent,
      id: document.getElementById("file-share").dataset.id,
    })),
    {
      text: "Anyone with this link can open plan.txt.",
      email: "",
      message: "The link could not be copied.",
      id: ids["plan.txt"],
    },
  );
  const link = (await bridge.control("links")).links.at(-1).url;
  const shown = await page.$eval("#file-share-url", (input) => ({
    value: input.value,
    selected: input.value.slice(input.selectionStart, input.selectionEnd),
    focused: document.activeElement === input,
  }));
  assert.deepEqual(shown, { value: link, selected: link, focused: true });

  await page.click("#file-share-copy");
  assert.equal(await text(page, "file-share-error"), "The link could not be copied.");
});

test("the information dialog of a file and of a folder", async (t) => {
  const updatedAt = Date.UTC(2026, 2, 4, 15, 30, 0);
  const { bridge, page } = await signedIn(t, { locale: "en-US", timezoneId: "UTC" });
  await bridge.control("clock", { ms: updatedAt });
  await addTree(bridge, [{ name: "here.txt", content: "x".repeat(1500) }]);
  await page.click("#sync-now");
  await until(async () => (await bridge.invoke("list_files")).value.every((r) => r.present), "synced");
  await bridge.control("force", { action: "download", status: 500, body: "{}" });
  await addTree(bridge, [
    { id: "nFolder1", name: `Plans ${CANARY}`, kind: "folder", updatedAt: 0 },
    { name: "away.txt" },
  ]);
  await enterFiles(page);
  const info = async (name) => {
    await (await item(page, name)).click({ button: "right" });
    await (await menuEntry(page, "File information")).click();
    await waitShown(page, "file-info");
    // Dates may hold a narrow no-break space before "PM".
    const rows = await page.$$eval("#file-info-body > div", (d) =>
      d.map((r) => [r.querySelector("dt").textContent, r.querySelector("dd").textContent.replace(/\s/g, " ")]),
    );
    const title = await text(page, "file-info-title");
    await page.click("#file-info-close");
    return { title, rows };
  };
  const site = await page.evaluate(() => document.querySelector("#view-files .lead").textContent.match(/ on (.*)\. Right/)[1]);

  assert.deepEqual(await info("here.txt"), {
    title: "File information",
    rows: [
      ["Name", "here.txt"],
      ["Kind", "File"],
      ["Size", "1.5 KB"],
      ["Updated", "3/4/2026, 3:30:00 PM"],
      ["Where", `On this Mac and on ${site}`],
      ["Path", join(bridge.syncDir, "here.txt")],
    ],
  });
  assert.deepEqual((await info("away.txt")).rows[4], [
    "Where",
    `On ${site}. It will appear in the Meridale folder when sync finishes.`,
  ]);
  // The pass may have made the folder here meanwhile: "Where" follows the listed row.
  const listed = (await bridge.invoke("list_files")).value.find((r) => r.id === "nFolder1");
  assert.deepEqual(await info(`Plans ${CANARY}`), {
    title: "Folder information",
    rows: [
      ["Name", `Plans ${CANARY}`],
      ["Kind", "Folder"],
      ["Size", "Folder"],
      [
        "Where",
        listed.present
          ? `On this Mac and on ${site}`
          : `On ${site}. It will appear in the Meridale folder when sync finishes.`,
      ],
      ["Path", join(bridge.syncDir, `Plans ${CANARY}`)],
    ],
  });
  await assertNoCanaryElement(page, "information dialog");
});

test("under the platform flag the menu and the details say PC and File Explorer", async (t) => {
  const { bridge, page } = await signedIn(t, {
    userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/156",
  });
  await addTree(bridge, [{ name: "here.txt" }]);
  await page.click("#sync-now");
  await until(async () => (await bridge.invoke("list_files")).value.every((r) => r.present), "synced");
  await enterFiles(page);
  await (await item(page, "here.txt")).click({ button: "right" });
  assert.equal((await menuLabels(page)).at(-1), "Show in File Explorer");
  await (await menuEntry(page, "File information")).click();
  const where = await page.$$eval("#file-info-body > div", (rows) =>
    rows.find((r) => r.querySelector("dt").textContent === "Where").querySelector("dd").textContent,
  );
  assert.ok(where.startsWith("On this PC and on "), where);
});

test("View on the site: the item's folder in the web app", async (t) => {
  const { bridge, page, calls } = await signedIn(t);
  await addTree(bridge, [
    { key: "plans", id: "fé é/1", name: "Plans", kind: "folder" },
    { id: "nInside1", name: "inside.txt", parentId: "fé é/1" },
    { name: "top.txt" },
  ]);
  await enterFiles(page);
  const view = async (name) => {
    await (await item(page, name)).click({ button: "right" });
    const entry = (await menuLabels(page))[3];
    assert.equal(entry, `View on ${bridge.site.name}`);
    await (await menuEntry(page, entry)).click();
    await until(async () => calls.filter((c) => c.cmd === "open_update").length > 0, "asked");
    return calls.filter((c) => c.cmd === "open_update").pop().args.url;
  };
  const cases = [
    { name: "top.txt", path: "/app/#files" },
    { name: "Plans", path: "/app/#files/f%C3%A9%20%C3%A9%2F1" },
  ];
  for (const c of cases) assert.equal(await view(c.name), bridge.site.origin + c.path, c.name);
  await (await item(page, "Plans")).dblclick();
  assert.equal(await view("inside.txt"), bridge.site.origin + "/app/#files/f%C3%A9%20%C3%A9%2F1");
});
