// The names models go by on the page: the catalog's for a file it
// describes, else the file's name read as words; never a path.
import { describe, expect, it } from "vitest";
import { learnModelNames, modelDisplayName } from "../../src/shell/model-names";

describe("model display names", () => {
  it.each([
    ["/data/models/owner/repo/tiny-Q8_0.gguf", "tiny Q8 0"],
    ["C:\\m\\Phi_mini.GGUF", "Phi mini"],
    ["qwen2.5-coder:7b", "qwen2.5-coder:7b"],
    ["  ", ""],
  ])("%s reads %s before the catalog is known", (model, name) => expect(modelDisplayName(model)).toBe(name));

  it("takes the catalog's name for its installed file, by path or by file name", () => {
    learnModelNames([{ path: "/s/owner/q/Qwen-Coder-Q4_K_M.gguf", file: "Qwen-Coder-Q4_K_M.gguf", name: "Qwen Coder 7B" }]);
    expect(modelDisplayName("/s/owner/q/Qwen-Coder-Q4_K_M.gguf")).toBe("Qwen Coder 7B");
    expect(modelDisplayName("/elsewhere/qwen-coder-q4_k_m.gguf")).toBe("Qwen Coder 7B");
    expect(modelDisplayName("/s/other.gguf")).toBe("other");
  });
});
