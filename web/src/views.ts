// The view switch and the navigation dots.

import { maybeId, setShown } from "./dom";
import { textOf } from "./format";

export const VIEWS = [
  "status",
  "files",
  "transfers",
  "errors",
  "account",
  "group",
  "preferences",
  "updates",
] as const;
export type ViewName = (typeof VIEWS)[number];

// What entering or leaving a view starts; the views that need it fill these in.
export const viewHooks: {
  enterUpdates?: () => void;
  enterFiles?: () => void;
  closeFileMenu?: () => void;
} = {};

export function switchView(view: string): void {
  for (const btn of document.querySelectorAll<HTMLElement>(".nav-btn")) {
    btn.classList.toggle("on", btn.dataset.view === view);
  }
  for (const section of document.querySelectorAll<HTMLElement>("main .view")) {
    section.classList.toggle("on", section.id === `view-${view}`);
  }
  if (view === "updates") viewHooks.enterUpdates?.();
  if (view === "files") viewHooks.enterFiles?.();
  else viewHooks.closeFileMenu?.();
}

// Every click switches, also to the view already shown, so its check or load runs again.
export function wireNavigation(): void {
  for (const btn of document.querySelectorAll<HTMLElement>(".nav-btn")) {
    btn.addEventListener("click", () => switchView(btn.dataset.view ?? ""));
  }
}

// The Updates dot: shown with its tooltip only for an available update that has an address.
export function setUpdateDot(answer: unknown): void {
  const dot = maybeId("updates-alert");
  if (!dot) return;
  const info = (answer ?? {}) as Record<string, unknown>;
  const shown = info.available === true && textOf(info.url) !== "";
  setShown(dot, shown);
  dot.title = shown ? "Update available" : "";
}
