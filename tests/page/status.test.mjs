// The status view as the real core drives it: every phase, the alert, the disk bar, the
// counters, "Sync now", "Open folder" and the one-second poll.
import { test } from "node:test";
import assert from "node:assert/strict";
import { rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import {
  DEMO,
  iconKind,
  isShown,
  session,
  signIn,
  signedIn,
  sleep,
  text,
  waitIcon,
  waitShown,
  waitText,
} from "./harness/session.mjs";

async function waitOpened(bridge, expected) {
  for (let tries = 0; tries < 50; tries += 1) {
    const opened = await bridge.opened();
    if (opened.length >= expected.length) return assert.deepEqual(opened, expected);
    await sleep(100);
  }
  assert.deepEqual(await bridge.opened(), expected);
}

async function waitRemote(bridge, name) {
  for (let tries = 0; tries < 100; tries += 1) {
    const listed = await bridge.invoke("list_files");
    if (listed.ok && listed.value.some((row) => row.name === name)) return;
    await sleep(100);
  }
  throw new Error(`${name} never reached the service`);
}

test("every phase has its icon and pill", async (t) => {
  const { bridge, page, problems } = await session(t);
  // Signed out: the form; the status block keeps the default record's texts behind it.
  await waitText(page, "folder-path", join(bridge.home, "Meridale"));
  assert.equal(await isShown(page, "signed-out"), true);
  assert.equal(await isShown(page, "signed-in"), false);
  assert.equal(await iconKind(page), "off");
  assert.equal(await text(page, "sync-pill"), "Not connected");

  await signIn(page, DEMO.email, DEMO.password);
  await waitIcon(page, "check");
  await writeFile(join(bridge.syncDir, "notes.txt"), "kept for a while");
  await page.click("#sync-now");
  await waitRemote(bridge, "notes.txt");
  await waitIcon(page, "check");

  const phases = [
    {
      phase: "syncing",
      start: async () => {
        await bridge.control("delay", { action: "upload", ms: 3000, times: 1 });
        await writeFile(join(bridge.syncDir, "draft.txt"), "on its way");
      },
      icon: "spin",
      pill: "Synchronizing files",
    },
    {
      phase: "deleting",
      start: async () => {
        await bridge.control("delay", { action: "delete", ms: 3000, times: 1 });
        await rm(join(bridge.syncDir, "notes.txt"));
      },
      icon: "delete",
      pill: "Deleting files",
    },
    {
      phase: "error",
      start: () =>
        bridge.control("force", {
          action: "tree",
          status: 503,
          body: '{"error":"The service is resting"}',
          times: 1,
        }),
      icon: "off",
      pill: "The service is resting",
    },
    { phase: "ready", start: async () => {}, icon: "check", pill: "Synced" },
  ];
  for (const c of phases) {
    await c.start();
    await page.click("#sync-now");
    await waitIcon(page, c.icon);
    await waitText(page, "sync-pill", c.pill);
    assert.equal(await isShown(page, "signed-in"), true, c.phase);
  }
  assert.deepEqual(problems, []);
});

test("the counters follow a pass and a failed item", async (t) => {
  const { bridge, page } = await signedIn(t);
  for (const name of ["a.txt", "b.txt", "c.txt"]) {
    await writeFile(join(bridge.syncDir, name), name);
  }
  await bridge.control("delay", { action: "upload", ms: 1500, times: 1 });
  await bridge.control("force", {
    action: "upload",
    status: 500,
    body: '{"error":"Try later"}',
    times: 1,
  });
  await page.click("#sync-now");
  await waitText(page, "stat-active", "1");
  assert.match(await text(page, "stat-pending"), /^[1-3]$/);
  await waitText(page, "sync-pill", "Finished with errors");
  assert.equal(await text(page, "stat-active"), "0");
  assert.equal(await text(page, "stat-pending"), "0");
  assert.equal(await text(page, "stat-errors"), "1");
  assert.equal(await iconKind(page), "check");
});

test("the alert never brings back a closed text and shows every new one", async (t) => {
  const { bridge, page } = await signedIn(t);
  const already = "Your files are already synchronized.";
  const share = "Ben changed Plans";
  const alert = () =>
    page.evaluate(() => {
      const box = document.getElementById("sync-alert");
      return box.checkVisibility() ? document.getElementById("sync-alert-text").textContent : null;
    });
  const settle = () => sleep(1300); // one more poll

  // A pass the user asked for that changed nothing leaves its notice; closing keeps it closed.
  await page.click("#sync-now");
  await waitText(page, "sync-alert-text", already);
  await page.click("#sync-alert-close");
  await settle();
  assert.equal(await alert(), null);

  // At rest a share notice goes before the notice, and lights the My files dot.
  await bridge.control("notices", { notices: [{ folderId: "f1", name: "Plans", actor: "Ben" }] });
  await page.click("#sync-now");
  await waitText(page, "sync-alert-text", share);
  assert.equal(await alert(), share);
  assert.equal(await isShown(page, "files-alert"), true);

  // A pass the user did not ask for (a restore) keeps the notice; while it runs the notice goes
  // first, but it was closed, so the share notice stays.
  const { id } = await bridge.control("add-file", { name: "back.txt", content: "again" });
  await bridge.control("trash", { id });
  // Long enough that the pass still runs after the reload below, also on a loaded machine.
  await bridge.control("delay", { action: "download", ms: 8000, times: 1 });
  assert.equal((await bridge.invoke("restore_trash", { id })).ok, true);
  await waitIcon(page, "spin");
  await settle();
  assert.equal(await alert(), share);

  // A reload forgets what was closed: now the running pass shows its notice.
  await page.reload();
  await waitText(page, "sync-alert-text", already);
  await waitIcon(page, "check");
  await waitText(page, "sync-alert-text", share);

  // No share notice any more: the notice comes back, and a closed one stays away.
  await bridge.control("notices", { notices: [] });
  await page.click("#sync-now");
  await waitShown(page, "files-alert", false);
  await waitText(page, "sync-alert-text", already);
  await page.click("#sync-alert-close");
  await settle();
  assert.equal(await alert(), null);
});

test("the disk bar shows the space of the last pass", async (t) => {
  const { bridge, page } = await signedIn(t);
  const cases = [
    { used: 1_500_000_000, quota: 50_000_000_000, label: "3%", meta: "1.5 GB of 50 GB", width: 3 },
    { used: 25, quota: 1000, label: "2.5%", meta: "25 B of 1 KB", width: 2.5 },
    { used: 20, quota: 50, label: "40%", meta: "20 B of 50 B", width: 40 },
    { used: 60, quota: 50, label: "100%", meta: "60 B of 50 B", width: 100 },
    { used: 60, quota: 0, label: null },
  ];
  for (const c of cases) {
    await bridge.control("space", { usedBytes: c.used, quotaBytes: c.quota });
    await page.click("#sync-now");
    if (c.label === null) {
      await waitShown(page, "disk", false);
      continue;
    }
    await waitText(page, "disk-meta", c.meta);
    assert.equal(await text(page, "disk-label"), c.label);
    const width = await page.evaluate(() => {
      const fill = document.getElementById("disk-fill").getBoundingClientRect().width;
      const track = document.querySelector(".disk-track").getBoundingClientRect().width;
      return (fill / track) * 100;
    });
    assert.ok(Math.abs(width - c.width) < 0.5, `fill ${width}% for ${c.label}`);
  }
});

test("Sync now without a device token shows the core's text in the form", async (t) => {
  const { bridge, page } = await signedIn(t);
  await bridge.control("delay", { action: "upload", ms: 3000, times: 1 });
  await writeFile(join(bridge.syncDir, "draft.txt"), "on its way");
  await page.click("#sync-now");
  await waitIcon(page, "spin");
  // While a pass runs the status stays signed in, so the button is still there.
  await rm(bridge.tokenFile);
  await page.click("#sync-now");
  await waitText(page, "form-error", "Sign in to MERIDALE Desktop");
  // Once the pass is over the form comes back with the text under it.
  await waitShown(page, "signed-out");
  assert.equal(await text(page, "form-error"), "Sign in to MERIDALE Desktop");
});

test("Open folder opens the sync folder; a failure stands in the folder line", async (t) => {
  const { bridge, page } = await signedIn(t);
  await page.click("#open-folder");
  await waitOpened(bridge, [[bridge.syncDir]]);

  // A file where the folder should be: the core's own text, verbatim, in the folder line.
  await rm(bridge.syncDir, { recursive: true });
  await writeFile(bridge.syncDir, "not a folder");
  const refusal = await bridge.invoke("reveal_sync_folder");
  assert.equal(refusal.ok, false);
  await page.click("#open-folder");
  await waitText(page, "folder-path", refusal.error);
  assert.deepEqual(await bridge.opened(), [[bridge.syncDir]]);
  // The next render writes the folder again.
  await waitText(page, "folder-path", bridge.syncDir);
});

test("the status is asked every second, also while a command is slow", async (t) => {
  const { bridge, page, calls } = await session(t);
  await bridge.control("delay", { action: "login", ms: 3000, times: 1 });
  await sleep(1000);
  await signIn(page, DEMO.email, DEMO.password);
  const sent = Date.now();
  await waitShown(page, "signed-in");
  const polls = calls.filter((c) => c.cmd === "desktop_status");
  const signIns = calls.filter((c) => c.cmd === "sign_in");
  assert.equal(signIns.length, 1);
  // One poll at start, then one a second, whether or not the last one was answered.
  const gaps = polls.slice(1).map((c, i) => c.at - polls[i].at);
  const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length;
  assert.ok(gaps.every((gap) => gap > 500 && gap < 2000), `gaps ${gaps}`);
  assert.ok(mean > 850 && mean < 1250, `mean gap ${mean}`);
  const during = polls.filter((c) => c.at > signIns[0].at);
  assert.ok(during.length >= 2, `${during.length} polls while signing in (${Date.now() - sent} ms)`);
});

