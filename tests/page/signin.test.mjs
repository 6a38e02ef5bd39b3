// Sign-in through the page's form against the real command table and the service stand-in.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  DEMO,
  isShown,
  session,
  signIn,
  signedIn,
  sleep,
  text,
  waitIcon,
  waitShown,
  waitText,
} from "./harness/session.mjs";

const OTHER = { email: "ben@example.com", password: "salt-and-pepper", name: "Ben" };

async function formState(page) {
  return page.evaluate(() => ({
    email: document.getElementById("email").value,
    password: document.getElementById("password").value,
    disabled: document.getElementById("sign-in").disabled,
    signedOut: document.getElementById("signed-out").checkVisibility(),
  }));
}

test("a refused sign-in shows the core's text verbatim and keeps the form as typed", async (t) => {
  const { bridge, page, problems } = await session(t);
  // The stand-in's own refusal, as the core words it.
  const refusal = await bridge.invoke("sign_in", { email: DEMO.email, password: "wrong" });
  assert.equal(refusal.ok, false);
  const cases = [
    { why: "wrong password", password: "wrong", expected: refusal.error },
    {
      why: "unreadable reply",
      password: DEMO.password,
      fault: { op: "force", action: "login", status: 200, body: "<html>", times: 1 },
      expected: "Not connected. Wait some minutes.",
    },
  ];
  for (const c of cases) {
    if (c.fault) await bridge.control("force", c.fault);
    await signIn(page, ` ${DEMO.email.toUpperCase()}`, c.password);
    await waitText(page, "form-error", c.expected);
    assert.deepEqual(
      await formState(page),
      { email: DEMO.email.toUpperCase(), password: c.password, disabled: false, signedOut: true },
      c.why,
    );
  }
  assert.deepEqual(problems, []);
});

test("signing in shows the sync status, empties the password and keeps the address", async (t) => {
  const { bridge, page, problems } = await session(t);
  await bridge.control("delay", { action: "login", ms: 1500, times: 1 });
  await bridge.control("delay", { action: "tree", ms: 2500, times: 1 });
  await signIn(page, DEMO.email, DEMO.password);
  assert.equal((await formState(page)).disabled, true, "the button waits for the answer");
  await waitShown(page, "signed-in");
  // A status poll may show the account before the sign-in's own answer has come back.
  await page.waitForFunction(() => !document.getElementById("sign-in").disabled);
  assert.deepEqual(await formState(page), {
    email: DEMO.email,
    password: "",
    disabled: false,
    signedOut: false,
  });
  assert.equal(await text(page, "form-error"), "");
  // The answer of a sign-in is a pass under way; the delayed tree keeps it there.
  await waitIcon(page, "spin");
  await waitText(page, "sync-pill", "Synchronizing files");
  await waitIcon(page, "check");
  await waitText(page, "sync-pill", "Synced");
  assert.deepEqual(problems, []);
});

test("after a sign-out the form offers the last account and refuses another one", async (t) => {
  const { bridge, page } = await signedIn(t, { accounts: [DEMO, OTHER] });
  // The Account view's button is not on the page yet; the command is the same.
  assert.equal((await bridge.invoke("sign_out")).ok, true);
  await waitShown(page, "signed-out");
  await page.waitForFunction((email) => document.getElementById("email").value === email,
    DEMO.email, { timeout: 10_000 });

  // What the user types is never replaced by a later poll.
  await page.fill("#email", OTHER.email);
  await sleep(2200);
  assert.equal((await formState(page)).email, OTHER.email);

  await page.fill("#password", OTHER.password);
  await page.click("#sign-in");
  await waitText(page, "form-error", "This folder already belongs to another MERIDALE account");
  assert.equal(await isShown(page, "signed-out"), true);
});

test("the form's own validation keeps an empty or malformed address from the core", async (t) => {
  const { page, calls } = await session(t);
  for (const [email, password] of [["", "x"], ["not-an-address", "x"], [DEMO.email, ""]]) {
    await signIn(page, email, password);
  }
  await sleep(300);
  assert.deepEqual(calls.filter((c) => c.cmd === "sign_in"), []);
  assert.equal(await text(page, "form-error"), "");
});
