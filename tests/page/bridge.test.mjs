// What the shell hands the page with its bridge (the service's site: origin and name, read by the
// page's site module) and how calls travel: a slow call holds back only the calls of its lane.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageModuleScript } from "./harness/module.mjs";
import { DEMO, session } from "./harness/session.mjs";

const siteScript = await pageModuleScript("site.ts", "__site");

// What the page's site module reads in this page.
function siteSeen(page) {
  return page.evaluate(
    `${siteScript}; ({ origin: __site.siteOrigin, name: __site.siteName, ` +
      `terms: __site.siteAddress("/terms.html") })`,
  );
}

test("the page's site module reads the origin and the site name handed over", async (t) => {
  const cases = [
    { what: "the default name", env: {}, name: "Meridale Online" },
    // Any text is a name: markup and quotes stay text, non-ASCII letters stay as they are.
    {
      what: "a name of the setting",
      env: { MERIDALE_SITE_NAME: ` Ann's <b>"Site"</b> ÆØ ` },
      name: `Ann's <b>"Site"</b> ÆØ`,
    },
  ];
  for (const c of cases) {
    await t.test(c.what, async (t) => {
      const { bridge, page, problems } = await session(t, { env: c.env });
      assert.equal(bridge.site.name, c.name);
      assert.match(bridge.site.origin, /^http:\/\/127\.0\.0\.1:\d+$/);
      assert.deepEqual(await siteSeen(page), {
        origin: bridge.site.origin,
        name: c.name,
        terms: `${bridge.site.origin}/terms.html`,
      });
      // The stand-in answers the site's pages at those addresses.
      const terms = await fetch(`${bridge.site.origin}/terms.html`);
      assert.equal(terms.status, 200);
      assert.deepEqual(problems, []);
    });
  }
});

test("outside the shell the site has no origin and the default name", async (t) => {
  const { page } = await session(t, { shell: false });
  assert.deepEqual(await siteSeen(page), { origin: "", name: "Meridale Online", terms: "" });
});

// Calls travel to the test bridge as separate requests, so only the window keeps the page's own
// order within a lane (the window's test shows it); here the quick reads must not wait.
test("the status poll is answered while a sign-in waits for the service", async (t) => {
  const { bridge, page } = await session(t);
  await bridge.control("delay", { action: "login", ms: 4000, times: 1 });
  const order = await page.evaluate(async ({ email, password }) => {
    const order = [];
    const shell = window.__MERIDALE__;
    const signing = shell.invoke("sign_in", { email, password }).then(() => order.push("sign_in"));
    await shell.invoke("desktop_status");
    order.push("desktop_status");
    order.push(await shell.invoke("app_version"));
    await signing;
    return order;
  }, DEMO);
  assert.deepEqual(order, ["desktop_status", "0.1.21", "sign_in"]);
  assert.equal((await bridge.invoke("desktop_status")).value.signedIn, true);
});
