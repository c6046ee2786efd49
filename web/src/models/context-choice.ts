// The composer's context choice, inside the context-usage popover: for a
// role served by the managed runtime, the sizes the model file offers (and
// automatic), the size its server serves, and the choice saved on the
// role's instance and the model reloaded with it. The served size is what
// the context use is counted against.
import { translate as t } from "../shell/dictionary";
import { findElement } from "../shell/elements";
import { contextSize, wholeNumber } from "../shell/figures";
import { invokeCommand } from "../shell/ipc";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { pageState } from "../shell/state";
import { browserStorage, isRecord } from "../shell/storage";
import {
  HW_TEXT,
  applyRoleContext,
  boardState,
  planFor,
  readPlans,
  recordContext,
  recordedContext,
} from "../hardware/hardware-board";

export const LOCAL_RUNTIME = "mvd-local-gguf";

export interface ComposerRole {
  role: "front" | "agent";
  model: string;
  runtime: string;
}

// The role the composer addresses: the agent in agent mode or when no
// discussion model is chosen, else the discussion role.
export function composerRole(state: typeof pageState = pageState): ComposerRole {
  const front = state.selectedModel.trim();
  if (state.interactionMode === "agent" || front === "")
    return { role: "agent", model: state.codingModel.trim(), runtime: state.agentRuntimeId };
  return { role: "front", model: front, runtime: state.frontRuntimeId };
}

export function currentRoleModel(): string {
  return composerRole().model;
}

export interface ContextStep {
  tokens: number;
  label: string;
}

// The sizes offered: automatic first, then the steps of
// model_context_options in their order.
export function contextSteps(options: unknown): ContextStep[] {
  const steps: ContextStep[] = [{ tokens: 0, label: "Auto" }];
  const list = isRecord(options) && Array.isArray(options["steps"]) ? options["steps"] : [];
  for (const step of list) {
    if (!isRecord(step) || typeof step["tokens"] !== "number" || step["selectable"] === false) continue;
    const label = typeof step["label"] === "string" && step["label"] !== "" ? step["label"] : contextSize(step["tokens"]);
    steps.push({ tokens: step["tokens"], label });
  }
  return steps;
}

// The served size by model, from role_context_view's `active`.
const served = new Map<string, number>();

export function servedContext(model: string): number {
  return served.get(model) ?? 0;
}

export async function refreshServedContext(model: string): Promise<number> {
  if (model === "") return 0;
  try {
    const view = await invokeCommand<unknown>("role_context_view", { model });
    const active = isRecord(view) && typeof view["active"] === "number" ? view["active"] : 0;
    if (active >= 512) served.set(model, active);
    else served.delete(model);
  } catch {
    // keeps what it knew
  }
  return servedContext(model);
}

// What role_context_options says of a model off the managed runtime.
export interface RoleOptions {
  model: string;
  window: number;
  source: string;
  fixed: boolean;
  steps: ContextStep[];
}

function readRoleOptions(value: unknown): RoleOptions | null {
  if (!isRecord(value) || typeof value["model"] !== "string") return null;
  const steps: ContextStep[] = [];
  for (const step of Array.isArray(value["steps"]) ? value["steps"] : [])
    if (isRecord(step) && typeof step["tokens"] === "number")
      steps.push({ tokens: step["tokens"], label: typeof step["label"] === "string" ? step["label"] : contextSize(step["tokens"]) });
  return {
    model: value["model"],
    window: typeof value["window"] === "number" ? value["window"] : 0,
    source: typeof value["window_source"] === "string" ? value["window_source"] : "",
    fixed: value["fixed"] === true,
    steps,
  };
}

// The role's options as the native side gives them; null when it cannot
// be asked.
export async function roleOptions(role: ComposerRole["role"]): Promise<RoleOptions | null> {
  try {
    return readRoleOptions(await invokeCommand<unknown>("role_context_options", { role }));
  } catch {
    return null;
  }
}

// Where a window comes from, as the gauge and the choice say it.
export function windowSourceText(source: string): string {
  const key = `context.source.${source}`;
  const text = t(key);
  return text === key ? "" : text;
}

// A refused question waiting for its model's size: sent again once one is
// chosen.
export interface PendingQuestion {
  noticeId: string;
  role: "front" | "agent";
}

interface ChoiceState {
  box: HTMLElement | null;
  model: string;
  options: unknown;
  role: RoleOptions | null;
  pending: PendingQuestion | null;
  status: string;
  busy: boolean;
  wasOpen: boolean;
}

const choice: ChoiceState = { box: null, model: "", options: null, role: null, pending: null, status: "", busy: false, wasOpen: false };

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text = ""): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== "") node.textContent = text;
  return node;
}

function redrawUsage(): void {
  fns.renderContextUsage?.();
}

// On opening: the served size, the sizes of the model file, and, when the
// page has recorded nothing for the model, the context of its plan.
async function loadChoice(active: ComposerRole): Promise<void> {
  choice.model = active.model;
  choice.status = "";
  await refreshServedContext(active.model);
  const store = browserStorage();
  if (recordedContext(store, active.model) === null) {
    try {
      const plan = planFor(readPlans(await invokeCommand<unknown>("hardware_board")), active.role, active.model);
      if (plan !== null) recordContext(store, active.model, plan.context_tokens);
    } catch {
      // nothing recorded: any size differs
    }
  }
  let options: unknown = boardState.contextOptions.get(active.model) ?? null;
  if (options === null) {
    try {
      options = await invokeCommand<unknown>("model_context_options", { model: active.model });
      boardState.contextOptions.set(active.model, options);
    } catch {
      options = null;
    }
  }
  if (choice.model === active.model) choice.options = options;
  renderChoice();
  redrawUsage();
}

// Off the managed runtime: what the model's runtime says of its sizes.
async function loadRoleChoice(active: ComposerRole): Promise<void> {
  choice.model = active.model;
  choice.status = "";
  const options = await roleOptions(active.role);
  if (choice.model === active.model) choice.role = options;
  renderChoice();
  redrawUsage();
}

// The size for a model the program does not serve: kept for the model
// (the next turns send it or count against it); a question refused for
// want of it goes again.
async function chooseRoleSize(size: number): Promise<void> {
  const active = composerRole();
  if (choice.busy || active.model === "") return;
  choice.busy = true;
  renderChoice();
  try {
    fns.saveRoleContext?.(active.model, size);
    await refreshServedContext(active.model);
    await loadRoleChoice(active);
    choice.status = t("context.size_saved", { size: contextSize(size) });
  } finally {
    choice.busy = false;
    renderChoice();
    redrawUsage();
  }
  const pending = choice.pending;
  choice.pending = null;
  if (pending !== null && pending.role === active.role) fns.askQuestionAgain?.(pending.noticeId);
}

async function choose(size: number): Promise<void> {
  const active = composerRole();
  if (choice.busy || active.model === "") return;
  choice.busy = true;
  renderChoice();
  const show = (text: string) => {
    choice.status = text;
    renderChoice();
  };
  try {
    await applyRoleContext(active.model, active.role, size, {
      store: browserStorage(),
      active: () => {
        const now = composerRole();
        return { model: now.model, role: now.role };
      },
      show,
    });
    await refreshServedContext(active.model);
  } finally {
    choice.busy = false;
    renderChoice();
    redrawUsage();
  }
}

function renderChoice(): void {
  const box = choice.box;
  if (box === null) return;
  const active = composerRole();
  const title = el("p", "context-choice-title", t("composer.context_row"));
  const parts: HTMLElement[] = [title];
  const status = el("p", "context-choice-status", choice.status);
  status.setAttribute("role", "status");
  if (active.model === "") {
    parts.push(el("p", "context-choice-note", t("composer.no_model")));
  } else if (active.runtime !== LOCAL_RUNTIME) {
    parts.push(...roleChoiceParts(active));
  } else if (pageState.sending && !choice.busy) {
    parts.push(el("p", "context-choice-note", HW_TEXT.busy));
  } else {
    const size = servedContext(active.model);
    if (size > 0) parts.push(el("p", "context-choice-served", t("context.served", { size: wholeNumber(size) })));
    const recorded = recordedContext(browserStorage(), active.model);
    const steps = contextSteps(choice.model === active.model ? choice.options : null);
    parts.push(stepsRow(steps, recorded, choice.busy, (tokens) => void choose(tokens)));
  }
  parts.push(status);
  box.replaceChildren(...parts);
}

function roleChoiceParts(active: ComposerRole): HTMLElement[] {
  const options = choice.model === active.model ? choice.role : null;
  if (options === null) return [];
  const source = windowSourceText(options.source);
  if (options.fixed) return [el("p", "context-choice-note", t("context.fixed_by_server", { size: contextSize(options.window) }))];
  const parts: HTMLElement[] = [];
  if (options.window >= 512)
    parts.push(el("p", "context-choice-served", t("context.window_now", { size: contextSize(options.window), source })));
  parts.push(stepsRow(options.steps, options.window, choice.busy || pageState.sending, (tokens) => void chooseRoleSize(tokens)));
  return parts;
}

// The row of sizes, the one in use pressed.
function stepsRow(steps: ContextStep[], current: number | null, disabled: boolean, pick: (tokens: number) => void): HTMLElement {
  const row = el("div", "context-choice-steps");
  row.setAttribute("role", "group");
  row.setAttribute("aria-label", t("composer.context_row"));
  for (const step of steps) {
    const button = el("button", "context-choice-step", step.label);
    button.type = "button";
    button.dataset["contextSize"] = String(step.tokens);
    button.setAttribute("aria-pressed", String(current === step.tokens));
    button.disabled = disabled;
    button.addEventListener("click", () => pick(step.tokens));
    row.append(button);
  }
  return row;
}

// The popover asks for its part at each draw; the part is one element kept
// between draws, filled again when the popover opens.
export function contextChoiceNode(): HTMLElement | null {
  if (typeof document === "undefined") return null;
  if (choice.box === null) {
    choice.box = el("div", "context-choice");
    choice.box.dataset["contextChoice"] = "";
  }
  const open = pageState.contextUsageOpen;
  if (open && !choice.wasOpen) {
    const active = composerRole();
    choice.options = null;
    choice.model = active.model;
    choice.role = null;
    if (active.model !== "" && active.runtime === LOCAL_RUNTIME) void loadChoice(active);
    else if (active.model !== "") void loadRoleChoice(active);
  }
  choice.wasOpen = open;
  renderChoice();
  return choice.box;
}

// From the options menu or a notice: the popover opened by its own button,
// the first size focused; from a refused question's notice, that question
// goes again once a size is chosen.
export function openContextChoice(pending: PendingQuestion | null = null): void {
  choice.pending = pending;
  if (!pageState.contextUsageOpen) findElement("contextUsageBtn")?.click();
  const first = choice.box?.querySelector<HTMLButtonElement>("button.context-choice-step");
  first?.focus({ preventScroll: true });
}

registerFeature("context", { openContextChoice, contextChoiceNode, servedContext, currentRoleModel, windowSourceText });
