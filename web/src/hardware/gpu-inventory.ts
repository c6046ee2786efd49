// The drivers panel: the GPU inventory (gpu_inventory) as a driver summary
// and one card per GPU with its memory, driver, local runtime status, active
// models and details. Loaded at start, on each opening of the drivers
// section and by onboarding when the page has none yet; the last answer is
// the page's hardware GPU state. GPU names, driver texts and model paths
// come from drivers and runtime output: they reach the page as text only.
import "../../styles/gpu-inventory.css";
import "./benchmark";
import { translate as t } from "../shell/dictionary";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { registerFeature } from "../shell/page-functions";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { approxGigabytes } from "../shell/figures";

export const GPU_TEXT = {
  loading: "Chargement des cartes graphiques…",
  failed: "Impossible de lire les cartes graphiques. Rouvrez cette section pour réessayer.",
  driverSummary: "Pilote NVIDIA",
  none: "—",
  vram: "VRAM",
  driver: "Pilote",
  local: "Local MVD",
  activeModels: "Modèles actifs",
  details: "Détails",
  capability: "Capacité de calcul",
  runtime: "Runtime",
  cuda: "CUDA",
  minimum: "Pilote minimum",
  recommended: "Pilote recommandé",
  recommendedUndefined: "Version recommandée non définie",
  showRecommended: "Voir le pilote recommandé",
  noGpu: "Aucune carte graphique détectée.",
} as const;

const REASON_TEXT: Record<string, string> = {
  compute: "Non pris en charge par le runtime NVIDIA actuel",
  driver: "Le pilote installé est plus ancien que le minimum du runtime",
  package: "Runtime non disponible",
};

export interface InventoryGpu {
  id: string;
  vendor: string;
  name: string;
  vramBytes: number;
  computeCapability: string;
  driver: string;
  compatible: boolean;
  reason: string;
  backend: string;
  activeModels: string[];
}

export interface Inventory {
  driverInstalled: string;
  driverMinimum: string;
  driverRecommended: string;
  driverStatus: string;
  recommendedDefined: boolean;
  cudaRuntime: string;
  runtimeVersion: string;
  gpus: InventoryGpu[];
}

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function strings(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((s): s is string => typeof s === "string") : [];
}

export function readInventory(value: unknown): Inventory | null {
  if (!isRecord(value) || !Array.isArray(value["gpus"])) return null;
  return {
    driverInstalled: str(value["driver_installed"]),
    driverMinimum: str(value["driver_minimum"]),
    driverRecommended: str(value["driver_recommended"]),
    driverStatus: str(value["driver_status"]),
    recommendedDefined: value["recommended_defined"] === true,
    cudaRuntime: str(value["cuda_runtime"]),
    runtimeVersion: str(value["runtime_version"]),
    gpus: value["gpus"].filter(isRecord).map((g) => ({
      id: str(g["id"]),
      vendor: str(g["vendor"]),
      name: str(g["name"]),
      vramBytes: typeof g["vram_bytes"] === "number" && Number.isFinite(g["vram_bytes"]) ? g["vram_bytes"] : 0,
      computeCapability: str(g["compute_capability"]),
      driver: str(g["driver"]),
      compatible: g["compatible"] === true,
      reason: str(g["reason"]),
      backend: str(g["backend"]),
      activeModels: strings(g["active_models"]),
    })),
  };
}

// "~" and decimal gigabytes with one decimal and a decimal comma.
export function formatVram(bytes: number): string {
  return approxGigabytes(bytes);
}

export function localStatusText(gpu: InventoryGpu, driverStatus: string): string {
  if (!gpu.compatible) return gpu.reason === "driver" ? "✗ Pilote trop ancien" : "✗ Non pris en charge";
  if (gpu.backend === "vulkan") return "Local MVD Vulkan";
  if (gpu.backend === "cuda") return "Local MVD NVIDIA";
  if (driverStatus === "compatible") return "✓ Compatible";
  if (driverStatus === "update_recommended") return "⚠ Mise à jour recommandée";
  return "Pilote non détecté";
}

// The last path segment, either slash counting.
export function modelFileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? path;
}

export function detailLines(gpu: InventoryGpu, inv: Inventory): string[] {
  const lines: string[] = [];
  if (gpu.computeCapability !== "") lines.push(`${GPU_TEXT.capability} : ${gpu.computeCapability}`);
  lines.push(`${GPU_TEXT.runtime} : ${inv.runtimeVersion}`);
  if (inv.cudaRuntime !== "") lines.push(`${GPU_TEXT.cuda} : ${inv.cudaRuntime}`);
  lines.push(...driverLines(inv));
  const reason = REASON_TEXT[gpu.reason];
  if (reason !== undefined) lines.push(reason);
  return lines;
}

function driverLines(inv: Inventory): string[] {
  return [
    `${GPU_TEXT.minimum} : ${inv.driverMinimum}`,
    inv.recommendedDefined ? `${GPU_TEXT.recommended} : ${inv.driverRecommended}` : GPU_TEXT.recommendedUndefined,
  ];
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className !== "") node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function labelled(label: string, value: string): HTMLElement {
  const row = el("div", "gpu-line");
  row.append(el("span", "gpu-label", `${label} : `), el("span", "gpu-value", value));
  return row;
}

function lineList(lines: string[]): HTMLElement {
  const box = el("div", "gpu-detail-lines");
  for (const line of lines) box.append(el("div", "gpu-line", line));
  return box;
}

function gpuCard(gpu: InventoryGpu, inv: Inventory): HTMLElement {
  const card = el("div", "gpu-card");
  card.dataset["gpuId"] = gpu.id;
  card.append(el("strong", "gpu-name", gpu.name));
  card.append(labelled(GPU_TEXT.vram, formatVram(gpu.vramBytes)));
  card.append(labelled(GPU_TEXT.driver, gpu.driver !== "" ? gpu.driver : GPU_TEXT.none));
  card.append(labelled(GPU_TEXT.local, localStatusText(gpu, inv.driverStatus)));
  if (gpu.activeModels.length > 0) card.append(labelled(GPU_TEXT.activeModels, gpu.activeModels.map(modelFileName).join(", ")));
  // The benchmark panel's own click handler opens it for the named file.
  for (const model of gpu.activeModels) {
    const optimise = el("button", "gpu-bench", t("bench.optimize"));
    optimise.type = "button";
    optimise.dataset["benchModel"] = model;
    optimise.setAttribute("aria-label", `${t("bench.optimize")} : ${modelFileName(model)}`);
    card.append(optimise);
  }
  const details = el("details", "gpu-details");
  details.append(el("summary", "", GPU_TEXT.details), lineList(detailLines(gpu, inv)));
  card.append(details);
  return card;
}

// The NVIDIA driver's summary and advice are shown only where an NVIDIA
// card is: on another machine they would speak of hardware that is not there.
export function renderInventory(target: HTMLElement, inv: Inventory): void {
  const cards = el("div", "gpu-cards");
  for (const gpu of inv.gpus) cards.append(gpuCard(gpu, inv));
  const nvidia = inv.gpus.some((g) => g.vendor === "nvidia");
  if (!nvidia) {
    target.replaceChildren(...(inv.gpus.length === 0 ? [el("p", "status-text gpu-none", GPU_TEXT.noGpu)] : []), cards);
    return;
  }
  const summary = el("div", "gpu-summary");
  summary.append(el("span", "gpu-label", `${GPU_TEXT.driverSummary} `), el("span", "gpu-value", inv.driverInstalled !== "" ? inv.driverInstalled : GPU_TEXT.none));
  const toggle = el("button", "gpu-recommended-toggle", GPU_TEXT.showRecommended);
  toggle.type = "button";
  const box = lineList(driverLines(inv));
  box.classList.add("gpu-recommended");
  box.hidden = true;
  toggle.setAttribute("aria-expanded", "false");
  toggle.addEventListener("click", () => {
    box.hidden = !box.hidden;
    toggle.setAttribute("aria-expanded", box.hidden ? "false" : "true");
  });
  target.replaceChildren(summary, cards, toggle, box);
}

function setStatus(target: HTMLElement, text: string): void {
  target.replaceChildren(el("p", "status-text", text));
}

// Told once the inventory is known, so that the views offering GPU
// actions draw again.
export const GPU_INVENTORY_EVENT = "mvd:gpu-inventory";

// The machine has a GPU the inventory lists; false while it is not known.
export function machineHasGpu(value: unknown = pageState.hardwareGpus): boolean {
  return (readInventory(value)?.gpus.length ?? 0) > 0;
}

let pending: Promise<unknown> | null = null;

export async function refreshGpuInventory(): Promise<void> {
  const target = findElement("gpuInventory");
  if (target !== null && target.querySelector(".gpu-summary, .gpu-cards") === null) setStatus(target, GPU_TEXT.loading);
  // Calls that overlap share one answer.
  const call = pending ?? invokeCommand<unknown>("gpu_inventory");
  pending = call;
  try {
    const value = await call;
    const inv = readInventory(value);
    if (inv === null) throw new Error("unreadable inventory");
    const had = machineHasGpu();
    pageState.hardwareGpus = value;
    if (had !== machineHasGpu() && typeof document !== "undefined") document.dispatchEvent(new Event(GPU_INVENTORY_EVENT));
    const now = findElement("gpuInventory");
    if (now !== null) renderInventory(now, inv);
  } catch {
    const now = findElement("gpuInventory");
    if (now !== null) setStatus(now, GPU_TEXT.failed);
  } finally {
    if (pending === call) pending = null;
  }
}

registerFeature("gpu-inventory", { refreshGpuInventory });
