import { describe, expect, it } from "vitest";
import {
  listResult,
  listStateText,
  ollamaRows,
  ollamaStatusText,
  retryableListState,
  runtimeStatusLine,
  runtimeStatusText,
  selectionFromView,
  settingsUpdate,
} from "../../src/runtime/runtime-panel";
import { translate } from "../../src/shell/dictionary";

const base = {
  frontRuntimeId: "ollama",
  agentRuntimeId: "openai-compatible",
  visionRuntimeId: "",
  visionModel: "",
  fastRuntimeId: "",
  fastModel: "",
  selectedModel: "qwen3:4b",
  codingModel: "coder",
  runtimeBaseUrl: "http://127.0.0.1:8080/v1",
};

describe("settingsUpdate", () => {
  it("sends the twelve keys, the fast runtime only with a fast model", () => {
    expect(settingsUpdate(base)).toEqual({
      runtime_id: "ollama",
      front_model: "qwen3:4b",
      coding_model: "coder",
      base_url: "http://127.0.0.1:8080/v1",
      api_key: null,
      clear_api_key: false,
      front_runtime_id: "ollama",
      agent_runtime_id: "openai-compatible",
      vision_runtime_id: "",
      vision_model_id: "",
      fast_runtime_id: "",
      fast_model_id: "",
    });
    const cases: Array<[Partial<typeof base>, string]> = [
      [{ fastModel: "small" }, "ollama"],
      [{ fastModel: "small", fastRuntimeId: "openai-compatible" }, "openai-compatible"],
      [{ fastModel: "", fastRuntimeId: "openai-compatible" }, ""],
    ];
    for (const [change, runtime] of cases) expect(settingsUpdate({ ...base, ...change })["fast_runtime_id"]).toBe(runtime);
  });

  it("carries a typed key or the clear request, never both by default", () => {
    expect(settingsUpdate(base, { apiKey: "sk-1" })).toMatchObject({ api_key: "sk-1", clear_api_key: false });
    expect(settingsUpdate(base, { clearApiKey: true })).toMatchObject({ api_key: null, clear_api_key: true });
  });
});

describe("selectionFromView", () => {
  const current = { ...base, runtimeApiKeyConfigured: false, runtimeCapabilities: [] };
  it("adopts known runtimes only, falling back to the top-level runtime", () => {
    const view = {
      runtime_id: "openai-compatible",
      front_model: "a",
      coding_model: "b",
      front_runtime_id: "",
      agent_runtime_id: "vllm",
      vision_runtime_id: "ollama",
      vision_model_id: "llava",
      fast_runtime_id: "",
      fast_model_id: "",
      base_url: "http://x",
      api_key_configured: true,
      capabilities: [{ id: "chat", available: true }],
    };
    expect(selectionFromView(view, current)).toMatchObject({
      frontRuntimeId: "openai-compatible",
      agentRuntimeId: "openai-compatible",
      visionRuntimeId: "ollama",
      visionModel: "llava",
      selectedModel: "a",
      codingModel: "b",
      runtimeApiKeyConfigured: true,
    });
    expect(selectionFromView({ ...view, runtime_id: "Ollama", agent_runtime_id: "x" }, current)).toMatchObject({
      frontRuntimeId: "ollama",
      agentRuntimeId: "openai-compatible",
    });
    expect(selectionFromView({ ...view, api_key_configured: "yes" }, current).runtimeApiKeyConfigured).toBe(false);
  });
});

describe("listResult", () => {
  it("maps answers and failures to list states", () => {
    expect(listResult({ runtime_id: "ollama", state: "available", models: ["a", 5, "b"], detail: "" })).toEqual({
      runtimeId: "ollama",
      state: "available",
      models: ["a", "b"],
      detail: "",
      code: "",
    });
    expect(listResult({ runtime_id: "Ollama", models: [] })).toEqual({ runtimeId: null, state: "unavailable", models: [], detail: "", code: "" });
    expect(listResult({ runtime_id: "ollama", state: "unavailable", models: [], detail: "Échec", code: "net.silent" }).code).toBe("net.silent");
    expect(listResult(null).state).toBe("unavailable");
    const texts: Array<[string, string]> = [
      ["available", "Disponible"],
      ["no_models", "Aucun modèle détecté"],
      ["loading", "Chargement…"],
      ["unavailable", "Runtime indisponible"],
      ["listing_unavailable", "Liste des modèles indisponible"],
      ["configuration_required", "Configuration requise"],
      ["odd", "Runtime indisponible"],
    ];
    for (const [state, text] of texts) expect(listStateText(state)).toBe(text);
  });

  it("adds the detail to the status line only when it says more", () => {
    expect(runtimeStatusLine("unavailable", "connexion refusée")).toBe("Runtime indisponible — connexion refusée");
    expect(runtimeStatusLine("configuration_required", "Configuration requise")).toBe("Configuration requise");
    expect(runtimeStatusLine("available", "")).toBe("Disponible");
    // A cause that starts with the state's text says it once.
    expect(runtimeStatusLine("unavailable", "Runtime indisponible. Le choix des modèles et des services est endommagé.")).toBe(
      "Runtime indisponible. Le choix des modèles et des services est endommagé.",
    );
  });
});

describe("runtimeStatusText", () => {
  const unreachable = "Ollama ne répond pas à l’adresse http://127.0.0.1:11434 : vérifiez qu’Ollama est lancé sur cet ordinateur.";
  const refused = `${translate("net.connection", { host: "127.0.0.1" })}\n${translate("net.details", { detail: "Couldn't connect to server" })}`;
  it.each([
    // Ollama silent or gone (the detail's code says so): named with its address, the client's words beneath.
    ["ollama", "unavailable", "Aucune donnée reçue depuis 20 s.", "net.silent", `${unreachable}\nDétails techniques : Aucune donnée reçue depuis 20 s.`],
    ["ollama", "unavailable", refused, "net.connection", `${unreachable}\nDétails techniques : Connexion impossible à 127.0.0.1 : aucun serveur n’accepte la connexion.\nCouldn't connect to server`],
    // The code decides, whatever the words.
    ["ollama", "unavailable", "Échec", "net.status", `${unreachable}\nDétails techniques : Échec`],
    // The words alone decide nothing: an exchange's sentence without its code is the state's own line.
    ["ollama", "unavailable", refused, "", `Runtime indisponible — ${refused}`],
    ["ollama", "unavailable", "Aucune donnée reçue depuis 20 s.", "", "Runtime indisponible — Aucune donnée reçue depuis 20 s."],
    // Not an exchange that failed, or another runtime: the state's own line.
    ["ollama", "unavailable", "Mode local uniquement : un fournisseur distant est interdit.", "", "Runtime indisponible — Mode local uniquement : un fournisseur distant est interdit."],
    ["openai-compatible", "unavailable", refused, "net.connection", `Runtime indisponible — ${refused}`],
    ["ollama", "available", "", "", "Disponible"],
  ])("%s %s %j %s", (runtime, state, detail, code, text) => expect(runtimeStatusText(runtime, state, detail, code)).toBe(text));

  it.each([
    ["unavailable", true],
    ["listing_unavailable", true],
    ["loading", false],
    ["available", false],
    ["configuration_required", false],
  ])("« Réessayer » after %s: %s", (state, shown) => expect(retryableListState(state)).toBe(shown));
});

describe("ollamaRows", () => {
  it("names, announces and marks the loaded models", () => {
    const rows = ollamaRows(
      [
        { name: "qwen3:4b", size: 2500000000, details: { parameter_size: "3.8B", quantization_level: "Q4_K_M" } },
        { model: "llava:7b", size: 4700000000, details: {} },
        { size: 1 },
        "not a model",
      ],
      [{ model: "qwen3:4b", size_vram: 3000000000, context_length: 4096 }, { name: "other" }],
    );
    expect(rows).toEqual([
      { name: "qwen3:4b", parameters: "3,8B", quantization: "Q4_K_M", size: "2500000000", loaded: true, vram: "3000000000", context: "4\u00a0096" },
      { name: "llava:7b", parameters: "paramètres non annoncés", quantization: "quantification non annoncée", size: "4700000000", loaded: false, vram: "", context: "" },
      { name: "unknown", parameters: "paramètres non annoncés", quantization: "quantification non annoncée", size: "1", loaded: false, vram: "", context: "" },
    ]);
    expect(ollamaStatusText("unavailable", 0)).toBe("Runtime Ollama indisponible");
    expect(ollamaStatusText("available", 2)).toBe("Ollama · 2");
    expect(ollamaStatusText("no_models", 0)).toBe("Ollama · 0");
  });
});
