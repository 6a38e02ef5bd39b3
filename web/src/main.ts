// The page's start-up: wording, navigation, controls, then the version and the two timers.
// Nothing here waits for another step's answer; both timers run for the life of the page.

import { insideShell, invoke, listen } from "./bridge";
import { maybeId, setText } from "./dom";
import { applyPlatformWording } from "./platform";
import { wireAlert } from "./render";
import { pollStatus, wireStatusView } from "./status";
import { setUpdateDot, switchView, wireNavigation } from "./views";
import { wireAccountView } from "./views/account";
import { wireErrorsView } from "./views/errors";
import { wireGroupView } from "./views/group";
import { wireTransfersView } from "./views/transfers";
import { wireFilesView } from "./views/files";
import { wireFileMenu } from "./views/menu";

const STATUS_POLL_MS = 1000;
const UPDATE_CHECK_MS = 15 * 60 * 1000;

function checkUpdateDot(): void {
  if (!insideShell()) return;
  invoke("check_update").then(setUpdateDot, () => {});
}

function showVersion(): void {
  if (!insideShell()) return;
  invoke("app_version").then(
    (version) => {
      const text = typeof version === "string" ? version : JSON.stringify(version);
      setText(maybeId("app-version"), `Version ${text}`);
      setText(maybeId("pref-version"), text);
    },
    () => {},
  );
}

function start(): void {
  applyPlatformWording();
  wireNavigation();
  wireStatusView();
  wireAlert();
  wireTransfersView();
  wireErrorsView();
  wireAccountView();
  wireGroupView();
  wireFilesView();
  wireFileMenu();
  if (insideShell()) listen("show-uninstall", () => switchView("preferences"));
  checkUpdateDot();
  setInterval(checkUpdateDot, UPDATE_CHECK_MS);
  showVersion();
  pollStatus();
  setInterval(pollStatus, STATUS_POLL_MS);
}

start();
