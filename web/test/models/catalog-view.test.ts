// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";

const EVIL = '<img src=x onerror="globalThis.__hit = 1">';
let answer: () => Promise<unknown> = () => Promise.reject(new Error("unset"));
vi.mock("../../src/shell/ipc", () => ({ invokeCommand: () => answer() }));
vi.mock("../../src/shell/dictionary", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../src/shell/dictionary")>();
  return {
    ...real,
    translate: (key: string, values?: Record<string, unknown>) =>
      key === "catalog.desc.evil" ? EVIL : key === "catalog.desc.accents" ? "Modèle ÉLÉGANT pour écrire" : real.translate(key, values),
  };
});

const catalog = await import("../../src/models/catalog");
const { pageFunctions } = await import("../../src/shell/page-functions");
const { shellState } = await import("../../src/shell/app-shell");
// A view that mvd-ipc answered on a machine with an empty store (three of its models).
const captured = (await import("../fixtures/catalog-view.json")).default as Record<string, any>;

function mountLibrary(): void {
  document.body.innerHTML = `
    <div id="libraryTabs"><button data-library="installed"></button><button data-library="explore"></button></div>
    <div id="catalogProfiles"></div><input id="catalogSearch" type="search" /><div id="modelList"></div>`;
}

const cards = () => [...document.querySelectorAll<HTMLElement>("#modelList .catalog-card")];
const ids = () => cards().map((c) => c.dataset["catalogId"]);
const search = (text: string) => {
  const input = document.getElementById("catalogSearch") as HTMLInputElement;
  input.value = text;
  input.dispatchEvent(new Event("input", { bubbles: true }));
};

function withModels(models: Array<Record<string, unknown>>): unknown {
  return { ...captured, models };
}

describe("catalog library", () => {
  beforeEach(() => {
    mountLibrary();
    catalog.catalogState.view = null;
    answer = () => Promise.resolve(captured);
  });

  it("shows one card per model of the captured view", async () => {
    await pageFunctions.loadCatalogView?.();
    expect(ids()).toEqual(["qwen2.5-0.5b-instruct", "qwen2.5-1.5b-instruct", "gemma-3-4b-it"]);
    const first = cards()[0]!;
    expect(first.querySelector(".catalog-card-name")?.textContent).toBe("Qwen2.5 0.5B");
    expect(first.querySelector(".catalog-card-size")?.textContent).toBe("0,5B");
    expect(first.querySelector(".catalog-card-desc")?.textContent).toBe("Très petit modèle pour des réponses courtes.");
    expect(first.querySelector(".catalog-fit")?.textContent).toBe("✓ Recommandé");
    expect(first.querySelector(".catalog-installed")).toBeNull();
    expect(first.querySelector(".catalog-card-facts")?.textContent).toContain("apache-2.0");
    const variants = [...first.querySelectorAll(".catalog-variants li .catalog-variant-file")].map((n) => n.textContent);
    expect(variants).toEqual(["qwen2.5-0.5b-instruct-q4_k_m.gguf", "qwen2.5-0.5b-instruct-q8_0.gguf"]);
    // The projector still to download counts in the missing bytes.
    expect(cards()[2]!.querySelector(".catalog-card-facts")?.textContent).toContain("Fichiers manquants : 3,1 Go");
  });

  it("labels every fit verdict and the installed state", async () => {
    const base = captured.models[0];
    const rows: Array<[string, string]> = [
      ["recommended", "✓ Recommandé"],
      ["limited", "⚠ Limite pour votre PC"],
      ["pagefile", "⚠ Pagefile probable"],
      ["very_slow", "⚠ Très lent probable"],
      ["not_recommended", "✗ Non recommandé"],
    ];
    answer = () =>
      Promise.resolve(withModels(rows.map(([fit], i) => ({ ...base, catalog_id: `m${i}`, fit, installed: i === 1 }))));
    await pageFunctions.loadCatalogView?.();
    expect(cards().map((c) => c.querySelector(".catalog-fit")?.textContent)).toEqual(rows.map(([, label]) => label));
    expect(cards().map((c) => c.querySelector(".catalog-card-badges .catalog-installed")?.textContent ?? "")).toEqual([
      "",
      "✓ Installé",
      "",
      "",
      "",
    ]);
  });

  it("shows the three profiles with their memory lines", async () => {
    await pageFunctions.loadCatalogView?.();
    const profiles = [...document.querySelectorAll<HTMLElement>("#catalogProfiles .catalog-profile")];
    expect(profiles.map((p) => p.querySelector("h3")?.textContent)).toEqual(["Rapide", "Équilibré", "Maximum"]);
    const lines = [...profiles[0]!.querySelectorAll(".catalog-profile-line")].map((n) => n.textContent ?? "");
    expect(lines[0]).toBe("Présence en mémoire : Un seul modèle peut rester chargé sur ce poste.");
    expect(lines[1]).toMatch(/^RAM estimée : [0-9,]+ (Go|Mo)$/);
    expect(lines[2]).toMatch(/^VRAM estimée : /);
    expect(lines[3]).toMatch(/^Fichiers manquants : [0-9,]+ Go$/);
    expect(profiles[0]!.querySelector(".catalog-profile-roles")?.textContent).toContain("Discussion : Qwen3 4B Thinking");
  });

  it("puts what the view holds in as text only", async () => {
    const base = captured.models[0];
    answer = () =>
      Promise.resolve(
        withModels([
          {
            ...base,
            display_name: EVIL,
            description_key: "catalog.desc.evil",
            license: EVIL,
            variants: [{ ...base.variants[0], file: EVIL }],
          },
        ]),
      );
    await pageFunctions.loadCatalogView?.();
    expect(document.querySelector("#modelList img")).toBeNull();
    const card = cards()[0]!;
    expect(card.querySelector(".catalog-card-name")?.textContent).toBe(EVIL);
    expect(card.querySelector(".catalog-card-desc")?.textContent).toBe(EVIL);
    expect(card.querySelector(".catalog-variant-file")?.textContent).toBe(EVIL);
    expect((globalThis as Record<string, unknown>)["__hit"]).toBeUndefined();
  });

  it("narrows the cards by name or French description, ignoring case", async () => {
    const base = captured.models[0];
    const local = { ...base, catalog_id: "local:mine.gguf", display_name: "mine", description_key: "", in_catalog: false };
    const accents = { ...base, catalog_id: "accents", display_name: "Autre", description_key: "catalog.desc.accents" };
    answer = () => Promise.resolve(withModels([...captured.models, local, accents]));
    await pageFunctions.loadCatalogView?.();
    const rows: Array<[string, string[]]> = [
      ["", ["qwen2.5-0.5b-instruct", "qwen2.5-1.5b-instruct", "gemma-3-4b-it", "local:mine.gguf", "accents"]],
      ["QWEN2.5 1.5", ["qwen2.5-1.5b-instruct"]],
      ["réponses courtes", ["qwen2.5-0.5b-instruct"]],
      ["élégant", ["accents"]],
      ["MINE", ["local:mine.gguf"]],
      ["catalog.desc", []],
      ["  gemma  ", ["gemma-3-4b-it"]],
    ];
    for (const [text, expected] of rows) {
      search(text);
      expect(ids(), text).toEqual(expected);
    }
    expect(cards()[0]?.classList.contains("is-local")).toBe(false);
  });

  it("keeps the last view when a later call fails, and marks the stored tab", async () => {
    await pageFunctions.loadCatalogView?.();
    answer = () => Promise.reject(new Error("panne"));
    await pageFunctions.loadCatalogView?.();
    expect(ids()).toHaveLength(3);
    answer = () => Promise.resolve({ unexpected: true });
    await pageFunctions.loadCatalogView?.();
    expect(ids()).toHaveLength(3);

    shellState.libraryTab = "explore";
    document.getElementById("modelList")!.replaceChildren();
    pageFunctions.showLibraryTab?.();
    const on = [...document.querySelectorAll<HTMLElement>("[data-library].is-on")].map((t) => t.dataset["library"]);
    expect(on).toEqual(["explore"]);
    expect(ids()).toHaveLength(3);
  });
});

describe("a card whose file is installed", () => {
  beforeEach(() => {
    mountLibrary();
    catalog.catalogState.view = null;
  });

  it("offers Calibrer and Tester for that file, and only then", async () => {
    const base = captured.models[0];
    const variant = { ...base.variants[0], installed: true, installed_path: "/store/q.gguf" };
    answer = () =>
      Promise.resolve(withModels([{ ...base, catalog_id: "in", installed: true, selected_file: variant.file, variants: [variant] }, { ...base, catalog_id: "out" }]));
    await pageFunctions.loadCatalogView?.();
    const buttons = (card: HTMLElement) =>
      [...card.querySelectorAll<HTMLElement>("[data-calibrate],[data-context-test]")].map((b) => [b.textContent, b.dataset["calibrate"] ?? b.dataset["contextTest"]]);
    expect(buttons(cards()[0]!)).toEqual([
      ["Calibrer", "/store/q.gguf"],
      ["Tester", "/store/q.gguf"],
    ]);
    expect(buttons(cards()[1]!)).toEqual([]);
  });
});
