// Area: the hardware: the hardware view and board, GPU inventory and multi-GPU offer, sensors, number formats, and the benchmark panel opened from a GPU card.
// May import: shell/, runtime/.
// The hardware display: the polls of the hardware, Hardware Core and
// storage snapshots, the item list the workbench paints in the side panel
// (and the hardware view, where every item can be pinned), the NVIDIA line,
// the composer footnote and the live state a front turn carries. Every text
// that comes from an answer is escaped before it enters an item's html: the
// painter inserts that html as markup.
import "../../styles/hardware-view.css";
import { shellState, workbenchHost } from "../shell/app-shell";
import { setText } from "../shell/dom-build";
import { findElement } from "../shell/elements";
import {
  bytesToGib,
  diskIndicesOf,
  formatBytes,
  formatFrequency,
  formatLiveBytes,
  formatLiveNumber,
  formatPercent,
  formatTemperature,
  formatWatts,
  liveIdle,
  mibToGib,
  sharePercent,
} from "./hardware-format";
import { invokeCommand } from "../shell/ipc";
import { gibPair, percent } from "../shell/figures";
import { type LiveCard, liveState, stateText } from "../runtime/live-models";
import { modelDisplayName } from "../shell/model-names";
import { escapeHtml } from "../shell/markup";
import { isFeatureRegistered, pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { missingCommand } from "../shell/poll-scheduler";
import { livePinButton } from "../shell/preferences";
import { ask } from "../shell/shell";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { errorText } from "../shell/text";

export const HARDWARE_CORE = "MVD Hardware Core";
export const NVIDIA_PROVIDER = "MVD NVIDIA Provider";
export const NOT_EXPOSED = "Non exposé";
export const MONITORING_FAILED = "Monitoring système indisponible.";

export interface HardwareItem {
  key: string;
  title: string;
  subtitle: string;
  value: string;
  html: string;
  selected: boolean;
}

export interface ItemInputs {
  hardware: unknown;
  storage: unknown;
  hardwareCore: unknown;
  cards: readonly LiveCard[] | null;
  pins: ReadonlySet<string>;
  pagefilePolicy: "allow" | "exclude";
  // The visible state text of a card (the stop in progress or failed
  // included); the card's own state by default.
  stateOf?: (card: LiveCard) => string;
  // The last stop error of a model file, if any.
  stopError?: (file: string) => string;
}

type Rec = Record<string, unknown>;
const rec = (value: unknown): Rec => (isRecord(value) ? value : {});
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);
const num = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);
const str = (value: unknown): string => (typeof value === "string" ? value : "");

// Temperatures.

export interface Reading {
  value: number;
  source: string;
}

export function cpuTemperature(hardware: unknown, core: unknown): Reading | null {
  const c = rec(core);
  const pkg = num(c["cpu_package_temperature_c"]);
  if (pkg !== null) return { value: pkg, source: str(c["cpu_source"]) || HARDWARE_CORE };
  const cpu = rec(rec(hardware)["cpu"]);
  const own = num(cpu["temperature_c"]);
  if (own === null) return null;
  return { value: own, source: str(cpu["temperature_source"]) || NOT_EXPOSED };
}

export function dimmTemperature(core: unknown): Reading | null {
  const readings = list(rec(core)["memory_temperatures"]).map(rec);
  const values = readings.map((r) => num(r["temperature_c"])).filter((v): v is number => v !== null);
  if (values.length === 0) return null;
  const first = readings[0] ?? {};
  const base = str(first["source"]);
  const source = readings.length > 1 ? `${base} · ${readings.length} DIMM sensors` : `${base} · ${str(first["label"])}`;
  return { value: values.reduce((a, b) => a + b, 0) / values.length, source };
}

// The Hardware Core reading of a disk (its first sensor), else none.
export function driveTemperature(core: unknown, diskId: string): number | null {
  const prefix = `storage.${diskId}.temperature.`;
  const readings = list(rec(core)["storage_temperatures"]).map(rec).filter((r) => str(r["key"]).startsWith(prefix));
  const first = readings.find((r) => r["key"] === `${prefix}0`) ?? readings[0];
  return first === undefined ? null : num(first["temperature_c"]);
}

// Markup pieces; every argument is escaped here.

function row(label: string, value: string): string {
  return `<div class="hw-row"><span>${escapeHtml(label)}</span><b>${escapeHtml(value)}</b></div>`;
}

function bar(percent: number): string {
  const width = Math.min(100, Math.max(0, percent));
  return `<div class="hw-bar" role="presentation"><i style="width:${width.toFixed(1)}%"></i></div>`;
}

function temperatureRow(label: string, value: number | null, source: string): string {
  if (value === null || !Number.isFinite(value)) return "";
  return `<div class="hw-row hw-temp" title="${escapeHtml(source)}"><span>${escapeHtml(label)}</span><b>${escapeHtml(formatTemperature(value))}</b></div>`;
}

function headingHtml(title: string, detail: string): string {
  return `<div class="hw-heading"><strong>${escapeHtml(title)}</strong><span>${escapeHtml(detail)}</span></div>`;
}

// Bodies.

function cpuBody(hardware: unknown, core: unknown): string {
  const cpu = rec(rec(hardware)["cpu"]);
  const usage = num(cpu["utilization_pct"]);
  const temp = cpuTemperature(hardware, core);
  return [
    headingHtml("CPU", str(cpu["name"])),
    row("Utilisation", formatPercent(usage, 0)),
    bar(usage ?? 0),
    temperatureRow("Température", temp?.value ?? null, temp?.source ?? NOT_EXPOSED),
    row("Fréquence", formatFrequency(num(cpu["frequency_mhz"]))),
  ].join("");
}

export function memoryPercent(hardware: unknown): number {
  const memory = rec(rec(hardware)["memory"]);
  return sharePercent(num(memory["used_bytes"]), num(memory["total_bytes"]));
}

function memoryBody(hardware: unknown, core: unknown, policy: "allow" | "exclude"): string {
  const memory = rec(rec(hardware)["memory"]);
  const used = num(memory["used_bytes"]);
  const total = num(memory["total_bytes"]);
  const dimm = dimmTemperature(core);
  return [
    headingHtml("Mémoire", percent(memoryPercent(hardware))),
    row("RAM", `${formatBytes(used)} / ${formatBytes(total)}`),
    bar(sharePercent(used, total)),
    temperatureRow("Température RAM", dimm?.value ?? null, dimm?.source ?? NOT_EXPOSED),
    row("Disponible", formatBytes(num(memory["available_bytes"]))),
    row("Fichier d’échange", `${formatBytes(num(memory["pagefile_used_bytes"]))} / ${formatBytes(num(memory["pagefile_total_bytes"]))}`),
    row("Politique IA", policy === "allow" ? "Autorisé" : "Exclu"),
  ].join("");
}

function gpuBody(gpu: Rec): string {
  const usage = num(gpu["utilization_gpu"]);
  const used = mibToGib(gpu["memory_used_mb"]);
  const total = mibToGib(gpu["memory_total_mb"]);
  const vram = used === null || total === null ? "N/A" : gibPair(used, total);
  const temp = (key: string) => num(gpu[key]);
  const source = (key: string) => (temp(key) === null ? NOT_EXPOSED : NVIDIA_PROVIDER);
  const hotspot = temp("temperature_hotspot_c");
  return [
    headingHtml(`GPU ${String(gpu["index"] ?? "")}`, str(gpu["name"])),
    row("GPU", formatPercent(usage, 0)),
    bar(usage ?? 0),
    row("VRAM", vram),
    bar(sharePercent(num(gpu["memory_used_mb"]), num(gpu["memory_total_mb"]))),
    temperatureRow("Température GPU", temp("temperature_gpu_c"), source("temperature_gpu_c")),
    temperatureRow("Température VRAM", temp("temperature_memory_c"), source("temperature_memory_c")),
    hotspot === null ? "" : row("Point chaud", formatTemperature(hotspot)),
    row("Puissance", formatWatts(num(gpu["power_draw_w"]))),
  ].join("");
}

const TITLE_ROLES: Readonly<Record<string, string>> = { front: "Discussion", vision: "Vision" };
const BODY_ROLES: Readonly<Record<string, string>> = { front: "Discussion", vision: "Vision", fast: "Rapide" };

function rolesOf(card: LiveCard): string[] {
  return list(card.roles).filter((r): r is string => typeof r === "string");
}

export function modelTitle(card: LiveCard): string {
  const roles = rolesOf(card);
  return roles.length === 0 ? "Modèle" : roles.map((r) => TITLE_ROLES[r] ?? "Agent").join(" + ");
}

function modelBody(card: LiveCard, state: string, stopError: string): string {
  const idle = liveIdle(card.state);
  const roles = rolesOf(card);
  const rolesText = roles.length > 0 ? roles.map((r) => BODY_ROLES[r] ?? "Agent").join(" + ") : str(card.backend_line) || "CPU";
  const gpus = list(card.gpus).map(rec);
  const gpuLines =
    gpus.length > 1
      ? gpus.map((g) =>
          row(str(g["name"]), `${formatLiveBytes(g["vram_bytes"], idle)} · ${formatLiveNumber(g["gpu_pct"], 0, " %", idle)}`),
        )
      : [row("VRAM", formatLiveBytes(card.vram_bytes, idle)), row("GPU", formatLiveNumber(card.gpu_pct, 0, " %", idle))];
  const file = escapeHtml(card.model_file);
  const button = card.can_start
    ? `<button type="button" class="hw-model-action" data-hw-action="start" data-model-file="${file}">Démarrer</button>`
    : card.can_stop
      ? `<button type="button" class="hw-model-action" data-hw-action="stop" data-model-file="${file}">Arrêter</button>`
      : "";
  return [
    `<div class="hw-heading"><strong>${escapeHtml(modelDisplayName(card.model_file))}</strong><span class="hw-model-state">${escapeHtml(state)}</span><span>${escapeHtml(rolesText)}</span></div>`,
    row("tok/s", formatLiveNumber(card.tokens_per_second, 1, "", idle)),
    row("RAM", formatLiveBytes(card.ram_bytes, idle)),
    ...gpuLines,
    row("CPU", formatLiveNumber(card.cpu_pct, 1, " %", idle)),
    stopError === "" ? "" : `<div class="hw-error" role="alert">${escapeHtml(stopError)}</div>`,
    button === "" ? "" : `<div class="hw-actions">${button}</div>`,
  ].join("");
}

function appBody(hardware: unknown): string {
  const app = rec(rec(hardware)["app"]);
  return [
    row("Mémoire", formatBytes(num(app["memory_bytes"]))),
    row("Mémoire virtuelle", formatBytes(num(app["virtual_memory_bytes"]))),
    row("CPU", formatPercent(num(app["cpu_usage_pct"]), 1)),
  ].join("");
}

function boardBody(hardware: unknown): string {
  const board = rec(rec(hardware)["motherboard"]);
  const text = (v: unknown) => str(v) || "N/A";
  return [row("Fabricant", text(board["vendor"])), row("Modèle", text(board["name"])), row("Version", text(board["version"]))].join("");
}

export function diskTemperature(disk: Rec, core: unknown): number | null {
  return driveTemperature(core, str(disk["id"])) ?? num(disk["temperature_c"]);
}

function diskBody(disk: Rec, core: unknown): string {
  const perSecond = (v: unknown) => (num(v) === null ? "N/A" : `${formatBytes(num(v))}/s`);
  return [
    headingHtml(str(disk["name"]), [str(disk["media_type"]), str(disk["bus_type"])].filter((t) => t !== "").join(" · ")),
    row("Capacité", formatBytes(num(disk["size_bytes"]))),
    row("Activité", formatPercent(num(disk["utilization_pct"]), 0)),
    bar(num(disk["utilization_pct"]) ?? 0),
    temperatureRow("Température", diskTemperature(disk, core), driveTemperature(core, str(disk["id"])) !== null ? HARDWARE_CORE : NOT_EXPOSED),
    row("Lecture", perSecond(disk["read_bytes_per_sec"])),
    row("Écriture", perSecond(disk["write_bytes_per_sec"])),
    row("État", str(disk["health"]) || "N/A"),
  ].join("");
}

// The items, in the panel's order.
export function hardwareItems(inputs: ItemInputs): HardwareItem[] {
  const { hardware, hardwareCore: core, pins } = inputs;
  const items: HardwareItem[] = [];
  for (const card of inputs.cards ?? []) {
    const key = `model:${card.model_file}`;
    const state = inputs.stateOf?.(card) ?? stateText(card);
    items.push({
      key,
      title: modelTitle(card),
      subtitle: modelDisplayName(card.model_file),
      value: state,
      html: modelBody(card, state, inputs.stopError?.(card.model_file) ?? ""),
      selected: !liveIdle(card.state) || pins.has(key),
    });
  }
  const h = rec(hardware);
  const cpu = rec(h["cpu"]);
  items.push({ key: "cpu", title: "CPU", subtitle: "", value: formatPercent(num(cpu["utilization_pct"]), 0), html: cpuBody(hardware, core), selected: pins.has("cpu") });
  const memory = rec(h["memory"]);
  items.push({
    key: "memory",
    title: "RAM",
    subtitle: "",
    value: gibPair(bytesToGib(memory["used_bytes"]), bytesToGib(memory["total_bytes"])),
    html: memoryBody(hardware, core, inputs.pagefilePolicy),
    selected: pins.has("memory"),
  });
  for (const gpu of list(h["gpus"]).map(rec)) {
    const key = `gpu:${String(gpu["index"] ?? "")}`;
    items.push({
      key,
      title: `GPU ${String(gpu["index"] ?? "")}`,
      subtitle: str(gpu["name"]),
      value: gibPair(mibToGib(gpu["memory_used_mb"]), mibToGib(gpu["memory_total_mb"])),
      html: gpuBody(gpu),
      selected: pins.has(key),
    });
  }
  items.push({ key: "app", title: "Mirvalde", subtitle: "Application", value: formatBytes(num(rec(h["app"])["memory_bytes"])), html: appBody(hardware), selected: pins.has("app") });
  items.push({ key: "motherboard", title: "Carte mère", subtitle: "", value: "", html: boardBody(hardware), selected: pins.has("motherboard") });
  for (const disk of list(rec(inputs.storage)["disks"]).map(rec)) {
    const key = `disk:${str(disk["id"])}`;
    items.push({
      key,
      title: `Disque ${str(disk["id"])}`,
      subtitle: "",
      value: formatPercent(num(disk["utilization_pct"]), 0),
      html: diskBody(disk, core),
      selected: pins.has(key),
    });
  }
  return items;
}

// The composer footnote of a snapshot.
export function footnoteText(hardware: unknown): string {
  const h = rec(hardware);
  const usage = num(rec(h["cpu"])["utilization_pct"]) ?? 0;
  let text = `CPU ${percent(usage)} · RAM ${percent(memoryPercent(hardware))}`;
  const gpus = list(h["gpus"]).map(rec);
  if (gpus.length > 0) {
    const busiest = Math.max(...gpus.map((g) => num(g["utilization_gpu"]) ?? 0));
    text += ` · GPU ${percent(busiest)}`;
  }
  return text;
}

// The sidebar's NVIDIA line: its GPUs, or "NVIDIA indisponible" for a card
// whose figures cannot be read; a machine without an NVIDIA card has no
// such line.
export function nvidiaLine(hardware: unknown): { dot: string; text: string; shown: boolean } {
  const h = rec(hardware);
  if (h["nvidia_available"] === true) return { dot: "dot ok", text: `${list(h["gpus"]).length} GPU NVIDIA`, shown: true };
  return { dot: "dot bad", text: "NVIDIA indisponible", shown: h["nvidia_present"] === true };
}

// The page's own Hardware Core record when the call fails.
export function failedHardwareCore(error: unknown): Rec {
  return {
    provider: HARDWARE_CORE,
    cpu_package_temperature_c: null,
    cpu_source: null,
    memory_temperatures: [],
    storage_temperatures: [],
    low_level_available: false,
    notes: [errorText(error)],
  };
}

// The live state a front turn carries.

const pick = (from: Rec, keys: readonly string[]): Rec => Object.fromEntries(keys.map((k) => [k, from[k] ?? null]));
const GPU_KEYS = [
  "index",
  "name",
  "utilization_gpu",
  "memory_used_mb",
  "memory_total_mb",
  "temperature_gpu_c",
  "temperature_memory_c",
  "temperature_hotspot_c",
  "power_draw_w",
] as const;
const DISK_KEYS = ["id", "name", "media_type", "bus_type", "size_bytes", "utilization_pct", "temperature_c", "health", "read_bytes_per_sec", "write_bytes_per_sec"] as const;

export function hardwareState(hardware: unknown, storage: unknown, core: unknown): Rec | null {
  if (!isRecord(hardware)) return null;
  const cpu = rec(hardware["cpu"]);
  const memory = rec(hardware["memory"]);
  return {
    cpu: { name: cpu["name"] ?? null, utilization_pct: cpu["utilization_pct"] ?? null, temperature_c: cpuTemperature(hardware, core)?.value ?? null, frequency_mhz: cpu["frequency_mhz"] ?? null },
    memory: {
      used_bytes: memory["used_bytes"] ?? null,
      total_bytes: memory["total_bytes"] ?? null,
      available_bytes: memory["available_bytes"] ?? null,
      temperature_c: dimmTemperature(core)?.value ?? null,
      pagefile_used_bytes: memory["pagefile_used_bytes"] ?? null,
      pagefile_total_bytes: memory["pagefile_total_bytes"] ?? null,
    },
    gpus: list(hardware["gpus"]).map((g) => pick(rec(g), GPU_KEYS)),
    disks: list(rec(storage)["disks"]).map((d) => ({ ...pick(rec(d), DISK_KEYS), temperature_c: diskTemperature(rec(d), core) })),
  };
}

export async function liveHardwareState(): Promise<Rec> {
  const running = await invokeCommand<unknown>("resource_running_models").catch(() => null);
  return {
    running_models: isRecord(running) ? running : { models: [] },
    hardware: hardwareState(pageState.hardware, pageState.storage, pageState.hardwareCore),
    sensor_provider: str(rec(pageState.hardwareCore)["provider"]) || HARDWARE_CORE,
  };
}

// Drawing.

let failure = "";
// The last live cards answered: a failed poll leaves them in use.
let lastCards: LiveCard[] | null = null;

function currentItems(): HardwareItem[] {
  if (liveState.cards !== null) lastCards = liveState.cards;
  return hardwareItems({
    hardware: pageState.hardware,
    storage: pageState.storage,
    hardwareCore: pageState.hardwareCore,
    cards: lastCards,
    pins: pageState.livePins,
    pagefilePolicy: pageState.pagefilePolicy,
    stateOf: stateText,
    stopError: (file) => liveState.stopErrors.get(file) ?? "",
  });
}

function renderFailure(): void {
  const box = findElement("hardwareMini");
  if (box === null) return;
  box.replaceChildren();
  if (failure === "") return;
  const head = document.createElement("p");
  head.className = "hw-failure";
  head.textContent = MONITORING_FAILED;
  const detail = document.createElement("p");
  detail.className = "hw-failure-detail";
  detail.textContent = failure;
  box.append(head, detail);
}

// The view's models have their own live cards above (#liveModels): the
// hardware cards are the machine's, each model listed once.
function renderViewCards(view: HTMLElement, items: HardwareItem[]): void {
  view.innerHTML = items
    .filter((item) => !item.key.startsWith("model:"))
    .map(
      (item) => `<article class="hw-card" data-item-key="${escapeHtml(item.key)}">
  <header><span class="hw-card-title">${escapeHtml(item.title)}</span><span class="hw-card-value">${escapeHtml(item.value)}</span>${livePinButton(pageState.livePins, item.key)}</header>
  ${item.subtitle === "" ? "" : `<div class="hw-card-subtitle">${escapeHtml(item.subtitle)}</div>`}
  <div class="hw-card-body">${item.html}</div>
</article>`,
    )
    .join("");
}

// What was last painted: an unchanged list is not painted again, and the
// hardware view's cards are drawn only while that view is shown.
let painted: { key: string; to: unknown; view: HTMLElement | null } | null = null;

// The side panel's repaint after a snapshot comes a moment after the
// footnote's: the two changing in one frame made the engine repaint the
// box spanning both, most of the window, every second.
const PANEL_AFTER_FOOTNOTE_MS = 250;
let panelTimer: ReturnType<typeof setTimeout> | null = null;
let panelItems: HardwareItem[] = [];

function paintPanel(items: HardwareItem[], later: boolean): void {
  if (!later) {
    if (panelTimer !== null) clearTimeout(panelTimer);
    panelTimer = null;
    shellState.workbench?.paintHardware(items);
    return;
  }
  panelItems = items;
  panelTimer ??= setTimeout(() => {
    panelTimer = null;
    shellState.workbench?.paintHardware(panelItems);
  }, PANEL_AFTER_FOOTNOTE_MS);
}

// Rebuilds the item list once a hardware snapshot exists.
export function renderHardware(): void {
  drawHardware(false);
}

function drawHardware(panelLater: boolean): void {
  if (pageState.hardware === null || pageState.hardware === undefined) return;
  if (failure !== "") {
    failure = "";
    renderFailure();
  }
  const items = currentItems();
  const view = pageState.activeView === "hardware" ? findElement("hardwareCards") : null;
  const next = { key: JSON.stringify([items, [...pageState.livePins]]), to: shellState.workbench, view };
  if (painted !== null && painted.key === next.key && painted.to === next.to && (view === null || painted.view === view)) return;
  painted = next;
  paintPanel(items, panelLater);
  if (view !== null) renderViewCards(view, items);
}

// Both are written every second with mostly the same texts: only changes
// are written, as the same text written again is laid out again.
function setNvidia(dot: string, text: string, shown = true): void {
  const node = findElement("nvidiaDot");
  if (node !== null && node.className !== dot) node.className = dot;
  const status = findElement("nvidiaStatus");
  if (status !== null) setText(status, text);
  const line = status?.closest<HTMLElement>(".status-line") ?? null;
  if (line !== null && line.hidden === shown) line.hidden = !shown;
}

function setFootnote(text: string): void {
  const node = findElement("composerHardware");
  if (node !== null) setText(node, text);
}

// Polls. Each call starts without waiting for an earlier one; whichever
// answer comes last is kept. A command the native side does not have is
// not asked again: the command table is fixed when the program is built.

const retired = new Set<string>();

async function askNative(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  try {
    return await invokeCommand<unknown>(command, args);
  } catch (error) {
    if (missingCommand(error) !== null) retired.add(command);
    throw error;
  }
}

export async function pollHardwareSnapshot(): Promise<void> {
  if (retired.has("hardware_snapshot")) return;
  let snapshot: unknown;
  try {
    snapshot = await askNative("hardware_snapshot");
  } catch (error) {
    setNvidia("dot bad", "Monitoring indisponible");
    failure = errorText(error);
    renderFailure();
    return;
  }
  pageState.hardware = snapshot;
  setFootnote(footnoteText(snapshot));
  drawHardware(true);
  const line = nvidiaLine(snapshot);
  setNvidia(line.dot, line.text, line.shown);
  if (isFeatureRegistered("reports")) void Promise.resolve(fns.reportOnce?.("runtime_started")).catch(() => undefined);
}

export async function pollHardwareCore(): Promise<void> {
  if (retired.has("mvd_hardware_core_snapshot")) return;
  try {
    const core = await askNative("mvd_hardware_core_snapshot", { diskIndices: diskIndicesOf(pageState.storage) });
    pageState.hardwareCore = isRecord(core) ? core : failedHardwareCore("unreadable Hardware Core snapshot");
  } catch (error) {
    pageState.hardwareCore = failedHardwareCore(error);
  }
  renderHardware();
}

export async function pollStorageSnapshot(): Promise<void> {
  if (retired.has("storage_snapshot")) return;
  const heldCore = pageState.hardwareCore;
  try {
    const storage = await askNative("storage_snapshot");
    pageState.storage = isRecord(storage) ? storage : { disks: [], error: "unreadable storage snapshot" };
    const disks = list(rec(pageState.storage)["disks"]);
    const coreDisks = list(rec(heldCore)["storage_temperatures"]);
    if (!isRecord(heldCore) || (coreDisks.length === 0 && disks.length > 0)) void pollHardwareCore();
  } catch (error) {
    pageState.storage = { disks: [], error: errorText(error) };
    if (!isRecord(heldCore)) void pollHardwareCore();
  }
  renderHardware();
}

export function renderPagefilePolicy(): void {
  const select = findElement("pagefilePolicySelect");
  if (select instanceof HTMLSelectElement) select.value = pageState.pagefilePolicy;
  renderHardware();
}

// The start and stop buttons of model items.
async function modelAction(action: string, file: string): Promise<void> {
  const card = (liveState.cards ?? lastCards)?.find((c) => c.model_file === file);
  if (card === undefined) return;
  const refresh = () => Promise.resolve(fns.refreshLiveModelCards?.()).catch(() => undefined);
  if (action === "start") {
    liveState.stopErrors.delete(file);
    await invokeCommand("local_model_start", { modelFile: file }).catch(() => undefined);
    await refresh();
    return;
  }
  if (card.stop_warning !== "" && !(await ask(card.stop_warning, { kind: "warning" }))) return;
  liveState.stopping.add(file);
  liveState.stopErrors.delete(file);
  renderHardware();
  try {
    await invokeCommand("local_model_stop", { modelFile: file });
  } catch (error) {
    liveState.stopErrors.set(file, errorText(error));
  } finally {
    liveState.stopping.delete(file);
  }
  renderHardware();
  await refresh();
}

function onClick(event: Event): void {
  const target = event.target instanceof Element ? event.target : null;
  const action = target?.closest<HTMLElement>("[data-hw-action]");
  if (action !== null && action !== undefined) {
    void modelAction(action.dataset["hwAction"] ?? "", action.dataset["modelFile"] ?? "");
    return;
  }
  const pin = target?.closest<HTMLElement>("#hardwareCards [data-live-pin]");
  const key = pin?.dataset["livePin"];
  if (key !== undefined) workbenchHost().pin(key, !pageState.livePins.has(key));
}

if (typeof document !== "undefined") {
  document.addEventListener("click", onClick);
  document.addEventListener("mvd:view-changed", () => renderHardware());
}

const detached = (run: () => Promise<void>) => () => {
  void run();
};

registerFeature("hardware", {
  refreshHardwareSnapshot: detached(pollHardwareSnapshot),
  refreshHardwareCore: detached(pollHardwareCore),
  refreshStorageSnapshot: detached(pollStorageSnapshot),
  renderHardware,
  renderPagefilePolicy,
  liveHardwareState,
});
