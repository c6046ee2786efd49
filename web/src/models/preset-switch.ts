// The agent's move onto a saved preset from the composer's model menu, and
// the page function the preset editor and the agent picker call. One switch
// at a time; a failure leaves a notice and, when the configuration was put
// back, a way to return to the preset that was active.
import { invokeCommand } from "../shell/ipc";
import { translate as t } from "../shell/dictionary";
import { escapeHtml } from "../shell/markup";
import { floatingMenuClosed, openFloatingMenu } from "../shell/floating-menus";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { PREF } from "../shell/preferences";
import { presetDisplayName, presets, type PresetView } from "./presets";
import { isProjectorFile } from "./downloads";
import { chatState } from "../chat/conversations";
import { pageState } from "../shell/state";
import { browserStorage, isRecord, readJsonPref, writePref, type PrefStore } from "../shell/storage";
import { MODEL_NAMES_EVENT, modelDisplayName } from "../shell/model-names";

export const SWITCH_TEXT = {
  saving: "Attendez l’enregistrement du contexte.",
  busy: "Changement impossible pendant une réponse ou un chargement.",
  loading: "Chargement…",
  failed: "Chargement impossible.",
  failedBack: "Chargement impossible. Rouvrez Modèles pour revenir à votre préréglage.",
  rejected: "Chargement impossible. Rouvrez Modèles pour réessayer.",
  group: "Mes préréglages",
  rowsBusy: "Changement impossible pendant une réponse.",
  back: "Revenir au préréglage précédent",
} as const;

export const switchState = { running: false, notice: "", backId: "" };

export interface SwitchAnswer {
  ok: boolean;
  active_id: string;
  previous_id: string;
  model_file: string;
  context_kept: number;
  error: string;
  restored: boolean;
}

export function readSwitchAnswer(v: unknown): SwitchAnswer {
  const r = isRecord(v) ? v : {};
  const s = (k: string) => (typeof r[k] === "string" ? (r[k] as string) : "");
  return {
    ok: r["ok"] === true,
    active_id: s("active_id"),
    previous_id: s("previous_id"),
    model_file: s("model_file"),
    context_kept: typeof r["context_kept"] === "number" ? (r["context_kept"] as number) : 0,
    error: s("error"),
    restored: r["restored"] === true,
  };
}

function cleanError(err: unknown): string {
  const text = err instanceof Error ? err.message : String(err);
  return text.replace(/^Error: /, "");
}

let statusText = "";
function setStatus(text: string): void {
  statusText = text;
  if (typeof document === "undefined") return;
  const el = document.getElementById("modelBootStatus");
  if (el !== null) {
    el.textContent = text;
    el.hidden = text === "";
  }
}
export function switchStatus(): string {
  return statusText;
}

function pageFlag(key: string): boolean {
  return (pageState as unknown as Record<string, unknown>)[key] === true;
}

function estimatedUse(): number {
  const usage = pageState.contextUsage;
  return usage !== null && typeof usage.used_tokens === "number" ? usage.used_tokens : 0;
}

// Records the new agent model and its kept context in the page's storage.
export function keepSwitchedModel(store: PrefStore, model: string, context: number): void {
  pageState.codingModel = model;
  pageState.agentRuntimeId = "mvd-local-gguf";
  writePref(store, PREF.codingModel, model);
  const stored = readJsonPref(store, PREF.roleContext);
  const table: Record<string, unknown> = isRecord(stored) ? { ...stored } : {};
  table[model] = context;
  writePref(store, PREF.roleContext, JSON.stringify(table));
}

export async function switchAgentPreset(id: string, store: PrefStore = browserStorage()): Promise<SwitchAnswer> {
  if (pageFlag("contextSaving")) {
    switchState.notice = SWITCH_TEXT.saving;
    renderPresetMenu();
    throw new Error(SWITCH_TEXT.saving);
  }
  if (pageState.sending || switchState.running) {
    switchState.notice = SWITCH_TEXT.busy;
    renderPresetMenu();
    throw new Error(SWITCH_TEXT.busy);
  }
  const workspace = pageState.workspace;
  const conversation = chatState.conversationStore.active_id;
  switchState.running = true;
  pageState.presetSwitching = true;
  switchState.notice = "";
  switchState.backId = "";
  setStatus(SWITCH_TEXT.loading);
  renderPresetMenu();
  try {
    let raw: unknown;
    try {
      raw = await invokeCommand<unknown>("agent_preset_switch", { id });
    } catch (err) {
      await reloadViews();
      switchState.notice = cleanError(err);
      setStatus(SWITCH_TEXT.rejected);
      throw err;
    }
    await reloadViews();
    const answer = readSwitchAnswer(raw);
    if (!answer.ok) {
      switchState.notice = answer.error !== "" ? answer.error : SWITCH_TEXT.failed;
      if (answer.restored) switchState.backId = answer.previous_id;
      setStatus(SWITCH_TEXT.failedBack);
      throw new Error(switchState.notice);
    }
    if (answer.model_file !== "") {
      keepSwitchedModel(store, answer.model_file, answer.context_kept);
      const same = pageState.workspace === workspace && chatState.conversationStore.active_id === conversation;
      if (same && answer.context_kept >= 512 && estimatedUse() > answer.context_kept && fns.compactContext) {
        await fns.compactContext();
      }
    }
    return answer;
  } finally {
    switchState.running = false;
    pageState.presetSwitching = false;
    if (statusText === SWITCH_TEXT.loading) setStatus("");
    renderPresetMenu();
  }
}

async function reloadViews(): Promise<void> {
  if (fns.loadAgentPresets) await fns.loadAgentPresets();
}

// The menu's rows: the group, one row per preset (the selected one ticked,
// all disabled while a reply or a switch runs), the notice and the way back.
export interface MenuModel {
  rows: { id: string; label: string; selected: boolean; disabled: boolean }[];
  note: string;
  notice: string;
  backId: string;
}

export function presetMenuModel(views: PresetView[], busy: boolean, notice: string, backId: string): MenuModel {
  return {
    rows: views.map((v) => ({ id: v.id, label: presetDisplayName(v), selected: v.selected, disabled: busy })),
    note: busy ? SWITCH_TEXT.rowsBusy : "",
    notice,
    backId: notice !== "" ? backId : "",
  };
}

// The role the composer's menu chooses a model for, by the composer's mode.
export function composerRole(mode: string): "front" | "agent" {
  return mode === "ask" ? "front" : "agent";
}

export const modelMenu = { role: "agent" as "front" | "agent", models: [] as string[], notice: "", generation: 0 };

function roleModel(role: "front" | "agent"): string {
  return role === "front" ? pageState.selectedModel : pageState.codingModel;
}

function roleRuntime(role: "front" | "agent"): string {
  return role === "front" ? pageState.frontRuntimeId : pageState.agentRuntimeId;
}

// The models group: the installed model files for the managed runtime (a
// vision projector is no model), else what the role's runtime lists; the
// role's model ticked.
export function modelGroupHtml(models: readonly string[], current: string, busy: boolean, local: boolean, notice: string): string {
  const title = escapeHtml(t("runtime.models"));
  const rows = models
    .map(
      (m) =>
        `<button type="button" role="menuitemradio" class="menu-row" data-choose-model="${escapeHtml(m)}"` +
        ` aria-checked="${m === current}"${busy ? " disabled" : ""} title="${escapeHtml(m)}">` +
        `<span class="menu-tick">${m === current ? "✓" : ""}</span>${escapeHtml(modelDisplayName(m))}</button>`,
    )
    .join("");
  const empty = models.length === 0 ? `<div class="menu-note">${escapeHtml(t(local ? "hf.empty" : "runtime.no_models"))}</div>` : "";
  const note = notice !== "" ? `<div class="menu-notice" role="status">${escapeHtml(notice)}</div>` : "";
  return `<div class="menu-group" role="group" aria-label="${title}"><div class="menu-group-title">${title}</div>${rows}${empty}</div>${note}`;
}

// Reads the models the menu lists for the composer's role.
async function loadMenuModels(): Promise<void> {
  const mine = ++modelMenu.generation;
  const role = composerRole(pageState.interactionMode);
  if (role !== modelMenu.role) {
    modelMenu.role = role;
    modelMenu.models = [];
  }
  let models: string[];
  if (roleRuntime(role) === "mvd-local-gguf") {
    await fns.refreshModelStore?.();
    models = pageState.storedModels.filter((m) => !isProjectorFile(m)).map((m) => m.path).filter((p) => p !== "");
  } else {
    try {
      const list = await invokeCommand<unknown>("runtime_models_for_role", { role });
      const raw = isRecord(list) && Array.isArray(list["models"]) ? list["models"] : [];
      models = raw.filter((m): m is string => typeof m === "string");
    } catch {
      models = [];
    }
  }
  if (mine !== modelMenu.generation) return;
  modelMenu.role = role;
  modelMenu.models = models;
}

// Makes the chosen model the role's model in the runtime selection.
export async function chooseMenuModel(model: string): Promise<void> {
  if (pageState.sending || switchState.running) {
    modelMenu.notice = SWITCH_TEXT.rowsBusy;
    renderPresetMenu();
    return;
  }
  const role = modelMenu.role;
  const before = roleModel(role);
  if (model === before) return;
  if (role === "front") pageState.selectedModel = model;
  else pageState.codingModel = model;
  modelMenu.notice = "";
  const saved = (await fns.saveRuntimeSettings?.()) ?? false;
  if (!saved) {
    if (role === "front") pageState.selectedModel = before;
    else pageState.codingModel = before;
    modelMenu.notice = SWITCH_TEXT.failed;
  }
  renderComposerModel();
  renderPresetMenu();
  const el = menu();
  if (saved && el !== null) el.hidden = true;
}

// The trigger's label: the composer role's model, or the invitation.
export function renderComposerModel(): void {
  if (typeof document === "undefined") return;
  const label = document.getElementById("profileModel");
  if (label === null) return;
  const model = roleModel(composerRole(pageState.interactionMode));
  label.textContent = model === "" ? t("composer.choose_model") : modelDisplayName(model);
}

export function presetMenuHtml(m: MenuModel): string {
  const rows = m.rows
    .map(
      (r) =>
        `<button type="button" role="menuitemradio" class="menu-row" data-switch-preset="${escapeHtml(r.id)}"` +
        ` aria-checked="${r.selected}"${r.disabled ? " disabled" : ""}>` +
        `<span class="menu-tick">${r.selected ? "✓" : ""}</span>${escapeHtml(r.label)}</button>`,
    )
    .join("");
  const note = m.note !== "" ? `<div class="menu-note">${escapeHtml(m.note)}</div>` : "";
  const notice = m.notice !== "" ? `<div class="menu-notice" role="status">${escapeHtml(m.notice)}</div>` : "";
  const back =
    m.backId !== ""
      ? `<button type="button" role="menuitem" class="menu-row" data-switch-back="${escapeHtml(m.backId)}">${SWITCH_TEXT.back}</button>`
      : "";
  return `<div class="menu-group" role="group" aria-label="${SWITCH_TEXT.group}"><div class="menu-group-title">${SWITCH_TEXT.group}</div>${rows}</div>${note}${notice}${back}`;
}

function menu(): HTMLElement | null {
  return typeof document === "undefined" ? null : document.getElementById("profileMenu");
}

export function renderPresetMenu(): void {
  const el = menu();
  if (el === null) return;
  const busy = pageState.sending || switchState.running;
  const role = modelMenu.role;
  const models = modelGroupHtml(modelMenu.models, roleModel(role), busy, roleRuntime(role) === "mvd-local-gguf", modelMenu.notice);
  el.innerHTML = models + presetMenuHtml(presetMenuModel(presets(), busy, switchState.notice, switchState.backId));
}

// Choosing a row: the selected preset does nothing; failures stay in the menu's notice.
export async function choosePreset(id: string): Promise<void> {
  const chosen = presets().find((p) => p.id === id);
  if (chosen === undefined || chosen.selected) return;
  await switchAgentPreset(id).catch(() => undefined);
}

export function bindPresetSwitch(root: Document): void {
  root.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target === null) return;
    const trigger = target.closest<HTMLElement>("#profileTrigger");
    if (trigger !== null) {
      const el = menu();
      if (el === null) return;
      renderPresetMenu();
      el.hidden = !el.hidden;
      if (el.hidden) floatingMenuClosed(el);
      else openFloatingMenu({ element: el, anchor: trigger, close: () => {
          el.hidden = true;
        },
      });
      // The views may be older than the last change made elsewhere.
      if (!el.hidden) {
        modelMenu.notice = "";
        void loadMenuModels().then(renderPresetMenu, () => undefined);
        void reloadViews().then(renderPresetMenu, () => undefined);
      }
      return;
    }
    const model = target.closest<HTMLElement>("[data-choose-model]");
    if (model !== null && !(model as HTMLButtonElement).disabled) {
      void chooseMenuModel(model.dataset["chooseModel"] ?? "");
      return;
    }
    const row = target.closest<HTMLElement>("[data-switch-preset]");
    if (row !== null && !(row as HTMLButtonElement).disabled) {
      void choosePreset(row.dataset["switchPreset"] ?? "");
      return;
    }
    const back = target.closest<HTMLElement>("[data-switch-back]");
    if (back !== null) void switchAgentPreset(back.dataset["switchBack"] ?? "").catch(() => undefined);
  });
}

if (typeof document !== "undefined") {
  bindPresetSwitch(document);
  // The trigger and an open menu name the models by the names now known.
  document.addEventListener(MODEL_NAMES_EVENT, () => {
    renderComposerModel();
    if (menu()?.hidden === false) renderPresetMenu();
  });
}

registerFeature("roles", { switchAgentPreset: (id: string) => switchAgentPreset(id), renderComposerModel });
