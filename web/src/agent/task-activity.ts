// The running request's activity: while a send runs, task_activity every
// 800 ms (never two calls at once), its events kept in liveEvents and the
// label of the latest one shown under the thread; one last read when the
// send ends, then the poll stops and the line goes (the answer's card says
// how the task ended). Each change set the task applies by itself sends
// the page to the change history again, so that Tâches lists it at once. Beside it runtime_task_pause_state, on the
// same beat, drives the task panel: the latest label (or the pause's own)
// and the pause / resume button. Both answers end in the panel, so it is
// drawn only when what it shows changes.
import { afterChangesWritten, appliedCycles } from "./change-review";
import { translate } from "../shell/dictionary";
import { findElement, setElementText } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { provideFunctions } from "../shell/page-functions";
import { browserTimers, startPoll, type Poll, type Timers } from "../shell/poll-scheduler";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { errorText } from "../shell/text";

export const ACTIVITY_INTERVAL_MS = 800;

export interface ActivityDeps {
  invoke: (name: string, args: Record<string, unknown>) => Promise<unknown>;
  render: (label: string) => void;
  timers: Timers;
  // A read saw more change sets applied than the history held at the last
  // reload: reloads what shows the history and answers how many of the
  // request's sets it now holds applied.
  onApplied?: (requestId: string) => Promise<number>;
}

const appliedCount = (events: readonly unknown[]): number =>
  events.filter((e) => isRecord(e) && e["kind"] === "apply.completed").length;

// The dictionary text of the latest event's label key; "" when none.
export function latestActivityLabel(events: readonly unknown[]): string {
  const last = events[events.length - 1];
  if (!isRecord(last) || typeof last["label_key"] !== "string" || last["label_key"] === "") return "";
  return translate(last["label_key"]);
}

function showActivity(label: string): void {
  const line = findElement("liveActivity");
  if (line === null) return;
  if (line.textContent !== label) line.textContent = label;
  line.hidden = label === "";
}

const browserDeps: ActivityDeps = {
  invoke: (name, args) => invokeCommand(name, args),
  render: showActivity,
  timers: browserTimers,
  onApplied: async (requestId) => {
    await afterChangesWritten();
    return appliedCycles(requestId);
  },
};

export class ActivityWatch {
  private poll: Poll | null = null;
  private requestId = "";
  private reading: Promise<void> = Promise.resolve();
  private applied = 0;
  private reloading = false;

  constructor(private readonly deps: ActivityDeps = browserDeps) {}

  // A failed read keeps what is shown; its error goes to the poll, which
  // stops for good when the command is missing.
  private read(requestId: string): Promise<void> {
    const call = this.deps.invoke("task_activity", { requestId }).then((events) => {
      // an answer for a request that is no longer watched is dropped
      if (requestId !== this.requestId || !Array.isArray(events)) return;
      pageState.liveEvents = events;
      this.deps.render(latestActivityLabel(events));
      const applied = appliedCount(events);
      if (applied > this.applied) void this.reloadHistory(requestId, applied);
    });
    this.reading = call.catch(() => undefined);
    return call;
  }

  // The event is recorded when the files are written, the history's copy
  // after the set's validation: a reload that does not find it yet is made
  // again at the next read.
  private async reloadHistory(requestId: string, applied: number): Promise<void> {
    if (this.deps.onApplied === undefined) {
      this.applied = applied;
      return;
    }
    if (this.reloading) return;
    this.reloading = true;
    try {
      const recorded = await this.deps.onApplied(requestId);
      if (requestId === this.requestId) this.applied = Math.max(this.applied, Math.min(applied, recorded));
    } finally {
      this.reloading = false;
    }
  }

  start(requestId: string): void {
    this.poll?.stop();
    this.requestId = requestId;
    this.applied = 0;
    pageState.liveEvents = [];
    this.deps.render("");
    this.poll = startPoll(
      {
        name: "task-activity",
        intervalMs: ACTIVITY_INTERVAL_MS,
        when: () => pageState.sending && pageState.activeRequestId === requestId,
        run: () => this.read(requestId),
      },
      this.deps.timers,
    );
  }

  // The last read, after any call still in flight (none for a stopped
  // request, whose last step did not run to its end), then no more; the
  // line goes, since no request runs any longer.
  async end(stopped = false): Promise<void> {
    const poll = this.poll;
    if (poll === null) return;
    const missing = poll.retired();
    poll.stop();
    this.poll = null;
    await this.reading;
    if (!stopped && !missing) await this.read(this.requestId).catch(() => undefined);
    this.requestId = "";
    this.deps.render("");
  }

  running(): boolean {
    return this.poll !== null;
  }
}

// The label the task panel shows for a pause state and the latest events.
export function panelLabel(pauseState: string, events: readonly unknown[]): string {
  if (pauseState === "paused") return translate("activity.paused");
  if (pauseState === "pause_requested") return translate("activity.pause_requested");
  return latestActivityLabel(events);
}

export interface PauseDeps {
  invoke: (name: string, args: Record<string, unknown>) => Promise<unknown>;
  render: (pauseState: string) => void;
  timers: Timers;
}

// What the task panel shows; null while no task runs.
export interface TaskPanelView {
  pauseState: string;
  label: string;
  action: "pause" | "resume";
  disabled: boolean;
}

export function taskPanelView(pauseState: string, events: readonly unknown[]): TaskPanelView | null {
  const running = pageState.sending && pageState.activeRequestId !== "" && pauseState !== "none";
  if (!running) return null;
  const paused = pauseState === "paused" || pauseState === "pause_requested";
  return { pauseState, label: panelLabel(pauseState, events), action: paused ? "resume" : "pause", disabled: pauseState === "cancelled" };
}

// The view each panel shows, so that a beat whose answers change nothing
// touches no node.
const drawnViews = new WeakMap<HTMLElement, string>();

// Draws the view unless the panel shows it already; true when it drew.
export function drawTaskPanel(panel: HTMLElement, view: TaskPanelView | null): boolean {
  const key = JSON.stringify(view);
  if (drawnViews.get(panel) === key) return false;
  drawnViews.set(panel, key);
  panel.hidden = view === null;
  if (view === null) {
    panel.replaceChildren();
    return true;
  }
  const label = document.createElement("span");
  label.className = "task-activity-label";
  label.textContent = view.label;
  const button = document.createElement("button");
  button.type = "button";
  button.className = "task-pause-btn";
  button.dataset["taskPause"] = view.action;
  button.textContent = view.action === "resume" ? "Reprendre" : "Pause";
  button.disabled = view.disabled;
  panel.dataset["pauseState"] = view.pauseState;
  panel.replaceChildren(label, button);
  return true;
}

function renderTaskPanel(pauseState: string): void {
  const panel = findElement("taskActivityPanel");
  if (panel !== null) drawTaskPanel(panel, taskPanelView(pauseState, pageState.liveEvents));
}

export class PauseWatch {
  private poll: Poll | null = null;
  private requestId = "";

  constructor(private readonly deps: PauseDeps = { invoke: (n, a) => invokeCommand(n, a), render: renderTaskPanel, timers: browserTimers }) {}

  // As for the activity: a failure keeps the state shown and reaches the poll.
  private read(requestId: string): Promise<void> {
    return this.deps.invoke("runtime_task_pause_state", { requestId }).then((state) => {
      if (requestId !== this.requestId || typeof state !== "string") return;
      pageState.livePauseState = state;
      this.deps.render(state);
    });
  }

  start(requestId: string): void {
    this.poll?.stop();
    this.requestId = requestId;
    pageState.livePauseState = "running";
    this.deps.render("running");
    this.poll = startPoll(
      {
        name: "task-pause-state",
        intervalMs: ACTIVITY_INTERVAL_MS,
        when: () => pageState.sending && pageState.activeRequestId === requestId,
        run: () => this.read(requestId),
      },
      this.deps.timers,
    );
  }

  end(): void {
    this.poll?.stop();
    this.poll = null;
    this.requestId = "";
    pageState.livePauseState = "none";
    this.deps.render("none");
  }
}

export interface PauseButtonDeps {
  invoke: (name: string, args: Record<string, unknown>) => Promise<unknown>;
  redraw: (pauseState: string) => void;
  // The composer's status line, where a failed chat action says why.
  notify: (text: string) => void;
}

const browserPauseButton: PauseButtonDeps = {
  invoke: (name, args) => invokeCommand(name, args),
  redraw: (pauseState) => renderTaskPanel(pauseState),
  notify: (text) => setElementText("routingFootnote", text),
};

// The panel's button. Pause asks the task to park at its next checkpoint;
// resume lifts it. The panel shows the state asked for until the next beat
// of the poll shows the one that took hold; a failed call leaves the state
// as it was and says why.
export async function pressPauseButton(requestId: string, action: string, deps: PauseButtonDeps = browserPauseButton): Promise<void> {
  const resume = pageState.livePauseState === "paused" || pageState.livePauseState === "pause_requested";
  try {
    await deps.invoke(resume ? "runtime_task_resume" : "runtime_task_pause", { requestId });
  } catch (error) {
    deps.notify(errorText(error));
    return;
  }
  pageState.livePauseState = action === "pause" ? "pause_requested" : "running";
  deps.redraw(pageState.livePauseState);
}

// The two polls of a running request and the panel they share.
export interface TaskPanelDeps {
  invoke: (name: string, args: Record<string, unknown>) => Promise<unknown>;
  timers: Timers;
  showLine: (label: string) => void;
  drawPanel: (pauseState: string) => void;
  onApplied?: ((requestId: string) => Promise<number>) | undefined;
}

export function taskPanelWatches(deps: TaskPanelDeps): { start(requestId: string): void; end(stopped?: boolean): Promise<void> } {
  const activity = new ActivityWatch({
    invoke: deps.invoke,
    timers: deps.timers,
    ...(deps.onApplied === undefined ? {} : { onApplied: deps.onApplied }),
    render: (label) => {
      deps.showLine(label);
      deps.drawPanel(pageState.livePauseState);
    },
  });
  const pauses = new PauseWatch({ invoke: deps.invoke, timers: deps.timers, render: deps.drawPanel });
  return {
    start: (requestId) => {
      activity.start(requestId);
      pauses.start(requestId);
    },
    end: async (stopped = false) => {
      pauses.end();
      await activity.end(stopped);
    },
  };
}

const watches = taskPanelWatches({
  invoke: browserDeps.invoke,
  timers: browserTimers,
  showLine: showActivity,
  drawPanel: renderTaskPanel,
  onApplied: browserDeps.onApplied,
});

export function bindTaskPanel(): void {
  findElement("taskActivityPanel")?.addEventListener("click", (event) => {
    const button = (event.target as HTMLElement | null)?.closest<HTMLElement>("[data-task-pause]");
    const id = pageState.activeRequestId;
    if (button === null || button === undefined || id === "") return;
    void pressPauseButton(id, button.dataset["taskPause"] ?? "");
  });
}

provideFunctions({
  startTaskActivity: (requestId: string) => watches.start(requestId),
  endTaskActivity: (stopped?: boolean) => watches.end(stopped === true),
  bindTaskPanel,
});
