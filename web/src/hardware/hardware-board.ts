// The hardware board as the page uses it: the models panel keeps its plans
// and devices (stale answers dropped), each local role's "Contexte" line,
// the composer's context choice, the saving of a benchmark's recommended
// context, and the hidden board container's action buttons.
import { findElement } from "../shell/elements";
import { contextSize } from "../shell/figures";
import { invokeCommand } from "../shell/ipc";
import { provideFunctions } from "../shell/page-functions";
import { PREF } from "../shell/preferences";
import { pageState } from "../shell/state";
import { type PrefStore, isRecord, readJsonPref, writePref } from "../shell/storage";

export interface BoardPlan {
  instance_id: string;
  model_file: string;
  roles: string[];
  requested_gpu_ids: string[];
  cpu_weights: string;
  context_tokens: number;
}

export interface BoardDevice {
  id: string;
  name: string;
  usable: boolean;
}

export const HW_TEXT = {
  busy: "Disponible après la tâche.",
  modelChanged: "Le modèle actif a changé. Rouvrez le choix du contexte.",
  noPlan: "Configurez cette instance dans IA & Modèles avant de choisir son contexte.",
  reloading: "Rechargement du modèle…",
  reloaded: "Modèle rechargé. La conversation et sa mémoire sont conservées.",
  confirm: "Enregistrer ce contexte pour le prochain chargement ?",
  confirmReserve:
    "Ce résultat présente une réserve de mémoire ou de vitesse. Enregistrer quand même ce contexte pour le prochain chargement ?",
  stale: "Résultat devenu périmé. Relancez le test.",
  notOnePlan: "Sélectionnez le contexte dans le bloc Matériel de l’instance concernée.",
  saved: "Contexte enregistré. Il sera utilisé au prochain chargement du modèle.",
} as const;

export const boardState = {
  plans: [] as BoardPlan[],
  devices: [] as BoardDevice[],
  // The number of the latest board call; an answer to an older one is dropped.
  call: 0,
  // model_context_options by model file, asked once per file.
  contextOptions: new Map<string, unknown>(),
};

// The event the role cards redraw on once the board's answer is kept; its
// detail holds the kept plans.
export const BOARD_EVENT = "mvd:hardware-board";

function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

function textList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

function readPlan(v: unknown): BoardPlan | null {
  if (!isRecord(v) || typeof v["instance_id"] !== "string" || typeof v["model_file"] !== "string") return null;
  return {
    instance_id: v["instance_id"],
    model_file: v["model_file"],
    roles: textList(v["roles"]),
    requested_gpu_ids: textList(v["requested_gpu_ids"]),
    cpu_weights: typeof v["cpu_weights"] === "string" ? v["cpu_weights"] : "",
    context_tokens: typeof v["context_tokens"] === "number" ? v["context_tokens"] : 0,
  };
}

function readDevice(v: unknown): BoardDevice | null {
  if (!isRecord(v) || typeof v["id"] !== "string") return null;
  return { id: v["id"], name: typeof v["name"] === "string" ? v["name"] : v["id"], usable: v["usable"] === true };
}

export function readPlans(board: unknown): BoardPlan[] {
  if (!isRecord(board) || !Array.isArray(board["plans"])) return [];
  return board["plans"].map(readPlan).filter((p): p is BoardPlan => p !== null);
}

function readDevices(board: unknown): BoardDevice[] {
  if (!isRecord(board) || !Array.isArray(board["devices"])) return [];
  return board["devices"].map(readDevice).filter((d): d is BoardDevice => d !== null);
}

// The page compares model paths without case and with either slash.
export function samePath(a: string, b: string): boolean {
  const norm = (p: string) => p.trim().replace(/\\/g, "/").toLowerCase();
  return a !== "" && norm(a) === norm(b);
}


export function planFor(plans: BoardPlan[], role: string, model: string): BoardPlan | null {
  return plans.find((p) => p.roles.includes(role) && samePath(p.model_file, model)) ?? null;
}

// "Contexte 8K", "Contexte Auto", with " · Multi-GPU" for a plan on several
// cards; empty when no plan serves the role with that model.
export function roleHardwareLine(role: string, model: string, plans: BoardPlan[] = boardState.plans): string {
  const plan = planFor(plans, role, model);
  if (plan === null) return "";
  const size = plan.context_tokens >= 512 ? contextSize(plan.context_tokens) : "Auto";
  return `Contexte ${size}${plan.requested_gpu_ids.length > 1 ? " · Multi-GPU" : ""}`;
}

// Each draw of the models panel asks for the board; the redraw that follows
// its answer goes through BOARD_EVENT and does not ask again.
export async function loadHardwareBoard(): Promise<void> {
  const call = ++boardState.call;
  let board: unknown;
  try {
    board = await invokeCommand<unknown>("hardware_board");
  } catch {
    return;
  }
  if (call !== boardState.call) return;
  boardState.plans = readPlans(board);
  boardState.devices = readDevices(board);
  for (const plan of boardState.plans) {
    const model = plan.model_file;
    if (boardState.contextOptions.has(model)) continue;
    boardState.contextOptions.set(model, null);
    try {
      boardState.contextOptions.set(model, await invokeCommand<unknown>("model_context_options", { model }));
    } catch {
      // the line falls back to the plan's own context
    }
  }
  if (call !== boardState.call) return;
  if (typeof document !== "undefined") document.dispatchEvent(new CustomEvent(BOARD_EVENT, { detail: { plans: boardState.plans } }));
}

export function recordContext(store: PrefStore, model: string, size: number): void {
  const stored = readJsonPref(store, PREF.roleContext);
  const table: Record<string, unknown> = isRecord(stored) ? { ...stored } : {};
  table[model] = size;
  writePref(store, PREF.roleContext, JSON.stringify(table));
}

export function recordedContext(store: PrefStore, model: string): number | null {
  const stored = readJsonPref(store, PREF.roleContext);
  const size = isRecord(stored) ? stored[model] : undefined;
  return typeof size === "number" ? size : null;
}

function applyChoice(plan: BoardPlan, role: string, model: string, cpuWeights: string, size: number) {
  return {
    choice: {
      instance_id: plan.instance_id,
      role,
      model_file: model,
      gpu_id: null,
      cpu_weights: cpuWeights,
      context_tokens: size,
      action: "apply",
    },
  };
}

export interface RoleContextHost {
  store: PrefStore;
  // The composer's model and role now, to see whether they changed meanwhile.
  active(): { model: string; role: string };
  show(text: string): void;
}

// The composer's context choice for a local role: the size (0 = automatic)
// saved on the role's instance, then the model reloaded with it. Gives the
// last text shown; "" when the size is the one already recorded.
export async function applyRoleContext(model: string, role: string, size: number, host: RoleContextHost): Promise<string> {
  const say = (text: string) => {
    host.show(text);
    return text;
  };
  if (pageState.sending) return say(HW_TEXT.busy);
  if (recordedContext(host.store, model) === size) return "";
  try {
    const plans = readPlans(await invokeCommand<unknown>("hardware_board"));
    const now = host.active();
    if (!samePath(now.model, model) || now.role !== role) return say(HW_TEXT.modelChanged);
    const plan = planFor(plans, role, model);
    if (plan === null) return say(HW_TEXT.noPlan);
    await invokeCommand<unknown>("hardware_configure", applyChoice(plan, role, model, "", size));
    recordContext(host.store, model, size);
    say(HW_TEXT.reloading);
    await invokeCommand<unknown>("local_model_context_reload", { modelFile: model, role });
    return say(HW_TEXT.reloaded);
  } catch (err) {
    return say(errorText(err));
  }
}

export interface ContextSaveHost {
  store: PrefStore;
  confirm(text: string): boolean | Promise<boolean>;
  show(text: string): void;
}

function calibrationStillValid(status: unknown): boolean {
  if (!isRecord(status) || !isRecord(status["record"])) return false;
  return status["record"]["valid"] === true && status["record"]["stale"] !== true;
}

// A benchmark's recommended context saved on the model's one instance for
// its next load. Gives the text shown; "" when the user declined.
export async function saveRecommendedContext(
  modelFile: string,
  context: number,
  reserve: boolean,
  host: ContextSaveHost,
): Promise<string> {
  if (!(await host.confirm(reserve ? HW_TEXT.confirmReserve : HW_TEXT.confirm))) return "";
  const say = (text: string) => {
    host.show(text);
    return text;
  };
  try {
    const status = await invokeCommand<unknown>("model_calibration_status", { modelFile });
    if (!calibrationStillValid(status)) return say(HW_TEXT.stale);
    const plans = readPlans(await invokeCommand<unknown>("hardware_board")).filter((p) => samePath(p.model_file, modelFile));
    const plan = plans.length === 1 ? plans[0] : undefined;
    if (plan === undefined) return say(HW_TEXT.notOnePlan);
    const role = plan.roles[0] ?? "front";
    await invokeCommand<unknown>("hardware_configure", applyChoice(plan, role, plan.model_file, plan.cpu_weights, context));
    recordContext(host.store, modelFile, context);
    if (context >= 512) await invokeCommand<unknown>("role_context_save", { model: modelFile, configured: context });
    void loadHardwareBoard();
    return say(HW_TEXT.saved);
  } catch (err) {
    return say(errorText(err));
  }
}

const ACTIONS = [
  ["hwApply", "apply"],
  ["hwShare", "share"],
  ["hwSplit", "split"],
  ["hwDetach", "detach"],
] as const;

function field(board: HTMLElement, attribute: string, id: string): HTMLInputElement | HTMLSelectElement | null {
  for (const el of Array.from(board.querySelectorAll<HTMLInputElement | HTMLSelectElement>(`[${attribute}]`)))
    if (el.getAttribute(attribute) === id) return el;
  return null;
}

// The choice a board button sends, read from the controls of its instance.
export function boardButtonChoice(board: HTMLElement, button: HTMLElement): Record<string, unknown> | null {
  const found = ACTIONS.find(([key]) => button.dataset[key] !== undefined);
  if (found === undefined) return null;
  const [key, action] = found;
  const id = button.dataset[key] ?? "";
  const placement = field(board, "data-hw-placement", id)?.value ?? "custom";
  const gpu = field(board, "data-hw-gpu", id);
  const offload = Array.from(board.querySelectorAll<HTMLInputElement>("input[type=radio]")).find(
    (r) => r.name === `offload-${id}` && r.checked,
  );
  const ctx = Number(field(board, "data-hw-ctx", id)?.value ?? 0);
  return {
    instance_id: id,
    role: button.dataset["hwRole"] || "front",
    model_file: button.dataset["hwModel"] ?? "",
    gpu_id: placement === "auto" ? "" : gpu === null ? null : gpu.value,
    cpu_weights: field(board, "data-hw-cpu", id)?.value ?? "",
    context_tokens: Number.isFinite(ctx) && ctx > 0 ? Math.floor(ctx) : 0,
    action,
    offload_profile: offload?.value ?? "",
  };
}

function showBoardError(board: HTMLElement, text: string): void {
  let alert = board.querySelector<HTMLElement>(":scope > .hw-board-error");
  if (alert === null) {
    alert = document.createElement("p");
    alert.className = "hw-board-error";
    alert.setAttribute("role", "alert");
    board.prepend(alert);
  }
  alert.textContent = text;
}

export async function runBoardButton(board: HTMLElement, button: HTMLButtonElement): Promise<void> {
  // A migration button carries only its instance: the proposal is recomputed when accepted.
  const migrate = button.dataset["hwMigrate"];
  const choice = migrate === undefined ? boardButtonChoice(board, button) : null;
  if (migrate === undefined && choice === null) return;
  button.disabled = true;
  try {
    if (migrate !== undefined) await invokeCommand<unknown>("accept_multi_migration", { instanceId: migrate });
    else await invokeCommand<unknown>("hardware_configure", { choice });
    board.querySelector(":scope > .hw-board-error")?.remove();
    await loadHardwareBoard();
  } catch (err) {
    showBoardError(board, errorText(err));
  } finally {
    button.disabled = false;
  }
}

export function bindHardwareBoard(root: Pick<Document, "addEventListener">): void {
  root.addEventListener("click", (event: Event) => {
    const start = event.target as Element | null;
    if (start === null || typeof start.closest !== "function") return;
    const button = start.closest("[data-hw-apply],[data-hw-share],[data-hw-split],[data-hw-detach],[data-hw-migrate]");
    const board = findElement("hardwareBoard");
    if (!(button instanceof HTMLButtonElement) || board === null || !board.contains(button)) return;
    event.preventDefault();
    void runBoardButton(board, button);
  });
}

if (typeof document !== "undefined") bindHardwareBoard(document);
provideFunctions({ loadHardwareBoard });
