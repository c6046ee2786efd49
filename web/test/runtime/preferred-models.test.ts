// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const { preferredModelChoice } = await import("../../src/runtime/runtime-panel");
const { pageFunctions } = await import("../../src/shell/page-functions");
const { pageState } = await import("../../src/shell/state");
const { PREF } = await import("../../src/shell/preferences");
await import("../../src/runtime/runtime-settings");

describe("preferredModelChoice", () => {
  it.each([
    ["the local runtime never takes it", "mvd-local-gguf", "", ["qwen3:4b"], "qwen3:4b", null],
    ["a model already chosen stays", "ollama", "llama3", ["qwen3:4b", "llama3"], "qwen3:4b", null],
    ["a name the list lacks", "ollama", "", ["qwen3:8b"], "qwen3:4b", null],
    ["only the exact name", "ollama", "", ["QWEN3:4b", "qwen3:4b-q8"], "qwen3:4b", null],
    ["no preference", "ollama", "", ["qwen3:4b"], "", null],
    ["the name present is chosen", "openai-compatible", "", ["a", "qwen3:4b"], "qwen3:4b", "qwen3:4b"],
  ])("%s", (_title, runtime, chosen, listed, preferred, want) => {
    expect(preferredModelChoice(runtime, chosen, listed, preferred)).toBe(want);
  });
});

describe("refreshRuntimeModels with a profile", () => {
  const items = new Map<string, string>();
  beforeEach(() => {
    items.clear();
    (globalThis as { localStorage?: unknown }).localStorage = {
      getItem: (k: string) => items.get(k) ?? null,
      setItem: (k: string, v: string) => void items.set(k, v),
      removeItem: (k: string) => void items.delete(k),
    };
    native.calls.length = 0;
    pageState.profileEnvelope = {
      profile: { front: { preferred_model: "qwen3:4b" }, coding: { preferred_model: "coder:7b" } },
    };
    pageState.selectedModel = "";
    pageState.codingModel = "";
  });

  const lists = (front: string[], agent: string[], runtime = "ollama") => (name: string, args: Record<string, unknown>) => {
    if (name === "runtime_models_refresh") return Promise.resolve({ runtime_id: runtime, state: "ready", models: front });
    if (name === "runtime_models_for_role" && args["role"] === "agent")
      return Promise.resolve({ runtime_id: runtime, state: "ready", models: agent });
    if (name === "runtime_settings_save") return Promise.resolve(null);
    return Promise.resolve({});
  };

  it("chooses both listed preferences, keeps them and saves once", async () => {
    native.answer = lists(["x", "qwen3:4b"], ["coder:7b"]);
    await pageFunctions.refreshRuntimeModels?.();
    expect(pageState.selectedModel).toBe("qwen3:4b");
    expect(pageState.codingModel).toBe("coder:7b");
    expect(items.get(PREF.frontModel)).toBe("qwen3:4b");
    expect(items.get(PREF.codingModel)).toBe("coder:7b");
    const saves = native.calls.filter(([name]) => name === "runtime_settings_save");
    expect(saves).toHaveLength(1);
    const update = saves[0]?.[1]["update"] as Record<string, unknown>;
    expect(update["front_model"]).toBe("qwen3:4b");
    expect(update["coding_model"]).toBe("coder:7b");
  });

  it.each([
    ["on the local runtime", ["qwen3:4b"], ["coder:7b"], "mvd-local-gguf"],
    ["when neither list holds the name", ["qwen3:8b"], ["coder:14b"], "ollama"],
  ])("takes nothing and saves nothing %s", async (_title, front, agent, runtime) => {
    native.answer = lists(front, agent, runtime);
    await pageFunctions.refreshRuntimeModels?.();
    expect(pageState.selectedModel).toBe("");
    expect(pageState.codingModel).toBe("");
    expect(native.calls.some(([name]) => name === "runtime_settings_save")).toBe(false);
  });
});

describe("a model list that answers after the user chose another runtime", () => {
  it("puts back neither runtime and saves nothing for the old one", async () => {
    native.calls.length = 0;
    pageState.profileEnvelope = { profile: { front: { preferred_model: "qwen3:4b" } } };
    pageState.selectedModel = "";
    pageState.frontRuntimeId = pageState.runtimeId = "ollama";
    let answerList: (value: unknown) => void = () => {};
    native.answer = (name: string) => {
      if (name === "runtime_models_refresh") return new Promise((r) => (answerList = r));
      if (name === "runtime_models_for_role") return Promise.resolve({ runtime_id: "ollama", state: "ready", models: [] });
      if (name === "runtime_settings_save") return Promise.resolve(null);
      return Promise.resolve({});
    };
    const refresh = pageFunctions.refreshRuntimeModels?.();
    // Meanwhile the user picks the OpenAI-compatible runtime, which saves.
    pageState.frontRuntimeId = pageState.runtimeId = "openai-compatible";
    await pageFunctions.saveRuntimeSettings?.();
    answerList({ runtime_id: "ollama", state: "ready", models: ["qwen3:4b"] });
    await refresh;
    expect(pageState.frontRuntimeId).toBe("openai-compatible");
    expect(pageState.selectedModel).toBe("");
    const saves = native.calls.filter(([name]) => name === "runtime_settings_save");
    expect(saves).toHaveLength(1);
  });

  it("a settings read asked while the user's save was on its way leaves the saved choice", async () => {
    pageState.frontRuntimeId = pageState.runtimeId = "ollama";
    let answerSave: (value: unknown) => void = () => {};
    let answerRead: (value: unknown) => void = () => {};
    native.answer = (name: string) => {
      if (name === "runtime_settings_save") return new Promise((r) => (answerSave = r));
      if (name === "runtime_settings_get") return new Promise((r) => (answerRead = r));
      return Promise.resolve({});
    };
    pageState.frontRuntimeId = pageState.runtimeId = "openai-compatible";
    const save = pageFunctions.saveRuntimeSettings?.();
    const read = pageFunctions.loadRuntimeSettings?.();
    answerSave({ runtime_id: "openai-compatible", front_runtime_id: "openai-compatible", agent_runtime_id: "ollama" });
    await save;
    // Read before the save was stored: it holds the runtime before it.
    answerRead({ runtime_id: "ollama", front_runtime_id: "ollama", agent_runtime_id: "ollama" });
    await read;
    expect(pageState.frontRuntimeId).toBe("openai-compatible");
  });

  it("nor does a list asked while the user's save was on its way", async () => {
    native.calls.length = 0;
    pageState.profileEnvelope = { profile: { front: { preferred_model: "qwen3:4b" } } };
    pageState.selectedModel = "";
    pageState.frontRuntimeId = pageState.runtimeId = "ollama";
    let answerSave: (value: unknown) => void = () => {};
    let answerList: (value: unknown) => void = () => {};
    native.answer = (name: string) => {
      if (name === "runtime_models_refresh") return new Promise((r) => (answerList = r));
      if (name === "runtime_models_for_role") return Promise.resolve({ runtime_id: "ollama", state: "ready", models: [] });
      if (name === "runtime_settings_save") return new Promise((r) => (answerSave = r));
      return Promise.resolve({});
    };
    pageState.frontRuntimeId = pageState.runtimeId = "openai-compatible";
    const save = pageFunctions.saveRuntimeSettings?.();
    // Asked before the save is stored: it answers for the runtime before it.
    const refresh = pageFunctions.refreshRuntimeModels?.();
    answerSave(null);
    await save;
    answerList({ runtime_id: "ollama", state: "ready", models: ["qwen3:4b"] });
    await refresh;
    expect(pageState.frontRuntimeId).toBe("openai-compatible");
    expect(pageState.selectedModel).toBe("");
    expect(native.calls.filter(([name]) => name === "runtime_settings_save")).toHaveLength(1);
  });
});

describe("a settings read that fails", () => {
  it("marks the list unavailable and shows its text (a damaged selection file) once in the status line", async () => {
    document.body.innerHTML = '<p id="runtimeStatus"></p>';
    const damaged =
      "Runtime indisponible. Le choix des modèles et des services est endommagé. Il est conservé tel quel à sa place : /d/runtime-selection.json. Rien n’y a été écrit.";
    native.answer = (name: string) => (name === "runtime_settings_get" ? Promise.reject(damaged) : Promise.resolve({}));
    await pageFunctions.loadRuntimeSettings?.();
    expect(pageState.runtimeListState).toBe("unavailable");
    expect(document.getElementById("runtimeStatus")?.textContent).toBe(damaged);
  });
});
