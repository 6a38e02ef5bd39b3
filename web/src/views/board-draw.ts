// Drawing a board of many items without holding the page: a search of a large account can
// match tens of thousands of rows, and laying out that many elements at once freezes the
// window for seconds, as does every later frame that lays them all out again.
//
// The first slice, more than a screenful, is drawn at once. The other items are built in later
// tasks, a few milliseconds at a time, and put on the board in order but hidden; they are shown
// a slice per frame as the scrolled view comes within a screen of them, so that a frame lays out
// only what the view has reached. Every item is on the board, in order, once the building is
// done. A newer drawing drops what an older one had still to build or show.

const FIRST_SLICE = 120; // items drawn at once
const SHOW_SLICE = 120; // items shown in one frame as the view nears them
const BUILD_MS = 8; // time one task spends building hidden items

interface Drawing {
  target: HTMLElement;
  items: HTMLElement[]; // built so far, in order; the first `shown` are displayed
  shown: number;
}

let drawing: Drawing | null = null;
let frameAsked = false;

// Stops the drawing in progress, if any: the board is about to be drawn anew.
export function dropDrawing(): void {
  drawing = null;
}

// Appends an element for each row to `target`, built by `build`, in the order of `rows`.
export function drawItems<Row>(target: HTMLElement, rows: Row[], build: (row: Row) => HTMLElement): void {
  const mine: Drawing = { target, items: [], shown: 0 };
  drawing = mine;
  let next = 0;
  const buildSome = (hidden: boolean, more: () => boolean): void => {
    const items = document.createDocumentFragment();
    for (; next < rows.length && more(); next += 1) {
      const item = build(rows[next]);
      item.hidden = hidden;
      mine.items.push(item);
      items.append(item);
    }
    target.append(items);
  };
  buildSome(false, () => next < FIRST_SLICE);
  mine.shown = mine.items.length;
  const buildLater = (): void => {
    if (drawing !== mine) return;
    const stop = performance.now() + BUILD_MS;
    buildSome(true, () => next % 16 !== 0 || performance.now() < stop);
    askFrame();
    if (next < rows.length) setTimeout(buildLater, 0);
  };
  if (next < rows.length) setTimeout(buildLater, 0);
}

function askFrame(): void {
  if (frameAsked) return;
  frameAsked = true;
  requestAnimationFrame(() => {
    frameAsked = false;
    if (showNearby()) askFrame();
  });
}

// Shows the next slice of hidden items when the view is within a screen of them. True when
// it showed some and more are waiting.
function showNearby(): boolean {
  const d = drawing;
  if (!d || d.shown === d.items.length) return false;
  const view = d.target.closest(".main");
  if (!view || view.clientHeight === 0 || !d.target.isConnected) return false;
  const viewBox = view.getBoundingClientRect();
  const lastShown = d.items[d.shown - 1].getBoundingClientRect();
  if (lastShown.bottom > viewBox.bottom + viewBox.height) return false;
  const end = Math.min(d.items.length, d.shown + SHOW_SLICE);
  for (let i = d.shown; i < end; i += 1) d.items[i].hidden = false;
  d.shown = end;
  return true;
}

// The scrolled view and the window's size decide what is near.
export function wireBoardDrawing(): void {
  document.querySelector(".main")?.addEventListener("scroll", askFrame, { passive: true });
  window.addEventListener("resize", askFrame);
}
