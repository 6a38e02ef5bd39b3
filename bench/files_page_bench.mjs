// files_page_bench: My files on an account of many items, in Debian's chromium against the test
// bridge (the real command table and page, the stand-in service on loopback).
//
//   node bench/files_page_bench.mjs [--files N] [--folders N] [--runs N]
//
// MERIDALE_PAGE_BRIDGE names the bridge program (scripts/bench files builds it). Prints, per
// run and as medians:
//   - the list fetched alone (list_files through the bridge, as the page's call travels), the
//     baseline the page's figures stand beside;
//   - entering My files: from the click to the board drawn, and the page's own share of it
//     (reading the answer and drawing the top level, which holds every folder);
//   - typing a search letter by letter: each keystroke's handling, its matches and the board;
//   - responsiveness: the longest stretch the page's script thread was busy (long tasks) while
//     entering and while typing.
// Never fails on time.
import { openPage } from "../tests/page/harness/browser.mjs";
import { DEMO, startBridge } from "../tests/page/harness/bridge.mjs";

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
}

const FILES = option("files", 100_000);
const FOLDERS = option("folders", 1_000);
const RUNS = option("runs", 3);
const TYPED = "photo 12";

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

// Installed before the page runs: notes every long task of the page's script thread.
const WATCH = `
  window.__longest = 0;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
  }).observe({ type: "longtask", buffered: true });
`;

async function oneRun(bridge) {
  const fetchStart = performance.now();
  const listed = await bridge.invoke("list_files");
  const fetchMs = performance.now() - fetchStart;
  if (!listed.ok || listed.value.length !== FILES + FOLDERS) throw new Error("the list is not whole");

  const view = await openPage(bridge.page, { site: bridge.site });
  try {
    const { page } = view;
    await page.evaluate(WATCH);
    // Entering: the click, the list's answer, the board of the top level.
    // No time limit: the figures are what they are.
    const answered = page.waitForResponse((r) => (r.request().postData() ?? "").includes('"list_files"'), {
      timeout: 0,
    });
    const enterStart = performance.now();
    await page.click('.nav-btn[data-view="files"]');
    await answered;
    await page.waitForFunction((n) => document.querySelectorAll("#file-list > div").length === n, FOLDERS, {
      timeout: 0,
    });
    const enterMs = performance.now() - enterStart;
    // The page's own share: a redraw of the same board (the layout button), timed inside.
    const drawMs = await page.evaluate(() => {
      const start = performance.now();
      document.getElementById("file-view-list").click();
      document.getElementById("file-view-icons").click();
      return (performance.now() - start) / 2;
    });
    const enterLongest = await page.evaluate(() => window.__longest);

    // Typing: each keystroke's input handling, measured inside the page.
    await page.evaluate(() => (window.__longest = 0));
    const keys = await page.evaluate((typed) => {
      const field = document.getElementById("file-search");
      const times = [];
      for (let i = 1; i <= typed.length; i += 1) {
        field.value = typed.slice(0, i);
        const start = performance.now();
        field.dispatchEvent(new Event("input", { bubbles: true }));
        times.push([field.value, performance.now() - start, document.querySelectorAll("#file-list > div").length]);
      }
      return times;
    }, TYPED);
    await page.waitForTimeout(200);
    const typeLongest = await page.evaluate(() => window.__longest);
    return { fetchMs, enterMs, drawMs, enterLongest, keys, typeLongest };
  } finally {
    await view.close();
  }
}

async function main() {
  const bridge = await startBridge({ accounts: [DEMO] });
  try {
    const seedStart = performance.now();
    await bridge.control("seed", { folders: FOLDERS, files: FILES });
    await bridge.control("sign-in-locally", { email: DEMO.email });
    console.log(`files_page_bench: ${FILES} files in ${FOLDERS} folders (seeded in ${ms(performance.now() - seedStart)})`);
    const runs = [];
    for (let r = 0; r < RUNS; r += 1) {
      const run = await oneRun(bridge);
      runs.push(run);
      console.log(
        `run ${r + 1}: list fetched ${ms(run.fetchMs)}; entering My files ${ms(run.enterMs)} ` +
          `(page's redraw ${ms(run.drawMs)}); longest task ${ms(run.enterLongest)}`,
      );
      for (const [typed, time, shown] of run.keys) {
        console.log(`  typed ${JSON.stringify(typed).padEnd(12)} ${ms(time).padStart(10)}  ${shown} items on the board`);
      }
      console.log(`  longest task while typing ${ms(run.typeLongest)}`);
    }
    const fetch = median(runs.map((r) => r.fetchMs));
    const enter = median(runs.map((r) => r.enterMs));
    console.log("\nmedians");
    console.log(`  list fetched alone (baseline)   ${ms(fetch)}`);
    console.log(`  entering My files               ${ms(enter)}  (${(enter / fetch).toFixed(2)}x the fetch)`);
    console.log(`  redraw of the top level         ${ms(median(runs.map((r) => r.drawMs)))}`);
    console.log(`  slowest keystroke               ${ms(median(runs.map((r) => Math.max(...r.keys.map((k) => k[1])))))}`);
    console.log(`  longest task entering / typing  ${ms(median(runs.map((r) => r.enterLongest)))} / ${ms(median(runs.map((r) => r.typeLongest)))}`);
  } finally {
    await bridge.stop();
  }
}

await main();
