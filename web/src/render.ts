// The status render: the one routine that turns a status snapshot into what every view shows.
//
// Every answer of the status poll and of the commands that answer a snapshot comes through
// render(). Each step rewrites its elements from the snapshot alone; the only state this module
// carries from one render to the next is the alert's dismissed text. Views built elsewhere add their steps to
// `renderSteps`, which render() calls at their fixed places.

import { byId, maybeId, setShown, setText } from "./dom";
import { listOf, numberOf, percentLabel, sizeText, textOf } from "./format";

export type Snapshot = Record<string, unknown>;
export type RenderStep = (snapshot: Snapshot, signedIn: boolean) => void;

export const renderSteps: {
  account?: RenderStep;
  transfers?: RenderStep;
  errors?: RenderStep;
  devices?: RenderStep;
  group?: RenderStep;
  passwordNote?: RenderStep;
} = {};

let shownNotice = "";
let dismissedNotice = "";

export function render(answer: unknown): void {
  const r = (answer ?? {}) as Snapshot;
  const signedIn = r.signedIn === true;
  setShown(byId("signed-out"), !signedIn);
  setShown(byId("signed-in"), signedIn);
  setShown(maybeId("sign-out"), signedIn);
  renderPill(r, signedIn);
  byId("sync-icon").dataset.kind = iconKind(textOf(r.phase));
  setText(byId("folder-path"), textOf(r.folder));
  renderStats(r);
  renderSteps.account?.(r, signedIn);
  renderSteps.transfers?.(r, signedIn);
  renderSteps.errors?.(r, signedIn);
  renderSteps.devices?.(r, signedIn);
  renderDisk(r, signedIn);
  renderSteps.group?.(r, signedIn);
  renderSteps.passwordNote?.(r, signedIn);
  setShown(maybeId("files-alert"), textOf(r.shareNotice) !== "");
  renderAlert(r);
}

function renderPill(r: Snapshot, signedIn: boolean): void {
  const message = textOf(r.message);
  const fallback = signedIn ? "Synced" : "Not connected. Wait some minutes.";
  setText(byId("sync-pill"), message !== "" ? message : fallback);
}

function iconKind(phase: string): string {
  switch (phase) {
    case "syncing":
      return "spin";
    case "deleting":
      return "delete";
    case "ready":
      return "check";
    default:
      return "off";
  }
}

function renderStats(r: Snapshot): void {
  setText(byId("stat-pending"), String(numberOf(r.pending)));
  setText(byId("stat-active"), textOf(r.active) !== "" ? "1" : "0");
  setText(byId("stat-errors"), String(listOf(r.errors).length));
}

function renderDisk(r: Snapshot, signedIn: boolean): void {
  const disk = byId("disk");
  const space = maybeId("account-space");
  const quota = numberOf(r.quotaBytes);
  if (!signedIn || quota <= 0) {
    setShown(disk, false);
    setText(space, "");
    return;
  }
  const used = numberOf(r.usedBytes);
  const percent = Math.min((used / quota) * 100, 100);
  const label = percentLabel(percent);
  const meta = `${sizeText(used)} of ${sizeText(quota)}`;
  setShown(disk, true);
  setText(byId("disk-label"), label);
  setText(byId("disk-meta"), meta);
  byId("disk-fill").style.width = `${percent}%`;
  setText(space, `${label} of disk · ${meta}`);
}

// The alert shows the share notice while the sync rests, the one-off notice before it, and
// never brings back a text the user closed.
function renderAlert(r: Snapshot): void {
  const notice = textOf(r.notice);
  const share = textOf(r.shareNotice);
  const text = r.phase === "ready" && share !== "" ? share : notice || share;
  const alert = byId("sync-alert");
  if (text === "") {
    setShown(alert, false);
  } else if (text !== dismissedNotice) {
    shownNotice = text;
    setText(byId("sync-alert-text"), text);
    setShown(alert, true);
  }
}

export function wireAlert(): void {
  byId("sync-alert-close").addEventListener("click", () => {
    dismissedNotice = shownNotice;
    setShown(byId("sync-alert"), false);
  });
}
