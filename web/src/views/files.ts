// The My files view: the account as a folder tree with crumbs, search, two layouts, opening
// items, and thumbnails from the service and from the local copies.
//
// Everything works on the list of the last `list_files` answer, held in fileState; each entry
// into the view fetches it once. Every text from the core lands as text; images are shown only
// from data addresses of images.

import { insideShell, invoke } from "../bridge";
import { byId, el, setText } from "../dom";
import { errorText, listOf, sizeText, textOf } from "../format";
import { platformWord } from "../platform";
import { viewHooks } from "../views";
import { closeFileMenu, openFileMenu } from "./menu";
import { siteName } from "../site";
import {
  type FileRow,
  fileHooks,
  fileState,
  isFolder,
  isImageAddress,
  isPhoto,
  isVideoName,
  readFileRows,
  rowById,
  setFileList,
} from "./file-state";
import { renderTrash, wireTrash } from "./trash";
import { dropDrawing, drawItems, wireBoardDrawing } from "./board-draw";

const REMOTE_PER_LOAD = 16;
const SVG = "http://www.w3.org/2000/svg";

const board = () => byId("file-list");
const fileError = () => byId("file-error");

// The row each item element of the board stands for.
const rowOfElement = new WeakMap<Element, FileRow>();

const collator = new Intl.Collator();

// ---- Loading the list ----

export function loadFileList(): void {
  closeFileMenu();
  if (!insideShell()) return;
  setText(fileError(), "");
  invoke("list_files").then(
    (answer) => {
      setFileList(readFileRows(answer));
      if (fileState.current !== null && !fileState.byId.has(fileState.current)) {
        fileState.current = null;
      }
      renderFiles();
    },
    (reason) => setText(fileError(), errorText(reason)),
  );
}

// ---- Rendering ----

export function renderFiles(): void {
  dropDrawing();
  if (fileState.trashMode) {
    renderTrash();
    return;
  }
  renderCrumbs();
  const target = board();
  target.className = `file-board ${fileState.layout}`;
  target.replaceChildren();
  const query = fileState.search.trim().toLowerCase();
  const rows = query !== "" ? matches(query) : childrenOf(fileState.current);
  if (rows.length === 0) {
    target.append(el("p", "file-empty", query !== "" ? "No matches." : "This folder is empty."));
    return;
  }
  drawItems(target, rows, itemElement);
  void loadThumbs(rows);
}

function matches(query: string): FileRow[] {
  return fileState.list.filter((row) => row.nameLower.includes(query));
}

// Folders first, then files; each kind by the web view's own collation.
function childrenOf(folder: string | null): FileRow[] {
  const rows = fileState.list.filter((row) => row.parentId === folder);
  return rows.sort(
    (a, b) => Number(!isFolder(a)) - Number(!isFolder(b)) || collator.compare(a.name, b.name),
  );
}

function renderCrumbs(): void {
  const crumbs = byId("file-crumbs");
  crumbs.replaceChildren(crumbButton("My files", () => showFolder(null)));
  for (const folder of crumbPath(fileState.current)) {
    crumbs.append(crumbButton(folder.name, () => showFolder(folder.id)));
  }
}

export function crumbButton(label: string, onClick: () => void): HTMLButtonElement {
  const button = el("button", "", label);
  button.type = "button";
  button.addEventListener("click", onClick);
  return button;
}

function showFolder(id: string | null): void {
  fileState.current = id;
  fileState.selected = null;
  renderFiles();
}

// From the outermost folder found down to `id` itself; a missing parent or a loop ends it.
export function crumbPath(id: string | null): FileRow[] {
  const path: FileRow[] = [];
  const visited = new Set<string>();
  for (let at = id; at !== null && !visited.has(at); ) {
    visited.add(at);
    const row = rowById(at);
    if (!row) break;
    path.unshift(row);
    at = row.parentId;
  }
  return path;
}

// ---- Item elements ----

function itemElement(row: FileRow): HTMLElement {
  const list = fileState.layout === "list";
  let className = list ? "file-row" : "file-tile";
  if (isFolder(row)) className += " folder";
  if (row.shared) className += " shared";
  if (isPhoto(row)) className += " photo";
  if (row.id === fileState.selected) className += " on";
  const item = el("div", className);
  item.append(thumbBox(row), el("span", "file-name", row.name));
  if (list) item.append(el("span", "file-meta", isFolder(row) ? "Folder" : sizeText(row.size)));
  const more = el("button", "file-more", "\u00b7\u00b7\u00b7");
  more.type = "button";
  more.setAttribute("aria-label", `Actions for ${row.name}`);
  item.append(more);
  rowOfElement.set(item, row);
  return item;
}

function thumbBox(row: FileRow): HTMLElement {
  const box = el("span", "thumbsmith");
  box.dataset.thumb = row.localPath;
  box.dataset.preview = isFolder(row) ? "" : row.id;
  if (isFolder(row) && row.shared) {
    box.append(el("span", "file-glyph"), shareBadge());
    return box;
  }
  const remote = isFolder(row) ? undefined : fileState.remoteThumbs.get(row.id);
  const local = row.localPath !== "" ? fileState.localThumbs.get(row.localPath) : undefined;
  const image = remote ?? local;
  box.append(isImageAddress(image) ? imageElement(image, row.name) : el("span", "file-glyph"));
  return box;
}

function imageElement(address: string, name: string): HTMLElement {
  const img = el("img");
  img.alt = "";
  img.src = address;
  if (!isVideoName(name)) return img;
  const still = el("span", "thumb-still");
  still.append(img, el("span", "thumb-play"));
  return still;
}

// Two people, drawn in the current text colour.
function shareBadge(): HTMLElement {
  const badge = el("span", "share-badge");
  const svg = document.createElementNS(SVG, "svg");
  const attrs: Record<string, string> = {
    viewBox: "0 0 24 24",
    fill: "none",
    stroke: "currentColor",
    "stroke-width": "1.8",
    "stroke-linecap": "round",
    "aria-hidden": "true",
  };
  for (const [key, value] of Object.entries(attrs)) svg.setAttribute(key, value);
  const shapes: [string, Record<string, string>][] = [
    ["path", { d: "M16 21v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2" }],
    ["circle", { cx: "9", cy: "7", r: "3" }],
    ["path", { d: "M22 21v-2a4 4 0 0 0-3-3.87" }],
    ["path", { d: "M16 3.13a4 4 0 0 1 0 7.75" }],
  ];
  for (const [tag, shapeAttrs] of shapes) {
    const shape = document.createElementNS(SVG, tag);
    for (const [key, value] of Object.entries(shapeAttrs)) shape.setAttribute(key, value);
    svg.append(shape);
  }
  badge.append(svg);
  return badge;
}

// ---- Pointer handling (one set of listeners on the board for all its items) ----

function itemOf(target: EventTarget | null): HTMLElement | null {
  if (fileState.trashMode || !(target instanceof Element)) return null;
  const item = target.closest<HTMLElement>(".file-tile, .file-row");
  return item && rowOfElement.has(item) ? item : null;
}

function select(item: HTMLElement): FileRow {
  const row = rowOfElement.get(item) as FileRow;
  fileState.selected = row.id;
  for (const other of board().querySelectorAll(".file-tile.on, .file-row.on")) {
    other.classList.remove("on");
  }
  item.classList.add("on");
  return row;
}

function wireBoard(): void {
  const target = board();
  target.addEventListener("click", (event) => {
    const item = itemOf(event.target);
    if (!item) return;
    const more = (event.target as Element).closest(".file-more");
    const row = select(item);
    if (more) {
      const box = more.getBoundingClientRect();
      openFileMenu(row, box.left, box.bottom + 6);
    }
  });
  target.addEventListener("dblclick", (event) => {
    const item = itemOf(event.target);
    if (item) openItem(select(item));
  });
  target.addEventListener("contextmenu", (event) => {
    const item = itemOf(event.target);
    if (!item) return;
    event.preventDefault();
    openFileMenu(select(item), event.clientX, event.clientY);
  });
  // Load errors do not bubble; caught on the way down.
  target.addEventListener("error", (event) => forgetBrokenImage(event.target), true);
}

// ---- Opening an item ----

export function openItem(row: FileRow): void {
  closeFileMenu();
  if (isFolder(row)) {
    fileState.current = row.id;
    renderFiles();
    return;
  }
  if (!row.present) {
    setText(fileError(), `This file is not on ${platformWord} yet.`);
    return;
  }
  invoke("open_item", { path: row.localPath }).catch((reason) =>
    setText(fileError(), errorText(reason)),
  );
}

// ---- Thumbnails ----

// Dresses the rows just put on the board: at most 16 remote thumbnails, then one call for the
// local ones still missing. Only the newest load places images or remembers answers.
async function loadThumbs(rows: FileRow[]): Promise<void> {
  if (!insideShell()) return;
  const generation = ++fileState.generation;
  const files = rows.filter((row) => !isFolder(row));
  const { remoteThumbs, noPreview } = fileState;
  const wanted = [];
  for (const row of files) {
    if (wanted.length === REMOTE_PER_LOAD) break;
    if (remoteThumbs.has(row.id) || noPreview.has(row.id)) continue;
    if (row.preview || isPhoto(row)) wanted.push(row);
  }
  await Promise.all(wanted.map((row) => askRemote(row.id, generation)));
  if (generation !== fileState.generation) return;
  placeRemote(files);
  await loadLocal(files, generation);
}

async function askRemote(id: string, generation: number): Promise<void> {
  try {
    const answer = await invoke("cloud_thumb", { id });
    if (generation !== fileState.generation) return;
    if (isImageAddress(answer)) fileState.remoteThumbs.set(id, answer);
    else fileState.noPreview.add(id);
  } catch {
    fileState.noPreview.add(id);
  }
}

function placeRemote(files: FileRow[]): void {
  const ids = new Set(files.map((row) => row.id));
  for (const box of board().querySelectorAll<HTMLElement>(".thumbsmith")) {
    const id = box.dataset.preview ?? "";
    const image = fileState.remoteThumbs.get(id);
    if (ids.has(id) && image !== undefined) placeImage(box, image);
  }
}

async function loadLocal(files: FileRow[], generation: number): Promise<void> {
  const { remoteThumbs, localThumbs } = fileState;
  const paths = files
    .filter((r) => r.present && r.localPath !== "" && !localThumbs.has(r.localPath))
    .filter((r) => !remoteThumbs.has(r.id))
    .map((r) => r.localPath);
  if (paths.length === 0) return;
  let answer: unknown;
  try {
    answer = await invoke("file_thumbs", { paths });
  } catch {
    return;
  }
  if (generation !== fileState.generation) return;
  for (const raw of listOf(answer)) {
    const r = (raw ?? {}) as Record<string, unknown>;
    if (isImageAddress(r.image)) localThumbs.set(textOf(r.path), r.image);
  }
  const localPaths = new Set(files.map((row) => row.localPath));
  for (const box of board().querySelectorAll<HTMLElement>(".thumbsmith")) {
    if (remoteThumbs.has(box.dataset.preview ?? "")) continue;
    const path = box.dataset.thumb ?? "";
    const image = localThumbs.get(path);
    if (image !== undefined && localPaths.has(path)) placeImage(box, image);
  }
}

function placeImage(box: HTMLElement, address: string): void {
  if (box.querySelector("img") || !isImageAddress(address)) return;
  const row = box.parentElement ? rowOfElement.get(box.parentElement) : undefined;
  box.replaceChildren(imageElement(address, row?.name ?? ""));
}

// An image the web view cannot draw: forget its address (a later load asks again) and show
// the glyph.
function forgetBrokenImage(target: EventTarget | null): void {
  if (!(target instanceof HTMLImageElement)) return;
  const box = target.closest<HTMLElement>(".thumbsmith");
  if (!box) return;
  fileState.remoteThumbs.delete(box.dataset.preview ?? "");
  fileState.localThumbs.delete(box.dataset.thumb ?? "");
  box.replaceChildren(el("span", "file-glyph"));
}

// ---- Tool bar ----

function setLayout(layout: "icons" | "list"): void {
  fileState.layout = layout;
  byId("file-view-icons").classList.toggle("on", layout === "icons");
  byId("file-view-list").classList.toggle("on", layout === "list");
  renderFiles();
}

export function wireFilesView(): void {
  setText(
    document.querySelector("#view-files > .lead"),
    `The same files in the Meridale folder and on ${siteName}. Right-click a file for the MERIDALE menu.`,
  );
  fileHooks.render = renderFiles;
  fileHooks.openItem = openItem;
  viewHooks.enterFiles = loadFileList;
  viewHooks.closeFileMenu = closeFileMenu;
  const search = byId<HTMLInputElement>("file-search");
  search.addEventListener("input", () => {
    fileState.search = search.value ?? "";
    fileState.trashMode = false;
    renderFiles();
  });
  byId("file-view-icons").addEventListener("click", () => setLayout("icons"));
  byId("file-view-list").addEventListener("click", () => setLayout("list"));
  wireBoard();
  wireBoardDrawing();
  wireTrash();
}
