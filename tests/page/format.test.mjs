// The page's shared texts: sizes and disk percentages, as the views show them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPageModule } from "./harness/module.mjs";

const { sizeText, percentLabel, errorText } = await loadPageModule("format.ts");

test("size text", () => {
  const cases = [
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1 KB"],
    [1500, "1.5 KB"],
    [2_000_000, "2 MB"],
    [999_999, "1000 KB"], // the unit is chosen before rounding
    [1_500_000_000, "1.5 GB"],
    [1e15, "1000 TB"], // no unit past TB
    [5e18, "5000000 TB"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
    ["12", "12 B"],
    [undefined, "0 B"],
    [{}, "0 B"],
  ];
  for (const [bytes, text] of cases) assert.equal(sizeText(bytes), text, `sizeText(${bytes})`);
});

test("disk percentage label", () => {
  const cases = [
    [3, "3%"], // 1.5 GB of 50 GB
    [2.5, "2.5%"], // 25 of 1000
    [40, "40%"],
    [100, "100%"],
    [0, "0%"],
    [9.96, "10%"],
    [9.94, "9.9%"],
    [10.4, "10%"],
    [0.04, "0%"],
  ];
  for (const [percent, text] of cases) assert.equal(percentLabel(percent), text, `${percent}`);
});

test("error text of a rejected call", () => {
  assert.equal(errorText("Sign in to MERIDALE Desktop"), "Sign in to MERIDALE Desktop");
  assert.equal(errorText(new TypeError("bridge gone")), "bridge gone");
  assert.equal(errorText(undefined), "undefined");
});
