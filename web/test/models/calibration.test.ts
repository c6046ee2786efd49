// @vitest-environment happy-dom
// The page's calibration start with the native side stubbed and timers
// driven by hand: the status is asked every 900 ms with the same model
// file, never twice at once and never after the start call settled; the
// tiers and the notice go in as text; a refused start shows "failed".
import { beforeEach, describe, expect, it, vi } from "vitest";
import { calibrationView, startCalibration, tierLine } from "../../src/models/calibration";
import { pageState } from "../../src/shell/state";
import { manualTimers, settle } from "../manual-timers";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const tier = { tokens: 2048, class: "recommended", tok_s: 23.456, failure: "" };

function statusCalls() {
  return native.calls.filter(([name]) => name === "model_calibration_status");
}

beforeEach(() => {
  native.calls.length = 0;
  document.body.innerHTML = `<div id="benchmarkModal" class="hidden"><div id="benchmarkBody"></div></div>`;
  pageState.calibration = null;
});

describe("startCalibration", () => {
  it("polls every 900 ms, one call at a time, and keeps the record", async () => {
    const start = deferred<unknown>();
    const statuses: Array<ReturnType<typeof deferred<unknown>>> = [];
    native.answer = (name) => {
      if (name === "model_calibration_start") return start.promise;
      const d = deferred<unknown>();
      statuses.push(d);
      return d.promise;
    };
    const { timers, advance } = manualTimers();
    const done = startCalibration("/m/tiny.gguf", null, timers);
    expect(native.calls[0]).toEqual(["model_calibration_start", { modelFile: "/m/tiny.gguf", declaredContext: 8192 }]);
    expect(calibrationView.phase).toBe("capabilities");
    expect(document.querySelector(".calibration-phase")?.textContent).toBe("capabilities");
    expect(document.getElementById("benchmarkModal")?.classList.contains("hidden")).toBe(false);

    await advance(899);
    expect(statusCalls()).toHaveLength(0);
    await advance(1);
    expect(statusCalls()).toEqual([["model_calibration_status", { modelFile: "/m/tiny.gguf" }]]);
    // The first answer is still out: the next ticks ask nothing.
    await advance(1800);
    expect(statusCalls()).toHaveLength(1);
    statuses[0]!.resolve({
      phase: "tier:2048:generate",
      detail: "ligne 1\nligne <b>2</b>",
      progress: { context_tokens: 2048, elapsed_secs: 3, generated_tokens: 40, generation_target: 128 },
      live_tiers: [tier],
    });
    await settle();
    expect(document.querySelector(".calibration-phase")?.textContent).toBe("tier:2048:generate");
    const detail = document.querySelector(".calibration-detail")!;
    expect(detail.querySelectorAll("br")).toHaveLength(1);
    expect(detail.textContent).toBe("ligne 1ligne <b>2</b>");
    expect(detail.querySelector("b")).toBeNull();
    expect(document.querySelector(".calibration-progress")?.textContent).toBe("2K · 3 s · 40 / 128");
    expect([...document.querySelectorAll(".calibration-tiers li")].map((li) => li.textContent)).toEqual([
      "2K · Recommandé · 23.5 tok/s",
    ]);
    await advance(900);
    expect(statusCalls()).toHaveLength(2);
    statuses[1]!.resolve({ phase: "tier:2048:generate", detail: "", progress: null, live_tiers: [tier] });

    const result = { valid: true, tiers: [tier] };
    start.resolve(result);
    expect(await done).toBe(result);
    expect(pageState.calibration).toBe(result);
    const before = statusCalls().length;
    await advance(5000);
    expect(statusCalls()).toHaveLength(before);
  });

  it("shows failed when the start is refused, and polls no more", async () => {
    native.answer = (name) => (name === "model_calibration_start" ? Promise.reject("calibration") : Promise.resolve({}));
    const { timers, advance } = manualTimers();
    await startCalibration("/m/tiny.gguf", 40960, timers);
    expect(native.calls[0]![1]).toEqual({ modelFile: "/m/tiny.gguf", declaredContext: 40960 });
    expect(calibrationView.phase).toBe("failed");
    expect(document.querySelector(".calibration-phase")?.textContent).toBe("failed");
    expect(pageState.calibration).toBeNull();
    await advance(3000);
    expect(statusCalls()).toHaveLength(0);
  });
});

describe("tierLine", () => {
  it.each([
    [{ tokens: 8192, class: "limited", tok_s: 12.34, failure: "" }, "8K · Limite · 12.3 tok/s"],
    [{ tokens: 1000, class: "interrupted", tok_s: null, failure: "" }, "1000 · interrupted"],
    [{ tokens: 16384, class: "failed", tok_s: null, failure: "chargement: x" }, "16K · Échec du test · chargement: x"],
  ])("%j", (input, line) => {
    expect(tierLine(input)).toBe(line);
  });
});
