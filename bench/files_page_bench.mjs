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
//   - one search letter with many matches ("p": every photo, a fifth of the files), typed as a
//     key press: the input handler, the longest task of the page while the matches are drawn,
//     and the time from the key until every match is on the board (the first screenful is
//     shown at once; items further down wait hidden until the view comes near them);
//   - scrolling to the last of those matches, the view held at the bottom every frame, as a
//     person dragging the scroll bar down: the time that takes and its longest task;
//   - typing on at a brisk pace ("photo 12", a key every 80 ms, each of the first six still
//     matching every photo): the same longest task and the time from the last key to its board.
// A task here is anything that holds the page's thread: a handler, a timer, or a frame's style,
// layout and paint (Chromium reports each above 50 ms as a long task; "under 50 ms" means none
// was seen). The longest animation frame (the tasks between two frames and the frame itself) is
// printed beside it, and so is the longest task's CPU time from Chromium's trace. The machine's
// load average is printed with each run: on a busy machine every wall time here grows, CPU
// times much less. Never fails on time.
import { loadavg } from "node:os";
import { openPage } from "../tests/page/harness/browser.mjs";
import { DEMO, startBridge } from "../tests/page/harness/bridge.mjs";

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
}

const FILES = option("files", 100_000);
const FOLDERS = option("folders", 1_000);
const RUNS = option("runs", 3);
const LETTER = "p";
const TYPED = "photo 12";
const KEY_GAP_MS = 80;
const SETTLE_MS = 300;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;
const task = (x) => (x === 0 ? "under 50 ms" : ms(x));
const sleep = (t) => new Promise((done) => setTimeout(done, t));

// Installed in the page once it runs: notes every long task and long animation frame, and
// times input events (a capturing listener runs before the page's own, a bubbling one on the
// window after it).
const WATCH = `
  window.__longTasks = [];
  window.__longFrames = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push(e.duration);
  }).observe({ type: "longtask", buffered: true });
  if (PerformanceObserver.supportedEntryTypes.includes("long-animation-frame")) {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longFrames.push(e.duration);
    }).observe({ type: "long-animation-frame", buffered: true });
  }
  window.__inputs = [];
  window.addEventListener("input", () => window.__inputs.push({ start: performance.now() }), true);
  window.addEventListener("input", () => (window.__inputs.at(-1).end = performance.now()));
`;

// In the page: resolves, once the board holds exactly these matches (count, first and last),
// with the time of the first frame after that (its rendering done), from the last input.
function drawnAfterInput({ count, first, last }) {
  const name = (item) => item?.querySelector(".file-name")?.textContent;
  const board = document.getElementById("file-list");
  const onBoard = () =>
    board.querySelectorAll(":scope > div").length === count &&
    name(board.querySelector(":scope > div")) === first &&
    name(board.lastElementChild) === last;
  return new Promise((done) => {
    const look = () => {
      if (!onBoard()) return requestAnimationFrame(look);
      // The frame that runs this callback renders the board; the timer runs after it.
      requestAnimationFrame(() => setTimeout(() => done(performance.now() - window.__inputs.at(-1).start)));
    };
    requestAnimationFrame(look);
  });
}

// In the page: scrolls the view to its end every frame, as a person holding the scroll bar at
// the bottom, until the last item of the board is shown; resolves with the time that took.
function scrollToLast() {
  const main = document.querySelector(".main");
  const last = document.getElementById("file-list").lastElementChild;
  const start = performance.now();
  return new Promise((done) => {
    const step = () => {
      main.scrollTop = main.scrollHeight;
      if (last.checkVisibility()) requestAnimationFrame(() => setTimeout(() => done(performance.now() - start)));
      else requestAnimationFrame(step);
    };
    step();
  });
}

// Chromium's own trace of the page's thread gives each task's CPU time as well: on a busy
// machine a task's wall time also counts the time its thread waited for a processor.
async function startTrace(page) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", (data) => events.push(...data.value));
  await cdp.send("Tracing.start", { categories: "toplevel", transferMode: "ReportEvents" });
  return { cdp, events };
}

async function longestCpu({ cdp, events }) {
  const ended = new Promise((done) => cdp.once("Tracing.tracingComplete", done));
  await cdp.send("Tracing.end");
  await ended;
  await cdp.detach();
  const thread = (e) => `${e.pid}:${e.tid}`;
  const main = new Set(
    events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args.name === "CrRendererMain").map(thread),
  );
  const tasks = events.filter((e) => e.ph === "X" && e.name.endsWith("RunTask") && main.has(thread(e)));
  return Math.max(0, ...tasks.map((e) => (e.tdur ?? 0) / 1000));
}

// Starts watching: long tasks and frames noted from here on, and a trace.
async function resetWatch(page) {
  await sleep(SETTLE_MS);
  await page.evaluate(() => {
    window.__longTasks = [];
    window.__longFrames = [];
    window.__inputs = [];
  });
  return startTrace(page);
}

async function longest(page, trace) {
  await sleep(SETTLE_MS); // entries reach the observer a little after their task
  const seen = await page.evaluate(() => ({
    task: Math.max(0, ...window.__longTasks),
    frame: Math.max(0, ...window.__longFrames),
    handlers: window.__inputs.map((i) => i.end - i.start),
  }));
  return { ...seen, cpu: await longestCpu(trace) };
}

function expectedBoard(names, typed) {
  const query = typed.trim().toLowerCase();
  const found = names.filter((n) => n.toLowerCase().includes(query));
  return { count: found.length, first: found[0], last: found.at(-1) };
}

async function oneRun(bridge) {
  const fetchStart = performance.now();
  const listed = await bridge.invoke("list_files");
  const fetchMs = performance.now() - fetchStart;
  if (!listed.ok || listed.value.length !== FILES + FOLDERS) throw new Error("the list is not whole");
  const names = listed.value.map((row) => row.name);

  const view = await openPage(bridge.page, { site: bridge.site });
  try {
    const { page } = view;
    await page.evaluate(WATCH);
    // Entering: the click, the list's answer, the board of the top level.
    // No time limit: the figures are what they are.
    const answered = page.waitForResponse((r) => (r.request().postData() ?? "").includes('"list_files"'), {
      timeout: 0,
    });
    const enterTrace = await resetWatch(page);
    const enterStart = performance.now();
    await page.click('.nav-btn[data-view="files"]');
    await answered;
    await page.waitForFunction((n) => document.querySelectorAll("#file-list > div").length === n, FOLDERS, {
      timeout: 0,
    });
    const enterMs = performance.now() - enterStart;
    const entering = await longest(page, enterTrace);
    // The page's own share: a redraw of the same board (the layout button), timed inside.
    const drawMs = await page.evaluate(() => {
      const start = performance.now();
      document.getElementById("file-view-list").click();
      document.getElementById("file-view-icons").click();
      return (performance.now() - start) / 2;
    });

    // One letter with many matches, from the top level.
    await page.focus("#file-search");
    const letterTrace = await resetWatch(page);
    const letterBoard = expectedBoard(names, LETTER);
    const letterDrawn = page.evaluate(drawnAfterInput, letterBoard);
    await page.keyboard.press(LETTER);
    const letterMs = await letterDrawn;
    const letter = await longest(page, letterTrace);
    const scrollTrace = await resetWatch(page);
    const scrollMs = await page.evaluate(scrollToLast);
    const scrolling = { ...(await longest(page, scrollTrace)), ms: scrollMs };

    // Back to the top level, then typing on at a brisk pace.
    await page.fill("#file-search", "");
    await page.waitForFunction((n) => document.querySelectorAll("#file-list > div").length === n, FOLDERS);
    const typingTrace = await resetWatch(page);
    const typedBoard = expectedBoard(names, TYPED);
    const typedDrawn = page.evaluate(drawnAfterInput, typedBoard);
    await page.keyboard.type(TYPED, { delay: KEY_GAP_MS });
    const typedMs = await typedDrawn;
    const typing = await longest(page, typingTrace);
    return {
      fetchMs,
      enterMs,
      drawMs,
      entering,
      letter: { ...letter, matches: letterBoard.count, drawnMs: letterMs },
      scrolling,
      typing: { ...typing, matches: typedBoard.count, drawnMs: typedMs },
    };
  } finally {
    await view.close();
  }
}

// A task's wall time, and its CPU time from the trace.
const longestTask = (w) => `longest task ${task(w.task)}, ${ms(w.cpu)} CPU (frame ${task(w.frame)})`;

function report(r, run) {
  const { entering, letter, scrolling, typing } = r;
  console.log(
    `run ${run} (load ${loadavg()[0].toFixed(1)}): list fetched ${ms(r.fetchMs)}; entering My files ${ms(r.enterMs)} ` +
      `(page's redraw ${ms(r.drawMs)}); ${longestTask(entering)}`,
  );
  console.log(
    `  typed ${JSON.stringify(LETTER)} (${letter.matches} matches): handler ${ms(letter.handlers[0] ?? 0)}; ` +
      `${longestTask(letter)}; last match on the board after ${ms(letter.drawnMs)}`,
  );
  console.log(`  scrolled to the last of them: ${ms(scrolling.ms)}; ${longestTask(scrolling)}`);
  console.log(
    `  typed ${JSON.stringify(TYPED)} a key every ${KEY_GAP_MS} ms (${typing.matches} matches at the end): ` +
      `handlers ${typing.handlers.map((h) => h.toFixed(0)).join(" ")} ms; ${longestTask(typing)}; ` +
      `last match on the board ${ms(typing.drawnMs)} after the last key`,
  );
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
      runs.push(await oneRun(bridge));
      report(runs.at(-1), r + 1);
    }
    const mid = (pick) => median(runs.map(pick));
    const fetch = mid((r) => r.fetchMs);
    const enter = mid((r) => r.enterMs);
    console.log("\nmedians");
    console.log(`  list fetched alone (baseline)   ${ms(fetch)}`);
    console.log(`  redraw of the top level         ${ms(mid((r) => r.drawMs))}`);
    console.log(`  entering: longest task          ${task(mid((r) => r.entering.task))}, ${ms(mid((r) => r.entering.cpu))} CPU`);
    console.log(`  typing on: longest task         ${task(mid((r) => r.typing.task))}, ${ms(mid((r) => r.typing.cpu))} CPU`);
    console.log(`  typing on: last match on board  ${ms(mid((r) => r.typing.drawnMs))} after the last key`);
    console.log(
      `  scrolled to the last match      ${ms(mid((r) => r.scrolling.ms))}, longest task ` +
        `${task(mid((r) => r.scrolling.task))}, ${ms(mid((r) => r.scrolling.cpu))} CPU`,
    );
    const matches = runs[0].letter.matches;
    console.log(
      `\n  entering My files ${ms(enter)} (${(enter / fetch).toFixed(2)}x the fetch) | ` +
        `a letter with ${matches} matches: longest task ${task(mid((r) => r.letter.task))} ` +
        `(${ms(mid((r) => r.letter.cpu))} CPU), ` +
        `last match on the board after ${ms(mid((r) => r.letter.drawnMs))}`,
    );
  } finally {
    await bridge.stop();
  }
}

await main();
