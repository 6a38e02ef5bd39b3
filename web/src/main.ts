// The page's start-up: wording, terms gate, navigation, controls, then the version and the two
// timers. Nothing here waits for another step's answer; both timers run for the life of the page.

import { insideShell, invoke, listen } from "./bridge";
import { setText } from "./dom";
import { applyPlatformWording } from "./platform";
import { wireAlert } from "./render";
import { siteName } from "./site";
import { pollStatus, wireStatusView } from "./status";
import { setUpdateDot, wireNavigation } from "./views";
import { wireAccountView } from "./views/account";
import { wireErrorsView } from "./views/errors";
import { wireFilesView } from "./views/files";
import { wireGroupView } from "./views/group";
import { wireFileMenu } from "./views/menu";
import { openUninstallPanel, showVersion, wirePreferencesView } from "./views/preferences";
import { setUpTermsGate } from "./views/terms";
import { wireTransfersView } from "./views/transfers";
import { wireUpdatesView } from "./views/updates";

const STATUS_POLL_MS = 1000;
const UPDATE_CHECK_MS = 15 * 60 * 1000;

function checkUpdateDot(): void {
  if (!insideShell()) return;
  invoke("check_update").then(setUpdateDot, () => {});
}

function askVersion(): void {
  if (!insideShell()) return;
  invoke("app_version").then(
    (version) => showVersion(typeof version === "string" ? version : JSON.stringify(version)),
    () => {},
  );
}

// The document's texts that name the site ({site}) hold the name as the shell gives it.
function showSiteName(): void {
  for (const el of document.querySelectorAll(".site-name")) setText(el, siteName);
}

function start(): void {
  applyPlatformWording();
  showSiteName();
  setUpTermsGate();
  wireNavigation();
  wireStatusView();
  wireAlert();
  wireTransfersView();
  wireErrorsView();
  wireAccountView();
  wireGroupView();
  wireFilesView();
  wireFileMenu();
  wirePreferencesView();
  wireUpdatesView();
  if (insideShell()) listen("show-uninstall", openUninstallPanel);
  checkUpdateDot();
  setInterval(checkUpdateDot, UPDATE_CHECK_MS);
  askVersion();
  pollStatus();
  setInterval(pollStatus, STATUS_POLL_MS);
}

start();
