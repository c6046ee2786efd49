// Placement presets in the page: the last view list the native side
// answered (pageState.agentPresets), the presets dialog ("Mes préréglages")
// with its editor and naming form, and the library's saved-configuration
// cards. Every preset command answers the whole list, which replaces the
// kept one; the views redraw from it.
import "../../styles/presets.css";
import { findElement } from "../shell/elements";
import { modelFileName, readInventory } from "../hardware/gpu-inventory";
import { invokeCommand } from "../shell/ipc";
import { escapeHtml as e } from "../shell/markup";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { message } from "../shell/shell";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { errorText } from "../shell/text";
import { MODEL_NAMES_EVENT, modelDisplayName } from "../shell/model-names";

export interface PresetHint {
  tokens: number;
  label: string;
}

export interface PresetView {
  id: string;
  name: string;
  model_file: string;
  model_label: string;
  selected: boolean;
  tested_note: string;
  backend: string;
  gpu_mode: string;
  gpu_ids: string[];
  split_mode: string;
  tensor_split: number[];
  gpu_layers: number;
  cpu_weights: string;
  cpu_moe_layers: number;
  cpu_moe_all: boolean;
  hints: PresetHint[];
}

export interface AgentPresetRecord {
  id: string;
  name: string;
  model_file: string;
  runtime_id: string;
  backend: string;
  gpu_mode: string;
  gpu_ids: string[];
  split_mode: string;
  tensor_split: number[];
  gpu_layers: number;
  cpu_weights: string;
  cpu_moe_layers: number;
  cpu_moe_all: boolean;
  tested_note: string;
}

export const PRESET_TEXT = {
  title: "Mes préréglages",
  line: "Retrouvez vos configurations dans le chat. Le contexte se choisit séparément.",
  selected: " · sélectionné",
  none: "Aucun préréglage enregistré.",
  saveCurrent: "Enregistrer un préréglage",
  edit: "Modifier",
  duplicate: "Dupliquer",
  rename: "Renommer",
  remove: "Supprimer",
  unnamed: "Configurer le préréglage",
  gone: "Ce préréglage n’existe plus.",
  fresh: "Nouveau préréglage",
  close: "Fermer",
  cardSelected: "Sélectionné",
  configure: "Configurer",
  testContext: "Tester le contexte",
  noCards: "Aucune configuration sauvegardée",
  noCardsLine: "Créez un préréglage pour choisir votre modèle et enregistrer ses réglages GPU et RAM.",
  gpuOnly: "Poids uniquement sur GPU",
  ramAllowed: "Poids en RAM autorisés",
  nameLabel: "Nom du préréglage",
  namePlaceholder: "Ex. Code quotidien",
  save: "Enregistrer",
  cancel: "Annuler",
  saved: "Enregistrement réussi",
  applied: "Préréglage enregistré et appliqué",
  notApplied: "Préréglage enregistré, mais le placement n’a pas pu être appliqué. ",
  deleteTitle: "Supprimer cette configuration ?",
  deleteConfirm: "Confirmer la suppression",
  deleteKeeps: "Le fichier du modèle et les résultats des tests seront conservés.",
  deleteFailedOpen: "Impossible d’ouvrir la confirmation. Aucune configuration n’a été supprimée.",
  deleted: "Configuration supprimée",
  noGpu: "Détection des cartes indisponible. Le choix automatique reste disponible.",
  savedCard: " · carte enregistrée, détection à vérifier",
  needCard: "Choisissez au moins une carte, ou utilisez la sélection automatique.",
  badPart: "Chaque part doit être un nombre entier supérieur à zéro.",
  needLayerSplit: "Pour plusieurs cartes, choisissez la répartition par couches.",
  needRam: "Le placement des experts en RAM nécessite d’autoriser les poids en RAM.",
} as const;

export const BACKENDS: ReadonlyArray<[string, string]> = [
  ["", "Automatique"],
  ["cuda", "NVIDIA — CUDA"],
  ["vulkan", "Vulkan"],
  ["cpu", "Processeur uniquement"],
];
export const SPLITS: ReadonlyArray<[string, string]> = [
  ["layer", "Par couches — plusieurs GPU"],
  ["none", "Sans partage — une seule carte"],
];
export const WEIGHTS: ReadonlyArray<[string, string]> = [
  ["auto", "Automatique"],
  ["allowed", "Autoriser une partie du modèle en RAM"],
  ["forbidden", "Poids uniquement sur GPU"],
];

// --- reading the answers -----------------------------------------------------

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const strs = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export function readPresetViews(value: unknown): PresetView[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isRecord).map((v) => ({
    id: str(v["id"]),
    name: str(v["name"]),
    model_file: str(v["model_file"]),
    model_label: str(v["model_label"]),
    selected: v["selected"] === true,
    tested_note: str(v["tested_note"]),
    backend: str(v["backend"]),
    gpu_mode: str(v["gpu_mode"]),
    gpu_ids: strs(v["gpu_ids"]),
    split_mode: str(v["split_mode"]),
    tensor_split: Array.isArray(v["tensor_split"]) ? v["tensor_split"].map(num) : [],
    gpu_layers: num(v["gpu_layers"]),
    cpu_weights: str(v["cpu_weights"]),
    cpu_moe_layers: num(v["cpu_moe_layers"]),
    cpu_moe_all: v["cpu_moe_all"] === true,
    hints: Array.isArray(v["hints"])
      ? v["hints"].filter(isRecord).map((h) => ({ tokens: num(h["tokens"]), label: str(h["label"]) }))
      : [],
  }));
}

export function presets(): PresetView[] {
  return readPresetViews(pageState.agentPresets);
}

// The name a preset goes by beside the models: a preset named after its
// file (the name a first preset is given, its file's stem, or that stem
// and a suffix such as " · RAM") reads with the model's display name in
// place of the stem; a name the user gave stays as it is.
export function presetDisplayName(preset: Pick<PresetView, "name" | "model_file" | "model_label">): string {
  const label = preset.model_label;
  if (label === "" || !preset.name.startsWith(label)) return preset.name;
  const rest = preset.name.slice(label.length);
  if (rest !== "" && !rest.startsWith(" ")) return preset.name;
  return `${modelDisplayName(preset.model_file)}${rest}`;
}

// --- pure view rules ---------------------------------------------------------

export interface GpuDevice {
  id: string;
  name: string;
  usable: boolean;
}

export interface GpuChoice {
  id: string;
  label: string;
  usable: boolean;
  checked: boolean;
  disabled: boolean;
}

// One box per detected card, ticked when saved, disabled when the card is
// not usable and not already chosen; a saved card that is not detected is
// listed after them as unusable. `empty` is the line shown when no card is
// detected at all.
export function presetGpuChoices(
  devices: readonly GpuDevice[],
  savedIds: readonly string[],
): { choices: GpuChoice[]; empty: string } {
  const choices: GpuChoice[] = devices.map((d) => {
    const checked = savedIds.includes(d.id);
    return { id: d.id, label: d.name || d.id, usable: d.usable, checked, disabled: !d.usable && !checked };
  });
  for (const id of savedIds) {
    if (devices.some((d) => d.id === id) || choices.some((c) => c.id === id)) continue;
    choices.push({ id, label: id + PRESET_TEXT.savedCard, usable: false, checked: true, disabled: false });
  }
  return { choices, empty: devices.length === 0 ? PRESET_TEXT.noGpu : "" };
}

// The page's GPU list (the inventory answer kept by the GPU view).
export function pageGpuDevices(): GpuDevice[] {
  const inv = readInventory(pageState.hardwareGpus);
  return (inv?.gpus ?? []).map((g) => ({ id: g.id, name: g.name, usable: g.compatible })).filter((g) => g.id !== "");
}

export interface EditorValues {
  id: string;
  name: string;
  modelFile: string;
  backend: string;
  manual: boolean;
  // The ticked cards in the order they are shown, with their part as typed.
  ticked: Array<{ id: string; part: string }>;
  splitMode: string;
  cpuWeights: string;
  gpuLayers: number;
  cpuMoeLayers: number;
  cpuMoeAll: boolean;
}

const WHOLE = /^\s*\d+\s*$/;

// The first of the four checks that fails, else "".
export function presetFormError(v: EditorValues): string {
  if (v.manual && v.ticked.length === 0) return PRESET_TEXT.needCard;
  if (v.manual && v.ticked.some((t) => !WHOLE.test(t.part) || Number(t.part) < 1)) return PRESET_TEXT.badPart;
  if (v.manual && v.ticked.length > 1 && v.splitMode !== "layer") return PRESET_TEXT.needLayerSplit;
  if (v.cpuWeights === "forbidden" && (v.cpuMoeLayers > 0 || v.cpuMoeAll)) return PRESET_TEXT.needRam;
  return "";
}

// What the editor sends: the stored cards still ticked in their stored
// order, then the newly ticked ones; the parts in the same order; the
// stored GPU mode kept only when the chosen ids are the stored ones.
export function buildPresetRecord(v: EditorValues, stored: PresetView | null): AgentPresetRecord {
  let ids: string[] = [];
  let split: number[] = [];
  let mode = "auto";
  if (v.manual) {
    const storedIds = stored?.gpu_ids ?? [];
    const kept = storedIds.filter((id) => v.ticked.some((t) => t.id === id));
    const added = v.ticked.map((t) => t.id).filter((id) => !storedIds.includes(id));
    ids = [...kept, ...added];
    split = ids.map((id) => Number(v.ticked.find((t) => t.id === id)?.part ?? "1"));
    mode = stored !== null && ids.join(",") === storedIds.join(",") ? stored.gpu_mode : "selected";
  }
  return {
    id: v.id,
    name: v.name.trim(),
    model_file: v.modelFile,
    runtime_id: "mvd-local-gguf",
    backend: v.backend,
    gpu_mode: mode,
    gpu_ids: ids,
    split_mode: v.splitMode,
    tensor_split: split,
    gpu_layers: v.gpuLayers,
    cpu_weights: v.cpuWeights,
    cpu_moe_layers: v.cpuMoeLayers,
    cpu_moe_all: v.cpuMoeAll,
    tested_note: "",
  };
}

export function backendLabel(backend: string): string {
  if (backend === "cuda") return "CUDA";
  if (backend === "vulkan") return "Vulkan";
  if (backend === "cpu") return "CPU";
  return "Automatique";
}

export function weightsLabel(p: PresetView): string {
  if (p.cpu_weights === "forbidden") return PRESET_TEXT.gpuOnly;
  if (p.cpu_weights === "allowed" || p.cpu_moe_layers > 0 || p.cpu_moe_all) return PRESET_TEXT.ramAllowed;
  return "";
}

// The options of a choice, with a stored value that is none of them.
export function choiceOptions(
  known: ReadonlyArray<[string, string]>,
  stored: string,
  kind: "backend" | "split",
): Array<[string, string]> {
  const out: Array<[string, string]> = [...known];
  if (known.some(([v]) => v === stored)) return out;
  if (kind === "backend") out.push([stored, `${stored} — enregistré`]);
  else out.push([stored, stored === "" ? "Défaut du moteur" : `${stored} — réglage enregistré à vérifier`]);
  return out;
}

// Deleting waits while a preset change, a reply, a context save or a
// context test runs.
export function deleteBlocked(): boolean {
  const s = pageState as unknown as Record<string, unknown>;
  return s["presetSwitching"] === true || s["sending"] === true || s["contextSaving"] === true || s["contextTesting"] === true;
}

// --- loading -----------------------------------------------------------------

let dialogMode: { kind: "list" } | { kind: "edit"; id: string } | { kind: "new" } | null = null;

function keep(value: unknown): void {
  pageState.agentPresets = readPresetViews(value);
  renderSavedModels();
  if (dialogMode?.kind === "list") renderDialog();
  fns.renderComposerRoles?.();
}

export async function loadAgentPresets(): Promise<void> {
  try {
    keep(await invokeCommand<unknown>("agent_presets_get"));
  } catch {
    keep([]);
  }
}

async function send(cmd: string, args: Record<string, unknown>): Promise<void> {
  keep(await invokeCommand<unknown>(cmd, args));
}

const cleanError = (err: unknown): string => errorText(err).replace(/^Error: /, "");

// --- the library cards -------------------------------------------------------

export function renderSavedModels(): void {
  const panel = findElement("savedModelsPanel");
  if (panel === null) return;
  const list = presets();
  const head = `<div class="saved-models-head"><button type="button" data-preset-open="list">${e(PRESET_TEXT.title)}</button><span class="saved-models-status" role="status"></span></div>`;
  if (list.length === 0) {
    panel.innerHTML = `${head}<div class="saved-models-empty"><strong>${e(PRESET_TEXT.noCards)}</strong><p>${e(PRESET_TEXT.noCardsLine)}</p></div>`;
    return;
  }
  const testable = typeof fns.runPresetBenchmark === "function";
  const blocked = deleteBlocked();
  const cards = list
    .map((p) => {
      const facts = [modelFileName(p.model_file), backendLabel(p.backend)];
      if (p.gpu_ids.length > 0) facts.push(`${p.gpu_ids.length} GPU`);
      const weights = weightsLabel(p);
      if (weights !== "") facts.push(weights);
      const hints = p.hints.map((h) => `<li>${e(h.label)}</li>`).join("");
      return `<article class="saved-model-card${p.selected ? " selected" : ""}" data-preset-id="${e(p.id)}">
  <h3>${e(presetDisplayName(p))}${p.selected ? ` <span class="badge">${e(PRESET_TEXT.cardSelected)}</span>` : ""}</h3>
  <p class="saved-model-facts">${facts.map((f) => `<span>${e(f)}</span>`).join(" ")}</p>
  ${hints !== "" ? `<ul class="saved-model-hints">${hints}</ul>` : ""}
  <div class="saved-model-actions">
    <button type="button" data-preset-open="edit" data-id="${e(p.id)}">${e(PRESET_TEXT.configure)}</button>
    <button type="button" data-preset-test="${e(p.id)}"${testable ? "" : " disabled"}>${e(PRESET_TEXT.testContext)}</button>
    ${blocked ? "" : `<button type="button" data-preset-delete="${e(p.id)}">${e(PRESET_TEXT.remove)}</button>`}
  </div>
</article>`;
    })
    .join("");
  panel.innerHTML = `${head}<div class="saved-model-cards">${cards}</div>`;
}

// --- the dialog --------------------------------------------------------------

function dialog(): HTMLDialogElement | null {
  const d = findElement("presetDialog");
  return d instanceof HTMLDialogElement ? d : null;
}

export function openPresetDialog(mode: { kind: "list" } | { kind: "edit"; id: string } | { kind: "new" }): void {
  const d = dialog();
  if (d === null) return;
  dialogMode = mode;
  renderDialog();
  if (!d.open) {
    try {
      d.showModal();
    } catch {
      d.setAttribute("open", "");
    }
  }
}

function closeDialog(): void {
  dialogMode = null;
  const d = dialog();
  if (d === null) return;
  if (d.open) d.close();
  d.innerHTML = "";
}

function dialogStatus(text: string): void {
  const line = dialog()?.querySelector(".preset-status");
  if (line) line.textContent = text;
}

function renderDialog(): void {
  const d = dialog();
  if (d === null || dialogMode === null) return;
  const closeButton = `<button type="button" class="preset-close" data-preset-close>${e(PRESET_TEXT.close)}</button>`;
  if (dialogMode.kind === "list") {
    const list = presets();
    const blocked = deleteBlocked();
    const items =
      list.length === 0
        ? `<p class="preset-empty">${e(PRESET_TEXT.none)}</p>`
        : `<ul class="preset-list">${list
            .map((p) => {
              const hints = p.hints.map((h) => h.label).join(" · ");
              return `<li data-preset-id="${e(p.id)}">
  <strong class="preset-name">${e(presetDisplayName(p))}</strong>
  <span class="preset-model">${e(modelFileName(p.model_file) + (p.selected ? PRESET_TEXT.selected : ""))}</span>
  ${hints !== "" ? `<span class="preset-hints">${e(hints)}</span>` : ""}
  ${p.tested_note !== "" ? `<span class="preset-note">${e(p.tested_note)}</span>` : ""}
  <span class="preset-actions">
    <button type="button" data-preset-open="edit" data-id="${e(p.id)}">${e(PRESET_TEXT.edit)}</button>
    <button type="button" data-preset-duplicate="${e(p.id)}">${e(PRESET_TEXT.duplicate)}</button>
    <button type="button" data-preset-rename="${e(p.id)}">${e(PRESET_TEXT.rename)}</button>
    ${blocked ? "" : `<button type="button" data-preset-delete="${e(p.id)}">${e(PRESET_TEXT.remove)}</button>`}
  </span>
</li>`;
            })
            .join("")}</ul>`;
    d.innerHTML = `<div class="preset-dialog-body">
  <h2>${e(PRESET_TEXT.title)}</h2>
  <p>${e(PRESET_TEXT.line)}</p>
  ${items}
  <div class="preset-naming-slot"></div>
  <p class="preset-status" role="status"></p>
  <div class="preset-foot">
    <button type="button" data-preset-open="new">${e(PRESET_TEXT.fresh)}</button>
    <button type="button" data-preset-save-current>${e(PRESET_TEXT.saveCurrent)}</button>
    ${closeButton}
  </div>
</div>`;
    return;
  }
  if (dialogMode.kind === "edit") {
    const id = dialogMode.id;
    const p = presets().find((x) => x.id === id) ?? null;
    if (p === null) {
      d.innerHTML = `<div class="preset-dialog-body"><h2>${e(PRESET_TEXT.unnamed)}</h2><p>${e(PRESET_TEXT.gone)}</p><div class="preset-foot">${closeButton}</div></div>`;
      return;
    }
    d.innerHTML = `<div class="preset-dialog-body"><h2>${e(p.name || PRESET_TEXT.unnamed)}</h2>${editorHtml(p)}</div>`;
  } else {
    d.innerHTML = `<div class="preset-dialog-body"><h2>${e(PRESET_TEXT.fresh)}</h2>${editorHtml(null)}</div>`;
  }
  void fillModelChoices(p0());
}

function p0(): PresetView | null {
  if (dialogMode?.kind !== "edit") return null;
  const id = dialogMode.id;
  return presets().find((x) => x.id === id) ?? null;
}

function options(list: ReadonlyArray<[string, string]>, value: string): string {
  return list
    .map(([v, label]) => `<option value="${e(v)}"${v === value ? " selected" : ""}>${e(label)}</option>`)
    .join("");
}

function gpuRows(savedIds: readonly string[], parts: readonly number[]): string {
  const { choices, empty } = presetGpuChoices(pageGpuDevices(), savedIds);
  const rows = choices
    .map((c) => {
      const at = savedIds.indexOf(c.id);
      const part = at >= 0 && parts[at] !== undefined && parts[at]! >= 1 ? parts[at] : 1;
      return `<div class="preset-gpu${c.usable ? "" : " unusable"}">
  <label><input type="checkbox" name="gpu" value="${e(c.id)}"${c.checked ? " checked" : ""}${c.disabled ? " disabled" : ""} /> ${e(c.label)}</label>
  <label>Part <input type="number" name="part" data-gpu="${e(c.id)}" min="1" step="1" value="${part}" /></label>
</div>`;
    })
    .join("");
  return `${empty !== "" ? `<p class="preset-gpu-empty">${e(empty)}</p>` : ""}${rows}`;
}

function editorHtml(p: PresetView | null): string {
  const manual = p !== null && p.gpu_ids.length > 0;
  const weights = p?.cpu_weights || "auto";
  return `<form class="preset-editor">
  <label>${e(PRESET_TEXT.nameLabel)} <input name="name" required maxlength="120" value="${e(p?.name ?? "")}" /></label>
  <label>Modèle <select name="model_file">${p !== null ? `<option value="${e(p.model_file)}" selected>${e(modelFileName(p.model_file))}</option>` : ""}</select></label>
  <label>Moteur d’exécution <select name="backend">${options(choiceOptions(BACKENDS, p?.backend ?? "", "backend"), p?.backend ?? "")}</select></label>
  <fieldset class="preset-gpus"><legend>Cartes graphiques</legend>
    <label><input type="radio" name="gpu_choice" value="auto"${manual ? "" : " checked"} /> Automatique</label>
    <label><input type="radio" name="gpu_choice" value="selected"${manual ? " checked" : ""} /> Choisir mes cartes</label>
    ${gpuRows(p?.gpu_ids ?? [], p?.tensor_split ?? [])}
  </fieldset>
  <label>Répartition du modèle <select name="split_mode">${options(choiceOptions(SPLITS, p?.split_mode ?? "layer", "split"), p?.split_mode ?? "layer")}</select></label>
  <label>Utilisation de la RAM pour les poids <select name="cpu_weights">${options(WEIGHTS.some(([v]) => v === weights) ? WEIGHTS : [...WEIGHTS, [weights, `${weights} — enregistré`]], weights)}</select></label>
  <details class="preset-advanced"><summary>Réglages avancés</summary>
    <label>Nombre de couches sur GPU <input type="number" name="gpu_layers" min="0" step="1" value="${p?.gpu_layers ?? 0}" /></label>
    <label>Couches avec experts en RAM <input type="number" name="cpu_moe_layers" min="0" step="1" value="${p?.cpu_moe_layers ?? 0}" /></label>
    <label class="preset-check"><input type="checkbox" name="cpu_moe_all"${p?.cpu_moe_all ? " checked" : ""} /> Tous les experts en RAM</label>
  </details>
  <p class="preset-status" role="status"></p>
  <div class="preset-foot">
    <button type="submit">${e(PRESET_TEXT.save)}</button>
    <button type="button" data-preset-open="list">${e(PRESET_TEXT.cancel)}</button>
  </div>
</form>`;
}

// The installed model files, the preset's own file first.
async function fillModelChoices(p: PresetView | null): Promise<void> {
  let files: string[] = [];
  try {
    const list = await invokeCommand<unknown>("model_store_list");
    files = Array.isArray(list) ? list.filter(isRecord).map((m) => str(m["path"])).filter((x) => x !== "") : [];
  } catch {
    files = [];
  }
  const select = dialog()?.querySelector<HTMLSelectElement>("select[name=model_file]");
  if (!select) return;
  const current = p?.model_file ?? "";
  // The files other presets already place count as installed too.
  const known = [current, ...files, ...presets().map((x) => x.model_file)].filter((f) => f !== "");
  const all = [...new Set(known)];
  select.innerHTML = all
    .map((f) => `<option value="${e(f)}"${f === current ? " selected" : ""}>${e(modelFileName(f))}</option>`)
    .join("");
}

function intOf(form: HTMLFormElement, name: string): number {
  const v = Number((form.elements.namedItem(name) as HTMLInputElement | null)?.value ?? "0");
  return Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0;
}

export function readEditor(form: HTMLFormElement, id: string): EditorValues {
  const field = (name: string): string => (form.elements.namedItem(name) as HTMLInputElement | null)?.value ?? "";
  const manual = form.querySelector<HTMLInputElement>("input[name=gpu_choice][value=selected]")?.checked === true;
  const ticked = [...form.querySelectorAll<HTMLInputElement>("input[name=gpu]:checked")].map((box) => ({
    id: box.value,
    part: form.querySelector<HTMLInputElement>(`input[name=part][data-gpu="${CSS.escape(box.value)}"]`)?.value ?? "1",
  }));
  return {
    id,
    name: field("name"),
    modelFile: field("model_file"),
    backend: field("backend"),
    manual,
    ticked,
    splitMode: field("split_mode"),
    cpuWeights: field("cpu_weights"),
    gpuLayers: intOf(form, "gpu_layers"),
    cpuMoeLayers: intOf(form, "cpu_moe_layers"),
    cpuMoeAll: form.querySelector<HTMLInputElement>("input[name=cpu_moe_all]")?.checked === true,
  };
}

async function submitEditor(form: HTMLFormElement): Promise<void> {
  if (form.dataset["saving"] === "true") return;
  const stored = p0();
  const id = dialogMode?.kind === "edit" ? dialogMode.id : "";
  const values = readEditor(form, id);
  const status = form.querySelector(".preset-status");
  const say = (t: string): void => {
    if (status) status.textContent = t;
  };
  // The name field is required: a blank one does not pass the form's own check.
  if (!form.reportValidity()) return;
  const problem = presetFormError(values);
  if (problem !== "") {
    say(problem);
    return;
  }
  const record = buildPresetRecord(values, stored);
  form.dataset["saving"] = "true";
  try {
    await send(id === "" ? "agent_preset_create" : "agent_preset_update", { preset: record });
    let done: string = PRESET_TEXT.saved;
    if (stored !== null && stored.selected && typeof fns.switchAgentPreset === "function") {
      try {
        await fns.switchAgentPreset(id);
        done = PRESET_TEXT.applied;
      } catch (err) {
        done = PRESET_TEXT.notApplied + cleanError(err);
      }
    }
    // Back to the list, which the answer has redrawn, with the outcome.
    openPresetDialog({ kind: "list" });
    dialogStatus(done);
  } catch (err) {
    say(cleanError(err));
  } finally {
    form.dataset["saving"] = "false";
  }
}

// --- naming and deleting -----------------------------------------------------

function openNaming(id: string): void {
  const slot = dialog()?.querySelector(".preset-naming-slot");
  if (!slot) return;
  const p = presets().find((x) => x.id === id);
  slot.innerHTML = `<form class="preset-naming" data-id="${e(id)}">
  <label>${e(PRESET_TEXT.nameLabel)} <input name="name" maxlength="120" placeholder="${e(PRESET_TEXT.namePlaceholder)}" value="${e(p?.name ?? "")}" /></label>
  <button type="submit">${e(PRESET_TEXT.save)}</button>
</form>`;
  slot.querySelector<HTMLInputElement>("input[name=name]")?.focus();
}

async function submitNaming(form: HTMLFormElement): Promise<void> {
  if (form.dataset["saving"] === "true") return;
  const name = (form.elements.namedItem("name") as HTMLInputElement | null)?.value.trim() ?? "";
  if (name === "") return;
  const id = form.dataset["id"] ?? "";
  form.dataset["saving"] = "true";
  try {
    if (id !== "") await send("agent_preset_rename", { id, name });
    else await send("agent_preset_save_current", { name });
    dialogStatus(PRESET_TEXT.saved);
  } catch (err) {
    form.dataset["saving"] = "false";
    const line = form.querySelector(".preset-naming-error") ?? form.appendChild(document.createElement("p"));
    line.className = "preset-naming-error";
    line.textContent = cleanError(err);
  }
}

function showDone(text: string): void {
  dialogStatus(text);
  const line = findElement("savedModelsPanel")?.querySelector(".saved-models-status");
  if (line) line.textContent = text;
}

export async function confirmDelete(id: string): Promise<void> {
  if (deleteBlocked()) return;
  const p = presets().find((x) => x.id === id);
  if (!p) return;
  const ask = document.createElement("dialog");
  ask.className = "preset-confirm";
  ask.innerHTML = `<p><strong>${e(PRESET_TEXT.deleteTitle)}</strong></p>
<p>${e(`Vous allez supprimer la configuration « ${p.name} ».`)}</p>
<p>${e(PRESET_TEXT.deleteKeeps)}</p>
<div class="preset-foot"><button type="button" value="cancel">${e(PRESET_TEXT.cancel)}</button><button type="button" value="confirm">${e(PRESET_TEXT.deleteConfirm)}</button></div>`;
  (dialog()?.open ? dialog()! : document.body).appendChild(ask);
  const answer = new Promise<boolean>((resolve) => {
    ask.addEventListener("click", (event) => {
      const b = (event.target as Element).closest("button");
      if (b === null) return;
      resolve(b.value === "confirm");
    });
    ask.addEventListener("cancel", () => resolve(false));
  });
  try {
    ask.showModal();
  } catch {
    ask.remove();
    showDone(PRESET_TEXT.deleteFailedOpen);
    return;
  }
  const yes = await answer;
  ask.close();
  ask.remove();
  if (!yes) return;
  try {
    await send("agent_preset_delete", { id });
    showDone(PRESET_TEXT.deleted);
  } catch (err) {
    await message(cleanError(err));
  }
}

// --- wiring ------------------------------------------------------------------

export function bindPresetViews(root: Pick<Document, "addEventListener">): void {
  root.addEventListener("click", (event: Event) => {
    const start = event.target as Element | null;
    if (start === null || typeof start.closest !== "function") return;
    // The menus that offer presets read the list afresh when they open.
    if (start.closest('#profileTrigger, #composerRoleMenus button, [data-preset-picker], [data-library="configurations"]') !== null)
      void loadAgentPresets();
    const button = start.closest("button");
    if (!(button instanceof HTMLButtonElement) || button.closest("#presetDialog, #savedModelsPanel") === null) return;
    const data = button.dataset;
    if (data["presetOpen"] === "list") openPresetDialog({ kind: "list" });
    else if (data["presetOpen"] === "new") openPresetDialog({ kind: "new" });
    else if (data["presetOpen"] === "edit") openPresetDialog({ kind: "edit", id: data["id"] ?? "" });
    else if (data["presetClose"] !== undefined) closeDialog();
    else if (data["presetSaveCurrent"] !== undefined) openNaming("");
    else if (data["presetRename"] !== undefined) openNaming(data["presetRename"]);
    else if (data["presetDuplicate"] !== undefined)
      send("agent_preset_duplicate", { id: data["presetDuplicate"] }).catch((err) => dialogStatus(cleanError(err)));
    else if (data["presetDelete"] !== undefined) void confirmDelete(data["presetDelete"]);
    else if (data["presetTest"] !== undefined) void fns.runPresetBenchmark?.(data["presetTest"]);
    else return;
    event.preventDefault();
  });
  root.addEventListener("submit", (event: Event) => {
    const form = event.target;
    if (!(form instanceof HTMLFormElement) || form.closest("#presetDialog") === null) return;
    event.preventDefault();
    if (form.classList.contains("preset-editor")) void submitEditor(form);
    else if (form.classList.contains("preset-naming")) void submitNaming(form);
  });
}

if (typeof document !== "undefined") {
  bindPresetViews(document);
  // The names known change: the presets named after their file read again.
  document.addEventListener(MODEL_NAMES_EVENT, () => {
    renderSavedModels();
    if (dialogMode !== null) renderDialog();
  });
}
registerFeature("profiles", { loadAgentPresets });
