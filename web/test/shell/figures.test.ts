import { describe, expect, it } from "vitest";
import { approxGigabytes, contextSize, parameterSize, percent, wholeNumber } from "../../src/shell/figures";

const NB = "\u00a0";

describe("French figures", () => {
  it.each([
    [36, 0, "36 %"],
    [100, 0, "100 %"],
    [16.49, 0, "16 %"],
    [12.25, 1, "12,3 %"],
    [0, 0, "0 %"],
  ])("percent(%s, %s) → %s", (value, digits, text) => expect(percent(value, digits)).toBe(text));

  it.each([
    [8192, `8${NB}192`],
    [131072, `131${NB}072`],
    [999, "999"],
    [1000, `1${NB}000`],
    [1234567, `1${NB}234${NB}567`],
    [-4096, `-4${NB}096`],
    [0, "0"],
    [2047.6, `2${NB}048`],
  ])("wholeNumber(%s) → %s", (value, text) => expect(wholeNumber(value)).toBe(text));

  it.each([
    [8192, "8K"],
    [131072, "128K"],
    [12000, `12${NB}000`],
    [0, "0"],
  ])("contextSize(%s) → %s", (value, text) => expect(contextSize(value)).toBe(text));

  it.each([
    ["0.5B", "0,5B"],
    ["3.8B", "3,8B"],
    ["7B", "7B"],
    ["1.5B-3.8B", "1,5B-3,8B"],
    ["", ""],
  ])("parameterSize(%s) → %s", (value, text) => expect(parameterSize(value)).toBe(text));

  // A small file never reads "~0,0 Go".
  it.each([
    [1.6e9, "~1,6 Go"],
    [1e8, "~0,1 Go"],
    [99_999_999, "~100 Mo"],
    [47e6, "~47 Mo"],
    [473e3, "~0,5 Mo"],
    [12e3, "~12 Ko"],
    [100, "~1 Ko"],
    [0, "0 Go"],
  ])("approxGigabytes(%s) → %s", (value, text) => expect(approxGigabytes(value)).toBe(text));
});
