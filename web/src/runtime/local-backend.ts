// The local runtime's back end lines: the machine, which builds the package
// offers, the recommended back end, the saved choice, the GPU layers and
// the verdict for the configured model, all from local_backend_status,
// asked at start and after each change of the back end choice.
import { translate as t } from "../shell/dictionary";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { formatBytes } from "./live-models";
import { pageFunctions as fns, provideFunctions } from "../shell/page-functions";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";

interface StatusGpu {
  vendor: string;
  name: string;
  vramBytes: number | null;
}

export interface BackendStatus {
  os: string;
  architecture: string;
  totalRam: number;
  availableRam: number;
  pagefileTotal: number;
  gpus: StatusGpu[];
  recommended: string;
  saved: string;
  effective: string;
  packaged: string[];
  accelerator: string;
  compatibility: string;
  gpuLayers: number;
  gpuLayersMax: number;
  tryAnyway: boolean;
  nvidiaKind: string;
  amdKind: string;
}

export interface BackendView {
  hardware: string;
  availability: string;
  recommendation: string;
  selectValue: string;
  layersShown: boolean;
  layersMax: number;
  layersValue: number;
  verdict: string;
  warning: string;
}

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function num(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

export function readBackendStatus(value: unknown): BackendStatus | null {
  if (!isRecord(value)) return null;
  const gpus = Array.isArray(value["gpus"]) ? value["gpus"] : [];
  return {
    os: str(value["os"]),
    architecture: str(value["architecture"]),
    totalRam: num(value["total_ram_bytes"]),
    availableRam: num(value["available_ram_bytes"]),
    pagefileTotal: num(value["pagefile_total_bytes"]),
    gpus: gpus.filter(isRecord).map((g) => ({
      vendor: str(g["vendor"]),
      name: str(g["name"]),
      vramBytes: typeof g["vram_bytes"] === "number" ? g["vram_bytes"] : null,
    })),
    recommended: str(value["recommended_backend"]),
    saved: str(value["saved_backend"]),
    effective: str(value["effective_backend"]),
    packaged: Array.isArray(value["packaged_backends"]) ? value["packaged_backends"].filter((b): b is string => typeof b === "string") : [],
    accelerator: str(value["accelerator_detected"]),
    compatibility: str(value["compatibility"]),
    gpuLayers: num(value["gpu_layers"]),
    gpuLayersMax: typeof value["gpu_layers_max"] === "number" ? value["gpu_layers_max"] : 64,
    tryAnyway: value["try_anyway"] === true,
    nvidiaKind: str(value["nvidia_kind"]),
    amdKind: str(value["amd_kind"]),
  };
}

const BACKEND_LABEL: Record<string, string> = { nvidia: "fit.nvidia", amd: "fit.amd", intel: "fit.intel", cpu: "fit.cpu" };

function backendLabel(backend: string): string {
  const key = BACKEND_LABEL[backend];
  return key === undefined ? backend : t(key);
}

function gpuLabel(gpu: StatusGpu): string {
  return gpu.name !== "" ? gpu.name : backendLabel(gpu.vendor);
}

const VERDICT: Record<string, [string, string]> = {
  recommended: ["fit.recommended", "fit.verdict.recommended"],
  limited: ["fit.limited", "fit.verdict.limited"],
  slow: ["fit.slow", "fit.verdict.slow"],
  not_recommended: ["fit.not_recommended", "fit.verdict.not_recommended"],
};

export function backendView(s: BackendStatus): BackendView {
  const hardware = [
    `${t("fit.hardware")} : ${s.os} ${s.architecture}`,
    `${t("fit.ram")} : ${formatBytes(s.availableRam)} / ${formatBytes(s.totalRam)}`,
  ];
  if (s.pagefileTotal > 0) hardware.push(`${t("fit.pagefile")} : ${formatBytes(s.pagefileTotal)}`);
  const first = s.gpus[0];
  if (first === undefined) hardware.push(t("fit.none_gpu"));
  else hardware.push(`${t("fit.gpu_vram")} : ${gpuLabel(first)}, ${first.vramBytes === null ? t("fit.vram_unknown") : formatBytes(first.vramBytes)}`);

  const availability: string[] = [];
  const detected = s.gpus.find((g) => g.vendor === s.accelerator) ?? first;
  if (detected !== undefined) availability.push(`${t("fit.detected")} : ${gpuLabel(detected)}`);
  for (const backend of ["nvidia", "amd", "cpu"]) {
    const packaged = s.packaged.includes(backend);
    let label = backend === "amd" && !packaged ? t("fit.amd_accel") : backendLabel(backend);
    if (packaged && backend === "nvidia" && s.nvidiaKind === "cuda") label += ` – ${t("gpu.backend.cuda")}`;
    if (packaged && backend === "amd" && s.amdKind === "vulkan") label += ` – ${t("gpu.backend.vulkan")}`;
    availability.push(`${label} : ${packaged ? t("fit.available") : t("fit.unavailable")}`);
  }

  let recommendation = `${t("fit.recommended_backend")} : ${backendLabel(s.recommended)}`;
  if (s.accelerator !== "" && !s.packaged.includes(s.accelerator)) recommendation += ` ${t("fit.cpu_package")}`;

  const verdict = VERDICT[s.compatibility];
  // "slow" with no swap at all: the memory is nearly full, nothing pages out.
  const verdictText = s.compatibility === "slow" && s.pagefileTotal === 0 ? "fit.verdict.slow_no_swap" : verdict?.[1];
  return {
    hardware: hardware.join(" · "),
    availability: availability.join(" · "),
    recommendation,
    selectValue: s.saved,
    layersShown: s.effective === "nvidia" || s.effective === "amd",
    layersMax: s.gpuLayersMax,
    layersValue: s.gpuLayers,
    verdict: verdict === undefined || verdictText === undefined ? "" : `${t(verdict[0])} : ${t(verdictText)}`,
    warning: s.compatibility === "not_recommended" ? t("fit.verdict.not_recommended") : "",
  };
}

function setText(id: string, value: string): void {
  const el = findElement(id);
  if (el !== null) el.textContent = value;
}

function fillSelect(select: HTMLSelectElement, value: string): void {
  if (select.options.length === 0) {
    for (const [v, key] of [["", "fit.auto"], ["nvidia", "fit.nvidia"], ["amd", "fit.amd"], ["cpu", "fit.cpu"]] as const) {
      const option = document.createElement("option");
      option.value = v;
      option.textContent = t(key);
      select.append(option);
    }
  }
  select.value = value;
}

function render(view: BackendView | null): void {
  setText("backendHardware", view?.hardware ?? "");
  setText("backendAvailability", view?.availability ?? "");
  setText("backendRecommendation", view?.recommendation ?? "");
  setText("backendFit", view?.verdict ?? "");
  const select = findElement("backendSelect");
  if (select instanceof HTMLSelectElement) fillSelect(select, view?.selectValue ?? "");
  const label = findElement("backendLayersLabel");
  if (label !== null) label.hidden = view === null || !view.layersShown;
  const layers = findElement("backendLayers");
  if (layers instanceof HTMLInputElement && view !== null) {
    layers.max = String(view.layersMax);
    layers.value = String(view.layersValue);
  }
  const warning = findElement("backendWarning");
  if (warning !== null) warning.hidden = view === null || view.warning === "";
  setText("backendWarningText", view?.warning ?? "");
}

async function refreshLocalBackend(): Promise<void> {
  bind();
  let status: BackendStatus | null = null;
  try {
    status = readBackendStatus(await invokeCommand("local_backend_status"));
  } catch {
    status = null;
  }
  pageState.backendFit = status?.compatibility ?? "";
  pageState.backendTry = status?.tryAnyway ?? false;
  pageState.availableRam = status?.availableRam ?? 0;
  pageState.totalRam = status?.totalRam ?? 0;
  pageState.pagefileTotal = status?.pagefileTotal ?? 0;
  render(status === null ? null : backendView(status));
}

// True when the choice was saved; a refusal shows in the verdict's place.
async function choose(backend: string, gpuLayers: number | null, tryAnyway: boolean): Promise<boolean> {
  try {
    await invokeCommand("local_backend_choose", { backend, gpuLayers, tryAnyway });
  } catch (error) {
    await refreshLocalBackend();
    setText("backendFit", error instanceof Error ? error.message : String(error));
    return false;
  }
  await refreshLocalBackend();
  return true;
}

let bound = false;

function bind(): void {
  if (bound) return;
  const select = findElement("backendSelect");
  if (!(select instanceof HTMLSelectElement)) return;
  bound = true;
  const layers = findElement("backendLayers");
  const label = findElement("backendLayersLabel");
  const layerCount = (): number | null => {
    if (!(layers instanceof HTMLInputElement) || label?.hidden === true) return null;
    const n = Number.parseInt(layers.value, 10);
    return Number.isFinite(n) && n >= 0 ? n : null;
  };
  // A new back end asks for its verdict afresh: the try-anyway choice goes.
  select.addEventListener("change", () => void choose(select.value, layerCount(), false));
  layers?.addEventListener("change", () => void choose(select.value, layerCount(), pageState.backendTry));
  findElement("backendCpuFallbackBtn")?.addEventListener("click", () => {
    select.value = "cpu";
    void choose("cpu", null, pageState.backendTry).then((ok) => ok && fns.startLocalRuntime?.());
  });
  findElement("backendTryBtn")?.addEventListener("click", () => {
    void choose(select.value, layerCount(), true).then((ok) => ok && fns.startLocalRuntime?.());
  });
}

provideFunctions({ refreshLocalBackend });
