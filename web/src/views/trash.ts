// Trash mode of the My files board: the account's trash listed in place of the folder view,
// with "Restore" per row. The "Trash" button flips it; the "My files" crumb and typing a search
// leave it.

import { invoke } from "../bridge";
import { byId, el, setText } from "../dom";
import { errorText } from "../format";
import { type TrashRow, fileHooks, fileState, readTrashRows } from "./file-state";

const fileError = () => byId("file-error");

function toggleTrash(): void {
  fileState.trashMode = !fileState.trashMode;
  fileState.search = "";
  byId<HTMLInputElement>("file-search").value = "";
  if (!fileState.trashMode) {
    fileHooks.render();
    return;
  }
  setText(fileError(), "");
  invoke("list_trash").then(
    (answer) => {
      fileState.trash = readTrashRows(answer);
      fileHooks.render();
    },
    (reason) => {
      fileState.trashMode = false;
      setText(fileError(), errorText(reason));
      fileHooks.render();
    },
  );
}

export function renderTrash(): void {
  const home = el("button", "", "My files");
  home.type = "button";
  home.addEventListener("click", () => {
    fileState.trashMode = false;
    fileHooks.render();
  });
  byId("file-crumbs").replaceChildren(home);
  const board = byId("file-list");
  board.className = "file-board list";
  board.replaceChildren();
  if (fileState.trash.length === 0) {
    board.append(
      el("p", "file-empty", "Trash is empty. A file deleted from the Meridale folder can be restored here."),
    );
    return;
  }
  for (const row of fileState.trash) board.append(trashRow(row));
}

function trashRow(row: TrashRow): HTMLElement {
  const item = el("div", "file-row");
  const restore = el("button", "file-more", "Restore");
  restore.type = "button";
  restore.addEventListener("click", () => restoreRow(row.id));
  item.append(el("span", "file-name", row.name), restore);
  return item;
}

function restoreRow(id: string): void {
  setText(fileError(), "");
  invoke("restore_trash", { id }).then(
    () => {
      fileState.trash = fileState.trash.filter((row) => row.id !== id);
      fileHooks.render();
    },
    (reason) => setText(fileError(), errorText(reason)),
  );
}

export function wireTrash(): void {
  byId("file-trash").addEventListener("click", toggleTrash);
}
