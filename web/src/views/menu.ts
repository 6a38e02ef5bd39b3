// The file menu of the My files board, the share link request with its dialog, and the
// information dialog.
//
// The menu is open for exactly one row (the menu target) or hidden with none. The dialogs stay
// until their "Close" button; while one is shown its scrim covers the window.

import { invoke } from "../bridge";
import { byId, el, setShown, setText } from "../dom";
import { errorText, numberOf, sizeText, textOf } from "../format";
import { platformFlag, platformWord } from "../platform";
import { switchView } from "../views";
import { type FileRow, fileHooks, isFolder, rowById } from "./file-state";
import { siteName, siteOrigin } from "../site";

const MENU_ROOM_X = 252; // the 240 px allowed for the menu and a 12 px margin
const MENU_ROOM_Y = 280;
const MENU_MARGIN = 12;

const COPIED = "Link copied.";
const NOT_COPIED = "The link could not be copied.";

let menuTarget: FileRow | null = null;

const menu = () => byId("file-menu");
const fileError = () => byId("file-error");
const shareError = () => byId("file-share-error");

// ---- The menu ----

interface Entry {
  label: string;
  folderOnly?: boolean;
  run: (row: FileRow) => void;
}

function entries(): Entry[] {
  return [
    { label: "Open", run: (row) => fileHooks.openItem(row) },
    { label: "Copy Meridale link", run: (row) => void copyLinkOf(row) },
    { label: "Share", run: openShareDialog },
    { label: `View on ${siteName}`, run: viewOnSite },
    { label: "Manage access", folderOnly: true, run: () => switchView("group") },
    { label: "File information", run: openInfoDialog },
    { label: platformFlag ? "Show in File Explorer" : "Show in Finder", run: revealRow },
  ];
}

export function openFileMenu(row: FileRow, x: number, y: number): void {
  menuTarget = row;
  const target = menu();
  target.replaceChildren();
  for (const entry of entries()) {
    if (entry.folderOnly && !isFolder(row)) continue;
    const button = el("button", "", entry.label);
    button.type = "button";
    button.addEventListener("click", () => choose(entry));
    target.append(button);
  }
  setShown(target, true);
  target.style.left = `${clamp(x, window.innerWidth - MENU_ROOM_X)}px`;
  target.style.top = `${clamp(y, window.innerHeight - MENU_ROOM_Y)}px`;
}

function clamp(at: number, most: number): number {
  return Math.max(Math.min(at, most), MENU_MARGIN);
}

function choose(entry: Entry): void {
  const row = menuTarget;
  closeFileMenu();
  if (row) entry.run(row);
}

export function closeFileMenu(): void {
  const target = menu();
  setShown(target, false);
  target.replaceChildren();
  menuTarget = null;
}

// ---- Entries that call the core ----

function revealRow(row: FileRow): void {
  invoke("reveal_item", { path: row.localPath }).catch((reason) =>
    setText(fileError(), errorText(reason)),
  );
}

// The item's folder in the web app: the folder itself, or the file's parent, or the top.
export function webAppAddress(row: FileRow): string {
  const folder = isFolder(row) ? row.id : row.parentId;
  const path = folder ? `/app/#files/${percentEncode(folder)}` : "/app/#files";
  return siteOrigin + path;
}

// Keeps ASCII letters, digits and - _ . ! ~ * ' ( ); every other character becomes the
// %-escapes of its UTF-8 bytes (a lone surrogate as those of U+FFFD).
export function percentEncode(text: string): string {
  let out = "";
  for (const byte of new TextEncoder().encode(text)) {
    const c = String.fromCharCode(byte);
    out += /[A-Za-z0-9\-_.!~*'()]/.test(c) && byte < 0x80
      ? c
      : `%${byte.toString(16).toUpperCase().padStart(2, "0")}`;
  }
  return out;
}

function viewOnSite(row: FileRow): void {
  invoke("open_update", { url: webAppAddress(row) }).catch((reason) =>
    setText(fileError(), errorText(reason)),
  );
}

// ---- Links ----

interface Link {
  url: string;
  mailError: string;
}

// Asks for a new link for `row`, mailed to `email` when that is not empty, and writes it into
// the share dialog (shown or not). Without an address the link is also copied. Answers the
// link, or null when the request was refused.
async function requestLink(row: FileRow, email: string): Promise<Link | null> {
  setText(fileError(), "");
  setText(shareError(), email !== "" ? "Sending\u2026" : "");
  let link: Link;
  try {
    const answer = (await invoke("file_link", { id: row.id, email })) as Record<string, unknown>;
    link = { url: textOf(answer?.url), mailError: textOf(answer?.mailError) };
  } catch (reason) {
    setText(fileError(), errorText(reason));
    setText(shareError(), errorText(reason));
    return null;
  }
  byId<HTMLInputElement>("file-share-url").value = link.url;
  setText(
    byId("file-share-text"),
    email !== "" ? `The link for ${row.name} is ready.` : `Anyone with this link can open ${row.name}.`,
  );
  setText(shareError(), link.mailError !== "" ? link.mailError : email !== "" ? "Sent." : "");
  if (email === "") await copyShownLink(row, fileError());
  return link;
}

function copyLinkOf(row: FileRow): Promise<Link | null> {
  return requestLink(row, "");
}

// Copies the link in the share dialog and says so in `line`. When the web view refuses, the
// link is left selected in the share dialog, opened for `row` as "Share" opens it when hidden,
// for the user to copy.
async function copyShownLink(row: FileRow | undefined, line: HTMLElement): Promise<void> {
  const url = byId<HTMLInputElement>("file-share-url");
  if (await copyText(url.value)) {
    setText(line, COPIED);
    return;
  }
  if (row && byId("file-share").hidden) showShareDialog(row);
  setText(line, NOT_COPIED);
  setText(shareError(), NOT_COPIED);
  url.focus();
  url.select();
}

// True when the text reached the clipboard, through the clipboard interface or, when that is
// refused, through the copy command on a selected scratch text area.
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = el("textarea");
    area.value = text;
    document.body.append(area);
    area.select();
    try {
      return document.execCommand("copy");
    } catch {
      return false;
    } finally {
      area.remove();
    }
  }
}

// ---- The share dialog ----

function openShareDialog(row: FileRow): void {
  byId<HTMLInputElement>("file-share-url").value = "";
  showShareDialog(row);
  void copyLinkOf(row);
}

// Shows the dialog for `row` afresh: its sentence, no recipient and no message; the link field
// is left to the caller.
function showShareDialog(row: FileRow): void {
  setText(byId("file-share-text"), `Anyone with this link can open ${row.name}.`);
  byId<HTMLInputElement>("file-share-email").value = "";
  setText(shareError(), "");
  const dialog = byId("file-share");
  setShown(dialog, true);
  dialog.dataset.id = row.id;
}

function copyButton(): void {
  const dialog = byId("file-share");
  if (byId<HTMLInputElement>("file-share-url").value === "") return;
  void copyShownLink(rowById(dialog.dataset.id ?? null), shareError());
}

function sendButton(): void {
  const row = rowById(byId("file-share").dataset.id ?? null);
  if (!row) return;
  const email = byId<HTMLInputElement>("file-share-email").value.trim();
  if (email === "") {
    setText(shareError(), "Enter the email that should receive the link");
    return;
  }
  void requestLink(row, email);
}

// ---- The information dialog ----

function openInfoDialog(row: FileRow): void {
  const body = byId("file-info-body");
  body.replaceChildren();
  const folder = isFolder(row);
  const rows: [string, string][] = [
    ["Name", row.name],
    ["Kind", folder ? "Folder" : "File"],
    ["Size", folder ? "Folder" : sizeText(row.size)],
  ];
  const updated = numberOf(row.updatedAt);
  if (updated !== 0) rows.push(["Updated", new Date(updated).toLocaleString()]);
  rows.push([
    "Where",
    row.present
      ? `On ${platformWord} and on ${siteName}`
      : `On ${siteName}. It will appear in the Meridale folder when sync finishes.`,
  ]);
  rows.push(["Path", row.localPath]);
  for (const [term, value] of rows) {
    const line = el("div");
    line.append(el("dt", "", term), el("dd", "", value));
    body.append(line);
  }
  setText(byId("file-info-title"), folder ? "Folder information" : "File information");
  setShown(byId("file-info"), true);
}

// ---- Wiring ----

export function wireFileMenu(): void {
  document.addEventListener(
    "mousedown",
    (event) => {
      if (!menu().hidden && !menu().contains(event.target as Node)) closeFileMenu();
    },
    true,
  );
  window.addEventListener("blur", closeFileMenu);
  byId("file-share-copy").addEventListener("click", copyButton);
  byId("file-share-send").addEventListener("click", sendButton);
  byId("file-share-close").addEventListener("click", () => setShown(byId("file-share"), false));
  byId("file-info-close").addEventListener("click", () => setShown(byId("file-info"), false));
}
