// The page's reason codes are the native side's, word for word: a code the
// page waits for and the native side never sends would leave a decision
// silently undone.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { REFUSAL } from "../../src/shell/refusal-codes";

const header = readFileSync(new URL("../../../src/app/refusal_codes.hpp", import.meta.url), "utf8");

describe("the reason codes", () => {
  it("are those of src/app/refusal_codes.hpp", () => {
    const native = [...header.matchAll(/inline constexpr std::string_view k\w+ = "([a-z_]+)";/g)].map((m) => m[1]);
    expect(native.length).toBeGreaterThan(0);
    expect([...Object.values(REFUSAL)].sort()).toEqual([...native].sort());
  });
});
