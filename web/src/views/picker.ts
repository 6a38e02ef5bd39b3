// Pickers: a toggle showing the chosen option's label and hint, over a menu of options.
//
// A picker is an element of class `pick` whose `data-value` holds the chosen value; class
// `open` shows its menu. One click handler for the whole document opens, closes and chooses;
// at most one picker is open. Every button inside is type="button", so a picker inside a form
// never submits it.

import { make, makeSvg } from "../dom";

export interface PickOption {
  value: string;
  label: string;
  hint: string;
}

export const ROLE_OPTIONS: PickOption[] = [
  { value: "Collaborator", label: "Collaborator", hint: "Can change files" },
  { value: "Read only", label: "Read only", hint: "Opens files, does not change them" },
];

export const ACCESS_OPTIONS: PickOption[] = [
  { value: "files", label: "All files", hint: "Every file in this space" },
  { value: "folders", label: "All folders", hint: "Every folder, not loose files" },
  { value: "pick", label: "Specific folders", hint: "Only the folders you tick" },
];

// Called after a choice, with the picker and its new value.
export type OnChoose = (picker: HTMLElement, value: string) => void;

function chevron(): SVGElement {
  return makeSvg(
    "svg",
    { class: "pick-chevron", viewBox: "0 0 24 24", "aria-hidden": "true" },
    makeSvg("path", { d: "M6 9l6 6 6-6" }),
  );
}

function optionButton(o: PickOption): HTMLButtonElement {
  return make(
    "button",
    { type: "button", class: "pick-option", "data-pick": o.value, "data-hint": o.hint },
    make("b", {}, o.label),
    make("small", {}, o.hint),
  );
}

// Fills `picker` (an element of class `pick`) with its toggle and menu, set to `value`.
export function fillPicker(picker: HTMLElement, options: PickOption[], value: string): void {
  const toggle = make(
    "button",
    { type: "button", class: "pick-btn", "data-pick-toggle": true },
    make("span", { class: "pick-text" }, make("b", { class: "pick-label" }), make("small", { class: "pick-hint" })),
    chevron(),
  );
  picker.replaceChildren(toggle, make("div", { class: "pick-menu" }, ...options.map(optionButton)));
  setPicker(picker, value);
}

export function makePicker(kind: string, options: PickOption[], value: string): HTMLElement {
  const picker = make("div", { class: "pick", "data-kind": kind });
  fillPicker(picker, options, value);
  return picker;
}

// Sets the value, or the first option when `value` is none of them: toggle texts and mark.
export function setPicker(picker: HTMLElement, value: string): void {
  const options = [...picker.querySelectorAll<HTMLElement>(".pick-menu [data-pick]")];
  const chosen = options.find((o) => o.dataset.pick === value) ?? options[0];
  if (!chosen) return;
  picker.dataset.value = chosen.dataset.pick ?? "";
  for (const o of options) o.classList.toggle("on", o === chosen);
  const label = picker.querySelector(".pick-label");
  const hint = picker.querySelector(".pick-hint");
  if (label) label.textContent = chosen.querySelector("b")?.textContent ?? "";
  if (hint) hint.textContent = chosen.dataset.hint ?? "";
}

function closeAll(except?: Element): void {
  for (const open of document.querySelectorAll(".pick.open")) {
    if (open !== except) open.classList.remove("open");
  }
}

function onClick(event: Event, onChoose: OnChoose): void {
  const target = event.target instanceof Element ? event.target : null;
  const picker = target?.closest<HTMLElement>(".pick") ?? null;
  if (!target || !picker) {
    closeAll();
    return;
  }
  if (target.closest("[data-pick-toggle]")) {
    closeAll(picker);
    picker.classList.toggle("open");
    return;
  }
  const option = target.closest<HTMLElement>("[data-pick]");
  if (!option) return;
  setPicker(picker, option.dataset.pick ?? "");
  picker.classList.remove("open");
  onChoose(picker, picker.dataset.value ?? "");
}

export function wirePickers(onChoose: OnChoose): void {
  document.addEventListener("click", (event) => onClick(event, onChoose));
}
