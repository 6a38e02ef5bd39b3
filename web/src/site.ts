// The service's web site as the shell hands it over with its bridge: the origin that the
// program's own requests use, and the site's name as the page's texts show it ({site}).
//
// Outside the shell there is no bridge: the origin is "" (so no address on the site can be
// made) and the name is the program's default.

const DEFAULT_SITE_NAME = "Meridale Online";

import { insideShell } from "./bridge";

const values = (insideShell() && window.__MERIDALE__?.site) || {};

// "https://host[:port]" without a trailing "/"; "" outside the shell.
export const siteOrigin: string = typeof values.origin === "string" ? values.origin : "";

// The text the page puts where its texts say {site}.
export const siteName: string =
  typeof values.name === "string" && values.name !== "" ? values.name : DEFAULT_SITE_NAME;

// An address on the site: the origin followed by `path` ("/terms.html"); "" outside the shell.
export function siteAddress(path: string): string {
  return siteOrigin === "" ? "" : siteOrigin + path;
}
