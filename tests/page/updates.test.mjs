// The Updates view and the update dot against the real check: the service stand-in's update
// endpoint answers each case, as a service would.
import { test } from "node:test";
import assert from "node:assert/strict";
import { isShown, session, sleep, text, waitText } from "./harness/session.mjs";

const CHECKING = "Checking for updates…";

// The update endpoint's next replies: `release` as its JSON body, or a status without one.
function offer(bridge, release, { status = 200, times } = {}) {
  return bridge.control("force", {
    action: "update",
    status,
    body: release === null ? "" : JSON.stringify(release),
    ...(times === undefined ? {} : { times }),
  });
}

// What a person sees of the view and of the dot.
function updatesView(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const dot = el("updates-alert");
    return {
      message: el("update-message").textContent,
      versions: el("update-versions").textContent,
      notesTitle: el("update-notes-title").checkVisibility() ? el("update-notes-title").textContent : null,
      notes: [...el("update-notes").children].map((li) => li.textContent),
      error: el("update-error").textContent,
      download: el("update-download").checkVisibility(),
      dot: dot.checkVisibility() ? dot.title : null,
    };
  });
}

async function checkAgain(page) {
  await page.click("#update-check");
  await page.waitForFunction(
    (checking) => document.getElementById("update-message").textContent !== checking,
    CHECKING,
  );
}

test("each answer of the check shows its message, versions, notes, download and dot", async (t) => {
  const { bridge, page, problems } = await session(t);
  const file = (name) => `${bridge.site.origin}/releases/${name}`;
  const cases = [
    {
      what: "the running version is the newest",
      release: { version: "0.1.21", title: "Now", notes: ["Faster sync", "<b>bold</b> stays text"], url: "" },
      view: {
        message: "No updates available. Version 0.1.21 is the newest.",
        versions: "This Mac has 0.1.21. That is the newest version.",
        notesTitle: "This version",
        notes: ["Faster sync", "<b>bold</b> stays text"],
        download: false,
        dot: null,
      },
    },
    {
      what: "an older release still names the running version",
      release: { version: "0.1.3", notes: [] },
      view: {
        message: "No updates available. Version 0.1.21 is the newest.",
        versions: "This Mac has 0.1.21. That is the newest version.",
        notesTitle: null,
        notes: [],
        download: false,
        dot: null,
      },
    },
    {
      what: "a newer release with its download",
      release: { version: "0.1.22", title: "Spring", notes: ["Trash restores"], url: file("MERIDALE-0.1.22.dmg") },
      view: {
        message: "A newer version is ready. The new version is 0.1.22.",
        versions: "This Mac has 0.1.21. The new version is 0.1.22.",
        notesTitle: "Spring",
        notes: ["Trash restores"],
        download: true,
        dot: "Update available",
      },
    },
    {
      what: "a newer release without a title",
      release: { version: "1", notes: ["New look"], url: file("MERIDALE-1.0.0.dmg") },
      view: {
        message: "A newer version is ready. The new version is 1.",
        versions: "This Mac has 0.1.21. The new version is 1.",
        notesTitle: "What is new",
        notes: ["New look"],
        download: true,
        dot: "Update available",
      },
    },
    {
      what: "a newer release whose download is not out",
      release: { version: "0.2", notes: [], url: "" },
      view: {
        message: "A newer version is listed. The new version is 0.2. The download is not published yet.",
        versions: "This Mac has 0.1.21. The new version is 0.2.",
        notesTitle: null,
        notes: [],
        download: false,
        dot: null,
      },
    },
    {
      // The core's message says "not published", yet the page offers the address as it came.
      what: "a newer release whose address is spaces",
      release: { version: "0.1.22", url: "   " },
      view: {
        message: "A newer version is listed. The new version is 0.1.22. The download is not published yet.",
        versions: "This Mac has 0.1.21. The new version is 0.1.22.",
        notesTitle: null,
        notes: [],
        download: true,
        dot: "Update available",
      },
    },
  ];
  await page.click('.nav-btn[data-view="updates"]');
  for (const c of cases) {
    await offer(bridge, c.release);
    await checkAgain(page);
    assert.deepEqual(await updatesView(page), { ...c.view, error: "" }, c.what);
  }
  // The address of spaces is refused by the core, in the view's error line.
  await page.click("#update-download");
  await waitText(page, "update-error", "That download is not from MERIDALE");
  assert.deepEqual(problems, []);
});

test("Download hands the release's address to the core; a download that fails opens the address", async (t) => {
  const { bridge, page, calls, problems } = await session(t);
  const url = `${bridge.site.origin}/releases/MERIDALE-0.1.22.dmg`;
  await offer(bridge, { version: "0.1.22", url });
  await page.click('.nav-btn[data-view="updates"]');
  await waitText(page, "update-message", "A newer version is ready. The new version is 0.1.22.");
  await page.click("#update-download");
  for (let i = 0; i < 50 && !calls.some((c) => c.cmd === "open_update"); i++) await sleep(100);
  // The browser is started once the fetch has failed; on a busy machine that takes a while.
  for (let i = 0; i < 100 && (await bridge.opened()).length === 0; i++) await sleep(100);
  await sleep(300);
  assert.deepEqual(calls.filter((c) => c.cmd === "open_update").map((c) => c.args), [{ url }]);
  // The stand-in has no such file: the core hands the address to the browser, which is no error.
  assert.deepEqual(await bridge.opened(), [[url]]);
  assert.equal(await text(page, "update-error"), "");
  assert.deepEqual(problems, []);
});

test("clicks on Download while one runs fetch and show the one file", async (t) => {
  const { bridge, page, calls, problems } = await session(t);
  await bridge.control("release", { version: "0.1.22", fileName: "MERIDALE-0.1.22.dmg", bytes: "release bytes" });
  await bridge.control("delay", { action: "release", ms: 1500 });
  await page.click('.nav-btn[data-view="updates"]');
  await waitText(page, "update-message", "A newer version is ready. The new version is 0.1.22.");
  for (let i = 0; i < 3; i++) await page.click("#update-download");
  for (let i = 0; i < 100 && (await bridge.opened()).length === 0; i++) await sleep(100);
  await sleep(1000);
  const fetched = await (await fetch(`${bridge.url}/control/requests?action=release`)).json();
  assert.equal(fetched.requests.length, 1, "the file is fetched once");
  assert.equal(calls.filter((c) => c.cmd === "open_update").length, 1);
  assert.equal((await bridge.opened()).length, 1, "the one file is shown once");
  assert.equal(await text(page, "update-error"), "");
  // Once it has ended, Download fetches again.
  await page.click("#update-download");
  for (let i = 0; i < 100 && (await bridge.opened()).length === 1; i++) await sleep(100);
  assert.equal(calls.filter((c) => c.cmd === "open_update").length, 2);
  assert.deepEqual(problems, []);
});

test("a failed check keeps what the last answer left, with the error under the message", async (t) => {
  const { bridge, page, calls, problems } = await session(t);
  const url = `${bridge.site.origin}/releases/MERIDALE-0.1.22.dmg`;
  await offer(bridge, { version: "0.1.22", title: "Spring", notes: ["Trash restores"], url });
  await page.click('.nav-btn[data-view="updates"]');
  await waitText(page, "update-message", "A newer version is ready. The new version is 0.1.22.");
  const before = await updatesView(page);

  await offer(bridge, null, { status: 500 });
  await checkAgain(page);
  assert.deepEqual(await updatesView(page), {
    ...before,
    message: "No updates available.",
    error: "Not connected. Wait some minutes.",
  });
  // The download offered by the last answer is still offered.
  await page.click("#update-download");
  for (let i = 0; i < 50 && !calls.some((c) => c.cmd === "open_update"); i++) await sleep(100);
  assert.deepEqual(calls.filter((c) => c.cmd === "open_update").map((c) => c.args), [{ url }]);
  assert.deepEqual(problems, []);
});

test("entering the view again while a check is pending starts another one", async (t) => {
  const { bridge, page, calls } = await session(t);
  await bridge.control("delay", { action: "update", ms: 2500 });
  const checks = () => calls.filter((c) => c.cmd === "check_update").length;
  await sleep(300);
  const atStart = checks();
  await page.click('.nav-btn[data-view="updates"]');
  await page.click('.nav-btn[data-view="updates"]');
  assert.equal(await text(page, "update-message"), CHECKING);
  await sleep(200);
  assert.equal(checks() - atStart, 2);
  await waitText(page, "update-message", "No updates available. Version 0.1.21 is the newest.");
});

test("the dot follows the check at start; the view stays untouched until entered", async (t) => {
  const { bridge, page, problems } = await session(t);
  assert.equal(await isShown(page, "updates-alert"), false);
  await offer(bridge, { version: "0.1.22", url: `${bridge.site.origin}/releases/MERIDALE-0.1.22.dmg` });
  await page.reload();
  await page.waitForFunction(() => document.getElementById("updates-alert").checkVisibility());
  assert.equal(await page.getAttribute("#updates-alert", "title"), "Update available");
  const view = await updatesView(page);
  assert.deepEqual([view.message, view.versions, view.notes, view.download], [CHECKING, "", [], false]);
  assert.deepEqual(problems, []);
});

test("the versions line names the PC under the platform flag", async (t) => {
  const { bridge, page } = await session(t, { userAgent: "Mozilla/5.0 (Windows NT 10.0) Chrome/156" });
  await page.click('.nav-btn[data-view="updates"]');
  await waitText(page, "update-versions", "This PC has 0.1.21. That is the newest version.");
});

test("outside the shell the view asks to be opened from the app and sends nothing", async (t) => {
  const { page, calls, problems } = await session(t, { shell: false });
  await page.click('.nav-btn[data-view="updates"]');
  assert.equal(await text(page, "update-message"), "Open this screen from the MERIDALE app.");
  await page.evaluate(() => (document.getElementById("update-message").textContent = ""));
  await page.click("#update-check");
  assert.equal(await text(page, "update-message"), "Open this screen from the MERIDALE app.");
  await sleep(300);
  assert.deepEqual(calls, []);
  assert.deepEqual(problems, []);
});
