// The Status view's controls and the status poll.

import { insideShell, invoke } from "./bridge";
import { byId, setText } from "./dom";
import { errorText, textOf } from "./format";
import { render } from "./render";

const formError = () => byId("form-error");

export function pollStatus(): void {
  if (!insideShell()) {
    setText(byId("folder-path"), "Open this screen from the MERIDALE app.");
    return;
  }
  invoke("desktop_status")
    .then((answer) => {
      render(answer);
      prefillEmail(answer);
    })
    .catch((reason) => setText(formError(), errorText(reason)));
}

// After a sign-out the last account's address waits in the empty e-mail field; what the user
// typed is never overwritten.
function prefillEmail(answer: unknown): void {
  const r = (answer ?? {}) as Record<string, unknown>;
  const email = textOf(r.email);
  const input = byId<HTMLInputElement>("email");
  if (r.signedIn === false && email !== "" && input.value === "") input.value = email;
}

function signIn(event: Event): void {
  event.preventDefault();
  if (!insideShell()) return;
  const button = byId<HTMLButtonElement>("sign-in");
  const password = byId<HTMLInputElement>("password");
  setText(formError(), "");
  button.disabled = true;
  invoke("sign_in", { email: byId<HTMLInputElement>("email").value, password: password.value })
    .then((answer) => {
      render(answer);
      password.value = "";
    })
    .catch((reason) => setText(formError(), errorText(reason)))
    .finally(() => {
      button.disabled = false;
    });
}

function syncNow(): void {
  if (!insideShell()) return;
  invoke("sync_now")
    .then(render)
    .catch((reason) => setText(formError(), errorText(reason)));
}

function openFolder(): void {
  if (!insideShell()) return;
  invoke("reveal_sync_folder").catch((reason) =>
    setText(byId("folder-path"), errorText(reason)),
  );
}

export function wireStatusView(): void {
  byId("sign-form").addEventListener("submit", signIn);
  byId("sync-now").addEventListener("click", syncNow);
  byId("open-folder").addEventListener("click", openFolder);
}
