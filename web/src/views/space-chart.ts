// The work group's space chart: how the account's space is divided among the named members,
// drawn as a pie with a legend. chartSlices() is the arithmetic; drawChart() the elements.
//
// Set shares are the members' own parts (plus "Free" for the rest); without any, the space is
// split equally. Colours from the service are used only when they are "#" and six hex digits.

import { make, makeSvg } from "../dom";
import { listOf, numberOf, sizeText, textOf } from "../format";

export interface Slice {
  name: string;
  you: boolean;
  color: string;
  percent: number;
  equal: boolean;
}

const PALETTE = ["#5967ff", "#e07a3d", "#12b76a", "#f04438", "#7a5af8", "#0ba5ec", "#f79009"];
const FREE_COLOR = "#e7e9ef";
const COLOR = /^#[0-9a-fA-F]{6}$/;
const RADIUS = 74;
const CENTRE = 80;

const round2 = (x: number) => Math.round(x * 100) / 100;

function memberColor(color: unknown, position: number): string {
  const text = textOf(color);
  return COLOR.test(text) ? text : PALETTE[position % PALETTE.length];
}

export function chartSlices(members: unknown): Slice[] {
  const named = listOf(members)
    .map((m) => (m ?? {}) as Record<string, unknown>)
    .filter((m) => textOf(m.name) !== "");
  const shares = named.map((m) => Math.min(Math.max(numberOf(m.spacePercent), 0), 100));
  const sum = shares.reduce((a, b) => a + b, 0);
  const slice = (m: Record<string, unknown>, i: number, percent: number, equal: boolean) => ({
    name: textOf(m.name),
    you: m.you === true,
    color: memberColor(m.color, i),
    percent,
    equal,
  });
  if (sum > 0) {
    const slices = named.flatMap((m, i) => (shares[i] > 0 ? [slice(m, i, shares[i], false)] : []));
    if (sum < 99.5) slices.push({ name: "Free", you: false, color: FREE_COLOR, percent: round2(100 - sum), equal: false });
    return slices;
  }
  const each = Math.floor((100 / named.length) * 100) / 100;
  const last = round2(100 - each * (named.length - 1));
  return named.map((m, i) => slice(m, i, i === named.length - 1 ? last : each, true));
}

// Point coordinates are written with two decimals, the centre too ("80.00 80.00").
function coordinates(x: number, y: number): string {
  return `${x.toFixed(2)} ${y.toFixed(2)}`;
}

function point(angle: number): string {
  return coordinates(CENTRE + RADIUS * Math.cos(angle), CENTRE + RADIUS * Math.sin(angle));
}

// The wedge of one slice from `start` (radians, clockwise from 3 o'clock) over `sweep`.
export function wedgePath(start: number, sweep: number): string {
  const large = sweep > Math.PI ? 1 : 0;
  const centre = coordinates(CENTRE, CENTRE);
  return `M${centre} L${point(start)} A${RADIUS} ${RADIUS} 0 ${large} 1 ${point(start + sweep)} Z`;
}

function shape(s: Slice, start: number, sweep: number): SVGElement | null {
  if (sweep <= 0) return null;
  const el =
    s.percent >= 99.9
      ? makeSvg("circle", { cx: String(CENTRE), cy: String(CENTRE), r: String(RADIUS) })
      : makeSvg("path", { d: wedgePath(start, sweep) });
  el.style.fill = s.color;
  return el;
}

function drawing(slices: Slice[]): SVGElement {
  const svg = makeSvg("svg", {
    viewBox: "0 0 160 160",
    class: "pie",
    role: "img",
    "aria-label": "How the available space is shared",
  });
  let angle = -Math.PI / 2;
  for (const s of slices) {
    const sweep = (s.percent / 100) * 2 * Math.PI;
    const el = shape(s, angle, sweep);
    if (el) svg.append(el);
    angle += sweep;
  }
  return svg;
}

export function percentText(percent: number): string {
  return Number.isInteger(percent) ? String(percent) : percent.toFixed(1);
}

function legendItem(s: Slice, quota: number): HTMLLIElement {
  const dot = make("i");
  dot.style.background = s.color;
  const bytes = Math.round((quota * s.percent) / 100);
  return make(
    "li",
    {},
    dot,
    make("span", {}, s.you ? `${s.name} · You` : s.name),
    make("b", {}, `${percentText(s.percent)}% · ${sizeText(bytes)}`),
  );
}

function legend(slices: Slice[], quota: number): HTMLDivElement {
  const equal = slices.every((s) => s.equal);
  return make(
    "div",
    {},
    make("p", { class: "pie-title" }, `Shared space · ${sizeText(quota)} available`),
    make(
      "p",
      { class: "quiet" },
      equal
        ? "The available space is shared equally, like partitions of one disk."
        : "Each person keeps the part set for them. Free is the rest of the disk.",
    ),
    make("ul", { class: "pie-legend" }, ...slices.map((s) => legendItem(s, quota))),
  );
}

// Draws the chart into `box`, or hides and empties it without a quota or a slice.
export function drawChart(box: HTMLElement, members: unknown, quotaBytes: unknown): void {
  const quota = numberOf(quotaBytes);
  const slices = chartSlices(members);
  if (slices.length === 0 || quota <= 0) {
    hideChart(box);
    return;
  }
  box.hidden = false;
  box.replaceChildren(drawing(slices), legend(slices, quota));
}

export function hideChart(box: HTMLElement): void {
  box.hidden = true;
  box.replaceChildren();
}
