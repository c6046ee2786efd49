// The capability state of each role card (Discussion, Agent, Vision,
// Rapide) and its "Tester le modèle" button: the states come from
// model_capability_status with the list of current proofs, asked at start
// and after each save of a role's model or runtime; a probe tests one
// role at a time and keeps its answer.
import { capabilityLine } from "./capability-lines";
import { translate as t } from "../shell/dictionary";
import { findElement } from "../shell/elements";
import { showFailure } from "../shell/failure-note";
import { invokeCoded, invokeCommand } from "../shell/ipc";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { REFUSAL } from "../shell/refusal-codes";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";

type CardRole = "front" | "coding" | "vision" | "fast";

const CARDS: ReadonlyArray<{ role: CardRole; field: "frontCapability" | "codingCapability" | "visionCapability" | "fastCapability"; state: string; button: string; details: string }> = [
  { role: "front", field: "frontCapability", state: "frontModelCapability", button: "probeFrontBtn", details: "frontTechDetails" },
  { role: "coding", field: "codingCapability", state: "codingModelCapability", button: "probeCodingBtn", details: "agentTechDetails" },
  { role: "vision", field: "visionCapability", state: "visionModelCapability", button: "probeVisionBtn", details: "visionTechDetails" },
  { role: "fast", field: "fastCapability", state: "fastRoleState", button: "probeFastBtn", details: "fastTechDetails" },
];

const probeErrors = new Map<CardRole, string>();
let bound = false;

function render(): void {
  for (const card of CARDS) {
    const target = findElement(card.state);
    if (target !== null) {
      const known = capabilityLine(pageState[card.field]);
      // A failed test says so where the state shows; its error is in the details.
      const failed = probeErrors.has(card.role) && pageState.probingRole !== card.role;
      const { line, detail } = failed ? { line: t("model.probe_failed"), detail: known.detail } : known;
      target.replaceChildren();
      const main = document.createElement("span");
      main.className = "capability-state";
      main.textContent = line;
      target.append(main);
      if (detail !== "") {
        const below = document.createElement("small");
        below.className = "capability-detail";
        below.textContent = detail;
        target.append(below);
      }
      // A role whose model file is gone: the chat's own actions mend it
      // (download it again, choose another model).
      const state = pageState[card.field];
      if (isRecord(state) && state["state"] === "unavailable" && state["detail_code"] === REFUSAL.modelMissing && typeof state["model_id"] === "string") {
        const role = card.role === "coding" ? "agent" : card.role;
        const refusal = { model_file: state["model_id"], role, code: REFUSAL.modelMissing };
        const offer = fns.startRefusalNode?.({ content: detail, start_refusal: refusal }, () => undefined) ?? null;
        if (offer !== null) target.append(offer);
      }
    }
    const button = findElement(card.button);
    if (button instanceof HTMLButtonElement) {
      button.textContent = pageState.probingRole === card.role ? t("runtime.loading") : t("model.probe");
      button.disabled = pageState.probingRole !== "" && pageState.probingRole !== card.role;
    }
    const details = findElement(card.details);
    if (details !== null) {
      let note = details.querySelector<HTMLElement>(".probe-error");
      const error = probeErrors.get(card.role) ?? "";
      if (note === null && error !== "") {
        note = document.createElement("div");
        note.className = "probe-error";
        details.append(note);
      }
      if (note !== null) showFailure(note, error);
    }
  }
}

function clear(): void {
  for (const card of CARDS) pageState[card.field] = null;
  pageState.capabilityCache = [];
}

async function loadCapabilities(): Promise<void> {
  bind();
  try {
    const status = await invokeCommand("model_capability_status");
    const list = await invokeCommand("model_capability_cache_list");
    if (!isRecord(status)) throw new Error("status");
    for (const card of CARDS) pageState[card.field] = status[card.role] ?? null;
    pageState.capabilityCache = Array.isArray(list) ? list : [];
  } catch {
    clear();
  }
  render();
  if (typeof document !== "undefined") document.dispatchEvent(new Event(CAPABILITY_EVENT));
}

// The event sent once the roles' states were read again and one of them
// changed (a model file deleted, a proof recorded), for the views that
// show them beside the role cards.
export const CAPABILITY_EVENT = "mvd:capabilities";

// The roles' states read again while the role cards are on screen: a change
// (a file gone, a proof made elsewhere) is kept and drawn, nothing else is.
async function refreshCapabilityStates(): Promise<void> {
  const status = await invokeCommand("model_capability_status");
  if (!isRecord(status)) return;
  const changed = CARDS.filter((card) => JSON.stringify(status[card.role] ?? null) !== JSON.stringify(pageState[card.field] ?? null));
  if (changed.length === 0) return;
  for (const card of changed) pageState[card.field] = status[card.role] ?? null;
  render();
  document.dispatchEvent(new Event(CAPABILITY_EVENT));
}

async function probe(card: (typeof CARDS)[number]): Promise<void> {
  if (pageState.probingRole !== "") return;
  pageState.probingRole = card.role;
  probeErrors.delete(card.role);
  render();
  try {
    pageState[card.field] = await invokeCommand("model_capability_probe", { role: card.role });
  } catch (error) {
    probeErrors.set(card.role, error instanceof Error ? error.message : String(error));
  } finally {
    pageState.probingRole = "";
  }
  render();
  document.dispatchEvent(new Event(CAPABILITY_EVENT));
}

// The first-run setup's model check: one role's probe ("front", "agent"
// or "vision"), its answer returned (a refusal with its reason code); the
// role cards are read again after it, since the probe's proof is theirs too.
export async function probeRole(role: "front" | "agent" | "vision"): Promise<unknown> {
  try {
    return await invokeCoded("model_capability_probe", { role });
  } finally {
    await loadCapabilities();
  }
}

// The chat's "Tester le modèle": the card's probe for the role, with its
// answer as the card words it.
async function probeRoleModel(role: "front" | "coding"): Promise<{ line: string; ready: boolean }> {
  const card = CARDS.find((c) => c.role === role);
  if (card === undefined || pageState.probingRole !== "") return { line: "", ready: false };
  await probe(card);
  const error = probeErrors.get(card.role);
  if (error !== undefined) throw new Error(error);
  const state = pageState[card.field];
  const { line, detail } = capabilityLine(state);
  const ready = isRecord(state) && state["state"] === "ready";
  return { line: detail !== "" && !ready ? `${line} — ${detail}` : line, ready };
}

function bind(): void {
  if (bound) return;
  for (const card of CARDS) {
    const button = findElement(card.button);
    if (button === null) continue;
    bound = true;
    button.addEventListener("click", () => void probe(card));
  }
}

registerFeature("capabilities", { loadCapabilities, probeRoleModel, refreshCapabilityStates });
