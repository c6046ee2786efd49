// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const { presetNameFor, roleCard, roleFileGone, cardsHtml, pickerPresets, roleMenuHtml, composerRolesHtml, configureRole, rolesState } = await import(
  "../../src/models/role-presets"
);
const { readPresetViews } = await import("../../src/models/presets");
const { readCatalogView } = await import("../../src/models/catalog");
const { provideFunctions } = await import("../../src/shell/page-functions");
const { pageState } = await import("../../src/shell/state");

const views = readPresetViews([
  { id: "a1", name: "Rapide", model_file: "/m/a.gguf", selected: false },
  { id: "a2", name: "Précis", model_file: "/m/a.gguf", selected: true },
  { id: "b", name: "Seul", model_file: "/m/b.gguf" },
  { id: "c1", name: "Un", model_file: "/m/c.gguf" },
  { id: "c2", name: "Deux", model_file: "/m/c.gguf" },
  { id: "v", name: "Yeux", model_file: "/m/v.gguf" },
]);

describe("presetNameFor", () => {
  it.each([
    ["the selected preset of the file", "/m/a.gguf", "Précis"],
    ["the file's only preset", "/m/b.gguf", "Seul"],
    ["the file name read as words when several are unselected", "/m/c.gguf", "c"],
    ["the file name read as words when none names it", "/m/z/d-Q4_K.gguf", "d Q4 K"],
  ])("%s", (_title, model, want) => {
    expect(presetNameFor(model, views)).toBe(want);
  });
});

describe("the names of the role cards and chips", () => {
  it("reads a preset named after its file with the model's display name, and keeps a name the user gave", async () => {
    const { knowModelNames } = await import("../../src/shell/model-names");
    knowModelNames([{ path: "/s/Qwen/q/qwen2.5-0.5b-instruct-q8_0.gguf", name: "Qwen2.5 0.5B" }]);
    const named = readPresetViews([
      { id: "s", name: "qwen2.5-0.5b-instruct-q8_0", model_file: "/s/Qwen/q/qwen2.5-0.5b-instruct-q8_0.gguf", model_label: "qwen2.5-0.5b-instruct-q8_0" },
      { id: "r", name: "qwen2.5-0.5b-instruct-q8_0 · RAM", model_file: "/s/Qwen/q/qwen2.5-0.5b-instruct-q8_0.gguf", model_label: "qwen2.5-0.5b-instruct-q8_0", selected: true },
      { id: "u", name: "Mon modèle", model_file: "/s/other/x.gguf", model_label: "x" },
    ]);
    expect(presetNameFor("/s/Qwen/q/qwen2.5-0.5b-instruct-q8_0.gguf", named)).toBe("Qwen2.5 0.5B · RAM");
    expect(presetNameFor("/s/Qwen/q/qwen2.5-0.5b-instruct-q8_0.gguf", named.slice(0, 1))).toBe("Qwen2.5 0.5B");
    expect(presetNameFor("/s/other/x.gguf", named)).toBe("Mon modèle");
    const el = document.createElement("div");
    el.innerHTML = composerRolesHtml(
      { agent: { model: "", runtimeId: "" }, front: { model: "/s/Qwen/q/qwen2.5-0.5b-instruct-q8_0.gguf", runtimeId: "" }, vision: { model: "", runtimeId: "" } },
      named.slice(0, 1),
    );
    expect(el.querySelector("[data-role-menu-open]")?.textContent).toBe("Discussion · Qwen2.5 0.5B");
    knowModelNames([]);
  });
});

describe("a role whose file is gone", () => {
  const gone = (model: string) => ({ role: "front", model_id: model, state: "unavailable", reason: "", detail: "Fichier GGUF introuvable.", detail_code: "model_missing" });
  it.each([
    ["its state says so", "mvd-local-gguf", gone("/m/b.gguf"), true],
    ["another file's state", "mvd-local-gguf", gone("/m/other.gguf"), false],
    ["no code, whatever the words", "mvd-local-gguf", { ...gone("/m/b.gguf"), detail_code: "" }, false],
    ["not a local role", "ollama", gone("/m/b.gguf"), false],
  ] as const)("is told by the program's code: %s", (_title, runtimeId, state, want) => {
    expect(roleFileGone("front", { model: "/m/b.gguf", runtimeId }, { frontCapability: state, codingCapability: null, visionCapability: null })).toBe(want);
  });
  it.each([
    ["with where it came from", { again: true }, ["Télécharger à nouveau", "Choisir un autre modèle", "Désactiver"]],
    ["without", { again: false }, ["Choisir un autre modèle", "Désactiver"]],
  ] as const)("says so on its card, %s", (_title, gone, buttons) => {
    const card = roleCard("front", { model: "/m/b.gguf", runtimeId: "mvd-local-gguf" }, views, "Contexte 8K", gone);
    expect(card.name).toBe("Seul");
    expect(card.line).toBe("Fichier GGUF introuvable.");
    expect(card.buttons).toEqual(buttons);
    const el = document.createElement("div");
    el.innerHTML = cardsHtml([card], "");
    expect([...el.querySelectorAll("[data-role-action]")].map((b) => b.getAttribute("data-role-action"))).toEqual(
      gone.again ? ["download", "pick", "disable"] : ["pick", "disable"],
    );
  });
});

describe("roleCard", () => {
  it.each([
    ["an agent without model", "agent", "", "mvd-local-gguf", "", "Aucun modèle sélectionné", "", ["Choisir un modèle"]],
    ["vision without model", "vision", "", "", "", "Désactivé", "", ["Activer"]],
    ["front on Ollama, no plan", "front", "qwen3:4b", "ollama", "", "qwen3:4b", "Contexte Auto · Ollama", ["Changer", "Désactiver"]],
    ["front on an OpenAI-compatible endpoint", "front", "gpt", "openai-compatible", "", "gpt", "Contexte Auto · OpenAI compatible", ["Changer", "Désactiver"]],
    ["a local agent on two cards", "agent", "/m/a.gguf", "mvd-local-gguf", "Contexte 8K · Multi-GPU", "Précis", "Contexte 8K · Local MVD · Multi-GPU", ["Changer", "Désactiver"]],
    ["local vision on one card", "vision", "/m/v.gguf", "mvd-local-gguf", "Contexte 4K", "Yeux", "Contexte 4K · Local MVD", ["Changer", "Désactiver"]],
  ] as const)("%s", (_title, role, model, runtimeId, hardware, name, line, buttons) => {
    const card = roleCard(role, { model, runtimeId }, views, hardware);
    expect(card.name).toBe(name);
    expect(card.line).toBe(line);
    expect(card.buttons).toEqual(buttons);
  });
});

describe("pickerPresets", () => {
  const catalog = readCatalogView({
    models: [
      { catalog_id: "vis", candidate_roles: ["vision"], variants: [{ installed: true, installed_path: "/m/v.gguf" }, { installed: false, installed_path: "/m/b.gguf" }] },
      { catalog_id: "chat", candidate_roles: ["front", "agent"], variants: [{ installed: true, installed_path: "/m/a.gguf" }] },
    ],
  });
  const stored = [
    { id: "1", repository: "r", file: "v.gguf", bytes: 1, path: "/m/v.gguf" },
    { id: "2", repository: "r", file: "a.gguf", bytes: 1, path: "/m/a.gguf" },
    { id: "3", repository: "r", file: "b.gguf", bytes: 1, path: "/m/b.gguf" },
  ];
  it.each([
    ["every preset for the agent", "agent", stored, ["a1", "a2", "b", "c1", "c2", "v"]],
    ["installed models whose entry names vision", "vision", stored, ["v"]],
    ["installed models whose entry names the front role", "front", stored, ["a1", "a2"]],
    ["nothing the store no longer lists", "vision", stored.slice(1), []],
  ] as const)("%s", (_title, role, store, want) => {
    expect(pickerPresets(role, views, catalog, store).map((p) => p.id)).toEqual(want);
  });
});

describe("the chat's role menus", () => {
  const doc = (html: string) => {
    const el = document.createElement("div");
    el.innerHTML = html;
    return el;
  };
  it("ticks the preset shown for the role and offers to take the role off", () => {
    const menu = doc(roleMenuHtml("front", { model: "/m/a.gguf", runtimeId: "mvd-local-gguf" }, views, ""));
    expect(menu.querySelector(".menu-group-title")?.textContent).toBe("Discussion · Préréglages");
    const ticked = [...menu.querySelectorAll("[data-role-menu-pick]")].filter((b) => b.textContent?.includes("✓"));
    expect(ticked.map((b) => b.getAttribute("data-role-menu-pick"))).toEqual(["a2"]);
    expect(menu.querySelector("[data-role-menu-off]")?.textContent).toBe("Désactiver Discussion");
  });
  it("says there is no preset and offers no way off for a role without model", () => {
    const menu = doc(roleMenuHtml("vision", { model: "", runtimeId: "" }, [], ""));
    expect(menu.textContent).toContain("Aucun préréglage enregistré.");
    expect(menu.querySelector("[data-role-menu-off]")).toBeNull();
  });
  it.each([
    ["both roles have a model", "/m/a.gguf", "/m/v.gguf", ["Discussion · Précis", "Vision · Yeux"], false],
    ["vision has none", "/m/a.gguf", "", ["Discussion · Précis"], true],
    ["neither has one", "", "", [], true],
  ])("menus only for the front and vision roles: %s", (_title, front, vision, chips, add) => {
    const bar = doc(
      composerRolesHtml(
        { agent: { model: "/m/c.gguf", runtimeId: "" }, front: { model: front, runtimeId: "" }, vision: { model: vision, runtimeId: "" } },
        views,
      ),
    );
    expect([...bar.querySelectorAll("[data-role-menu-open]")].map((b) => b.textContent)).toEqual(chips);
    expect(bar.querySelector("[data-role-add]") !== null).toBe(add);
  });
});

describe("configureRole", () => {
  let applied: unknown[] = [];
  beforeEach(() => {
    native.calls.length = 0;
    applied = [];
    provideFunctions({ applyRuntimeSettings: (view: unknown) => void applied.push(view) });
    pageState.sending = false;
    pageState.presetSwitching = false;
    rolesState.running = false;
  });

  it("sends the role change and takes the answered settings", async () => {
    const view = { vision_runtime_id: "mvd-local-gguf", vision_model_id: "/m/v.gguf" };
    native.answer = () => Promise.resolve(view);
    expect(await configureRole("v", "vision", true)).toBe("");
    expect(native.calls).toEqual([["role_preset_configure", { id: "v", role: "vision", enabled: true }]]);
    expect(applied).toEqual([view]);
    expect(rolesState.running).toBe(false);
  });

  it("answers the failure text and keeps the page's settings", async () => {
    native.answer = () => Promise.reject(new Error("Un changement est déjà en cours."));
    expect(await configureRole("", "front", false)).toBe("Un changement est déjà en cours.");
    expect(applied).toEqual([]);
  });

  it.each([
    ["a reply runs", () => void (pageState.sending = true)],
    ["a preset change runs", () => void (pageState.presetSwitching = true)],
  ])("sends nothing while %s", async (_title, set) => {
    set();
    await configureRole("", "vision", false);
    expect(native.calls).toEqual([]);
  });
});
