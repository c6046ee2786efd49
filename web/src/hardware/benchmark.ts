// The benchmark panel of one model file: the mode and goal choice, the run's
// progress while it lasts (model_benchmark_status once a second, one call
// in flight at a time), the measured configurations marked stable or not,
// and the best configuration per goal, applied as the model's GPU placement
// only after the user confirms. A standard run of the file is followed by
// its capability probe on the local runtime, and the measured
// configurations open in the benchmark report. Labels, GPU names and notes
// come from the native side and runtime output: every text goes in as text.
import "../../styles/benchmark.css";
import { translate as t } from "../shell/dictionary";
import { make, makeButton } from "../shell/dom-build";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { formatBytes } from "../runtime/live-models";
import { browserTimers, startPoll, type Poll, type Timers } from "../shell/poll-scheduler";
import { errorText } from "../shell/text";
import { showFailure } from "../shell/failure-note";
import { contextSize, tokensPerSecond } from "../shell/figures";

export const BENCH_POLL_MS = 1000;
// The first-run setup gives up following a run after this many polls.
export const FIRST_RUN_POLL_CAP = 360;
export const BENCH_MODES = ["standard", "advanced"] as const;
export const BENCH_GOALS = ["balanced", "speed", "context", "memory", "multi"] as const;

export const BENCH_TEXT = {
  noGpu: "Aucun GPU compatible : aucune configuration à mesurer.",
  confirm: "Confirmer",
  back: "Retour",
  close: "Fermer",
  report: "Rapport du benchmark",
} as const;

export interface BenchProgressView {
  active: boolean;
  mode: string;
  index: number;
  total: number;
  label: string;
  phase: string;
  note: string;
  goal: string;
}

export interface BenchStatusView {
  progress: BenchProgressView;
  records: Record<string, unknown>[];
  categories: { id: string; label: string; tuning_key: string; detail: string }[];
}

export interface BenchmarkOptions {
  // Where the panel goes; the document's body when not given.
  host?: HTMLElement;
  // Most status polls of one run; unbounded when not given.
  pollCap?: number;
  timers?: Timers;
  invoke?: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  // The mode checked when the panel opens ("standard" when not given).
  mode?: (typeof BENCH_MODES)[number];
  // Told each status the panel shows, and each refused start.
  onStatus?: (status: BenchStatusView | null, error: string) => void;
}

export interface BenchmarkPanel {
  readonly root: HTMLElement;
  // Status polls made since the panel opened.
  polls(): number;
  close(): void;
}

const openPanels = new WeakMap<HTMLElement, BenchmarkPanel>();

function rec(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function benchStatusOf(value: unknown): BenchStatusView {
  const v = rec(value);
  const p = rec(v["progress"]);
  return {
    progress: {
      active: p["active"] === true,
      mode: str(p["mode"]),
      index: num(p["index"]),
      total: num(p["total"]),
      label: str(p["label"]),
      phase: str(p["phase"]),
      note: str(p["note"]),
      goal: str(p["goal"]),
    },
    records: Array.isArray(v["records"]) ? v["records"].map(rec) : [],
    categories: (Array.isArray(v["categories"]) ? v["categories"] : []).map((c) => {
      const r = rec(c);
      return { id: str(r["id"]), label: str(r["label"]), tuning_key: str(r["tuning_key"]), detail: str(r["detail"]) };
    }),
  };
}

// One measured configuration: its GPUs, its context, stable or not, and
// whether the next generation came from the prompt cache.
export function recordLine(record: Record<string, unknown>): string {
  const summary = rec(record["summary"]);
  const parts = [str(record["label"]), contextSize(num(summary["context"]))];
  parts.push(t(summary["stable"] === true ? "bench.stable" : "bench.unstable"));
  if (summary["warm_cached"] === true) parts.push(t("bench.cached"));
  return parts.filter((p) => p !== "").join(" · ");
}

// What the probe that follows a standard run says of the file: each use
// with its verdict; empty when the answer is no state at all.
export function probeLine(state: unknown): string {
  const v = rec(state);
  if (Object.keys(v).length === 0) return "";
  const mark = (on: unknown) => (on === true ? "✓" : "✗");
  return [
    `${t("catalog.role.front")} ${mark(v["usable_as_front"])}`,
    `${t("catalog.role.agent")} ${mark(v["usable_as_coding_agent"])}`,
    `${t("catalog.role.vision")} ${mark(v["vision"])}`,
    `${t("model.tools")} ${mark(v["tools"])}`,
  ].join(" · ");
}

const speed = (v: unknown): string => (typeof v === "number" && Number.isFinite(v) ? tokensPerSecond(v, 2) : "—");

// The report's lines for one measured configuration.
export function reportLines(record: Record<string, unknown>): string[] {
  const summary = rec(record["summary"]);
  const backend = str(record["backend"]);
  const head = [str(record["label"]), backend === "" ? "" : t(`gpu.backend.${backend}`), contextSize(num(summary["context"]))];
  const state = [t(summary["stable"] === true ? "bench.stable" : "bench.unstable")];
  if (str(summary["reason"]) !== "") state.push(str(summary["reason"]));
  if (record["stale"] === true) state.push(t("calibration.stale"));
  const speeds = [speed(summary["uncached_tps"])];
  if (typeof summary["warm_tps"] === "number") speeds.push(`${t("bench.cached")} ${speed(summary["warm_tps"])}`);
  const memory: string[] = [];
  if (typeof summary["ram_bytes"] === "number") memory.push(`RAM ${formatBytes(summary["ram_bytes"])}`);
  for (const g of Array.isArray(summary["gpus"]) ? summary["gpus"].map(rec) : []) {
    const used = typeof g["vram_bytes"] === "number" ? formatBytes(g["vram_bytes"]) : "";
    memory.push([str(g["name"]), used].filter((x) => x !== "").join(" "));
  }
  return [
    head.filter((p) => p !== "").join(" · "),
    state.join(" · "),
    `${t("calibration.speed")} : ${speeds.join(" · ")}`,
    `${t("calibration.memory")} : ${memory.length > 0 ? memory.join(" · ") : "—"}`,
  ];
}

// The benchmark report over the panel; "Retour au benchmark" closes it.
export function openBenchmarkReport(records: Record<string, unknown>[]): boolean {
  const dialog = findElement("benchmarkReportDialog");
  const body = findElement("benchmarkReportBody");
  if (!(dialog instanceof HTMLDialogElement) || body === null) return false;
  body.replaceChildren(
    ...records.map((r) => {
      const item = make("section", "bench-report-record");
      for (const line of reportLines(r)) item.append(make("p", "bench-report-line", line));
      return item;
    }),
  );
  if (!dialog.open) dialog.showModal();
  return true;
}

export function openModelBenchmark(modelFile: string, options: BenchmarkOptions = {}): BenchmarkPanel {
  const timers = options.timers ?? browserTimers;
  const invoke = options.invoke ?? invokeCommand;
  const host = options.host ?? document.body;
  // One panel per place: the one it replaces stops following its run.
  openPanels.get(host)?.close();

  const root = make("section", "bench-panel");
  root.setAttribute("aria-label", t("bench.title"));
  const closeButton = makeButton("bench-close", BENCH_TEXT.close);
  root.append(make("h2", "bench-title", t("bench.title")), closeButton);

  const modes = make("fieldset", "bench-modes");
  const group = `bench-mode-${Math.random().toString(36).slice(2)}`;
  for (const mode of BENCH_MODES) {
    const label = make("label", "bench-mode");
    const input = make("input");
    input.type = "radio";
    input.name = group;
    input.value = mode;
    input.checked = mode === (options.mode ?? "standard");
    label.append(input, make("span", "bench-mode-title", t(`bench.${mode}`)), make("span", "bench-mode-desc", t(`bench.${mode}_desc`)));
    modes.append(label);
  }
  const goalLabel = make("label", "bench-goal", t("bench.goal"));
  const goal = make("select");
  for (const g of BENCH_GOALS) {
    const option = make("option", "", t(`bench.goal.${g}`));
    option.value = g;
    goal.append(option);
  }
  goalLabel.append(goal);

  const start = makeButton("bench-start", t("bench.start"));
  const cancel = makeButton("bench-cancel", t("bench.cancel"));
  cancel.hidden = true;
  const progress = make("p", "bench-progress");
  const phase = make("p", "bench-phase");
  const note = make("p", "bench-note");
  const records = make("ul", "bench-records");
  const report = makeButton("bench-report", BENCH_TEXT.report);
  report.hidden = true;
  const probe = make("div", "bench-probe");
  const categories = make("div", "bench-categories");
  const confirmBox = make("div", "bench-confirm");
  confirmBox.hidden = true;
  const error = make("p", "bench-error");
  error.setAttribute("role", "alert");
  root.append(modes, goalLabel, start, cancel, progress, phase, note, records, report, probe, categories, confirmBox, error);
  host.append(root);

  closeButton.addEventListener("click", () => panel.close());

  let poll: Poll | null = null;
  let polls = 0;
  let closed = false;
  // The mode of the run this panel started, until it ends.
  let started = "";
  let shownRecords: Record<string, unknown>[] = [];
  report.addEventListener("click", () => openBenchmarkReport(shownRecords));

  // A standard run of the one file, ended well or not, is followed by the
  // file's capability probe; a failed probe says why (the server's words
  // folded under its sentence).
  const probeFile = () => {
    probe.textContent = t("bench.measuring");
    invoke<unknown>("model_capability_probe_file", { modelFile }).then(
      (state) => {
        if (!closed) probe.textContent = probeLine(state);
      },
      (error: unknown) => {
        if (!closed) showFailure(probe, errorText(error));
      },
    );
  };
  const runEnded = (p: BenchProgressView) => {
    const mode = started;
    started = "";
    if (mode === "standard" && (p.phase === "done" || p.phase === "failed")) probeFile();
  };

  const stopPolling = () => {
    poll?.stop();
    poll = null;
  };

  const showRun = (p: BenchProgressView) => {
    progress.textContent = p.active && p.total > 0 ? t("bench.progress", { index: p.index, total: p.total }) : "";
    phase.textContent = p.active && (p.phase === "starting" || p.phase === "generating") ? t(`bench.${p.phase}`) : "";
    note.textContent = p.active ? p.note : "";
    if (!p.active && p.phase === "failed" && p.total === 0) progress.textContent = BENCH_TEXT.noGpu;
    start.disabled = p.active;
    cancel.hidden = !p.active;
  };

  const askConfirmation = (tuningKey: string) => {
    confirmBox.replaceChildren();
    const yes = makeButton("bench-confirm-yes", BENCH_TEXT.confirm);
    const no = makeButton("bench-confirm-no", BENCH_TEXT.back);
    confirmBox.append(make("p", "bench-confirm-text", t("bench.confirm")), yes, no);
    confirmBox.hidden = false;
    no.addEventListener("click", () => {
      confirmBox.hidden = true;
    });
    yes.addEventListener("click", () => {
      confirmBox.hidden = true;
      invoke<unknown>("model_benchmark_apply", { modelFile, tuningKey, confirm: true }).then(
        (answer) => {
          error.textContent = "";
          show(benchStatusOf(answer));
        },
        (e: unknown) => {
          error.textContent = errorText(e);
        },
      );
    });
  };

  const show = (status: BenchStatusView) => {
    showRun(status.progress);
    options.onStatus?.(status, "");
    records.replaceChildren(...status.records.map((r) => make("li", "bench-record", recordLine(r))));
    shownRecords = status.records;
    report.hidden = status.records.length === 0;
    categories.replaceChildren(
      ...status.categories.map((c) => {
        const card = make("div", "bench-category");
        card.dataset["category"] = c.id;
        const use = makeButton("bench-use", t("bench.use"));
        use.addEventListener("click", () => askConfirmation(c.tuning_key));
        card.append(make("h3", "bench-category-title", t(c.label)), make("p", "bench-category-detail", c.detail), use);
        return card;
      }),
    );
  };

  const follow = () => {
    stopPolling();
    poll = startPoll(
      {
        name: "model_benchmark_status",
        intervalMs: BENCH_POLL_MS,
        run: () => {
          if (options.pollCap !== undefined && polls >= options.pollCap) {
            stopPolling();
            return undefined;
          }
          polls += 1;
          return invoke<unknown>("model_benchmark_status", { modelFile }).then(
            (answer) => {
              if (closed) return;
              const status = benchStatusOf(answer);
              show(status);
              if (!status.progress.active) {
                stopPolling();
                runEnded(status.progress);
              }
            },
            (e: unknown) => {
              if (!closed) error.textContent = errorText(e);
            },
          );
        },
      },
      timers,
    );
  };

  const take = (answer: unknown) => {
    if (closed) return;
    const status = benchStatusOf(answer);
    show(status);
    if (status.progress.active) follow();
    else runEnded(status.progress);
  };

  start.addEventListener("click", () => {
    const mode = modes.querySelector<HTMLInputElement>("input:checked")?.value ?? "standard";
    error.textContent = "";
    probe.textContent = "";
    start.disabled = true;
    invoke<unknown>("model_benchmark_start", { modelFile, mode, goal: goal.value }).then((answer) => {
      started = mode;
      take(answer);
    }, (e: unknown) => {
      start.disabled = false;
      error.textContent = errorText(e);
      options.onStatus?.(null, errorText(e));
    });
  });
  cancel.addEventListener("click", () => {
    // The worker reports its own end; the polls carry on until it does.
    invoke<unknown>("model_benchmark_cancel").catch((e: unknown) => {
      error.textContent = errorText(e);
    });
  });

  invoke<unknown>("model_benchmark_status", { modelFile }).then(take, (e: unknown) => {
    error.textContent = errorText(e);
  });

  const panel: BenchmarkPanel = {
    root,
    polls: () => polls,
    close: () => {
      closed = true;
      stopPolling();
      root.remove();
      if (openPanels.get(host) === panel) openPanels.delete(host);
    },
  };
  openPanels.set(host, panel);
  return panel;
}

// One click handler for every control that names a model file in
// data-bench-model (the hardware view's optimise buttons, the first-run
// setup's), so that views draw plain buttons.
export function bindBenchmarkButtons(root: Pick<Document, "addEventListener">): void {
  root.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target.closest<HTMLElement>("[data-bench-model]") : null;
    const model = target?.dataset["benchModel"] ?? "";
    if (model === "") return;
    const cap = Number(target?.dataset["benchPollCap"] ?? "");
    openModelBenchmark(model, Number.isInteger(cap) && cap > 0 ? { pollCap: cap } : {});
  });
}

// The report's own close button, wherever the template puts it.
export function bindBenchmarkReport(root: Pick<Document, "addEventListener">): void {
  root.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target.closest("[data-bench-report-close]") : null;
    const dialog = target?.closest("dialog");
    if (dialog instanceof HTMLDialogElement) dialog.close();
  });
}

if (typeof document !== "undefined") {
  bindBenchmarkButtons(document);
  bindBenchmarkReport(document);
}
