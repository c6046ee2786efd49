// @vitest-environment happy-dom
// The names models go by on the page: the catalog's for a file it
// describes, by the file's full path, else the file's name read as words;
// never a path, never another folder's file's name.
import { describe, expect, it } from "vitest";
import { MODEL_NAMES_EVENT, knowModelNames, modelDisplayName } from "../../src/shell/model-names";

describe("model display names", () => {
  it.each([
    ["/data/models/owner/repo/tiny-Q8_0.gguf", "tiny Q8 0"],
    ["C:\\m\\Phi_mini.GGUF", "Phi mini"],
    ["qwen2.5-coder:7b", "qwen2.5-coder:7b"],
    ["  ", ""],
  ])("%s reads %s before the catalog is known", (model, name) => expect(modelDisplayName(model)).toBe(name));

  it("takes the catalog's name for its installed file by its full path only", () => {
    knowModelNames([{ path: "/s/alpha/repo/ggml-model-Q4_K_M.gguf", name: "Alpha 7B" }]);
    expect(modelDisplayName("/s/alpha/repo/ggml-model-Q4_K_M.gguf")).toBe("Alpha 7B");
    // Another repository's file of the same name is another model.
    expect(modelDisplayName("/s/beta/repo/ggml-model-Q4_K_M.gguf")).toBe("ggml model Q4 K M");
    expect(modelDisplayName("/s/beta/repo/GGML-MODEL-Q4_K_M.gguf")).toBe("GGML MODEL Q4 K M");
  });

  it("names a file the store keeps under a catalog repository's folder before the view lists it installed", () => {
    knowModelNames([], [
      { repository: "google/gemma-3-4b-it-GGUF", file: "gemma-3-4b-it-Q4_K_M.gguf", name: "Gemma 3 4B" },
      { repository: "google/gemma-3-4b-it-GGUF", file: "mmproj-model-f16.gguf", name: "Gemma 3 4B · Composant associé" },
    ]);
    expect(modelDisplayName("/s/models/google/gemma-3-4b-it-GGUF/gemma-3-4b-it-Q4_K_M.gguf")).toBe("Gemma 3 4B");
    expect(modelDisplayName("/s/models/google/gemma-3-4b-it-GGUF/mmproj-model-f16.gguf")).toBe("Gemma 3 4B · Composant associé");
    // The same file name in another repository's folder is not that model.
    expect(modelDisplayName("/s/models/other/repo/gemma-3-4b-it-Q4_K_M.gguf")).toBe("gemma 3 4b it Q4 K M");
    expect(modelDisplayName("/s/gemma-3-4b-it-Q4_K_M.gguf")).toBe("gemma 3 4b it Q4 K M");
    knowModelNames([]);
  });

  it("forgets a file the catalog no longer lists, and tells the views when the names change", () => {
    let told = 0;
    document.addEventListener(MODEL_NAMES_EVENT, () => (told += 1));
    knowModelNames([{ path: "/s/a.gguf", name: "A" }]);
    expect(told).toBe(1);
    knowModelNames([{ path: "/s/a.gguf", name: "A" }]);
    expect(told).toBe(1);
    knowModelNames([{ path: "/s/b.gguf", name: "B" }]);
    expect(told).toBe(2);
    expect(modelDisplayName("/s/a.gguf")).toBe("a");
    expect(modelDisplayName("/s/b.gguf")).toBe("B");
  });
});
