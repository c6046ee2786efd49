// The runtime settings panel's pure part: the twelve keys of a save, what
// the page takes from the returned view, a listing answer read as list
// state, and the rows and status line of the local Ollama models.
import { knownText, translate as t } from "../shell/dictionary";
import { isRecord } from "../shell/storage";
import { text } from "../shell/text";
import { parameterSize, wholeNumber } from "../shell/figures";
import { splitFailure, withTechnicalDetails } from "../shell/failure-note";
import { isExchangeFailure } from "../shell/failure-texts";

export const RUNTIME_IDS = ["mvd-local-gguf", "ollama", "openai-compatible"] as const;

export function isRuntimeId(value: unknown): value is string {
  return typeof value === "string" && (RUNTIME_IDS as readonly string[]).includes(value);
}

// What the panel holds of the selection.
export interface PanelSelection {
  frontRuntimeId: string;
  agentRuntimeId: string;
  visionRuntimeId: string;
  visionModel: string;
  fastRuntimeId: string;
  fastModel: string;
  selectedModel: string;
  codingModel: string;
  runtimeBaseUrl: string;
}

export interface KeyChange {
  apiKey?: string | null;
  clearApiKey?: boolean;
}

// The twelve keys of one save.
export function settingsUpdate(s: PanelSelection, change: KeyChange = {}): Record<string, unknown> {
  const fastModel = s.fastModel;
  return {
    runtime_id: s.frontRuntimeId,
    front_model: s.selectedModel,
    coding_model: s.codingModel,
    base_url: s.runtimeBaseUrl,
    api_key: change.apiKey ?? null,
    clear_api_key: change.clearApiKey === true,
    front_runtime_id: s.frontRuntimeId,
    agent_runtime_id: s.agentRuntimeId,
    vision_runtime_id: s.visionRuntimeId,
    vision_model_id: s.visionModel,
    fast_runtime_id: fastModel === "" ? "" : s.fastRuntimeId !== "" ? s.fastRuntimeId : s.frontRuntimeId,
    fast_model_id: fastModel,
  };
}

// The view's values the page keeps; runtimes only when they are known ids.
export function selectionFromView(view: unknown, current: PanelSelection & { runtimeApiKeyConfigured: boolean; runtimeCapabilities: unknown[] }) {
  if (!isRecord(view)) return current;
  const top = view["runtime_id"];
  const front = isRuntimeId(view["front_runtime_id"]) ? view["front_runtime_id"] : top;
  const agent = isRuntimeId(view["agent_runtime_id"]) ? view["agent_runtime_id"] : top;
  return {
    frontRuntimeId: isRuntimeId(front) ? front : current.frontRuntimeId,
    agentRuntimeId: isRuntimeId(agent) ? agent : current.agentRuntimeId,
    visionRuntimeId: text(view["vision_runtime_id"]),
    visionModel: text(view["vision_model_id"]),
    fastRuntimeId: text(view["fast_runtime_id"]),
    fastModel: text(view["fast_model_id"]),
    selectedModel: text(view["front_model"]),
    codingModel: text(view["coding_model"]),
    runtimeBaseUrl: text(view["base_url"]),
    runtimeApiKeyConfigured: view["api_key_configured"] === true,
    runtimeCapabilities: Array.isArray(view["capabilities"]) ? view["capabilities"] : [],
  };
}

export interface ListResult {
  runtimeId: string | null;
  state: string;
  models: string[];
  detail: string;
  // What the detail says failed ("" when not coded).
  code: string;
}

// A listing answer; an absent state or a failed call reads "unavailable".
export function listResult(answer: unknown): ListResult {
  if (!isRecord(answer)) return { runtimeId: null, state: "unavailable", models: [], detail: "", code: "" };
  const models = Array.isArray(answer["models"]) ? answer["models"].filter((m): m is string => typeof m === "string") : [];
  const state = typeof answer["state"] === "string" && answer["state"] !== "" ? answer["state"] : "unavailable";
  return { runtimeId: isRuntimeId(answer["runtime_id"]) ? answer["runtime_id"] : null, state, models, detail: text(answer["detail"]), code: text(answer["code"]) };
}

export function listStateText(state: string): string {
  return knownText(`runtime.${state}`, t("runtime.unavailable"));
}

// The runtime's status line: the state's text, then the detail when it
// says more than the state (a refused save gives the state's own text).
// Its technical details stay on their own line, to be folded.
export function runtimeStatusLine(state: string, detail: string): string {
  const status = listStateText(state);
  // A detail that starts with the state's own text says it once.
  if (detail === "" || detail === status) return status;
  return detail.startsWith(status) ? detail : `${status} — ${detail}`;
}

// The address the program's Ollama client always speaks to.
export const OLLAMA_ADDRESS = "http://127.0.0.1:11434";

// The status line of the runtime `runtimeId`: an Ollama whose exchange
// failed (by the detail's code) is named with its address, the exchange's
// own words beneath; any other state as runtimeStatusLine says it.
export function runtimeStatusText(runtimeId: string, state: string, detail: string, code: string): string {
  if (runtimeId !== "ollama" || state !== "unavailable" || !isExchangeFailure(code)) return runtimeStatusLine(state, detail);
  const { line, details } = splitFailure(detail);
  return withTechnicalDetails(t("runtime.ollama_unreachable", { address: OLLAMA_ADDRESS }), details === "" ? line : `${line}\n${details}`);
}

// States after which the list may be asked again.
export function retryableListState(state: string): boolean {
  return state === "unavailable" || state === "listing_unavailable";
}

export interface OllamaRow {
  name: string;
  parameters: string;
  quantization: string;
  size: string;
  loaded: boolean;
  vram: string;
  context: string;
}

function entryName(entry: Record<string, unknown>): string {
  const name = entry["name"];
  if (typeof name === "string" && name !== "") return name;
  const model = entry["model"];
  return typeof model === "string" && model !== "" ? model : "";
}

// A token count as a grouped figure; any other text as it came.
function count(value: unknown): string {
  return typeof value === "number" && Number.isFinite(value) ? wholeNumber(value) : figure(value);
}

function figure(value: unknown): string {
  return typeof value === "number" || typeof value === "string" ? String(value) : "";
}

// The rows of the installed models, marked when a running entry has their name.
export function ollamaRows(models: unknown[], running: unknown[]): OllamaRow[] {
  const loaded = new Map<string, Record<string, unknown>>();
  for (const r of running) if (isRecord(r) && entryName(r) !== "") loaded.set(entryName(r), r);
  return models.filter(isRecord).map((m) => {
    const name = entryName(m) || "unknown";
    const details = isRecord(m["details"]) ? m["details"] : {};
    const params = details["parameter_size"];
    const quant = details["quantization_level"];
    const live = loaded.get(name);
    return {
      name,
      parameters: typeof params === "string" && params !== "" ? parameterSize(params) : "paramètres non annoncés",
      quantization: typeof quant === "string" && quant !== "" ? quant : "quantification non annoncée",
      size: figure(m["size"]),
      loaded: live !== undefined,
      vram: live === undefined ? "" : figure(live["size_vram"]),
      context: live === undefined ? "" : count(live["context_length"]),
    };
  });
}

export function ollamaStatusText(state: string, count: number): string {
  return state === "unavailable" ? t("runtime.ollama_unavailable") : `${t("runtime.ollama")} · ${count}`;
}

// The profile's preferred model of a role, taken when the role runs on a
// runtime other than the local one, has no model yet and the runtime lists
// exactly that name; null otherwise.
export function preferredModelChoice(runtimeId: string, chosen: string, listed: readonly string[], preferred: string): string | null {
  if (runtimeId === "mvd-local-gguf" || chosen !== "" || preferred === "") return null;
  return listed.includes(preferred) ? preferred : null;
}

// `preferred_model` of the profile's role ("front" or "coding") in the
// envelope a profile command answered; "" when there is none.
export function profilePreferredModel(envelope: unknown, role: "front" | "coding"): string {
  if (!isRecord(envelope) || !isRecord(envelope["profile"])) return "";
  const member = envelope["profile"][role];
  return isRecord(member) ? text(member["preferred_model"]) : "";
}
