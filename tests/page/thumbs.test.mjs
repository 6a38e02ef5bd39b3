// Thumbnails on the My files board: remote ones at most 16 per load, local ones through one
// call per load, video stills, images that cannot be drawn, and answers of a folder left behind.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { signedIn } from "./harness/session.mjs";
import { addTree, callsOf, clickCrumb, enterFiles, item, until } from "./harness/files.mjs";

const imageCount = (page) => page.$$eval("#file-list .thumbsmith img", (i) => i.length);
const thumbIds = (calls) => callsOf(calls, "cloud_thumb").map((c) => c.args.id);

// Waits until `count` remote requests have been sent and answered (their answers are all in
// once the page asks for the local thumbnails or has drawn `images` images).
async function settled(page, calls, count, images) {
  await until(async () => callsOf(calls, "cloud_thumb").length >= count, `${count} remote requests`);
  if (images !== undefined) await until(async () => (await imageCount(page)) === images, `${images} images`);
  await page.waitForTimeout(300);
  assert.equal(callsOf(calls, "cloud_thumb").length, count);
}

test("remote thumbnails: 16 per load in board order, the rest at later renderings", async (t) => {
  const { bridge, page, calls, problems } = await signedIn(t);
  await bridge.control("force", { action: "download", status: 500, body: "{}" });
  const photos = Array.from({ length: 40 }, (_, i) => `p${String(i + 1).padStart(2, "0")}.jpg`);
  const ids = await addTree(bridge, [
    ...photos.map((name) => ({ name, preview: true })),
    { name: "notes.txt", preview: false },
    { name: "clip.mkv", preview: true },
    { key: "team", name: "Team", kind: "folder", shared: true, preview: true },
  ]);
  await enterFiles(page);
  await settled(page, calls, 16, 16);
  const order = ["clip.mkv", ...photos];
  assert.deepEqual(thumbIds(calls), order.slice(0, 16).map((n) => ids[n]));
  assert.equal(await imageCount(page), 16);
  // A video's image is a still with its play mark; a shared folder keeps its badge.
  assert.deepEqual(
    await (await item(page, "clip.mkv")).evaluate((i) => [...i.querySelector(".thumb-still").children].map((c) => c.tagName + "." + c.className)),
    ["IMG.", "SPAN.thumb-play"],
  );
  assert.ok((await item(page, "clip.mkv")).locator("img").evaluate((img) => img.src.startsWith("data:image/")));
  assert.equal(await (await item(page, "Team")).locator(".share-badge").count(), 1);

  await page.click("#file-view-list");
  await settled(page, calls, 32, 32);
  assert.deepEqual(thumbIds(calls).slice(16), order.slice(16, 32).map((n) => ids[n]));
  assert.equal(await imageCount(page), 32);
  await page.click("#file-view-icons");
  await settled(page, calls, 41, 41);
  assert.equal(await imageCount(page), 41);
  // Everything known: a later rendering draws at once and asks nothing more.
  await page.click("#file-view-list");
  assert.equal(await imageCount(page), 41);
  await page.waitForTimeout(300);
  assert.equal(callsOf(calls, "cloud_thumb").length, 41);
  assert.ok(!thumbIds(calls).includes(ids["notes.txt"]), "no preview and not a photo: never asked");
  assert.deepEqual(problems, []);
});

test("an answer without an image is not asked again; an image that cannot be drawn is", async (t) => {
  const { bridge, page, calls } = await signedIn(t);
  await bridge.control("force", { action: "download", status: 500, body: "{}" });
  const ids = await addTree(bridge, [
    { name: "a-text.jpg", preview: true },
    { name: "b-broken.jpg", preview: true },
  ]);
  await bridge.control("thumbnail", { id: ids["a-text.jpg"], contentType: "text/html", bytes: "<b>no</b>" });
  await bridge.control("thumbnail", { id: ids["b-broken.jpg"], contentType: "image/png", bytes: "not a picture" });
  // Counts the images ever put on the board: the first load is over once the broken one was
  // placed (both answers are in) and taken away again.
  await page.evaluate(() => {
    window.__placed = 0;
    new MutationObserver((changes) => {
      for (const c of changes) for (const n of c.addedNodes) if (n.nodeName === "IMG") window.__placed += 1;
    }).observe(document.querySelector("#file-list"), { childList: true, subtree: true });
  });
  await enterFiles(page);
  await until(async () => (await page.evaluate(() => window.__placed)) === 1 && (await imageCount(page)) === 0, "the broken image placed and taken away");
  // The broken image went back to its glyph.
  assert.ok(await (await item(page, "b-broken.jpg")).evaluate((i) => !!i.querySelector(".file-glyph")));
  await settled(page, calls, 2);
  await page.click("#file-view-list");
  await settled(page, calls, 3);
  assert.deepEqual(thumbIds(calls), [ids["a-text.jpg"], ids["b-broken.jpg"], ids["b-broken.jpg"]]);
});

test("local thumbnails come in one call per load, after the remote ones, which win", async (t) => {
  const { bridge, page, calls, problems } = await signedIn(t);
  await addTree(bridge, [
    { name: "notes.txt", content: "plain words" },
    { name: "Sunset.jpg", content: "not really a picture" },
    { key: "Docs", name: "Docs", kind: "folder" },
  ]);
  await page.click("#sync-now");
  await until(async () => (await bridge.invoke("list_files")).value.every((r) => r.present), "the files are synced");
  await enterFiles(page);
  await until(async () => (await imageCount(page)) === 2, "two local images");
  // The photo was asked for remotely first (the service has none), then locally.
  assert.equal(callsOf(calls, "cloud_thumb").length, 1);
  const asked = callsOf(calls, "file_thumbs");
  assert.equal(asked.length, 1);
  assert.deepEqual(asked[0].args.paths, ["notes.txt", "Sunset.jpg"].map((n) => join(bridge.syncDir, n)));
  assert.ok(await page.$$eval("#file-list img", (i) => i.every((img) => img.src.startsWith("data:image/png;base64,"))));
  await page.click("#file-view-list");
  assert.equal(await imageCount(page), 2, "drawn at once from what is known");
  await page.waitForTimeout(300);
  assert.equal(callsOf(calls, "file_thumbs").length, 1, "nothing asked again");
  assert.deepEqual(problems, []);
});

test("answers that arrive after a newer rendering are dropped, and a folder left draws nothing", async (t) => {
  const { bridge, page, calls } = await signedIn(t);
  await bridge.control("force", { action: "download", status: 500, body: "{}" });
  const ids = await addTree(bridge, [
    { key: "A", name: "A", kind: "folder" },
    { key: "B", name: "B", kind: "folder" },
    { name: "a1.jpg", parent: "A", preview: true },
    { name: "a2.jpg", parent: "A", preview: true },
    { name: "b1.jpg", parent: "B", preview: true },
  ]);
  await enterFiles(page);
  await bridge.control("delay", { action: "thumb", ms: 1200, times: 2 });
  await (await item(page, "A")).dblclick();
  await until(async () => callsOf(calls, "cloud_thumb").length === 2, "A's requests are sent");
  await clickCrumb(page, "My files");
  await (await item(page, "B")).dblclick();
  await settled(page, calls, 3, 1);
  await page.waitForTimeout(1500); // A's delayed answers are in by now
  // Only B's own image is on the board; A's answers were not kept.
  assert.deepEqual(
    await page.$$eval("#file-list > div", (d) => d.map((i) => [i.querySelector(".file-name").textContent, !!i.querySelector("img")])),
    [["b1.jpg", true]],
  );
  await clickCrumb(page, "My files");
  await (await item(page, "A")).dblclick();
  await settled(page, calls, 5, 2);
  assert.deepEqual(thumbIds(calls).sort(), [ids["a1.jpg"], ids["a1.jpg"], ids["a2.jpg"], ids["a2.jpg"], ids["b1.jpg"]].sort());
});
