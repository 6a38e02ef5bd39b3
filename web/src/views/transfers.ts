// The Transfers view: the item moving now and the last completed transfers, newest first.
// It has no controls; every status render rebuilds it from the snapshot alone. The order, the
// limit of the list and its clearing are the core's: nothing here sorts or cuts.

import { byId, make, setText } from "../dom";
import { listOf, textOf } from "../format";
import { renderSteps, type Snapshot } from "../render";

export function renderTransfers(r: Snapshot): void {
  const active = textOf(r.active);
  const done = listOf(r.done).map(textOf);
  const title = active !== "" ? active : done.length > 0 ? "Recent files" : "Nothing is moving";
  setText(byId("transfer-title"), title);
  byId("transfer-list").replaceChildren(...done.map((name) => make("li", {}, name)));
}

export function wireTransfersView(): void {
  renderSteps.transfers = renderTransfers;
}
