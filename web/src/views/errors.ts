// The Errors view: one line per failed item of the current or last pass ("name: message"), in
// the core's order. No controls; every status render rebuilds it from the snapshot alone.

import { byId, make, setText } from "../dom";
import { listOf, textOf } from "../format";
import { renderSteps, type Snapshot } from "../render";

export function renderErrors(r: Snapshot): void {
  const errors = listOf(r.errors).map(textOf);
  setText(byId("error-title"), errors.length > 0 ? "Needs attention" : "No errors");
  byId("error-list").replaceChildren(...errors.map((line) => make("li", {}, line)));
}

export function wireErrorsView(): void {
  renderSteps.errors = renderErrors;
}
