// @vitest-environment happy-dom
// The hub search with the native side stubbed: the quantisation grouping of
// a listing, the install check of a listed file, the search delay and its
// two-character floor, and hub texts kept as text.
import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  checkInstallPair,
  debounceSearch,
  exploreSearch,
  groupRepositoryFiles,
  librarySearch,
  listingSizeText,
  quantLabel,
  renderRepositoryListing,
  useTimers,
  visibleResults,
} from "../../src/models/hub-explorer";
import { pageState } from "../../src/shell/state";
import { settle } from "../manual-timers";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

describe("a repository's files", () => {
  it.each([
    ["model-Q4_K_M.gguf", "model", "Q4_K_M"],
    ["model.IQ3_XXS.gguf", "model", "IQ3_XXS"],
    ["model-f16.gguf", "model", "F16"],
    ["Model-BF16.GGUF", "Model", "BF16"],
    ["x-MXFP4.gguf", "x", "MXFP4"],
    ["model_Q8_0.gguf", "model", "Q8_0"],
    ["model.gguf", "model", "GGUF"],
    ["Qwen2.5-0.5B-Instruct-Q4_0.gguf", "Qwen2.5-0.5B-Instruct", "Q4_0"],
  ])("%s is model %s in %s", (file, base, quant) => {
    expect(groupRepositoryFiles([{ file, bytes: 1 }]).map((g) => g.base)).toEqual([base]);
    expect(quantLabel(file)).toBe(quant);
  });

  it("groups by base name and leaves projectors out", () => {
    const groups = groupRepositoryFiles(
      ["model-Q4_K_M.gguf", "mmproj-x.gguf", "MMPROJ-model-f16.gguf", "model.IQ3_XXS.gguf", "other-Q8_0.gguf", "model-f16.gguf"].map(
        (file) => ({ file, bytes: 0 }),
      ),
    );
    expect(groups.map((g) => [g.base, g.files.map((f) => f.file)])).toEqual([
      ["model", ["model-Q4_K_M.gguf", "model.IQ3_XXS.gguf", "model-f16.gguf"]],
      ["other", ["other-Q8_0.gguf"]],
    ]);
  });

  it.each([
    [0, "—"],
    [4_683_073_184, "~4,7 Go"],
    [49_000_000, "~49 Mo"],
  ])("size %d shows %s", (bytes, text) => expect(listingSizeText(bytes)).toBe(text));
});

describe("the install check of a listed file", () => {
  it.each([
    [" org/repo ", " m.Q4.GGUF ", { repository: "org/repo", file: "m.Q4.GGUF" }],
    ["org/repo", "sub/m.gguf", { repository: "org/repo", file: "sub/m.gguf" }],
    ["", "m.gguf", null],
    ["org/repo/extra", "m.gguf", null],
    ["org", "m.gguf", null],
    ["https://org/repo", "m.gguf", null],
    ["org /repo", "m.gguf", null],
    ["org/re$po", "m.gguf", null],
    ["org/repo", "m.bin", null],
    ["org/repo", "sub\\m.gguf", null],
    ["org/repo", "http://x/m.gguf", null],
    ["org/repo", " ", null],
  ])("%j %j", (repository, file, result) => expect(checkInstallPair(repository, file)).toEqual(result));
});

describe("search results", () => {
  it("hides catalog repositories and those without the filter text", () => {
    const results = ["Org/Catalog-GGUF", "x/qwen-coder", "y/llama"].map((repository) => ({ repository, kind: "text", status: "Non testé" }));
    expect(visibleResults(results, "QWEN", ["org/catalog-gguf"]).map((r) => r.repository)).toEqual(["x/qwen-coder"]);
  });
});

// Timeouts that fire when the test says.
function manualTimeouts() {
  let pending: Array<{ at: number; fn: () => void }> = [];
  let now = 0;
  return {
    timers: {
      setInterval: () => null,
      clearInterval: () => undefined,
      setTimeout: (fn: () => void, ms: number) => pending.push({ at: now + ms, fn }),
      now: () => now,
    },
    async advance(ms: number) {
      now += ms;
      const due = pending.filter((p) => p.at <= now);
      pending = pending.filter((p) => p.at > now);
      for (const p of due) p.fn();
      await settle();
    },
  };
}

describe("the search boxes", () => {
  beforeEach(() => {
    document.body.innerHTML = '<input id="catalogSearch" /><div id="hfModelList"></div><div id="librarySearchResults"></div>';
    native.calls.length = 0;
    pageState.storedModels = [];
  });
  const exploreCalls = () => native.calls.filter(([n]) => n === "hf_explore").map(([, a]) => a["query"]);

  it("asks once, 300 ms after the last key", async () => {
    const clock = manualTimeouts();
    useTimers(clock.timers);
    native.answer = () => Promise.resolve([]);
    for (const text of ["q", "qw", "qwe"]) {
      debounceSearch("explore", () => void exploreSearch(text));
      await clock.advance(100);
    }
    expect(exploreCalls()).toEqual([]);
    await clock.advance(200);
    expect(exploreCalls()).toEqual(["qwe"]);
  });

  it("sends nothing for one character and clears the rows", async () => {
    native.answer = () => Promise.resolve([{ repository: "a/qw", kind: "text", status: "Non testé" }]);
    await exploreSearch("qw");
    expect(document.querySelectorAll("#hfModelList .hub-row")).toHaveLength(1);
    await exploreSearch(" q ");
    expect(exploreCalls()).toEqual(["qw"]);
    expect(document.querySelectorAll("#hfModelList .hub-row")).toHaveLength(0);
  });

  it("shows a row's fixed texts, and a hub id as text only", async () => {
    const hostile = 'evil/<img src=x onerror="globalThis.hit=1">';
    native.answer = () => Promise.resolve([{ repository: hostile, kind: "text", status: "Non testé" }]);
    await exploreSearch("evil");
    const row = document.querySelector("#hfModelList .hub-row") as HTMLElement;
    expect(row.querySelector("img")).toBeNull();
    expect(row.querySelector(".hub-row-name")?.textContent).toBe('<img src=x onerror="globalThis.hit=1">');
    expect([...row.querySelectorAll("span")].map((s) => s.textContent)).toEqual([
      "Hugging Face",
      "Général",
      "Licence : non renseignée",
      "Hors catalogue",
    ]);
    expect(row.querySelector("button")?.textContent).toBe("Fichiers");
  });

  it("says why in place of the rows when the search fails", async () => {
    native.answer = () => Promise.resolve([{ repository: "a/qw", kind: "text", status: "Non testé" }]);
    await exploreSearch("qw");
    native.answer = () => Promise.reject("Recherche indisponible.");
    await exploreSearch("qwe");
    expect(document.querySelectorAll("#hfModelList .hub-row")).toHaveLength(0);
    expect([...(document.getElementById("hfModelList")?.children ?? [])].map((c) => c.textContent)).toEqual([
      "Recherche indisponible.",
    ]);
    native.answer = () => Promise.reject("");
    await exploreSearch("qwen");
    expect(document.querySelector("#hfModelList .hub-error")?.textContent).toBe("Recherche indisponible.");
  });

  it.each([
    [() => Promise.resolve([]), ["Aucun dépôt compatible."]],
    [() => Promise.reject("Recherche indisponible."), ["Recherche indisponible."]],
    [() => Promise.resolve([{ repository: "a/b", kind: "vision", status: "Non testé" }]), ["a/bNon testéFichiers"]],
  ])("the library search lists what the hub answers (%#)", async (answer, lines) => {
    native.answer = answer;
    await librarySearch("ab");
    expect([...(document.getElementById("librarySearchResults")?.children ?? [])].map((c) => c.textContent)).toEqual(lines);
  });

  it("lists grouped cards with their installed state, or says there is no GGUF file", () => {
    pageState.storedModels = [{ id: "x", repository: "Org/Repo", file: "model-Q4_K_M.gguf", bytes: 1, path: "/s/m" }];
    renderRepositoryListing("org/repo", [
      { file: "model-Q4_K_M.gguf", bytes: 4_683_073_184 },
      { file: "model-Q8_0.gguf", bytes: 0 },
    ]);
    const lines = [...document.querySelectorAll("#hfModelList .hub-file")].map((l) =>
      [...l.children].map((c) => c.textContent),
    );
    expect(lines).toEqual([
      ["Q4_K_M", "~4,7 Go", "Installé", "Utiliser"],
      ["Q8_0", "—", "Non installé", "Installer"],
    ]);
    // The installed file is used from its stored path.
    expect(document.querySelector<HTMLElement>("#hfModelList .hub-file-use")?.dataset["useLocal"]).toBe("/s/m");
    expect(document.querySelector("#hfModelList .hub-group-name")?.textContent).toBe("model");
    expect(document.querySelector("#hfModelList button")?.textContent).toBe("Retour");
    renderRepositoryListing("org/repo", [{ file: "mmproj-model.gguf", bytes: 9 }]);
    expect(document.querySelector("#hfModelList .empty-state")?.textContent).toBe("Aucun fichier GGUF.");
  });
});
