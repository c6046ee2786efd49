// The runtime settings panel: which runtime and model serve the front,
// agent, vision and fast roles, the OpenAI-compatible endpoint and its key,
// the model lists per role with "Tester la connexion", the residency policy
// ("Gestion des modèles locaux") and the rows of the local Ollama models.
// Every change sends one complete update and the page takes the returned
// view as its state; the key itself never stays in the page.
import "../../styles/runtime-settings.css";
import { translate as t } from "../shell/dictionary";
import { findElement, setElementText } from "../shell/elements";
import { showFailure } from "../shell/failure-note";
import { invokeCommand } from "../shell/ipc";
import { formatBytes } from "./live-models";
import { ollamaReach, refreshOllamaLists } from "./ollama-lists";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { PREF } from "../shell/preferences";
import {
  type KeyChange,
  type ListResult,
  type PanelSelection,
  RUNTIME_IDS,
  isRuntimeId,
  listResult,
  listStateText,
  ollamaRows,
  retryableListState,
  runtimeStatusText,
  preferredModelChoice,
  profilePreferredModel,
  ollamaStatusText,
  selectionFromView,
  settingsUpdate,
} from "./runtime-panel";
import { pageState } from "../shell/state";
import { browserStorage, isRecord, removePref, writePref } from "../shell/storage";
import { errorText, text } from "../shell/text";
import { MODEL_NAMES_EVENT, modelDisplayName } from "../shell/model-names";

// Panel state beyond pageState.
export const panel = {
  ollamaState: "no_models",
  residencyNote: "",
  bound: false,
  saveError: "",
};

function currentSelection(): PanelSelection {
  return {
    frontRuntimeId: pageState.frontRuntimeId,
    agentRuntimeId: pageState.agentRuntimeId,
    visionRuntimeId: pageState.visionRuntimeId,
    visionModel: pageState.visionModel,
    fastRuntimeId: pageState.fastRuntimeId,
    fastModel: pageState.fastModel,
    selectedModel: pageState.selectedModel,
    codingModel: pageState.codingModel,
    runtimeBaseUrl: pageState.runtimeBaseUrl,
  };
}

function keepModelPref(key: string, value: string): void {
  if (value === "") removePref(browserStorage(), key);
  else writePref(browserStorage(), key, value);
}

// Only the latest save's answer is applied, and a load's only when no save
// was on its way or began while it was read (it read what the save
// replaces); so a late answer cannot put back a choice the user changed.
let saveGeneration = 0;
let savesOnTheirWay = 0;
let loadGeneration = 0;
// Moves at each save's or load's start and end: a model list names the
// saved runtimes only when none began or ended while it was asked (a list
// asked during a save answers for the runtimes before it).
let listEpoch = 0;

function applyView(view: unknown): void {
  const next = selectionFromView(view, {
    ...currentSelection(),
    runtimeApiKeyConfigured: pageState.runtimeApiKeyConfigured,
    runtimeCapabilities: pageState.runtimeCapabilities,
  });
  Object.assign(pageState, next);
  pageState.runtimeSelectionRead = true;
  pageState.runtimeId = pageState.frontRuntimeId;
  keepModelPref(PREF.frontModel, pageState.selectedModel);
  keepModelPref(PREF.codingModel, pageState.codingModel);
}

function el<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return findElement(id) as T | null;
}

function fillSelect(id: string, values: string[], current: string, none?: string): void {
  const select = el<HTMLSelectElement>(id);
  if (!(select instanceof HTMLSelectElement)) return;
  const options = [...values];
  if (current !== "" && !options.includes(current)) options.unshift(current);
  select.replaceChildren();
  if (none !== undefined) select.append(new Option(none, ""));
  // A model goes by its name; its file stays the option's value and title.
  for (const value of options) {
    const option = new Option(modelDisplayName(value), value);
    option.title = value;
    select.append(option);
  }
  select.value = current;
}

function fillRuntimeSelect(id: string, current: string, none?: string): void {
  const select = el<HTMLSelectElement>(id);
  if (!(select instanceof HTMLSelectElement)) return;
  if (select.options.length < RUNTIME_IDS.length) {
    select.replaceChildren();
    if (none !== undefined) select.append(new Option(none, ""));
    for (const id of RUNTIME_IDS) select.append(new Option(runtimeName(id), id));
  }
  select.value = current;
}

const RUNTIME_NAME_KEYS: Readonly<Record<string, string>> = {
  "mvd-local-gguf": "runtime.local_mvd",
  ollama: "runtime.ollama",
  "openai-compatible": "runtime.openai_compatible",
};

function runtimeName(id: string): string {
  const key = RUNTIME_NAME_KEYS[id];
  return key === undefined ? id : t(key);
}

function capabilityAvailable(id: string): boolean {
  return pageState.runtimeCapabilities.some((c) => isRecord(c) && c["id"] === id && c["available"] === true);
}

function escapeText(value: string): string {
  return value.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// A size in bytes as the live cards show it; any other text as it came.
function bytes(value: string): string {
  return /^\d+$/.test(value) ? formatBytes(Number(value)) : value;
}

function renderOllama(): void {
  const box = el("ollamaModels");
  if (box === null) return;
  box.hidden = pageState.frontRuntimeId !== "ollama";
  const rows = ollamaRows(pageState.models, pageState.runningModels);
  const status = `<p class="status-text ollama-status">${escapeText(ollamaStatusText(panel.ollamaState, pageState.models.length))}</p>`;
  if (rows.length === 0) {
    // An Ollama that does not answer has not said it holds no model.
    box.innerHTML = panel.ollamaState === "unavailable" ? status : `${status}<p class="empty-state">${escapeText(t("runtime.no_models"))}</p>`;
    return;
  }
  const items = rows
    .map((r) => {
      const live = r.loaded ? ` <span class="ollama-loaded">● ${escapeText(bytes(r.vram))} · ${escapeText(r.context)} tokens</span>` : "";
      return `<li class="ollama-row${r.loaded ? " loaded" : ""}" data-model="${escapeText(r.name)}"><span class="ollama-name">${escapeText(r.name)}</span> · ${escapeText(r.parameters)} · ${escapeText(r.quantization)} · ${escapeText(bytes(r.size))}${live}</li>`;
    })
    .join("");
  box.innerHTML = `${status}<ul class="ollama-rows">${items}</ul>`;
}

function renderPanel(): void {
  fillRuntimeSelect("runtimeSelect", pageState.frontRuntimeId);
  fillRuntimeSelect("frontRuntimeSelect", pageState.frontRuntimeId);
  fillRuntimeSelect("agentRuntimeSelect", pageState.agentRuntimeId);
  fillRuntimeSelect("visionRuntimeSelect", pageState.visionRuntimeId, t("role.vision_status"));
  fillSelect("frontModelSelect", pageState.runtimeModels as string[], pageState.selectedModel);
  fillSelect("codingModelSelect", pageState.agentModels as string[], pageState.codingModel);
  fillSelect("visionModelSelect", pageState.visionModels as string[], pageState.visionModel, "—");
  fillSelect("fastModelSelect", pageState.runtimeModels as string[], pageState.fastModel, "—");
  // The fast model's name, then its runtime's: " · Local MVD", never the id.
  setElementText("fastModelName", modelDisplayName(pageState.fastModel));
  setElementText("fastRoleRuntime", pageState.fastModel === "" ? "" : ` · ${runtimeName(pageState.fastRuntimeId || pageState.frontRuntimeId)}`);
  setElementText("frontRuntimeHint", listStateText(pageState.runtimeListState));
  setElementText("agentRuntimeHint", listStateText(pageState.agentListState));
  // A list asked for nothing yet says nothing ("Chargement…" would wait for ever).
  setElementText("visionRuntimeHint", pageState.visionRuntimeId === "" || !visionListAsked ? "" : listStateText(pageState.visionListState));

  const openai = pageState.frontRuntimeId === "openai-compatible" || pageState.agentRuntimeId === "openai-compatible";
  const fields = el("openaiRuntimeFields");
  if (fields !== null) fields.hidden = !openai;
  const base = el<HTMLInputElement>("runtimeBaseUrl");
  if (base instanceof HTMLInputElement && document.activeElement !== base) base.value = pageState.runtimeBaseUrl;
  const key = el<HTMLInputElement>("runtimeApiKey");
  if (key instanceof HTMLInputElement) key.placeholder = t(pageState.runtimeApiKeyConfigured ? "runtime.api_key_saved" : "runtime.api_key");
  const clear = el("runtimeClearKeyBtn");
  if (clear !== null) clear.hidden = !pageState.runtimeApiKeyConfigured;
  const acquire = el("modelAcquireFields");
  if (acquire !== null) acquire.hidden = !capabilityAvailable("model_acquisition");

  // The local runtime lists what its server runs: stopped, it lists nothing,
  // while its models are the installed files, one of them chosen.
  const localIdle =
    pageState.frontRuntimeId === "mvd-local-gguf" && pageState.runtimeListState === "no_models" && (pageState.selectedModel !== "" || pageState.storedModels.length > 0);
  const listState = localIdle ? "available" : pageState.runtimeListState;
  const status = el("runtimeStatus");
  // Which thing failed, its own words folded beneath, and « Réessayer » beside it.
  if (status !== null) showFailure(status, runtimeStatusText(pageState.frontRuntimeId, listState, pageState.runtimeDetail, pageState.runtimeDetailCode));
  const retry = el("runtimeRetryBtn");
  if (retry !== null) retry.hidden = !retryableListState(listState);
  const caps = el("runtimeCapabilities");
  if (caps !== null) {
    // A runtime that does not answer offers nothing: its capabilities are not listed.
    caps.hidden = listState === "unavailable" || listState === "configuration_required";
    caps.innerHTML = pageState.runtimeCapabilities
      .filter(isRecord)
      .map((c) => {
        const id = text(c["id"]);
        return `<span class="capability${c["available"] === true ? " available" : ""}" data-capability="${escapeText(id)}">${escapeText(t(`runtime.capability.${id}`))}</span>`;
      })
      .join("");
  }
  renderOllama();
  fns.renderComposerRoles?.();
  fns.renderComposerModel?.();
}

function renderResidency(): void {
  const mode = el<HTMLSelectElement>("residencyModeSelect");
  if (mode instanceof HTMLSelectElement) mode.value = pageState.residencyMode;
  const keep = pageState.residencyMode === "keep";
  for (const [id, value] of [
    ["keepFront", pageState.keepFront],
    ["keepAgent", pageState.keepAgent],
    ["keepVision", pageState.keepVision],
    ["preloadModels", pageState.preloadModels],
  ] as const) {
    const box = el<HTMLInputElement>(id);
    if (!(box instanceof HTMLInputElement)) continue;
    box.checked = value;
    if (id !== "preloadModels") {
      const label = box.closest("label");
      if (label !== null) label.hidden = !keep;
    }
  }
  const note = el("residencyWarning");
  if (note !== null) {
    note.textContent = panel.residencyNote;
    note.hidden = panel.residencyNote === "";
  }
}

// The runtime's detail line and the code beside it, always set together.
function setRuntimeDetail(detail: string, code = ""): void {
  pageState.runtimeDetail = detail;
  pageState.runtimeDetailCode = code;
}

async function loadRuntimeSettings(): Promise<void> {
  bindPanel();
  ++listEpoch;
  try {
    const mine = ++loadGeneration;
    const saves = saveGeneration;
    const quiet = savesOnTheirWay === 0;
    const view = await invokeCommand("runtime_settings_get");
    if (mine === loadGeneration && quiet && saves === saveGeneration) applyView(view);
  } catch (error) {
    pageState.runtimeListState = "unavailable";
    // The cause (a damaged selection file, where it is kept) follows the state.
    setRuntimeDetail(errorText(error));
  } finally {
    ++listEpoch;
  }
  renderPanel();
}

const SLOW_LIST_MS = 1000;
let visionListAsked = false;

async function listFor(command: string, args: Record<string, unknown> = {}): Promise<ListResult> {
  try {
    return listResult(await invokeCommand(command, args));
  } catch {
    return listResult(null);
  }
}

// A list answers for the runtimes saved when it was asked: once a save or
// load came since, it no longer names the runtimes (the user may have chosen
// another one meanwhile, which a late answer would put back, or save back).
async function refreshRuntimeModels(): Promise<void> {
  const mine = listEpoch;
  // A runtime slow to answer (up to its 20 s wait) shows that it is asked.
  const waiting = setTimeout(() => {
    pageState.runtimeListState = "loading";
    setRuntimeDetail("");
    renderPanel();
  }, SLOW_LIST_MS);
  const front = await listFor("runtime_models_refresh");
  clearTimeout(waiting);
  pageState.runtimeModels = front.models;
  pageState.runtimeListState = front.state;
  setRuntimeDetail(front.detail, front.code);
  if (front.runtimeId !== null && mine === listEpoch) pageState.frontRuntimeId = pageState.runtimeId = front.runtimeId;
  followOllamaReach(front);
  // The front runtime's word shows at once, before the other roles' lists.
  renderPanel();
  const agent = await listFor("runtime_models_for_role", { role: "agent" });
  pageState.agentModels = agent.models;
  pageState.agentListState = agent.state;
  if (agent.runtimeId !== null && mine === listEpoch) pageState.agentRuntimeId = agent.runtimeId;
  if (mine === listEpoch && choosePreferredModels()) await saveSettings();
  if (pageState.visionRuntimeId !== "") {
    visionListAsked = true;
    const vision = await listFor("runtime_models_for_role", { role: "vision" });
    pageState.visionModels = vision.models;
    pageState.visionListState = vision.state;
  } else {
    pageState.visionModels = [];
  }
  renderPanel();
}

// Ollama's latest word, whichever list gave it: the status bar and the
// panel's Ollama rows say it (an Ollama that does not answer lists none, as
// its own list's failure leaves it).
function followOllamaReach(list: ListResult): void {
  if (list.runtimeId !== "ollama" || !["available", "no_models", "unavailable"].includes(list.state)) return;
  ollamaReach.state = panel.ollamaState = list.state;
  if (list.state !== "unavailable") return;
  pageState.models = [];
  pageState.runningModels = [];
}

// The profile's preferred front and coding models, when their runtimes list
// them and no model is chosen yet; true when one was taken.
function choosePreferredModels(): boolean {
  const envelope = pageState.profileEnvelope;
  const front = preferredModelChoice(pageState.frontRuntimeId, pageState.selectedModel, pageState.runtimeModels as string[], profilePreferredModel(envelope, "front"));
  const coding = preferredModelChoice(pageState.agentRuntimeId, pageState.codingModel, pageState.agentModels as string[], profilePreferredModel(envelope, "coding"));
  if (front !== null) {
    pageState.selectedModel = front;
    writePref(browserStorage(), PREF.frontModel, front);
  }
  if (coding !== null) {
    pageState.codingModel = coding;
    writePref(browserStorage(), PREF.codingModel, coding);
  }
  return front !== null || coding !== null;
}

async function testConnection(): Promise<void> {
  pageState.runtimeListState = "loading";
  setRuntimeDetail("");
  renderPanel();
  const mine = listEpoch;
  const result = await listFor("runtime_connection_test");
  pageState.runtimeListState = result.state;
  setRuntimeDetail(result.detail, result.code);
  pageState.runtimeModels = result.models;
  if (result.runtimeId !== null && mine === listEpoch) pageState.frontRuntimeId = pageState.runtimeId = result.runtimeId;
  followOllamaReach(result);
  renderPanel();
}

// One complete save; a failed save of the endpoint or the key says the
// configuration is required. The capability states follow each save.
async function saveSettings(change: KeyChange = {}, endpointChange = false): Promise<boolean> {
  ++listEpoch;
  const mine = ++saveGeneration;
  savesOnTheirWay += 1;
  try {
    const view = await invokeCommand("runtime_settings_save", { update: settingsUpdate(currentSelection(), change) }).finally(() => {
      savesOnTheirWay -= 1;
    });
    ++listEpoch;
    if (mine === saveGeneration) applyView(view);
    panel.saveError = "";
    renderPanel();
    void fns.loadCapabilities?.();
    return true;
  } catch (error) {
    ++listEpoch;
    panel.saveError = errorText(error);
    if (endpointChange) {
      pageState.runtimeListState = "configuration_required";
      setRuntimeDetail(panel.saveError);
    }
    renderPanel();
    return false;
  }
}

async function loadResidency(): Promise<void> {
  bindPanel();
  try {
    const view = await invokeCommand("residency_get");
    const v = isRecord(view) ? view : {};
    pageState.residencyMode = typeof v["mode"] === "string" ? v["mode"] : "auto";
    pageState.keepFront = v["keep_front"] === true;
    pageState.keepAgent = v["keep_agent"] === true;
    pageState.keepVision = v["keep_vision"] === true;
    pageState.preloadModels = v["preload"] === true;
  } catch {
    pageState.residencyMode = "auto";
  }
  renderResidency();
}

async function saveResidency(): Promise<void> {
  const mode = el<HTMLSelectElement>("residencyModeSelect");
  const checked = (id: string) => (el<HTMLInputElement>(id) as HTMLInputElement | null)?.checked === true;
  const args = {
    mode: mode instanceof HTMLSelectElement ? mode.value : pageState.residencyMode,
    keepFront: checked("keepFront"),
    keepAgent: checked("keepAgent"),
    keepVision: checked("keepVision"),
    preload: checked("preloadModels"),
  };
  try {
    await invokeCommand("residency_save", args);
    Object.assign(pageState, { residencyMode: args.mode, keepFront: args.keepFront, keepAgent: args.keepAgent, keepVision: args.keepVision, preloadModels: args.preload });
    panel.residencyNote = "Réglage enregistré.";
    renderResidency();
  } catch (error) {
    panel.residencyNote = `Enregistrement impossible : ${errorText(error)}`;
    await loadResidency();
  }
}

async function refreshOllamaModels(): Promise<void> {
  try {
    panel.ollamaState = await refreshOllamaLists();
  } catch {
    panel.ollamaState = "unavailable";
  }
  renderOllama();
}

function onChange(id: string, handler: (target: HTMLInputElement & HTMLSelectElement) => unknown): void {
  const node = el(id);
  node?.addEventListener("change", (event) => {
    void Promise.resolve(handler(event.target as HTMLInputElement & HTMLSelectElement)).catch(() => undefined);
  });
}

function bindPanel(): void {
  if (panel.bound || el("runtimeSelect") === null) return;
  panel.bound = true;
  const frontRuntime = async (value: string) => {
    if (!isRuntimeId(value)) return;
    pageState.frontRuntimeId = pageState.runtimeId = value;
    if (await saveSettings()) await refreshRuntimeModels();
    void refreshOllamaModels();
  };
  onChange("runtimeSelect", (s) => frontRuntime(s.value));
  onChange("frontRuntimeSelect", (s) => frontRuntime(s.value));
  onChange("agentRuntimeSelect", async (s) => {
    if (!isRuntimeId(s.value)) return;
    pageState.agentRuntimeId = s.value;
    if (await saveSettings()) await refreshRuntimeModels();
  });
  onChange("visionRuntimeSelect", async (s) => {
    pageState.visionRuntimeId = isRuntimeId(s.value) ? s.value : "";
    // A vision runtime alone binds nothing; it is saved with its model.
    if (pageState.visionRuntimeId === "") pageState.visionModel = "";
    if (pageState.visionRuntimeId === "" || pageState.visionModel !== "") await saveSettings();
    await refreshRuntimeModels();
  });
  onChange("frontModelSelect", (s) => {
    pageState.selectedModel = s.value;
    return saveSettings();
  });
  onChange("codingModelSelect", (s) => {
    pageState.codingModel = s.value;
    return saveSettings();
  });
  onChange("visionModelSelect", (s) => {
    pageState.visionModel = s.value;
    return saveSettings();
  });
  onChange("fastModelSelect", (s) => {
    pageState.fastModel = s.value;
    return saveSettings();
  });
  onChange("runtimeBaseUrl", async (input) => {
    pageState.runtimeBaseUrl = input.value.trim();
    await saveSettings({}, true);
    await refreshRuntimeModels();
  });
  onChange("runtimeApiKey", async (input) => {
    const key = input.value.trim();
    input.value = "";
    if (key !== "") await saveSettings({ apiKey: key }, true);
  });
  el("runtimeClearKeyBtn")?.addEventListener("click", () => void saveSettings({ clearApiKey: true }, true));
  el("runtimeRefreshBtn")?.addEventListener("click", () => void refreshRuntimeModels());
  el("runtimeTestBtn")?.addEventListener("click", () => void testConnection());
  el("runtimeRetryBtn")?.addEventListener("click", () => {
    void refreshRuntimeModels();
    void refreshOllamaModels();
  });
  for (const id of ["residencyModeSelect", "keepFront", "keepAgent", "keepVision", "preloadModels"]) onChange(id, () => saveResidency());
  document.addEventListener(MODEL_NAMES_EVENT, () => renderPanel());
}

registerFeature("runtime-settings", {
  loadRuntimeSettings,
  refreshRuntimeModels,
  loadResidency,
  refreshOllamaModels,
  saveRuntimeSettings: () => saveSettings(),
  applyRuntimeSettings: (view: unknown) => {
    ++saveGeneration;
    ++listEpoch;
    applyView(view);
    renderPanel();
  },
});
