// The agent engine row of the security settings: which provider runs the
// tasks (the native engine or an external one from the catalogue), and its
// status line from agent_provider_status / agent_provider_set, worded for
// the user, with the provider id and status code as its tooltip.
import { translate } from "../shell/dictionary";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { registerFeature } from "../shell/page-functions";
import { REFUSAL } from "../shell/refusal-codes";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { text } from "../shell/text";

export interface ProviderStatus {
  provider_id: string;
  label: string;
  kind: string;
  detected: boolean;
  status: string;
  reason: string;
  // What the status line decides on; the reason is only shown.
  reason_code: string;
}

export const ENGINE_TEXT = {
  nativeReady: "Moteur MVD · modèle configuré",
  configured: " configuré : ",
  ollamaDown: "Ollama est inaccessible. Vérifiez le runtime choisi dans IA & Modèles.",
  modelMissing: "Le modèle de l’agent est introuvable dans ce runtime.",
  unavailable: "Moteur indisponible. Vérifiez sa configuration.",
} as const;

export function asProviderStatus(value: unknown): ProviderStatus | null {
  if (!isRecord(value) || typeof value["provider_id"] !== "string") return null;
  return {
    provider_id: value["provider_id"],
    label: text(value["label"]),
    kind: text(value["kind"]),
    detected: value["detected"] === true,
    status: text(value["status"]),
    reason: text(value["reason"]),
    reason_code: text(value["reason_code"]),
  };
}

// The status line of a provider row.
export function engineStatusText(row: ProviderStatus): string {
  if (row.detected) {
    if (row.kind === "external") return translate("agent.engine.external") + ENGINE_TEXT.configured + (row.label || row.provider_id);
    return ENGINE_TEXT.nativeReady;
  }
  if (row.reason_code === REFUSAL.runtimeUnreachable) return ENGINE_TEXT.ollamaDown;
  if (row.reason_code === REFUSAL.agentModelMissing) return ENGINE_TEXT.modelMissing;
  if (row.reason === "") return ENGINE_TEXT.unavailable;
  return row.reason;
}

export function engineTooltip(row: ProviderStatus): string {
  return `${row.provider_id} · ${row.status}`;
}

function renderStatus(row: ProviderStatus | null, error = ""): void {
  const line = findElement("agentProviderStatus");
  if (line === null) return;
  line.textContent = row === null ? error : engineStatusText(row);
  line.title = row === null ? "" : engineTooltip(row);
  if (row !== null) line.dataset["status"] = row.status;
}

function option(value: string, label: string): HTMLOptionElement {
  const o = document.createElement("option");
  o.value = value;
  o.textContent = label;
  return o;
}

function renderSelects(catalog: ReadonlyArray<{ provider_id: string; label: string; kind: string }>, chosen: string): void {
  const engine = findElement("agentEngineSelect");
  const external = findElement("externalProviderSelect");
  if (!(engine instanceof HTMLSelectElement) || !(external instanceof HTMLSelectElement)) return;
  const externals = catalog.filter((c) => c.kind === "external");
  engine.replaceChildren(option("native", translate("agent.engine.native")));
  if (externals.length > 0) engine.append(option("external", translate("agent.engine.external")));
  external.replaceChildren(...externals.map((c) => option(c.provider_id, c.label || c.provider_id)));
  const isExternal = externals.some((c) => c.provider_id === chosen);
  engine.value = isExternal ? "external" : "native";
  external.hidden = !isExternal;
  if (isExternal) external.value = chosen;
}

let catalog: Array<{ provider_id: string; label: string; kind: string }> = [];

function show(value: unknown): void {
  const row = asProviderStatus(value);
  if (row === null) return;
  pageState.agentProviderId = row.provider_id;
  renderSelects(catalog, row.provider_id);
  renderStatus(row);
}

export async function refreshAgentEngine(): Promise<void> {
  const listed = await invokeCommand<unknown>("agent_provider_catalog").catch(() => []);
  catalog = Array.isArray(listed)
    ? listed.filter(isRecord).map((c) => ({ provider_id: text(c["provider_id"]), label: text(c["label"]), kind: text(c["kind"]) }))
    : [];
  try {
    show(await invokeCommand<unknown>("agent_provider_status"));
  } catch (error) {
    renderStatus(null, typeof error === "string" ? error : String(error));
  }
}

async function choose(providerId: string): Promise<void> {
  try {
    show(await invokeCommand<unknown>("agent_provider_set", { providerId }));
  } catch (error) {
    renderStatus(null, typeof error === "string" ? error : String(error));
  }
}

export function bindAgentEngine(): void {
  const engine = findElement("agentEngineSelect");
  const external = findElement("externalProviderSelect");
  engine?.addEventListener("change", () => {
    if (!(engine instanceof HTMLSelectElement) || !(external instanceof HTMLSelectElement)) return;
    if (engine.value === "native") void choose("mvd-native");
    else {
      external.hidden = false;
      const first = external.value || external.options[0]?.value || "";
      if (first !== "") void choose(first);
    }
  });
  external?.addEventListener("change", () => {
    if (external instanceof HTMLSelectElement && external.value !== "") void choose(external.value);
  });
  void refreshAgentEngine();
}

registerFeature("agent-provider", { bindAgentEngine, refreshAgentEngine });
