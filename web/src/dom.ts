// Small helpers over the document. Every text written through them lands as text, never markup,
// and shows its bidirectional controls (shownText).

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing element #${id}`);
  return el as T;
}

// An element that a later part of the page may not have yet.
export function maybeId<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

// Bidirectional control characters (marks, embeddings, overrides, isolates) would reorder what
// is shown around them: a name "c\u202egpj.exe" would read "cexe.jpg". Each is shown as U+FFFD
// instead, so that a shown text reads in the order of its characters. Only what is shown changes;
// values sent back to the core stay as they came.
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

export function shownText(text: string): string {
  return text.replace(BIDI_CONTROLS, "\ufffd");
}

export function setText(el: Element | null, text: string): void {
  if (el) el.textContent = shownText(text);
}

export function setShown(el: HTMLElement | null, shown: boolean): void {
  if (el) el.hidden = !shown;
}

// Replaces `from` by `to` in the text nodes below `root`, leaving elements as they are.
export function replaceInText(root: Element | null, from: string, to: string): void {
  if (!root) return;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.nodeValue ?? "";
    if (text.includes(from)) node.nodeValue = text.split(from).join(to);
  }
}

type Attrs = Record<string, string | boolean | undefined>;
type Child = Node | string;

// A new element with attributes and children. Attribute values and string children are set as
// text, so what comes from the core or the service never becomes markup. `true` sets an empty
// attribute; `false` and `undefined` leave it out.
export function make<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  setAttrs(el, attrs);
  el.append(...shownChildren(children));
  return el;
}

function shownChildren(children: Child[]): Child[] {
  return children.map((child) => (typeof child === "string" ? shownText(child) : child));
}

// The same for drawings: an element in the SVG namespace.
export function makeSvg(tag: string, attrs: Attrs = {}, ...children: Child[]): SVGElement {
  const el = document.createElementNS("http://www.w3.org/2000/svg", tag) as SVGElement;
  setAttrs(el, attrs);
  el.append(...shownChildren(children));
  return el;
}

function setAttrs(el: Element, attrs: Attrs): void {
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === false) continue;
    el.setAttribute(name, value === true ? "" : value);
  }
}

// A new element with a class (may be empty) and, when given, its text; never parses markup.
export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className = "",
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className !== "") node.className = className;
  if (text !== undefined) node.textContent = shownText(text);
  return node;
}
