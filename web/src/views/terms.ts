// The terms gate: an overlay above the whole page until the built-in terms are accepted.
//
// The page's storage keeps the accepted version under "meridale-terms"; only "Agree" writes it.
// While the gate shows, the application block behind it is inert (the document starts it so),
// so neither the pointer nor the keyboard reaches anything behind it; accepting lifts that.

import { insideShell, invoke } from "../bridge";
import { byId, setShown, setText } from "../dom";
import { siteAddress } from "../site";

// The effective date of the built-in terms, which is also their version.
export const TERMS_VERSION = "2026-11-03";
const STORAGE_KEY = "meridale-terms";
const HINT = "Check the box to agree.";

// A storage the web view refuses counts as holding nothing: the gate then asks again.
function storedVersion(): string | null {
  try {
    return localStorage.getItem(STORAGE_KEY);
  } catch {
    return null;
  }
}

function storeVersion(): void {
  try {
    localStorage.setItem(STORAGE_KEY, TERMS_VERSION);
  } catch {
    // Accepted for this run all the same; the next start asks again.
  }
}

function hideGate(): void {
  setShown(byId("terms-gate"), false);
  byId("app").inert = false;
}

function updateAgree(): void {
  const ticked = byId<HTMLInputElement>("terms-check").checked;
  byId<HTMLButtonElement>("terms-agree").disabled = !ticked;
  setText(byId("terms-hint"), ticked ? "" : HINT);
}

function agree(): void {
  if (!byId<HTMLInputElement>("terms-check").checked) return;
  storeVersion();
  hideGate();
}

function showQuitStep(quitting: boolean): void {
  setShown(byId("terms-actions"), !quitting);
  setShown(byId("terms-quit"), quitting);
}

function quit(): void {
  if (insideShell()) invoke("quit_app").catch(() => {});
}

// The service's own page, which the core hands to the browser; a refusal shows nothing.
function openSitePage(path: string): void {
  if (insideShell()) invoke("open_update", { url: siteAddress(path) }).catch(() => {});
}

function wireGate(): void {
  const check = byId<HTMLInputElement>("terms-check");
  check.addEventListener("change", updateAgree);
  check.addEventListener("click", updateAgree);
  byId("terms-agree").addEventListener("click", agree);
  byId("terms-disagree").addEventListener("click", () => showQuitStep(true));
  byId("terms-quit-no").addEventListener("click", () => showQuitStep(false));
  byId("terms-quit-yes").addEventListener("click", quit);
  byId("terms-site").addEventListener("click", () => openSitePage("/terms.html"));
  byId("privacy-site").addEventListener("click", () => openSitePage("/privacy.html"));
  updateAgree();
}

// Hides the gate for good when these terms were accepted before; otherwise wires it.
export function setUpTermsGate(): void {
  if (storedVersion() === TERMS_VERSION) hideGate();
  else wireGate();
}
