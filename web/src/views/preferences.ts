// The Preferences view and its two-step uninstall dialog: a panel where the user chooses whether
// the sync folder's files go too, then an alert that confirms and invokes `uninstall`.
//
// The one piece of state is the choice. Opening the panel (the opener, or "show-uninstall" from
// the tray) always starts afresh; a rejected call leaves alert, panel and choice as they were so
// the user may try again.

import { insideShell, invoke } from "../bridge";
import { byId, maybeId, setShown, setText } from "../dom";
import { errorText } from "../format";
import { platformWord } from "../platform";
import { siteName } from "../site";
import { switchView } from "../views";

type Choice = "none" | "keep" | "delete";
let choice: Choice = "none";

// The version footer and the Preferences row, from app_version or an update check.
export function showVersion(version: string): void {
  setText(maybeId("app-version"), `Version ${version}`);
  setText(maybeId("pref-version"), version);
}

function resetPanel(): void {
  choice = "none";
  byId("uninstall-keep").classList.remove("on");
  byId("uninstall-delete").classList.remove("on");
  byId<HTMLButtonElement>("uninstall-confirm").disabled = true;
  setText(byId("uninstall-error"), "");
  setShown(byId("uninstall-alert"), false);
  setText(byId("uninstall-alert-error"), "");
  const proceed = byId<HTMLButtonElement>("uninstall-continue");
  proceed.disabled = false;
  proceed.classList.remove("danger");
}

export function openUninstallPanel(): void {
  switchView("preferences");
  resetPanel();
  setShown(byId("uninstall-panel"), true);
}

function choose(chosen: "keep" | "delete"): void {
  choice = chosen;
  byId("uninstall-keep").classList.toggle("on", chosen === "keep");
  byId("uninstall-delete").classList.toggle("on", chosen === "delete");
  byId<HTMLButtonElement>("uninstall-confirm").disabled = false;
}

function cancelPanel(): void {
  setShown(byId("uninstall-panel"), false);
  resetPanel();
}

// "this computer" stays as it is on every platform; only the platform word switches.
function alertTexts(chosen: "keep" | "delete"): { title: string; text: string } {
  if (chosen === "keep") {
    return {
      title: "Keep the files?",
      text: `MERIDALE will close and this computer will be signed out. The Meridale folder stays on ${platformWord}. Files on ${siteName} stay.`,
    };
  }
  return {
    title: `Delete the files from ${platformWord}?`,
    text: `The Meridale folder will be removed from ${platformWord}. Copies on ${siteName} stay. This cannot be undone on this computer.`,
  };
}

function confirmChoice(): void {
  if (choice === "none") return;
  const { title, text } = alertTexts(choice);
  setText(byId("uninstall-alert-title"), title);
  setText(byId("uninstall-alert-text"), text);
  byId("uninstall-continue").classList.toggle("danger", choice === "delete");
  setText(byId("uninstall-alert-error"), "");
  setShown(byId("uninstall-alert"), true);
}

// On success the core ends the program, and the page with it.
function proceed(): void {
  if (!insideShell() || choice === "none") return;
  const button = byId<HTMLButtonElement>("uninstall-continue");
  button.disabled = true;
  setText(byId("uninstall-alert-error"), "");
  invoke("uninstall", { deleteFiles: choice === "delete" }).catch((reason) => {
    setText(byId("uninstall-alert-error"), errorText(reason));
    button.disabled = false;
  });
}

export function wirePreferencesView(): void {
  byId("uninstall-open").addEventListener("click", openUninstallPanel);
  byId("uninstall-keep").addEventListener("click", () => choose("keep"));
  byId("uninstall-delete").addEventListener("click", () => choose("delete"));
  byId("uninstall-confirm").addEventListener("click", confirmChoice);
  byId("uninstall-cancel").addEventListener("click", cancelPanel);
  byId("uninstall-alert-cancel").addEventListener("click", () =>
    setShown(byId("uninstall-alert"), false),
  );
  byId("uninstall-continue").addEventListener("click", proceed);
}
