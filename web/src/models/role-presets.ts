// The roles' presets: the "Configuration actuelle" cards of the models panel
// (agent, front, vision), their preset picker, and the chat's role menus for
// the front and vision roles. The agent moves through the preset switch;
// the other roles are given a preset, or any role taken off, with
// role_preset_configure, whose answer (the runtime settings) becomes the
// page's roles, runtimes and models.
import "../../styles/role-presets.css";
import { catalogState, type CatalogView } from "./catalog";
import { findElement } from "../shell/elements";
import { floatingMenuClosed, openFloatingMenu } from "../shell/floating-menus";
import { roleHardwareLine, BOARD_EVENT } from "../hardware/hardware-board";
import { invokeCommand } from "../shell/ipc";
import { escapeHtml } from "../shell/markup";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { presetDisplayName, presets, type PresetView } from "./presets";
import { pageState, type StoredModelEntry } from "../shell/state";
import { errorText } from "../shell/text";
import { MODEL_NAMES_EVENT, modelDisplayName } from "../shell/model-names";
import { translate as t } from "../shell/dictionary";
import { showView } from "../shell/app-shell";
import { CAPABILITY_EVENT } from "./capabilities";
import { modelFileMissing } from "./capability-lines";
import { modelOrigin } from "./downloads";

export type CardRole = "agent" | "front" | "vision";
export const CARD_ROLES: readonly CardRole[] = ["agent", "front", "vision"];
export const MENU_ROLES: readonly CardRole[] = ["front", "vision"];

export const ROLE_TEXT = {
  title: "Configuration actuelle",
  labels: { agent: "Agent", front: "Discussion", vision: "Vision" } as Record<CardRole, string>,
  off: "Désactivé",
  noAgent: "Aucun modèle sélectionné",
  change: "Changer",
  enable: "Activer",
  choose: "Choisir un modèle",
  disable: "Désactiver",
  picker: "Préréglages",
  close: "Fermer",
  addRole: "Ajouter un rôle",
  empty: "Aucun préréglage enregistré.",
  check: "✓",
} as const;

export interface RoleSlot {
  model: string;
  runtimeId: string;
}

export interface RoleCard {
  role: CardRole;
  label: string;
  name: string;
  line: string;
  buttons: string[];
  // The role's local model file is gone.
  missing: boolean;
}

// What the card of a role whose file is gone says and offers.
const missingTexts = () => ({
  line: t("local.model_missing"),
  downloadAgain: t("local.download_again"),
  chooseOther: t("local.choose_other_model"),
});

export function runtimeLabel(id: string): string {
  if (id === "ollama") return "Ollama";
  if (id === "openai-compatible") return "OpenAI compatible";
  return "Local MVD";
}

// The name a role's model goes by: the selected preset of that file, else
// its only preset, else the model's display name (a preset named after its
// file reads with the display name too).
export function presetNameFor(model: string, list: readonly PresetView[]): string {
  const mine = list.filter((p) => p.model_file === model);
  const selected = mine.find((p) => p.selected);
  if (selected !== undefined) return presetDisplayName(selected);
  if (mine.length === 1 && mine[0] !== undefined) return presetDisplayName(mine[0]);
  return modelDisplayName(model);
}

export function roleSlot(role: CardRole, state: Pick<typeof pageState, "codingModel" | "selectedModel" | "visionModel" | "agentRuntimeId" | "frontRuntimeId" | "visionRuntimeId"> = pageState): RoleSlot {
  if (role === "agent") return { model: state.codingModel, runtimeId: state.agentRuntimeId };
  if (role === "front") return { model: state.selectedModel, runtimeId: state.frontRuntimeId };
  return { model: state.visionModel, runtimeId: state.visionRuntimeId };
}

// `gone`: the role's model file is gone; `again`: whether it can be
// downloaded again (the page knows where it came from).
export function roleCard(
  role: CardRole,
  slot: RoleSlot,
  list: readonly PresetView[],
  hardwareLine: string,
  gone: { again: boolean } | null = null,
): RoleCard {
  const label = ROLE_TEXT.labels[role];
  if (slot.model === "") {
    return {
      role,
      label,
      name: role === "agent" ? ROLE_TEXT.noAgent : ROLE_TEXT.off,
      line: "",
      buttons: [role === "agent" ? ROLE_TEXT.choose : ROLE_TEXT.enable],
      missing: false,
    };
  }
  const name = presetNameFor(slot.model, list);
  if (gone !== null) {
    const texts = missingTexts();
    const buttons = [...(gone.again ? [texts.downloadAgain] : []), texts.chooseOther, ROLE_TEXT.disable];
    return { role, label, name, line: texts.line, buttons, missing: true };
  }
  const context = hardwareLine === "" ? "Contexte Auto" : hardwareLine;
  const [size, ...rest] = context.split(" · ");
  const line = [size, runtimeLabel(slot.runtimeId), ...rest].join(" · ");
  return { role, label, name, line, buttons: [ROLE_TEXT.change, ROLE_TEXT.disable], missing: false };
}

const CAPABILITY_FIELDS = { agent: "codingCapability", front: "frontCapability", vision: "visionCapability" } as const;

// Whether the program says the role's local model file is gone.
export function roleFileGone(role: CardRole, slot: RoleSlot, state: Pick<typeof pageState, (typeof CAPABILITY_FIELDS)[CardRole]> = pageState): boolean {
  return slot.runtimeId === "mvd-local-gguf" && modelFileMissing(state[CAPABILITY_FIELDS[role]], slot.model);
}

// The presets a role's picker offers: every one for the agent; for another
// role those whose model file the store lists as installed and whose
// catalog entry names the role.
export function pickerPresets(
  role: CardRole,
  list: readonly PresetView[],
  catalog: CatalogView | null,
  stored: readonly StoredModelEntry[],
): PresetView[] {
  if (role === "agent") return [...list];
  const suited = new Set<string>();
  for (const model of catalog?.models ?? []) {
    if (!model.candidate_roles.includes(role)) continue;
    for (const v of model.variants) {
      if (v.installed && v.installed_path !== "") suited.add(v.installed_path);
    }
  }
  const installed = new Set(stored.map((s) => s.path));
  return list.filter((p) => installed.has(p.model_file) && suited.has(p.model_file));
}

// --- the state of the views ---------------------------------------------------

export const rolesState = {
  running: false,
  picker: null as CardRole | null,
  pickerNote: "",
  cardsNote: "",
  menu: null as CardRole | null,
  menuNote: "",
  adding: false,
};

function busy(): boolean {
  return rolesState.running || pageState.presetSwitching || pageState.sending;
}

// Takes the runtime settings answered as the page's roles and redraws.
function takeSettings(view: unknown): void {
  if (fns.applyRuntimeSettings !== undefined) fns.applyRuntimeSettings(view);
}

// One role change; the failure text, or "" on success.
export async function configureRole(id: string, role: CardRole, enabled: boolean): Promise<string> {
  if (busy()) return "";
  rolesState.running = true;
  renderRoleViews();
  try {
    const view = await invokeCommand<unknown>("role_preset_configure", { id, role, enabled });
    takeSettings(view);
    return "";
  } catch (err) {
    return errorText(err).replace(/^Error: /, "") || "Erreur";
  } finally {
    rolesState.running = false;
  }
}

async function choosePicked(role: CardRole, id: string): Promise<void> {
  if (busy()) return;
  let failure = "";
  if (role === "agent") {
    try {
      if (fns.switchAgentPreset === undefined) throw new Error("Préréglage introuvable.");
      await fns.switchAgentPreset(id);
      await fns.loadRuntimeSettings?.();
    } catch (err) {
      failure = errorText(err).replace(/^Error: /, "");
    }
  } else {
    failure = await configureRole(id, role, true);
  }
  if (failure === "") {
    rolesState.picker = null;
    rolesState.pickerNote = "";
  } else {
    rolesState.pickerNote = failure;
  }
  renderRoleViews();
}

async function disableCard(role: CardRole): Promise<void> {
  if (busy()) return;
  rolesState.cardsNote = await configureRole("", role, false);
  renderRoleViews();
}

async function chooseInMenu(role: CardRole, id: string, enabled: boolean): Promise<void> {
  if (busy()) return;
  const failure = await configureRole(id, role, enabled);
  if (failure === "") {
    rolesState.menu = null;
    rolesState.menuNote = "";
  } else {
    rolesState.menuNote = failure;
  }
  renderRoleViews();
}

// --- drawing -------------------------------------------------------------------

function disabledAttr(): string {
  return busy() ? " disabled" : "";
}

export function cardsHtml(cards: readonly RoleCard[], note: string): string {
  const rows = cards
    .map((c) => {
      const again = missingTexts().downloadAgain;
      const buttons = c.buttons
        .map((b) => {
          const action = b === ROLE_TEXT.disable ? "disable" : c.missing && b === again ? "download" : "pick";
          return `<button type="button" data-role-action="${action}" data-role="${c.role}"${action === "disable" ? disabledAttr() : ""}>${escapeHtml(b)}</button>`;
        })
        .join("");
      const line =
        c.line === "" ? "" : `<span class="role-card-line${c.missing ? " role-card-missing" : ""}"${c.missing ? ' role="status"' : ""}>${escapeHtml(c.line)}</span>`;
      return `<div class="role-card${c.missing ? " is-missing" : ""}" data-role-card="${c.role}"><h5>${escapeHtml(c.label)}</h5><span class="role-card-name">${escapeHtml(c.name)}</span>${line}<div class="role-card-actions">${buttons}</div></div>`;
    })
    .join("");
  const status = note === "" ? "" : `<p class="status-text" role="status">${escapeHtml(note)}</p>`;
  return `<h4>${ROLE_TEXT.title}</h4><div class="role-cards">${rows}</div>${status}`;
}

export function pickerHtml(role: CardRole, offered: readonly PresetView[], note: string): string {
  const rows = offered
    .map((p) => `<button type="button" data-role-pick="${escapeHtml(p.id)}" data-role="${role}"${disabledAttr()}>${escapeHtml(presetDisplayName(p))}</button>`)
    .join("");
  const status = note === "" ? "" : `<p class="status-text" role="status">${escapeHtml(note)}</p>`;
  return `<h5>${ROLE_TEXT.picker}</h5><div class="role-picker-list">${rows}</div>${status}<button type="button" data-role-picker-close>${ROLE_TEXT.close}</button>`;
}

// A role's chat menu: every preset, "✓" on the one that is the role's model
// under the name shown for it, and the way to take the role off.
export function roleMenuHtml(role: CardRole, slot: RoleSlot, list: readonly PresetView[], note: string): string {
  const label = ROLE_TEXT.labels[role];
  const shown = slot.model === "" ? "" : presetNameFor(slot.model, list);
  const rows =
    list.length === 0
      ? `<p class="note">${ROLE_TEXT.empty}</p>`
      : list
          .map((p) => {
            const name = presetDisplayName(p);
            const mark = slot.model !== "" && p.model_file === slot.model && name === shown ? ` <span class="role-check">${ROLE_TEXT.check}</span>` : "";
            return `<button type="button" role="menuitem" data-role-menu-pick="${escapeHtml(p.id)}" data-role="${role}"${disabledAttr()}>${escapeHtml(name)} <span class="note">${escapeHtml(modelDisplayName(p.model_file))}</span>${mark}</button>`;
          })
          .join("");
  const off =
    slot.model === "" ? "" : `<button type="button" role="menuitem" data-role-menu-off data-role="${role}"${disabledAttr()}>${escapeHtml(`${ROLE_TEXT.disable} ${label}`)}</button>`;
  const status = `<p class="note role-menu-note" role="status">${escapeHtml(note)}</p>`;
  return `<div class="floating-menu role-menu" role="menu" data-role-menu="${role}"><div class="menu-group-title">${escapeHtml(`${label} · ${ROLE_TEXT.picker}`)}</div>${rows}${off}${status}</div>`;
}

export function composerRolesHtml(slots: Record<CardRole, RoleSlot>, list: readonly PresetView[]): string {
  const present = MENU_ROLES.filter((r) => slots[r].model !== "");
  const missing = MENU_ROLES.filter((r) => slots[r].model === "");
  const chips = present
    .map((r) => `<button type="button" class="composer-role" data-role-menu-open="${r}" aria-haspopup="menu">${escapeHtml(ROLE_TEXT.labels[r])} · ${escapeHtml(presetNameFor(slots[r].model, list))}</button>`)
    .join("");
  const add = missing.length === 0 ? "" : `<button type="button" class="composer-role" data-role-add aria-haspopup="menu">${ROLE_TEXT.addRole}</button>`;
  return chips + add;
}

function addMenuHtml(missing: readonly CardRole[]): string {
  const rows = missing
    .map((r) => `<button type="button" role="menuitem" data-role-menu-open="${r}">${escapeHtml(ROLE_TEXT.labels[r])}</button>`)
    .join("");
  return `<div class="floating-menu role-menu" role="menu" data-role-add-menu><div class="menu-group-title">${ROLE_TEXT.addRole}</div>${rows}</div>`;
}

function slots(): Record<CardRole, RoleSlot> {
  return { agent: roleSlot("agent"), front: roleSlot("front"), vision: roleSlot("vision") };
}

export function renderRoleCards(): void {
  if (typeof document === "undefined") return;
  const list = presets();
  const all = slots();
  const cards = findElement("roleCards");
  if (cards !== null) {
    cards.innerHTML = cardsHtml(
      CARD_ROLES.map((r) => {
        const gone = roleFileGone(r, all[r]) ? { again: modelOrigin(all[r].model) !== null } : null;
        return roleCard(r, all[r], list, all[r].model === "" ? "" : roleHardwareLine(r, all[r].model), gone);
      }),
      rolesState.cardsNote,
    );
  }
  const picker = findElement("rolePresetPicker");
  if (picker !== null) {
    const role = rolesState.picker;
    picker.hidden = role === null;
    picker.innerHTML = role === null ? "" : pickerHtml(role, pickerPresets(role, list, catalogState.view, pageState.storedModels), rolesState.pickerNote);
  }
}

export function renderComposerRoles(): void {
  if (typeof document === "undefined") return;
  const list = presets();
  const all = slots();
  const bar = document.getElementById("composerSecondaryRoles");
  if (bar !== null) bar.innerHTML = composerRolesHtml(all, list);
  const menus = document.getElementById("composerRoleMenus");
  if (menus !== null) {
    if (rolesState.menu !== null) menus.innerHTML = roleMenuHtml(rolesState.menu, all[rolesState.menu], list, rolesState.menuNote);
    else if (rolesState.adding) menus.innerHTML = addMenuHtml(MENU_ROLES.filter((r) => all[r].model === ""));
    else menus.innerHTML = "";
    if (menus.innerHTML === "") floatingMenuClosed(menus);
    else openFloatingMenu({ element: menus, anchor: bar, close: closeRoleMenus });
  }
}

function closeRoleMenus(): void {
  rolesState.menu = null;
  rolesState.adding = false;
  rolesState.menuNote = "";
  renderComposerRoles();
}

export function renderRoleViews(): void {
  renderRoleCards();
  renderComposerRoles();
}

function roleOf(el: Element): CardRole | null {
  const role = (el as HTMLElement).dataset["role"] ?? (el as HTMLElement).dataset["roleMenuOpen"] ?? "";
  return (CARD_ROLES as readonly string[]).includes(role) ? (role as CardRole) : null;
}

let bound = false;
export function bindRoleViews(root: Document): void {
  if (bound) return;
  bound = true;
  root.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target === null) return;
    const button = target.closest("button");
    if (button === null) {
      return;
    }
    const role = roleOf(button);
    if (button.matches("[data-role-action=download]") && role !== null) {
      downloadAgain(roleSlot(role).model);
    } else if (button.matches("[data-role-action=pick]") && role !== null) {
      rolesState.picker = role;
      rolesState.pickerNote = "";
      rolesState.cardsNote = "";
      renderRoleCards();
    } else if (button.matches("[data-role-action=disable]") && role !== null) {
      void disableCard(role);
    } else if (button.matches("[data-role-pick]") && role !== null) {
      void choosePicked(role, button.dataset["rolePick"] ?? "");
    } else if (button.matches("[data-role-picker-close]")) {
      rolesState.picker = null;
      rolesState.pickerNote = "";
      renderRoleCards();
    } else if (button.matches("[data-role-add]")) {
      rolesState.adding = !rolesState.adding;
      rolesState.menu = null;
      renderComposerRoles();
    } else if (button.matches("[data-role-menu-open]") && role !== null) {
      rolesState.adding = false;
      rolesState.menu = rolesState.menu === role ? null : role;
      rolesState.menuNote = "";
      renderComposerRoles();
    } else if (button.matches("[data-role-menu-pick]") && role !== null) {
      void chooseInMenu(role, button.dataset["roleMenuPick"] ?? "", true);
    } else if (button.matches("[data-role-menu-off]") && role !== null) {
      void chooseInMenu(role, "", false);
    }
  });
  root.addEventListener(BOARD_EVENT, () => renderRoleCards());
  root.addEventListener("mvd:stored-models", () => renderRoleCards());
  root.addEventListener(CAPABILITY_EVENT, () => renderRoleCards());
  root.addEventListener(MODEL_NAMES_EVENT, () => renderRoleViews());
}

// The role's gone file downloaded again from where it came, in the
// library, where the download shows its progress.
function downloadAgain(model: string): void {
  const origin = modelOrigin(model);
  if (origin === null || fns.startModelDownload === undefined) return;
  showView("library");
  void fns.startModelDownload(origin.repository, origin.file);
}

registerFeature("roles", {
  renderComposerRoles: () => {
    if (typeof document !== "undefined") bindRoleViews(document);
    renderRoleViews();
  },
});
