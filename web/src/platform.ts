// The platform flag and word: the page switches a few of its own texts for Windows.
// Texts from the core and texts that say "this computer" are never switched.

import { maybeId, replaceInText } from "./dom";

export const platformFlag: boolean = /windows/i.test(navigator.userAgent || "");
export const platformWord: string = platformFlag ? "this PC" : "this Mac";

// Rewrites the static texts once at start; elements of views not in the document are skipped.
export function applyPlatformWording(): void {
  if (!platformFlag) return;
  replaceInText(
    document.querySelector("#view-preferences > .lead"),
    "in the menu bar",
    "in the notification area",
  );
  for (const id of ["uninstall-lead", "uninstall-question", "uninstall-delete", "terms-lead"]) {
    replaceInText(maybeId(id), "this Mac", "this PC");
  }
  const terms = maybeId("terms-scroll");
  replaceInText(terms, "The Mac app", "The Windows app");
  replaceInText(terms, "the Mac app", "the Windows app");
}
