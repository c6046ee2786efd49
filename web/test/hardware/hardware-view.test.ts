// @vitest-environment happy-dom
// The hardware items, their bodies and the live state of a front turn built
// from fixture answers; then the polls against the stubbed native side.
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { LiveCard } from "../../src/runtime/live-models";
import { loadLivePins } from "../../src/shell/preferences";
import { MemoryStorage } from "../memory-storage";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const { footnoteText, hardwareItems, hardwareState, nvidiaLine, pollHardwareCore, pollHardwareSnapshot, pollStorageSnapshot, liveHardwareState } =
  await import("../../src/hardware/hardware-view");
const { pageState } = await import("../../src/shell/state");
const { liveState } = await import("../../src/runtime/live-models");
const { renderHardware } = await import("../../src/hardware/hardware-view");
const { shellState } = await import("../../src/shell/app-shell");

const GIB = 1024 ** 3;
const HOSTILE = "<img src=x onerror=alert(1)>";

const snapshot = (over: Record<string, unknown> = {}) => ({
  cpu: { name: "Ryzen <b>7</b>", utilization_pct: 23.4, frequency_mhz: 3600, logical_cores: 8, physical_cores: 4, temperature_c: 55.2, system_temperature_c: 60, temperature_source: "k10temp Tctl" },
  memory: { used_bytes: 16 * GIB, total_bytes: 32 * GIB, available_bytes: 16 * GIB, pagefile_used_bytes: 0, pagefile_total_bytes: 2 * GIB },
  app: { cpu_usage_pct: 1.5, memory_bytes: 512 * 1024 ** 2, virtual_memory_bytes: GIB },
  motherboard: { vendor: "LENOVO", name: "21K3", version: null },
  nvidia_available: true,
  gpus: [
    { index: 0, name: "RTX 4090", utilization_gpu: 40, memory_used_mb: 2048, memory_total_mb: 24576, temperature_gpu_c: 50, temperature_memory_c: null, temperature_hotspot_c: 61, power_draw_w: 120.44 },
  ],
  nvidia_error: null,
  ...over,
});

const storage = {
  disks: [{ id: "0", name: "Samsung 990", media_type: "SSD", bus_type: "NVMe", size_bytes: 1e12, health: "live", operational_status: "live", temperature_c: 35, temperature_max_c: null, wear_pct: null, power_on_hours: null, utilization_pct: 3.4, read_bytes_per_sec: 100, write_bytes_per_sec: 200 }],
  error: null,
};

const core = {
  provider: "MVD Hardware Core",
  cpu_package_temperature_c: null,
  cpu_source: null,
  memory_temperatures: [],
  storage_temperatures: [{ key: "storage.0.temperature.0", label: "NVMe Composite", temperature_c: 41, source: "s", detail: null }],
  low_level_available: false,
  notes: [],
};

const card = (over: Partial<LiveCard>): LiveCard => ({
  model_file: "/m/a.gguf",
  roles: ["front"],
  state: "ready",
  backend_line: "",
  tokens_per_second: 12.34,
  ram_bytes: GIB,
  vram_bytes: null,
  cpu_pct: 5,
  gpu_pct: null,
  pid: 1,
  instance_id: "i",
  endpoint: "",
  stop_warning: "",
  can_start: false,
  can_stop: true,
  gpus: [],
  ...over,
});

const inputs = (over: Record<string, unknown> = {}) => ({
  hardware: snapshot(),
  storage: null,
  hardwareCore: null,
  cards: [] as LiveCard[],
  pins: loadLivePins(new MemoryStorage()),
  pagefilePolicy: "exclude" as const,
  ...over,
});

const byKey = (items: ReturnType<typeof hardwareItems>, key: string) => {
  const item = items.find((i) => i.key === key);
  if (item === undefined) throw new Error(`no item ${key}`);
  return item;
};

// An item's body as the painter shows it.
function body(html: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = html;
  return div;
}

describe("items", () => {
  it("without stored pins: CPU, RAM and GPUs 0 and 1 selected, the running models shown, the rest in the picker", () => {
    const two = snapshot({ gpus: [{ index: 0, name: "A" }, { index: 1, name: "B" }, { index: 2, name: "C" }] });
    const items = hardwareItems(inputs({ hardware: two, storage, cards: [card({}), card({ model_file: "/m/b.gguf", state: "stopped", roles: [] })] }));
    expect(items.map((i) => i.key)).toEqual(["model:/m/a.gguf", "model:/m/b.gguf", "cpu", "memory", "gpu:0", "gpu:1", "gpu:2", "app", "motherboard", "disk:0"]);
    expect(items.filter((i) => i.selected).map((i) => i.key)).toEqual(["model:/m/a.gguf", "cpu", "memory", "gpu:0", "gpu:1"]);
  });

  it.each([
    ["not JSON", "{"],
    ["an object", '{"cpu":true}'],
    ["a string", '"cpu"'],
  ])("a stored pins value that is %s gives the default pins", (_what, stored) => {
    expect([...loadLivePins(new MemoryStorage({ "mvd.livePins": stored }))]).toEqual(["cpu", "memory", "gpu:0", "gpu:1"]);
  });

  it("non-string pins are dropped; a pinned stopped model is shown, an unpinned one offered", () => {
    const pins = loadLivePins(new MemoryStorage({ "mvd.livePins": JSON.stringify(["model:/m/p.gguf", 3, null, "disk:0"]) }));
    expect([...pins]).toEqual(["model:/m/p.gguf", "disk:0"]);
    const cards = [card({ model_file: "/m/p.gguf", state: "stopped" }), card({ model_file: "/m/q.gguf", state: "failed" }), card({ model_file: "/m/r.gguf", state: "generating" })];
    const items = hardwareItems(inputs({ pins, cards, storage }));
    expect(items.filter((i) => i.selected).map((i) => i.key)).toEqual(["model:/m/p.gguf", "model:/m/r.gguf", "disk:0"]);
  });

  it("titles, values and roles of the model items", () => {
    const cards = [
      card({ roles: ["front", "vision", "agent"] }),
      card({ model_file: "/m/b.gguf", roles: ["fast"], state: "weird", can_start: true, can_stop: false }),
      card({ model_file: "/m/c.gguf", roles: [], backend_line: "CUDA 0" }),
    ];
    const items = hardwareItems(inputs({ cards }));
    expect(items.slice(0, 3).map((i) => [i.title, i.subtitle, i.value])).toEqual([
      ["Discussion + Vision + Agent", "a", "Prêt"],
      ["Agent", "b", "Arrêté"],
      ["Modèle", "c", "Prêt"],
    ]);
    const fast = body(items[1]?.html ?? "");
    expect(fast.querySelector(".hw-heading")?.textContent).toBe("bArrêtéRapide");
    expect(fast.querySelector("[data-hw-action]")?.textContent).toBe("Démarrer");
    // A stopped model's missing figures read 0, not —.
    expect(fast.textContent).toContain("VRAM0 Go");
    const c = body(items[2]?.html ?? "");
    expect(c.querySelector(".hw-heading")?.textContent).toBe("cPrêtCUDA 0");
    expect(c.querySelector("[data-hw-action]")?.textContent).toBe("Arrêter");
    expect(c.textContent).toContain("VRAM—");
    expect(c.textContent).toContain("tok/s12,3");
  });

  it("a card with several GPUs gets one line per GPU instead of VRAM and GPU", () => {
    const gpus = [
      { name: "GPU A", vram_bytes: 2 * GIB, gpu_pct: 30 },
      { name: "GPU B", vram_bytes: null, gpu_pct: null },
    ];
    const html = body(hardwareItems(inputs({ cards: [card({ gpus })] }))[0]?.html ?? "");
    const rows = [...html.querySelectorAll(".hw-row")].map((r) => r.textContent);
    expect(rows).toContain("GPU A2,0 Go · 30 %");
    expect(rows).toContain("GPU B— · —");
    expect(rows.some((r) => r?.startsWith("VRAM"))).toBe(false);
  });

  it("a model file named with markup shows as text and runs nothing", () => {
    const file = `/m/${HOSTILE}.gguf`;
    const items = hardwareItems(inputs({ cards: [card({ model_file: file })], hardware: snapshot({ gpus: [{ index: 0, name: HOSTILE }] }) }));
    for (const item of items) {
      const shown = body(item.html);
      expect(shown.querySelector("img")).toBeNull();
    }
    const model = body(byKey(items, `model:${file}`).html);
    expect(model.querySelector(".hw-heading strong")?.textContent).toBe(HOSTILE);
    expect(model.querySelector("[data-hw-action]")?.getAttribute("data-model-file")).toBe(file);
    expect(body(byKey(items, "gpu:0").html).querySelector(".hw-heading span")?.textContent).toBe(HOSTILE);
    expect(body(byKey(items, "cpu").html).querySelector(".hw-heading span")?.textContent).toBe("Ryzen <b>7</b>");
  });
});

describe("bodies", () => {
  it("16 of 32 GiB: the collapsed value and the memory heading", () => {
    const memory = byKey(hardwareItems(inputs()), "memory");
    expect(memory.value).toBe("16,0 / 32,0 Go");
    const shown = body(memory.html);
    expect(shown.querySelector(".hw-heading")?.textContent).toBe("Mémoire50 %");
    expect(shown.textContent).toContain("RAM16,0 Go / 32,0 Go");
    expect(shown.textContent).toContain("Politique IAExclu");
    expect(body(byKey(hardwareItems(inputs({ pagefilePolicy: "allow" })), "memory").html).textContent).toContain("Politique IAAutorisé");
  });

  it("a GPU without memory_used_mb: — in its value, N/A in its VRAM line, an empty bar", () => {
    const gpu = byKey(hardwareItems(inputs({ hardware: snapshot({ gpus: [{ index: 0, name: "X", memory_total_mb: 8192 }] }) })), "gpu:0");
    expect(gpu.value).toBe("— / 8,0 Go");
    const shown = body(gpu.html);
    const rows = [...shown.querySelectorAll(".hw-row")].map((r) => r.textContent);
    expect(rows).toContain("VRAMN/A");
    expect(rows).toContain("GPUN/A");
    expect(rows).toContain("PuissanceN/A");
    expect(shown.querySelectorAll<HTMLElement>(".hw-bar i")[1]?.style.width).toBe("0.0%");
    // No temperatures: no temperature line, no hotspot.
    expect(shown.querySelector(".hw-temp")).toBeNull();
    expect(shown.textContent).not.toContain("Point chaud");
  });

  it("GPU temperatures carry the NVIDIA provider as their source", () => {
    const shown = body(byKey(hardwareItems(inputs()), "gpu:0").html);
    const temps = [...shown.querySelectorAll<HTMLElement>(".hw-temp")].map((t) => [t.textContent, t.title]);
    expect(temps).toEqual([["Température GPU50 °C", "MVD NVIDIA Provider"]]);
    expect(shown.textContent).toContain("Point chaud61 °C");
    expect(shown.textContent).toContain("VRAM2,0 / 24,0 Go");
    expect(shown.textContent).toContain("Puissance120,4 W");
  });

  it.each([
    ["the Hardware Core package", { cpu_package_temperature_c: 71.6, cpu_source: "MVD Native · PawnIO Intel MSR" }, {}, "Température72 °C", "MVD Native · PawnIO Intel MSR"],
    ["the Hardware Core without its source", { cpu_package_temperature_c: 70 }, {}, "Température70 °C", "MVD Hardware Core"],
    ["the snapshot's own", {}, {}, "Température55 °C", "k10temp Tctl"],
    ["the snapshot's own, no source", {}, { temperature_source: null }, "Température55 °C", "Non exposé"],
  ])("the processor temperature from %s", (_what, coreOver, cpuOver, text, source) => {
    const hardware = snapshot();
    Object.assign(hardware.cpu, cpuOver);
    const shown = body(byKey(hardwareItems(inputs({ hardware, hardwareCore: { ...core, ...coreOver } })), "cpu").html);
    const line = shown.querySelector<HTMLElement>(".hw-temp");
    expect([line?.textContent, line?.title]).toEqual([text, source]);
    expect(shown.textContent).toContain("Fréquence3,60 GHz");
    expect(shown.textContent).toContain("Utilisation23 %");
  });

  it("no processor temperature anywhere leaves the line out", () => {
    const hardware = snapshot();
    hardware.cpu.temperature_c = null as unknown as number;
    const shown = body(byKey(hardwareItems(inputs({ hardware, hardwareCore: core })), "cpu").html);
    expect(shown.querySelector(".hw-temp")).toBeNull();
    expect(shown.textContent).not.toContain("Température");
  });

  it.each([
    ["several DIMMs: their average and count", [{ label: "DIMM 1", temperature_c: 40, source: "src" }, { label: "DIMM 2", temperature_c: 43, source: "other" }], "Température RAM42 °C", "src · 2 DIMM sensors"],
    ["one DIMM: its label", [{ label: "DIMM bus 0 · sensor 0x50", temperature_c: 38, source: "src" }], "Température RAM38 °C", "src · DIMM bus 0 · sensor 0x50"],
  ])("%s", (_what, memory_temperatures, text, source) => {
    const shown = body(byKey(hardwareItems(inputs({ hardwareCore: { ...core, memory_temperatures } })), "memory").html);
    const line = shown.querySelector<HTMLElement>(".hw-temp");
    expect([line?.textContent, line?.title]).toEqual([text, source]);
  });
});

describe("status lines", () => {
  it("the footnote names the busiest GPU, and ends after RAM without GPUs", () => {
    const gpus = [{ index: 0, utilization_gpu: 12 }, { index: 1 }, { index: 2, utilization_gpu: 77.7 }];
    expect(footnoteText(snapshot({ gpus }))).toBe("CPU 23 % · RAM 50 % · GPU 78 %");
    expect(footnoteText(snapshot({ gpus: [] }))).toBe("CPU 23 % · RAM 50 %");
  });
  // Only a machine with an NVIDIA card has the line.
  it("the NVIDIA line", () => {
    expect(nvidiaLine(snapshot())).toEqual({ dot: "dot ok", text: "1 GPU NVIDIA", shown: true });
    expect(nvidiaLine(snapshot({ nvidia_available: false, nvidia_present: true, gpus: [] }))).toEqual({ dot: "dot bad", text: "NVIDIA indisponible", shown: true });
    expect(nvidiaLine(snapshot({ nvidia_available: false, nvidia_present: false, gpus: [] })).shown).toBe(false);
    expect(nvidiaLine(snapshot({ nvidia_available: false, gpus: [] })).shown).toBe(false);
  });
});

describe("live state of a front turn", () => {
  it("one GPU and one disk; the disk's temperature from the Hardware Core", () => {
    const state = hardwareState(snapshot(), storage, core);
    expect(state).toEqual({
      cpu: { name: "Ryzen <b>7</b>", utilization_pct: 23.4, temperature_c: 55.2, frequency_mhz: 3600 },
      memory: { used_bytes: 16 * GIB, total_bytes: 32 * GIB, available_bytes: 16 * GIB, temperature_c: null, pagefile_used_bytes: 0, pagefile_total_bytes: 2 * GIB },
      gpus: [{ index: 0, name: "RTX 4090", utilization_gpu: 40, memory_used_mb: 2048, memory_total_mb: 24576, temperature_gpu_c: 50, temperature_memory_c: null, temperature_hotspot_c: 61, power_draw_w: 120.44 }],
      disks: [{ id: "0", name: "Samsung 990", media_type: "SSD", bus_type: "NVMe", size_bytes: 1e12, utilization_pct: 3.4, temperature_c: 41, health: "live", read_bytes_per_sec: 100, write_bytes_per_sec: 200 }],
    });
    // Without a Hardware Core reading, the disk's own.
    expect((hardwareState(snapshot(), storage, null)?.["disks"] as Array<Record<string, unknown>>)[0]?.["temperature_c"]).toBe(35);
    expect(hardwareState(null, storage, core)).toBeNull();
  });

  it("running models from the native side, an empty list when that fails; the provider", async () => {
    pageState.hardware = snapshot();
    pageState.storage = null;
    pageState.hardwareCore = null;
    native.answer = (name) => (name === "resource_running_models" ? Promise.resolve({ models: [{ name: "m" }] }) : Promise.reject("no"));
    const live = await liveHardwareState();
    expect(live["running_models"]).toEqual({ models: [{ name: "m" }] });
    expect(live["sensor_provider"]).toBe("MVD Hardware Core");
    expect((live["hardware"] as Record<string, unknown>)["disks"]).toEqual([]);
    native.answer = () => Promise.reject("down");
    expect((await liveHardwareState())["running_models"]).toEqual({ models: [] });
  });
});

describe("polls", () => {
  beforeEach(() => {
    document.body.innerHTML = `<span id="nvidiaDot" class="dot"></span><span id="nvidiaStatus">NVIDIA…</span><span id="composerHardware">Matériel…</span><div id="hardwareMini"></div><div id="hardwareCards"></div>`;
    native.calls.length = 0;
    pageState.activeView = "hardware";
    pageState.hardware = null;
    pageState.storage = null;
    pageState.hardwareCore = null;
  });

  it("a failed snapshot: the red line and the failure in the panel until the next rebuild", async () => {
    native.answer = () => Promise.reject("broken pipe");
    await pollHardwareSnapshot();
    expect(document.getElementById("nvidiaDot")?.className).toBe("dot bad");
    expect(document.getElementById("nvidiaStatus")?.textContent).toBe("Monitoring indisponible");
    expect(document.getElementById("hardwareMini")?.textContent).toBe("Monitoring système indisponible.broken pipe");
    expect(document.getElementById("composerHardware")?.textContent).toBe("Matériel…");
    native.answer = () => Promise.resolve(snapshot());
    await pollHardwareSnapshot();
    expect(document.getElementById("hardwareMini")?.textContent).toBe("");
    expect(document.getElementById("nvidiaDot")?.className).toBe("dot ok");
    expect(document.getElementById("composerHardware")?.textContent).toBe("CPU 23 % · RAM 50 % · GPU 40 %");
    expect(document.querySelectorAll("#hardwareCards .hw-card").length).toBeGreaterThan(3);
  });

  it("the status lines are written only when their text changes", async () => {
    const status = () => document.getElementById("nvidiaStatus")?.firstChild;
    const footnote = () => document.getElementById("composerHardware")?.firstChild;
    native.answer = () => Promise.resolve(snapshot());
    await pollHardwareSnapshot();
    const [shownStatus, shownFootnote] = [status(), footnote()];
    await pollHardwareSnapshot();
    expect(status()).toBe(shownStatus);
    expect(footnote()).toBe(shownFootnote);
    native.answer = () => Promise.resolve(snapshot({ cpu: { ...snapshot().cpu, utilization_pct: 71 } }));
    await pollHardwareSnapshot();
    expect(document.getElementById("composerHardware")?.textContent).toBe("CPU 71 % · RAM 50 % · GPU 40 %");
    expect(status()).toBe(shownStatus);
  });

  it("after a snapshot the side panel is painted a moment after the footnote; a direct repaint goes at once", async () => {
    const painted: string[][] = [];
    const record = (items: Array<{ key: string; value: string }>) => painted.push(items.filter((i) => i.key === "cpu").map((i) => i.value));
    // A repaint the earlier polls left waiting goes first.
    await new Promise((resolve) => setTimeout(resolve, 300));
    shellState.workbench = { paintHardware: record } as unknown as typeof shellState.workbench;
    vi.useFakeTimers();
    try {
      native.answer = () => Promise.resolve(snapshot());
      await pollHardwareSnapshot();
      expect(document.getElementById("composerHardware")?.textContent).toBe("CPU 23 % · RAM 50 % · GPU 40 %");
      expect(painted).toEqual([]);
      await vi.advanceTimersByTimeAsync(300);
      expect(painted).toEqual([["23 %"]]);
      // A later snapshot waits; a repaint asked directly meanwhile paints the latest
      // items at once and nothing older comes after it.
      native.answer = () => Promise.resolve(snapshot({ cpu: { ...snapshot().cpu, utilization_pct: 64 } }));
      await pollHardwareSnapshot();
      pageState.livePins = new Set([...pageState.livePins, "app"]);
      renderHardware();
      expect(painted).toEqual([["23 %"], ["64 %"]]);
      await vi.advanceTimersByTimeAsync(300);
      expect(painted).toEqual([["23 %"], ["64 %"]]);
    } finally {
      vi.useRealTimers();
      shellState.workbench = null;
    }
  });

  it("calls do not wait for each other; the answer that comes last is kept", async () => {
    const pending: Array<(v: unknown) => void> = [];
    native.answer = () => new Promise((resolve) => pending.push(resolve));
    const first = pollHardwareSnapshot();
    const second = pollHardwareSnapshot();
    expect(native.calls.filter(([n]) => n === "hardware_snapshot").length).toBe(2);
    pending[1]?.(snapshot({ gpus: [] }));
    pending[0]?.(snapshot());
    await Promise.all([first, second]);
    expect((pageState.hardware as { gpus: unknown[] }).gpus.length).toBe(1);
  });

  it("the storage refresh asks the Hardware Core with the disks' numbers when it holds none or one without drives", async () => {
    native.answer = (name) => Promise.resolve(name === "storage_snapshot" ? { disks: [{ id: "0" }, { id: "x" }, { id: "2" }], error: null } : core);
    await pollStorageSnapshot();
    await new Promise((r) => setTimeout(r, 0));
    expect(native.calls.filter(([n]) => n === "mvd_hardware_core_snapshot")).toEqual([["mvd_hardware_core_snapshot", { diskIndices: [0, 2] }]]);
    // It holds one with drive temperatures now: no further call.
    native.calls.length = 0;
    await pollStorageSnapshot();
    await new Promise((r) => setTimeout(r, 0));
    expect(native.calls.map(([n]) => n)).toEqual(["storage_snapshot"]);
    // A failed storage snapshot keeps a record of its own and asks nothing while a snapshot is held.
    native.answer = (name) => (name === "storage_snapshot" ? Promise.reject("lecture impossible") : Promise.resolve(core));
    await pollStorageSnapshot();
    expect(pageState.storage).toEqual({ disks: [], error: "lecture impossible" });
    expect(native.calls.map(([n]) => n)).toEqual(["storage_snapshot", "storage_snapshot"]);
  });

  it("a failed Hardware Core call stores the page's own record with the error as its note", async () => {
    native.answer = () => Promise.reject("worker gone");
    await pollHardwareCore();
    expect(pageState.hardwareCore).toEqual({
      provider: "MVD Hardware Core",
      cpu_package_temperature_c: null,
      cpu_source: null,
      memory_temperatures: [],
      storage_temperatures: [],
      low_level_available: false,
      notes: ["worker gone"],
    });
  });
});

describe("a command the native side does not have", () => {
  it("is not asked again, while the other polls go on", async () => {
    native.calls.length = 0;
    // The dispatcher names the command it was given, whatever the page meant.
    native.answer = (name) => (name === "hardware_snapshot" ? Promise.reject("Command not_bound_here not found") : Promise.resolve(core));
    await pollHardwareSnapshot();
    await pollHardwareSnapshot();
    await pollHardwareCore();
    await pollHardwareCore();
    expect(native.calls.map(([n]) => n)).toEqual(["hardware_snapshot", "mvd_hardware_core_snapshot", "mvd_hardware_core_snapshot"]);
  });
});

describe("model items in the page", () => {
  // The side panel paints the model items; the hardware view's own cards
  // leave them to its live model cards, so each model shows once there.
  const modelItem = (file: string) => document.querySelector(`#panel [data-item-key="model:${file}"]`);

  beforeEach(() => {
    document.body.innerHTML = `<div id="hardwareMini"></div><div id="hardwareCards"></div><div id="panel"></div>`;
    native.calls.length = 0;
    pageState.activeView = "hardware";
    pageState.hardware = snapshot();
    shellState.workbench = {
      paintHardware: (items: Array<{ key: string; html: string }>) => {
        (document.getElementById("panel") as HTMLElement).innerHTML = items
          .map((i) => `<article data-item-key="${i.key}">${i.html}</article>`)
          .join("");
      },
    } as unknown as typeof shellState.workbench;
  });

  it("the hardware view's cards list the machine, not the models", () => {
    liveState.cards = [card({ model_file: "/m/kept.gguf" })];
    renderHardware();
    expect(document.querySelector('#hardwareCards [data-item-key^="model:"]')).toBeNull();
    expect(document.querySelector('#hardwareCards [data-item-key="cpu"]')).not.toBeNull();
    expect(modelItem("/m/kept.gguf")).not.toBeNull();
  });

  it("a failed live-cards poll leaves the last cards in use", () => {
    liveState.cards = [card({ model_file: "/m/kept.gguf" })];
    renderHardware();
    expect(modelItem("/m/kept.gguf")).not.toBeNull();
    liveState.cards = null;
    renderHardware();
    expect(modelItem("/m/kept.gguf")).not.toBeNull();
  });

  it("start calls local_model_start; a failed stop shows its error and the stop state while it runs", async () => {
    const cards = [card({ model_file: "/m/s.gguf", state: "stopped", can_start: true, can_stop: false }), card({ model_file: "/m/r.gguf" })];
    liveState.cards = cards;
    renderHardware();
    let release: (v: unknown) => void = () => undefined;
    native.answer = (name) => {
      if (name === "local_model_stop") return new Promise((_r, reject) => (release = reject));
      return Promise.resolve(name === "model_live_cards" ? cards : null);
    };
    (modelItem("/m/s.gguf")?.querySelector('[data-hw-action="start"]') as HTMLElement).click();
    await new Promise((r) => setTimeout(r, 0));
    expect(native.calls).toContainEqual(["local_model_start", { modelFile: "/m/s.gguf" }]);
    (modelItem("/m/r.gguf")?.querySelector('[data-hw-action="stop"]') as HTMLElement).click();
    await new Promise((r) => setTimeout(r, 0));
    expect(modelItem("/m/r.gguf")?.querySelector(".hw-model-state")?.textContent).toBe("Arrêt en cours");
    release("Le modèle est utilisé par une tâche.");
    await new Promise((r) => setTimeout(r, 0));
    expect(native.calls).toContainEqual(["local_model_stop", { modelFile: "/m/r.gguf" }]);
    expect(modelItem("/m/r.gguf")?.querySelector(".hw-model-state")?.textContent).toBe("Échec de l’arrêt");
    expect(modelItem("/m/r.gguf")?.querySelector(".hw-error")?.textContent).toBe("Le modèle est utilisé par une tâche.");
  });
});
