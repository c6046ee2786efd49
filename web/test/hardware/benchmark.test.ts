// @vitest-environment happy-dom
// The benchmark panel with the native side stubbed and the timers driven by
// hand: the status is asked once a second while the run is active, never
// twice at once, at most the cap's number of times, and no more once the
// run reads inactive; a category is applied only after the confirmation.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { BENCH_TEXT, FIRST_RUN_POLL_CAP, openModelBenchmark, recordLine } from "../../src/hardware/benchmark";
import { manualTimers, settle } from "../manual-timers";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const MODEL = "/m/tiny.gguf";

function progress(over: Record<string, unknown> = {}) {
  return { active: false, mode: "", index: 0, total: 0, label: "", phase: "", note: "", goal: "", ...over };
}
const running = progress({ active: true, mode: "standard", index: 1, total: 2, label: "RTX 3060", phase: "generating", note: "cuda · 8K", goal: "balanced" });
const record = {
  tuning_key: "kA",
  label: "RTX 3060",
  summary: { stable: true, warm_cached: true, context: 16384 },
};
const category = { id: "speed", label: "bench.fastest", tuning_key: "kA", detail: "RTX 3060 · cuda · 16K · 45,13 tok/s" };

function calls(name: string) {
  return native.calls.filter(([n]) => n === name);
}
function text(selector: string): string {
  return document.querySelector(selector)?.textContent ?? "";
}
function click(selector: string) {
  (document.querySelector(selector) as HTMLButtonElement).click();
}

beforeEach(() => {
  native.calls.length = 0;
  document.body.innerHTML = "";
});

describe("openModelBenchmark", () => {
  it("polls once a second, one call at a time, until the run is over", async () => {
    let pending: ((v: unknown) => void) | null = null;
    let answers = 0;
    native.answer = (name) => {
      if (name === "model_benchmark_start") return Promise.resolve({ progress: running, records: [], categories: [] });
      if (name !== "model_benchmark_status") return Promise.resolve({});
      answers += 1;
      if (answers === 1) return Promise.resolve({ progress: progress(), records: [], categories: [] });
      return new Promise((resolve) => {
        pending = resolve;
      });
    };
    const { timers, advance } = manualTimers();
    openModelBenchmark(MODEL, { timers });
    await settle();
    (document.querySelector("select") as HTMLSelectElement).value = "context";
    (document.querySelector("input[value=advanced]") as HTMLInputElement).checked = true;
    click(".bench-start");
    await settle();
    expect(calls("model_benchmark_start")).toEqual([["model_benchmark_start", { modelFile: MODEL, mode: "advanced", goal: "context" }]]);
    expect(text(".bench-progress")).toBe("Configuration 1 / 2");
    expect(text(".bench-phase")).toBe("Génération...");
    expect(text(".bench-note")).toBe("cuda · 8K");

    await advance(999);
    expect(calls("model_benchmark_status")).toHaveLength(1);
    await advance(1);
    expect(calls("model_benchmark_status")).toHaveLength(2);
    await advance(3000);
    expect(calls("model_benchmark_status")).toHaveLength(2);
    pending!({ progress: running, records: [record], categories: [] });
    await settle();
    await advance(1000);
    expect(calls("model_benchmark_status")).toHaveLength(3);
    expect(text(".bench-record")).toBe("RTX 3060 · 16K · Stable · Génération suivante, cache de prompt");
    pending!({ progress: progress({ mode: "advanced", index: 1, total: 1, phase: "done" }), records: [record], categories: [category] });
    await settle();
    await advance(10000);
    expect(calls("model_benchmark_status")).toHaveLength(3);
    expect(text(".bench-progress")).toBe("");
    expect(text(".bench-category-title")).toBe("Plus rapide");
    expect(text(".bench-category-detail")).toBe(category.detail);
  });

  it("stops at the cap the first-run setup passes", async () => {
    native.answer = () => Promise.resolve({ progress: running, records: [], categories: [] });
    const { timers, advance } = manualTimers();
    const panel = openModelBenchmark(MODEL, { timers, pollCap: FIRST_RUN_POLL_CAP });
    await settle();
    await advance(1000 * (FIRST_RUN_POLL_CAP + 20));
    expect(panel.polls()).toBe(FIRST_RUN_POLL_CAP);
    // The opening status plus the capped polls.
    expect(calls("model_benchmark_status")).toHaveLength(FIRST_RUN_POLL_CAP + 1);
  });

  it("applies a category only after the confirmation, and shows a refusal as text", async () => {
    native.answer = (name) =>
      name === "model_benchmark_apply"
        ? Promise.reject("benchmark")
        : Promise.resolve({ progress: progress({ phase: "done" }), records: [record], categories: [category] });
    const { timers } = manualTimers();
    openModelBenchmark(MODEL, { timers });
    await settle();
    click(".bench-use");
    await settle();
    expect(calls("model_benchmark_apply")).toHaveLength(0);
    expect(text(".bench-confirm-text")).toBe("Backend, GPU et contexte seront appliqués. Le fichier du modèle ne change pas.");
    click(".bench-confirm-no");
    await settle();
    expect(calls("model_benchmark_apply")).toHaveLength(0);
    click(".bench-use");
    click(".bench-confirm-yes");
    await settle();
    expect(calls("model_benchmark_apply")).toEqual([["model_benchmark_apply", { modelFile: MODEL, tuningKey: "kA", confirm: true }]]);
    expect(text(".bench-error")).toBe("benchmark");
  });

  it("says why nothing was measured without a GPU, and cancels on request", async () => {
    native.answer = (name) =>
      Promise.resolve(
        name === "model_benchmark_status"
          ? { progress: progress({ mode: "standard", phase: "failed", goal: "balanced" }), records: [], categories: [] }
          : { progress: running, records: [], categories: [] },
      );
    const { timers, advance } = manualTimers();
    openModelBenchmark(MODEL, { timers });
    await settle();
    expect(text(".bench-progress")).toBe(BENCH_TEXT.noGpu);
    click(".bench-start");
    await settle();
    click(".bench-cancel");
    expect(calls("model_benchmark_cancel")).toHaveLength(1);
    await advance(1000);
    expect(text(".bench-progress")).toBe(BENCH_TEXT.noGpu);
    expect((document.querySelector(".bench-cancel") as HTMLButtonElement).hidden).toBe(true);
  });

  it("puts native texts in as text", async () => {
    const markup = "<img src=x onerror=alert(1)>";
    native.answer = () =>
      Promise.resolve({
        progress: progress({ phase: "done" }),
        records: [{ label: markup, summary: { stable: false, context: 4000 } }],
        categories: [{ ...category, detail: markup }],
      });
    openModelBenchmark(MODEL, { timers: manualTimers().timers });
    await settle();
    expect(document.querySelector("img")).toBeNull();
    expect(text(".bench-category-detail")).toBe(markup);
    expect(recordLine({ label: markup, summary: { stable: false, context: 4000 } })).toBe(`${markup} · 4\u00a0000 · Instable`);
  });

  it("opens from any control that names a model file", async () => {
    native.answer = () => Promise.resolve({ progress: running, records: [], categories: [] });
    document.body.innerHTML = `<button type="button" data-bench-model="/m/a.gguf"><span>Optimiser</span></button>`;
    (document.querySelector("span") as HTMLElement).click();
    await settle();
    expect(calls("model_benchmark_status")).toEqual([["model_benchmark_status", { modelFile: "/m/a.gguf" }]]);
    expect(document.querySelectorAll(".bench-panel")).toHaveLength(1);
    click(".bench-close");
    expect(document.querySelector(".bench-panel")).toBeNull();
  });

  it("stops following a run when another panel takes its place", async () => {
    native.answer = () => Promise.resolve({ progress: running, records: [], categories: [] });
    const { timers, advance } = manualTimers();
    const first = openModelBenchmark("/m/a.gguf", { timers });
    await settle();
    openModelBenchmark("/m/b.gguf", { timers });
    await settle();
    await advance(3000);
    expect(first.polls()).toBe(0);
    expect(document.querySelectorAll(".bench-panel")).toHaveLength(1);
    expect(calls("model_benchmark_status").filter(([, a]) => a["modelFile"] === "/m/a.gguf")).toHaveLength(1);
  });
});

describe("after a standard run", () => {
  const failed = progress({ mode: "standard", phase: "failed", goal: "balanced" });
  // The file's probe follows the end of a standard run (a run with no GPU
  // ends at once as failed), not an advanced one, a cancel, or a status
  // that was already over when the panel opened.
  it.each([
    ["standard", failed, true],
    ["standard", progress({ mode: "standard", phase: "done", index: 1, total: 1 }), true],
    ["standard", progress({ mode: "standard", phase: "cancelled" }), false],
    ["advanced", progress({ mode: "advanced", phase: "done" }), false],
  ])("%s ending %j probes: %s", async (mode, end, probes) => {
    native.answer = (name) => {
      if (name === "model_benchmark_start") return Promise.resolve({ progress: running, records: [], categories: [] });
      if (name === "model_benchmark_status") return Promise.resolve({ progress: end, records: [], categories: [] });
      if (name === "model_capability_probe_file")
        return Promise.resolve({ role: "front", usable_as_front: true, usable_as_coding_agent: false, vision: false, tools: true });
      return Promise.resolve({});
    };
    const { timers, advance } = manualTimers();
    openModelBenchmark(MODEL, { timers });
    await settle();
    expect(calls("model_capability_probe_file")).toHaveLength(0);
    (document.querySelector(`input[value=${mode}]`) as HTMLInputElement).checked = true;
    click(".bench-start");
    await settle();
    await advance(1000);
    await advance(3000);
    expect(calls("model_capability_probe_file")).toEqual(probes ? [["model_capability_probe_file", { modelFile: MODEL }]] : []);
    expect(text(".bench-probe")).toBe(probes ? "Discussion ✓ · Agent ✗ · Vision ✗ · Appels d’outils ✓" : "");
  });

  it("says why a probe failed, the server's words folded beneath", async () => {
    const cases: Array<[string, string, string]> = [
      ["Runtime indisponible", "Runtime indisponible", ""],
      [
        "Le fichier du modèle n’a pas pu être chargé : il est peut-être endommagé ou incomplet.\nDétails techniques : E llama_model_load: error loading model",
        "Le fichier du modèle n’a pas pu être chargé : il est peut-être endommagé ou incomplet.",
        "E llama_model_load: error loading model",
      ],
    ];
    for (const [error, line, details] of cases) {
      document.body.replaceChildren();
      native.calls = [];
      native.answer = (name) => {
        if (name === "model_benchmark_start") return Promise.resolve({ progress: failed, records: [], categories: [] });
        if (name === "model_capability_probe_file") return Promise.reject(error);
        return Promise.resolve({ progress: progress(), records: [], categories: [] });
      };
      openModelBenchmark(MODEL, { timers: manualTimers().timers });
      await settle();
      click(".bench-start");
      await settle();
      expect(calls("model_capability_probe_file")).toHaveLength(1);
      const probe = document.querySelector(".bench-probe");
      expect(probe?.firstChild?.textContent).toBe(line);
      expect(probe?.querySelector("details summary")?.textContent ?? "").toBe(details === "" ? "" : "Détails techniques");
      expect(probe?.querySelector("details pre")?.textContent ?? "").toBe(details);
    }
  });
});

describe("the benchmark report", () => {
  it("lists each measured configuration and closes with its own button", async () => {
    document.body.innerHTML = `<dialog id="benchmarkReportDialog"><button data-bench-report-close>Retour au benchmark</button><div id="benchmarkReportBody"></div></dialog>`;
    const measured = {
      ...record,
      backend: "cuda",
      stale: true,
      summary: { stable: false, reason: "oom", context: 8192, uncached_tps: 45.126, warm_tps: 50, ram_bytes: 2 ** 30, gpus: [{ id: "nvidia-0", name: "RTX 3060", vram_bytes: 3 * 2 ** 30 }] },
    };
    native.answer = () => Promise.resolve({ progress: progress(), records: [measured, record], categories: [] });
    openModelBenchmark(MODEL, { timers: manualTimers().timers });
    await settle();
    const dialog = document.getElementById("benchmarkReportDialog") as HTMLDialogElement;
    // happy-dom's dialog: showModal opens it.
    click(".bench-report");
    expect(dialog.open).toBe(true);
    const sections = [...document.querySelectorAll("#benchmarkReportBody .bench-report-record")].map((s) =>
      [...s.querySelectorAll("p")].map((p) => p.textContent),
    );
    expect(sections[0]).toEqual([
      "RTX 3060 · CUDA · 8K",
      "Instable · oom · Mesure ancienne, à refaire",
      "Vitesse : 45,13 tok/s · Génération suivante, cache de prompt 50,00 tok/s",
      "Mémoire : RAM 1,0 Go · RTX 3060 3,0 Go",
    ]);
    expect(sections[1]).toEqual(["RTX 3060 · 16K", "Stable", "Vitesse : —", "Mémoire : —"]);
    click("[data-bench-report-close]");
    expect(dialog.open).toBe(false);
  });

  it("is offered only once there is something measured", async () => {
    native.answer = () => Promise.resolve({ progress: progress(), records: [], categories: [] });
    openModelBenchmark(MODEL, { timers: manualTimers().timers });
    await settle();
    expect((document.querySelector(".bench-report") as HTMLButtonElement).hidden).toBe(true);
  });
});
