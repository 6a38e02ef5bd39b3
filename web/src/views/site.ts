// The service's web site as the file views use it: the name the page shows for it, and the
// origin that web-app addresses are made on.
//
// Read through these two functions only, so that they follow wherever the shell hands the
// values to the page.

declare global {
  interface Window {
    __MERIDALE_SITE__?: { name?: unknown; origin?: unknown } | null;
  }
}

export function siteName(): string {
  const name = window.__MERIDALE_SITE__?.name;
  return typeof name === "string" && name !== "" ? name : "the web";
}

export function serviceOrigin(): string {
  const origin = window.__MERIDALE_SITE__?.origin;
  return typeof origin === "string" ? origin : "";
}
