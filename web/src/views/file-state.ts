// The file browser's page state, shared by the board (files.ts), the file menu and its dialogs
// (menu.ts) and trash mode (trash.ts). It lives as long as the page and is never stored.
//
// Rows come from the core; they are read into plain records once, when a list arrives, so that
// every later use sees texts, numbers and flags of the right type whatever the answer held.

import { listOf, numberOf, textOf } from "../format";

export interface FileRow {
  id: string;
  parentId: string | null; // null (or "") at the top level
  name: string;
  nameLower: string; // the plain Unicode lower case, for search
  kind: string;
  size: number;
  updatedAt: number;
  localPath: string;
  present: boolean;
  shared: boolean;
  preview: boolean;
}

export interface TrashRow {
  id: string;
  name: string;
}

export const fileState = {
  list: [] as FileRow[],
  byId: new Map<string, FileRow>(), // the first row of each id
  current: null as string | null,
  selected: null as string | null,
  layout: "icons" as "icons" | "list",
  search: "",
  trashMode: false,
  trash: [] as TrashRow[],
  // id -> image address; ids without a remote image; local path -> image address. They only grow.
  remoteThumbs: new Map<string, string>(),
  noPreview: new Set<string>(),
  localThumbs: new Map<string, string>(),
  generation: 0,
};

// The board's redraw and the opening of an item, set by files.ts, for the menu and the trash.
export const fileHooks: { render: () => void; openItem: (row: FileRow) => void } = {
  render: () => {},
  openItem: () => {},
};

export function readFileRows(answer: unknown): FileRow[] {
  return listOf(answer).map((raw) => {
    const r = (raw ?? {}) as Record<string, unknown>;
    const name = textOf(r.name);
    const parent = textOf(r.parentId);
    return {
      id: textOf(r.id),
      parentId: parent === "" ? null : parent,
      name,
      nameLower: name.toLowerCase(),
      kind: textOf(r.kind),
      size: numberOf(r.size),
      updatedAt: numberOf(r.updatedAt),
      localPath: textOf(r.localPath),
      present: r.present === true,
      shared: r.shared === true,
      preview: r.preview === true,
    };
  });
}

export function readTrashRows(answer: unknown): TrashRow[] {
  return listOf(answer).map((raw) => {
    const r = (raw ?? {}) as Record<string, unknown>;
    return { id: textOf(r.id), name: textOf(r.name) };
  });
}

export function isFolder(row: FileRow): boolean {
  return row.kind === "folder";
}

// Only data addresses of images are ever shown; anything else counts as no image.
export function isImageAddress(address: unknown): address is string {
  return typeof address === "string" && address.startsWith("data:image/");
}

const PHOTO = new Set(["jpg", "jpeg", "png", "gif", "webp", "heic", "tif", "tiff", "bmp", "mp4", "mov", "m4v"]);
const VIDEO = new Set(["mp4", "mov", "m4v", "webm", "mkv"]);

// The text after the last "." lower-cased, unless that "." opens the name: "" for "archive"
// and ".profile".
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function isPhoto(row: FileRow): boolean {
  return !isFolder(row) && PHOTO.has(extensionOf(row.name));
}

export function isVideoName(name: string): boolean {
  return VIDEO.has(extensionOf(name));
}

export function setFileList(rows: FileRow[]): void {
  fileState.list = rows;
  fileState.byId = new Map();
  for (const row of rows) if (!fileState.byId.has(row.id)) fileState.byId.set(row.id, row);
}

// The row of the file list with this id (the first one), or undefined.
export function rowById(id: string | null): FileRow | undefined {
  return id === null ? undefined : fileState.byId.get(id);
}
