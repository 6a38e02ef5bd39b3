// Drawing a board of many items without holding the page: a search of a large account can
// match tens of thousands of rows, and laying out that many elements freezes the window for
// seconds, in the frame that draws them and in every later frame that lays the board out again.
//
// The first slice, a screenful in a window of common size, is drawn at once (the rest of a
// larger screen a frame later). The other items are built in later tasks, a few milliseconds
// at a time, and put on the board in order but hidden. Every item is on the board, in order,
// once the building is done. What is shown is a run of items around the scrolled view: a slice
// per frame is shown as the view comes within a screen of it, and a slice that the view has
// left far behind is hidden again, so that a frame lays out a few hundred items however far
// the view has gone. Slices hidden above the view are whole rows, and the board's top padding
// keeps their height, so nothing below them moves. A newer drawing drops what an older one had
// still to build or show.

const FIRST_SLICE = 60; // items drawn at once
const SLICE = 60; // items shown or hidden in one frame
const BUILD_MS = 8; // time one task spends building hidden items

interface Drawing {
  target: HTMLElement;
  items: HTMLElement[]; // built so far, in order; those from `lo` to before `hi` are shown
  lo: number;
  hi: number;
  above: { count: number; height: number }[]; // the slices hidden above, the nearest last
  padding: number; // the board's own top padding
}

let drawing: Drawing | null = null;
let frameAsked = false;

// Stops the drawing in progress, if any: the board is about to be drawn anew.
export function dropDrawing(): void {
  if (drawing) drawing.target.style.paddingTop = "";
  drawing = null;
}

// Appends an element for each row to `target`, built by `build`, in the order of `rows`.
export function drawItems<Row>(target: HTMLElement, rows: Row[], build: (row: Row) => HTMLElement): void {
  const mine: Drawing = { target, items: [], lo: 0, hi: 0, above: [], padding: 0 };
  drawing = mine;
  const buildSome = (hidden: boolean, more: () => boolean): void => {
    const items = document.createDocumentFragment();
    for (let next = mine.items.length; next < rows.length && more(); next += 1) {
      const item = build(rows[next]);
      item.hidden = hidden;
      mine.items.push(item);
      items.append(item);
    }
    target.append(items);
  };
  buildSome(false, () => mine.items.length < FIRST_SLICE);
  mine.hi = mine.items.length;
  const buildLater = (): void => {
    if (drawing !== mine) return;
    const stop = performance.now() + BUILD_MS;
    buildSome(true, () => mine.items.length % 16 !== 0 || performance.now() < stop);
    askFrame();
    if (mine.items.length < rows.length) setTimeout(buildLater, 0);
  };
  if (mine.hi < rows.length) setTimeout(buildLater, 0);
}

function askFrame(): void {
  if (frameAsked || !drawing) return;
  frameAsked = true;
  requestAnimationFrame(() => {
    frameAsked = false;
    if (drawing && moveShownRun(drawing)) askFrame();
  });
}

// One step towards showing what is near the view and hiding what is far from it: at most a
// slice shown and a slice hidden, both decided on the frame's layout before either is done.
// True when it changed something (the next frame looks again).
function moveShownRun(d: Drawing): boolean {
  const view = d.target.closest(".main");
  if (!view || d.target.getClientRects().length === 0) return false; // the view is not shown
  const { top, bottom, height: screen } = view.getBoundingClientRect();
  const box = (at: number): DOMRect => d.items[at].getBoundingClientRect();
  const showBelow = d.hi < d.items.length && box(d.hi - 1).bottom < bottom + screen;
  const showAbove = !showBelow && d.lo > 0 && box(d.lo).top > top - screen;
  const longRun = d.hi - d.lo > 2 * SLICE;
  const hideBelow = longRun && box(d.hi - SLICE).top > bottom + 3 * screen;
  const above = longRun && !hideBelow ? farAbove(d, box, top - 2 * screen) : null;
  if (above) {
    if (d.above.length === 0) d.padding = parseFloat(getComputedStyle(d.target).paddingTop) || 0;
    d.above.push(above);
    setShown(d, d.lo, d.lo + above.count, false);
    setPadding(d);
  }
  if (hideBelow) setShown(d, d.hi - SLICE, d.hi, false);
  if (showBelow) setShown(d, d.hi, Math.min(d.items.length, d.hi + SLICE), true);
  if (showAbove) {
    const slice = d.above.pop() as { count: number; height: number };
    setShown(d, d.lo - slice.count, d.lo, true);
    setPadding(d);
  }
  return showBelow || showAbove || hideBelow || above !== null;
}

// About a slice of the first items shown, in whole rows of the board's grid (a row is the items
// beside the first one), so that the items after them keep their columns: with its height, when
// all of it lies above `limit`.
function farAbove(
  d: Drawing,
  box: (at: number) => DOMRect,
  limit: number,
): { count: number; height: number } | null {
  const rowTop = box(d.lo).top;
  let perRow = 1;
  while (perRow < SLICE && box(d.lo + perRow).top === rowTop) perRow += 1;
  const count = Math.max(1, Math.floor(SLICE / perRow)) * perRow;
  const after = box(d.lo + count).top;
  return after < limit ? { count, height: after - rowTop } : null;
}

// Shows or hides the items from `from` to before `to`, which join or leave the shown run at
// one of its ends.
function setShown(d: Drawing, from: number, to: number, shown: boolean): void {
  for (let at = from; at < to; at += 1) d.items[at].hidden = !shown;
  if (shown) {
    d.lo = Math.min(d.lo, from);
    d.hi = Math.max(d.hi, to);
  } else if (from === d.lo) d.lo = to;
  else d.hi = from;
}

// The board's own top padding plus the height of the slices hidden above.
function setPadding(d: Drawing): void {
  const hidden = d.above.reduce((sum, slice) => sum + slice.height, 0);
  d.target.style.paddingTop = d.above.length === 0 ? "" : `${d.padding + hidden}px`;
}

// The scrolled view and the window's size decide what is near.
export function wireBoardDrawing(): void {
  document.querySelector(".main")?.addEventListener("scroll", askFrame, { passive: true });
  window.addEventListener("resize", askFrame);
}
