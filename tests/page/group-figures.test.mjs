// The work group's arithmetic that the page cannot show directly: the generated password's
// alphabet and byte rule, and the slices of the space chart.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPageModule } from "./harness/module.mjs";

const { generatePassword } = await loadPageModule("views/group.ts");
const { chartSlices, percentText } = await loadPageModule("views/space-chart.ts");

test("a generated password takes one byte a character, modulo 57", () => {
  const cases = [
    [[0, 23, 24, 48, 49, 56], "AZaz29"],
    [[57, 80, 113, 114, 255], "AZ9Ad"], // 255 % 57 = 27: the fourth lower-case letter
  ];
  for (const [bytes, text] of cases) assert.equal(generatePassword(Uint8Array.from(bytes)), text);
  const alphabet = generatePassword(Uint8Array.from({ length: 57 }, (_, i) => i));
  assert.equal(alphabet, "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789");
  assert.equal(generatePassword().length, 16);
});

test("chart slices: shares limited, Free below 99.5, equal split cut to two decimals", () => {
  const m = (name, spacePercent, extra = {}) => ({ name, spacePercent, ...extra });
  const figures = (members) => chartSlices(members).map((s) => [s.name, s.percent, s.equal]);
  const cases = [
    { members: [m("A", 30), m("B", 20)], slices: [["A", 30, false], ["B", 20, false], ["Free", 50, false]] },
    { members: [m("A", 33.333), m("B", 33.333)], slices: [["A", 33.333, false], ["B", 33.333, false], ["Free", 33.33, false]] },
    { members: [m("A", 60), m("B", 39.5)], slices: [["A", 60, false], ["B", 39.5, false]] },
    { members: [m("A", 60), m("B", 39.4)], slices: [["A", 60, false], ["B", 39.4, false], ["Free", 0.6, false]] },
    { members: [m("A", -5), m("B", "40"), m("C", 150)], slices: [["C", 100, false]] },
    { members: [m("A", 0), m("", 0), m("B")], slices: [["A", 50, true], ["B", 50, true]] },
    {
      members: Array.from({ length: 7 }, (_, i) => m(`P${i}`, 0)),
      slices: [...Array.from({ length: 6 }, (_, i) => [`P${i}`, 14.28, true]), ["P6", 14.32, true]],
    },
    { members: [m("", 40)], slices: [] },
    { members: "not a list", slices: [] },
  ];
  for (const c of cases) assert.deepEqual(figures(c.members), c.slices, JSON.stringify(c.members));
});

test("legend percentages: one decimal when there is a fraction", () => {
  const cases = [
    [30, "30"],
    [33.33, "33.3"],
    [33.34, "33.3"],
    [0.6, "0.6"],
    [100, "100"],
  ];
  for (const [percent, text] of cases) assert.equal(percentText(percent), text);
});
