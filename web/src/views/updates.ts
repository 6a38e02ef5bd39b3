// The Updates view: whether a newer release exists, its notes, and its download.
//
// Checks are not serialised: each answer is applied when it arrives, so the last one to arrive
// decides what the view shows. A rejected check keeps what the last answer left.

import { insideShell, invoke } from "../bridge";
import { byId, el, setShown, setText } from "../dom";
import { errorText, listOf, textOf } from "../format";
import { platformFlag } from "../platform";
import { setUpdateDot, viewHooks } from "../views";
import { showVersion } from "./preferences";

const CHECKING = "Checking for updates…";
const NOTHING_NEW = "No updates available.";

// The "url" of the last answer that offered a download; "" when none did.
let downloadAddress = "";
// True while a download asked for from here runs: another click is ignored, so one file is
// fetched and shown.
let downloading = false;

export function runUpdatesCheck(): void {
  const message = byId("update-message");
  if (!insideShell()) {
    setText(message, "Open this screen from the MERIDALE app.");
    return;
  }
  setText(byId("update-error"), "");
  setText(message, CHECKING);
  invoke("check_update").then(showAnswer, (reason) => {
    setText(message, NOTHING_NEW);
    setText(byId("update-error"), errorText(reason));
  });
}

function showAnswer(answer: unknown): void {
  const u = (answer ?? {}) as Record<string, unknown>;
  const available = u.available === true;
  const url = textOf(u.url);
  // As it comes: an address of spaces still offers a download, which the core then refuses.
  downloadAddress = available && url !== "" ? url : "";
  setText(byId("update-message"), textOf(u.message) || NOTHING_NEW);
  setText(byId("update-versions"), versionsLine(available, textOf(u.current), textOf(u.latest)));
  showVersion(textOf(u.current));
  showNotes(available, textOf(u.title), listOf(u.notes));
  setShown(byId("update-download"), downloadAddress !== "");
  setUpdateDot(answer);
}

// "This Mac has 0.1.21. The new version is 0.1.22."
function versionsLine(available: boolean, current: string, latest: string): string {
  const start = `This ${platformFlag ? "PC" : "Mac"} has ${current}`;
  return available ? `${start}. The new version is ${latest}.` : `${start}. That is the newest version.`;
}

function showNotes(available: boolean, title: string, notes: unknown[]): void {
  const heading = byId("update-notes-title");
  setShown(heading, notes.length > 0);
  setText(heading, available ? title || "What is new" : "This version");
  const items = notes.map((note) => el("li", "", textOf(note)));
  byId("update-notes").replaceChildren(...items);
}

// The page shows nothing while the core fetches: it opens the file, or the address, itself.
function download(): void {
  if (downloading || downloadAddress === "" || !insideShell()) return;
  downloading = true;
  invoke("open_update", { url: downloadAddress })
    .catch((reason) => setText(byId("update-error"), errorText(reason)))
    .finally(() => {
      downloading = false;
    });
}

export function wireUpdatesView(): void {
  viewHooks.enterUpdates = runUpdatesCheck;
  byId("update-check").addEventListener("click", runUpdatesCheck);
  byId("update-download").addEventListener("click", download);
}
