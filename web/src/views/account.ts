// The Account view: who is signed in, the plan, the devices of the account with how recently
// each was seen, and "Sign out". Every status render rewrites it from the snapshot; the only
// thing it reads besides the snapshot is the page's clock, so the last-seen texts move on with
// each render. The space line and the button's visibility are written by the status render.

import { insideShell, invoke } from "../bridge";
import { byId, make, setText } from "../dom";
import { errorText, listOf, numberOf, textOf } from "../format";
import { platformFlag } from "../platform";
import { render, renderSteps, type Snapshot } from "../render";

const SIGNED_OUT_LEAD = "Sign in from Status. The password is not stored on this computer.";
const ACTIVE_MS = 120_000;

// "Active now" within two minutes (also for a time ahead of the clock), then minutes below an
// hour, hours below a day, then "Last seen" alone. Empty for a missing or zero time.
export function lastSeenText(seenAt: unknown, now: number): string {
  const seen = numberOf(seenAt);
  if (seen === 0) return "";
  const ago = now - seen;
  if (ago < ACTIVE_MS) return "Active now";
  const minutes = roundHalfUp(ago / 60_000);
  if (minutes < 60) return `Last seen ${minutes}m ago`;
  const hours = roundHalfUp(minutes / 60);
  if (hours < 24) return `Last seen ${hours}h ago`;
  return "Last seen";
}

function roundHalfUp(x: number): number {
  return Math.floor(x + 0.5);
}

// "Studio · Computer · This Mac · Active now"; an empty label takes the kind word.
export function deviceText(device: unknown, now: number, pc: boolean): string {
  const d = (device ?? {}) as Record<string, unknown>;
  const kind = d.kind === "web" ? "Web" : "Computer";
  const label = textOf(d.label);
  let text = `${label !== "" ? label : kind} · ${kind}`;
  if (d.current === true) text += ` · This ${pc ? "PC" : "Mac"}`;
  const seen = lastSeenText(d.seenAt, now);
  if (seen !== "") text += ` · ${seen}`;
  return text;
}

// Render step 6: the title and lead.
export function renderAccount(r: Snapshot, signedIn: boolean): void {
  if (!signedIn) {
    setText(byId("account-title"), "Not connected");
    setText(byId("account-lead"), SIGNED_OUT_LEAD);
    return;
  }
  const name = textOf(r.name);
  const email = textOf(r.email);
  const plan = textOf(r.plan);
  setText(byId("account-title"), name !== "" ? name : email);
  setText(byId("account-lead"), plan !== "" ? `${email} · ${plan}` : email);
}

// Render step 9: the device list.
export function renderDevices(r: Snapshot, signedIn: boolean): void {
  const now = Date.now();
  const devices = listOf(r.devices);
  const items = devices.map((d) => make("li", {}, deviceText(d, now, platformFlag)));
  if (signedIn && devices.length === 0) items.push(make("li", {}, "Checking computers and web browsers…"));
  byId("device-list").replaceChildren(...items);
}

// The core's sign-out never fails; only the bridge can refuse the call. Its text then goes to
// the sign-in form's error line, where it is seen once the form shows, and the button stays
// usable.
function signOut(): void {
  if (!insideShell()) return;
  invoke("sign_out")
    .then(render)
    .catch((reason) => setText(byId("form-error"), errorText(reason)));
}

export function wireAccountView(): void {
  byId("sign-out").addEventListener("click", signOut);
  renderSteps.account = renderAccount;
  renderSteps.devices = renderDevices;
}
