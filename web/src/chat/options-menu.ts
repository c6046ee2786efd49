// The chat's options menu, opened from the composer: the context, the model,
// the agent's autonomy, web access, the fast answers and the efforts. A row
// with choices opens a second page listing them. The settings controls that
// hold the same choices (Paramètres › Agent › Autonomie, the front effort,
// the resource policy) change the same page state and preference, so the two
// places always show one value.
import { translate as t } from "../shell/dictionary";
import { findElement } from "../shell/elements";
import { closeFloatingMenu, floatingMenuClosed, openFloatingMenu, placeFloatingMenu } from "../shell/floating-menus";
import { pageFunctions as fns, registerFeature, type WebAccessAvailability } from "../shell/page-functions";
import { PREF } from "../shell/preferences";
import { AUTONOMY_LEVELS, FRONT_EFFORTS, RESOURCE_POLICIES, WORK_EFFORTS, pageState } from "../shell/state";
import { type PrefStore, browserStorage, readJsonPref, writePref } from "../shell/storage";
import { refreshWebAccess, toggleWebAccess, webAccessAvailability } from "../browser/web-access";
import { answeringModel, turnWindow } from "./chat-view";
import { modelDisplayName } from "../shell/model-names";
import { wholeNumber } from "../shell/figures";

export const REASONING_CHOICES = ["provider", "off", "on"] as const;

// The settings a choice changes: its words, the page state's field and the
// preference.
const CHOICES = {
  autonomy: { values: AUTONOMY_LEVELS, field: "autonomy", pref: PREF.autonomy },
  front_effort: { values: FRONT_EFFORTS, field: "frontEffort", pref: PREF.frontEffort },
  work_effort: { values: WORK_EFFORTS, field: "workEffort", pref: PREF.workEffort },
  reasoning: { values: REASONING_CHOICES, field: "nativeReasoning", pref: PREF.nativeReasoning },
  resource: { values: RESOURCE_POLICIES, field: "resourcePolicy", pref: PREF.resourcePolicy },
} as const;

export type ChoiceKind = keyof typeof CHOICES;
// The menu's pages: the rows, or the choices of one row.
export type MenuPage = "root" | "autonomy" | "front_effort" | "work_effort" | "reasoning";
const PAGES: readonly MenuPage[] = ["root", "autonomy", "front_effort", "work_effort", "reasoning"];

type ChoiceState = Pick<typeof pageState, (typeof CHOICES)[ChoiceKind]["field"]>;

// Takes one choice when its word is known (and, for the front effort,
// offered by the profile): the page state and its preference change.
export function applyChoice(
  kind: ChoiceKind,
  value: string,
  offeredFront: readonly string[],
  state: ChoiceState = pageState,
  store: PrefStore = browserStorage(),
): boolean {
  const spec = CHOICES[kind];
  if (!(spec.values as readonly string[]).includes(value)) return false;
  if (kind === "front_effort" && !offeredFront.includes(value)) return false;
  state[spec.field] = value;
  writePref(store, spec.pref, value);
  return true;
}

export interface MenuInput {
  sending: boolean;
  contextTokens: number;
  contextChoice: boolean;
  model: string;
  modelMenu: boolean;
  autonomy: string;
  webAccess: "readonly" | "off";
  web: WebAccessAvailability;
  rapide: boolean;
  fastModel: string;
  frontEffort: string;
  workEffort: string;
  nativeReasoning: string;
}

export interface MenuRow {
  key: "context" | "model" | "autonomy" | "web" | "rapide" | "front_effort" | "work_effort" | "reasoning";
  label: string;
  value: string;
  // A switch has a state; the other rows open something.
  checked: boolean | null;
  disabled: boolean;
  // Why the row cannot do what it offers; empty when it can.
  note: string;
}

export function fastRoleReady(fastModel: string): boolean {
  return fastModel.trim() !== "";
}

function choiceLabel(kind: ChoiceKind, value: string): string {
  return kind === "autonomy" ? t(`autonomy.${value}`) : t(`options.${kind}.${value}`);
}

export function menuRows(input: MenuInput): MenuRow[] {
  const web = input.webAccess === "readonly";
  const fast = fastRoleReady(input.fastModel);
  return [
    { key: "context", label: t("composer.context_row"), value: `${wholeNumber(input.contextTokens)} tokens`, checked: null, disabled: !input.contextChoice, note: "" },
    {
      key: "model",
      label: t("composer.model_row"),
      value: input.model === "" ? t("composer.choose_model") : modelDisplayName(input.model),
      checked: null,
      disabled: !input.modelMenu,
      note: "",
    },
    { key: "autonomy", label: t("composer.autonomy_row"), value: choiceLabel("autonomy", input.autonomy), checked: null, disabled: false, note: "" },
    {
      key: "web",
      label: t("composer.web_row"),
      value: web ? t("composer.web_readonly") : t("composer.web_off"),
      checked: web,
      // Switching off is always possible, on only when it can be offered.
      disabled: input.sending || (!web && !input.web.available),
      note: input.web.available ? "" : input.web.reason,
    },
    {
      key: "rapide",
      label: t("composer.fast"),
      value: "",
      checked: fast && input.rapide,
      disabled: input.sending || !fast,
      note: fast ? "" : t("composer.fast_unavailable"),
    },
    { key: "front_effort", label: t("settings.front_effort"), value: choiceLabel("front_effort", input.frontEffort), checked: null, disabled: false, note: "" },
    { key: "work_effort", label: t("options.work_effort"), value: choiceLabel("work_effort", input.workEffort), checked: null, disabled: false, note: "" },
    { key: "reasoning", label: t("options.reasoning"), value: choiceLabel("reasoning", input.nativeReasoning), checked: null, disabled: false, note: "" },
  ];
}

export interface ChoiceRow {
  value: string;
  label: string;
  detail: string;
  checked: boolean;
  disabled: boolean;
}

const PAGE_FIELDS: Readonly<Record<Exclude<MenuPage, "root">, keyof MenuInput>> = {
  autonomy: "autonomy",
  front_effort: "frontEffort",
  work_effort: "workEffort",
  reasoning: "nativeReasoning",
};

export function choiceRows(page: Exclude<MenuPage, "root">, input: MenuInput, offeredFront: readonly string[]): ChoiceRow[] {
  const current = input[PAGE_FIELDS[page]];
  return (CHOICES[page].values as readonly string[]).map((value) => ({
    value,
    label: choiceLabel(page, value),
    detail: page === "autonomy" ? t(`autonomy.${value}.detail`) : "",
    checked: value === current,
    disabled: page === "front_effort" && !offeredFront.includes(value),
  }));
}

// --- the page's state and elements -------------------------------------------

function offeredFront(): string[] {
  return fns.frontEffortsOffered?.() ?? [...FRONT_EFFORTS];
}

function currentInput(): MenuInput {
  const model = answeringModel({
    mode: pageState.interactionMode,
    frontModel: pageState.selectedModel,
    codingModel: pageState.codingModel,
    visionModel: "",
    attachmentPath: "",
  });
  const modelTrigger = findElement("profileTrigger");
  return {
    sending: pageState.sending,
    // The size the model's server runs with, once known, as the composer's context use counts it.
    contextTokens: fns.servedContext?.(model) || turnWindow(readJsonPref(browserStorage(), PREF.roleContext), model, pageState.context),
    contextChoice: fns.openContextChoice !== undefined,
    model,
    modelMenu: modelTrigger instanceof HTMLButtonElement && !modelTrigger.disabled,
    autonomy: pageState.autonomy,
    webAccess: pageState.webAccess,
    web: webAccessAvailability(),
    rapide: pageState.rapide,
    fastModel: pageState.fastModel,
    frontEffort: pageState.frontEffort,
    workEffort: pageState.workEffort,
    nativeReasoning: pageState.nativeReasoning,
  };
}

function menuElement(): HTMLElement | null {
  return findElement("optionsMenu");
}

function span(className: string, text: string): HTMLSpanElement {
  const node = document.createElement("span");
  node.className = className;
  node.textContent = text;
  return node;
}

function rowNode(row: MenuRow): HTMLElement[] {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "options-row";
  button.dataset["option"] = row.key;
  button.disabled = row.disabled;
  button.append(span("options-label", row.label));
  if (row.value !== "") {
    // A long value is cut in the row; its whole text stays at hand.
    const value = span("options-value", row.value);
    value.title = row.value;
    button.append(value);
  }
  if (row.checked === null) {
    button.setAttribute("role", "menuitem");
    if (row.key !== "context" && row.key !== "model") button.append(span("options-next", "›"));
  } else {
    button.setAttribute("role", "menuitemcheckbox");
    button.setAttribute("aria-checked", String(row.checked));
    const knob = span("switch", "");
    knob.setAttribute("aria-checked", String(row.checked));
    knob.setAttribute("aria-hidden", "true");
    button.append(knob);
  }
  if (row.note === "") return [button];
  button.title = row.note;
  const note = document.createElement("p");
  note.className = "options-note";
  note.dataset["optionNote"] = row.key;
  note.textContent = row.note;
  return [button, note];
}

function choiceNode(row: ChoiceRow): HTMLElement {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "options-choice";
  button.dataset["choice"] = row.value;
  button.setAttribute("role", "menuitemradio");
  button.setAttribute("aria-checked", String(row.checked));
  button.disabled = row.disabled;
  const name = document.createElement("strong");
  name.textContent = row.label;
  button.append(name);
  if (row.detail !== "") button.append(span("mode-note", row.detail));
  return button;
}

export function renderOptionsMenu(): void {
  const menu = menuElement();
  if (menu === null) return;
  const input = currentInput();
  const page = pageState.menuMode as MenuPage;
  if (page === "root" || !PAGES.includes(page)) {
    menu.replaceChildren(...menuRows(input).flatMap(rowNode));
  } else {
    const back = document.createElement("button");
    back.type = "button";
    back.className = "options-back";
    back.dataset["optionsBack"] = "";
    back.setAttribute("role", "menuitem");
    back.textContent = `‹ ${t("options.back")}`;
    const title = span("menu-group-title", menuRows(input).find((r) => r.key === page)?.label ?? "");
    menu.replaceChildren(back, title, ...choiceRows(page, input, offeredFront()).map(choiceNode));
  }
  if (!menu.hidden) placeFloatingMenu();
}

function trigger(): HTMLElement | null {
  return findElement("optionsTrigger");
}

function closeOptionsMenu(): void {
  const menu = menuElement();
  if (menu !== null) menu.hidden = true;
  pageState.menuOpen = false;
  pageState.menuMode = "root";
  trigger()?.setAttribute("aria-expanded", "false");
  floatingMenuClosed(menu);
}

// The web-access status is asked again at every opening.
function askWebStatus(): void {
  void Promise.resolve(refreshWebAccess()).then(() => {
    if (pageState.menuOpen) renderOptionsMenu();
  });
}

function openOptionsMenu(): void {
  const menu = menuElement();
  if (menu === null) return;
  pageState.menuOpen = true;
  pageState.menuMode = "root";
  renderOptionsMenu();
  menu.hidden = false;
  trigger()?.setAttribute("aria-expanded", "true");
  openFloatingMenu({ element: menu, anchor: trigger(), close: closeOptionsMenu });
  askWebStatus();
}

// --- the settings controls of the same choices -------------------------------

const SETTINGS_SELECTS: ReadonlyArray<[string, ChoiceKind]> = [
  ["autonomySelect", "autonomy"],
  ["frontEffortSelect", "front_effort"],
  ["resourcePolicySelect", "resource"],
];

export function syncSettingsControls(): void {
  const offered = offeredFront();
  for (const [id, kind] of SETTINGS_SELECTS) {
    const select = findElement(id);
    if (!(select instanceof HTMLSelectElement)) continue;
    select.value = pageState[CHOICES[kind].field];
    if (kind === "front_effort") for (const option of select.options) option.disabled = !offered.includes(option.value);
  }
  const detail = findElement("autonomyDetail");
  if (detail !== null) detail.textContent = t(`autonomy.${pageState.autonomy}.detail`);
}

function choose(kind: ChoiceKind, value: string): void {
  applyChoice(kind, value, offeredFront());
  syncSettingsControls();
  if (pageState.menuOpen) renderOptionsMenu();
}

function onMenuClick(event: Event): void {
  const target = event.target instanceof Element ? event.target : null;
  if (target === null) return;
  if (target.closest("[data-options-back]") !== null) {
    pageState.menuMode = "root";
    renderOptionsMenu();
    return;
  }
  const choice = target.closest<HTMLButtonElement>("[data-choice]");
  if (choice !== null) {
    if (choice.disabled) return;
    const page = pageState.menuMode;
    pageState.menuMode = "root";
    if (page !== "root" && PAGES.includes(page as MenuPage)) choose(page as ChoiceKind, choice.dataset["choice"] ?? "");
    return;
  }
  const row = target.closest<HTMLButtonElement>("[data-option]");
  if (row === null || row.disabled) return;
  const key = row.dataset["option"] as MenuRow["key"];
  if (key === "context") {
    closeFloatingMenu();
    fns.openContextChoice?.();
  } else if (key === "model") {
    closeFloatingMenu();
    findElement("profileTrigger")?.click();
  } else if (key === "web") {
    if (pageState.sending) return;
    const refused = toggleWebAccess();
    renderOptionsMenu();
    if (refused === "") askWebStatus();
  } else if (key === "rapide") {
    if (pageState.sending || !fastRoleReady(pageState.fastModel)) return;
    pageState.rapide = !pageState.rapide;
    writePref(browserStorage(), PREF.rapide, pageState.rapide ? "on" : "off");
    renderOptionsMenu();
  } else {
    pageState.menuMode = key;
    renderOptionsMenu();
  }
}

let bound = false;

// Binds the composer's trigger, the menu and the settings controls; their
// elements keep their identity while the settings view is out of the
// document, so this runs once.
export function bindOptionsMenu(): void {
  if (bound) return;
  bound = true;
  trigger()?.addEventListener("click", () => {
    if (pageState.menuOpen) closeOptionsMenu();
    else openOptionsMenu();
  });
  menuElement()?.addEventListener("click", onMenuClick);
  for (const [id, kind] of SETTINGS_SELECTS) {
    const select = findElement(id);
    if (select instanceof HTMLSelectElement) select.addEventListener("change", () => choose(kind, select.value));
  }
  syncSettingsControls();
  // The profile may change what the front effort offers meanwhile.
  document.addEventListener("mvd:view-changed", () => {
    if (pageState.activeView === "settings") syncSettingsControls();
  });
}

registerFeature("autonomy", { closeComposerMenus: closeOptionsMenu });
