import { describe, expect, it } from "vitest";
import { pageState } from "../../src/shell/state";
import {
  ActivityWatch,
  drawTaskPanel,
  latestActivityLabel,
  pressPauseButton,
  taskPanelView,
  taskPanelWatches,
} from "../../src/agent/task-activity";
import { manualTimers, settle } from "../manual-timers";

const event = (label_key: string) => ({ request_id: "r1", task_id: "t1", sequence: 1, kind: "k", label_key, detail: "", elapsed_ms: 0 });

describe("task activity", () => {
  it("shows the dictionary text of the latest event", () => {
    expect(latestActivityLabel([event("activity.thinking"), event("activity.pause_requested")])).toBe("Pause demandée…");
    expect(latestActivityLabel([])).toBe("");
    expect(latestActivityLabel([{ label_key: 3 }])).toBe("");
  });

  it("polls every 800 ms while the send runs, one call at a time, and reads once more at the end", async () => {
    const { timers, advance } = manualTimers();
    const calls: string[] = [];
    const shown: string[] = [];
    let answer: unknown[] = [event("activity.thinking")];
    let release: (() => void) | null = null;
    let hold = false;
    const watch = new ActivityWatch({
      invoke: (name, args) => {
        calls.push(`${name}:${String(args["requestId"])}`);
        if (!hold) return Promise.resolve(answer);
        return new Promise((resolve) => {
          release = () => resolve(answer);
        });
      },
      render: (label) => shown.push(label),
      timers,
    });
    pageState.sending = true;
    pageState.activeRequestId = "r1";
    watch.start("r1");
    await advance(799);
    expect(calls).toEqual([]);
    await advance(1);
    expect(calls).toEqual(["task_activity:r1"]);
    expect(pageState.liveEvents).toEqual(answer);
    expect(shown[shown.length - 1]).toBe("Réflexion");

    // A slow answer: the next ticks are skipped, not stacked.
    hold = true;
    await advance(800);
    await advance(1600);
    expect(calls.length).toBe(2);
    answer = [event("activity.thinking"), event("activity.pause_requested")];
    release!();
    hold = false;
    await settle();
    await advance(800);
    expect(calls.length).toBe(3);
    expect(shown[shown.length - 1]).toBe("Pause demandée…");

    // The end: one more read, kept in the events; then nothing, and the
    // line goes with the request (the answer's card says how it ended).
    answer = [...answer, event("activity.completed")];
    await watch.end();
    pageState.sending = false;
    expect(calls.length).toBe(4);
    expect(pageState.liveEvents).toEqual(answer);
    expect(shown.slice(-2)).toEqual(["Terminé", ""]);
    await advance(4000);
    expect(calls.length).toBe(4);
    expect(watch.running()).toBe(false);
  });

  it("reloads the history after an applied set until the history holds it", async () => {
    const { timers, advance } = manualTimers();
    const applied = { ...event("activity.applying"), kind: "apply.completed" };
    let events: unknown[] = [event("activity.thinking")];
    // The history records the set only after its validation: the first
    // reload finds nothing, the one at the next read finds it.
    const recorded = [0, 1, 2];
    const reloads: string[] = [];
    const watch = new ActivityWatch({
      invoke: () => Promise.resolve(events),
      render: () => undefined,
      timers,
      onApplied: (requestId) => {
        reloads.push(requestId);
        return Promise.resolve(recorded[reloads.length - 1] ?? 2);
      },
    });
    pageState.sending = true;
    pageState.activeRequestId = "r3";
    watch.start("r3");
    await advance(800);
    expect(reloads).toEqual([]);
    events = [...events, applied];
    await advance(800);
    await settle();
    expect(reloads).toEqual(["r3"]);
    events = [...events, event("activity.validation")];
    await advance(800);
    await settle();
    expect(reloads).toEqual(["r3", "r3"]);
    // Held: no more reloads until another set is applied.
    await advance(2400);
    await settle();
    expect(reloads).toEqual(["r3", "r3"]);
    events = [...events, applied];
    await advance(800);
    await settle();
    expect(reloads).toEqual(["r3", "r3", "r3"]);
    await watch.end();
    pageState.sending = false;
  });

  it("drops the last step's label when the request was stopped, without reading it again", async () => {
    const { timers, advance } = manualTimers();
    const calls: string[] = [];
    const shown: string[] = [];
    const watch = new ActivityWatch({
      invoke: (name) => {
        calls.push(name);
        return Promise.resolve([event("activity.preview_inspect")]);
      },
      render: (label) => shown.push(label),
      timers,
    });
    pageState.sending = true;
    pageState.activeRequestId = "r2";
    watch.start("r2");
    await advance(800);
    expect(shown[shown.length - 1]).toBe("Inspection de l'interface…");
    await watch.end(true);
    pageState.sending = false;
    expect(calls).toEqual(["task_activity"]);
    expect(shown[shown.length - 1]).toBe("");
  });

  it("draws the task panel once for an answer that changes it, and not at all for a beat that changes nothing", async () => {
    // Enough of the document for the panel's two nodes.
    (globalThis as Record<string, unknown>)["document"] = {
      getElementById: () => null,
      createElement: (tag: string) => ({ tag, dataset: {} as Record<string, string>, className: "", textContent: "", type: "", disabled: false }),
    };
    const panel = {
      hidden: true,
      dataset: {} as Record<string, string>,
      children: [] as Array<{ textContent: string; dataset: Record<string, string> }>,
      draws: 0,
      replaceChildren(...nodes: Array<{ textContent: string; dataset: Record<string, string> }>) {
        this.children = nodes;
        this.draws += 1;
      },
    };
    const { timers, advance } = manualTimers();
    let events: unknown[] = [event("activity.thinking")];
    let state = "running";
    const watches = taskPanelWatches({
      invoke: (name) => Promise.resolve(name === "task_activity" ? events : state),
      timers,
      showLine: () => undefined,
      drawPanel: (pauseState) => drawTaskPanel(panel as unknown as HTMLElement, taskPanelView(pauseState, pageState.liveEvents)),
    });
    pageState.sending = true;
    pageState.activeRequestId = "r1";
    watches.start("r1");
    const atStart = panel.draws;
    expect(panel.hidden).toBe(false);

    // The first beat: the activity gives the panel its label; the pause
    // state, unchanged, draws nothing.
    await advance(800);
    expect(panel.draws).toBe(atStart + 1);
    expect(panel.children[0]?.textContent).toBe("Réflexion");

    // Beats with the same two answers: nothing is drawn.
    events = [...events];
    await advance(4000);
    expect(panel.draws).toBe(atStart + 1);

    // A pause: one draw, with the pause's label and the resume button.
    state = "paused";
    await advance(800);
    expect(panel.draws).toBe(atStart + 2);
    expect(panel.children[0]?.textContent).toBe("En pause");
    expect(panel.children[1]?.dataset["taskPause"]).toBe("resume");
    expect(panel.dataset["pauseState"]).toBe("paused");

    await watches.end();
    pageState.sending = false;
    expect(panel.hidden).toBe(true);
    expect(panel.children).toEqual([]);
  });

  it.each(["task_activity", "runtime_task_pause_state"])("stops polling %s for good when the command is missing", async (missing) => {
    const { timers, advance } = manualTimers();
    const calls: string[] = [];
    const drawn: string[] = [];
    const watches = taskPanelWatches({
      invoke: (name) => {
        calls.push(name);
        if (name === missing) return Promise.reject(`Command ${missing} not found`);
        return Promise.resolve(name === "task_activity" ? [event("activity.thinking")] : "running");
      },
      timers,
      showLine: () => undefined,
      drawPanel: (pauseState) => drawn.push(pauseState),
    });
    pageState.sending = true;
    pageState.activeRequestId = "r1";
    watches.start("r1");
    await advance(8000);
    const count = (name: string) => calls.filter((c) => c === name).length;
    expect(count(missing)).toBe(1);
    // The other poll goes on, one call a beat.
    expect(count(missing === "task_activity" ? "runtime_task_pause_state" : "task_activity")).toBe(10);
    await watches.end();
    pageState.sending = false;
    expect(count(missing)).toBe(1);
    expect(drawn[drawn.length - 1]).toBe("none");
  });

  it("keeps the label through a failed read and goes on polling", async () => {
    const { timers, advance } = manualTimers();
    const shown: string[] = [];
    const answers: Array<() => Promise<unknown>> = [
      () => Promise.resolve([event("activity.thinking")]),
      () => Promise.reject("bridge closed"),
      () => Promise.resolve([event("activity.thinking"), event("activity.paused")]),
    ];
    let calls = 0;
    const watch = new ActivityWatch({
      invoke: () => (answers[calls++] ?? answers[2]!)(),
      render: (label) => shown.push(label),
      timers,
    });
    pageState.sending = true;
    pageState.activeRequestId = "r1";
    watch.start("r1");
    await advance(1600);
    expect(calls).toBe(2);
    expect(shown[shown.length - 1]).toBe("Réflexion");
    await advance(800);
    expect(calls).toBe(3);
    expect(shown[shown.length - 1]).toBe("En pause");
    await watch.end();
    pageState.sending = false;
    expect(calls).toBe(4);
  });
});

describe("the pause button", () => {
  it.each([
    ["running", "pause", "runtime_task_pause", "pause_requested"],
    ["paused", "resume", "runtime_task_resume", "running"],
    ["pause_requested", "resume", "runtime_task_resume", "running"],
  ])("from %s, %s calls %s", async (from, action, command, after) => {
    const calls: string[] = [];
    const redrawn: string[] = [];
    const notes: string[] = [];
    const deps = {
      invoke: (name: string) => {
        calls.push(name);
        return Promise.resolve({ signaled: true });
      },
      redraw: (s: string) => redrawn.push(s),
      notify: (t: string) => notes.push(t),
    };
    pageState.livePauseState = from;
    await pressPauseButton("r1", action, deps);
    expect(calls).toEqual([command]);
    expect(pageState.livePauseState).toBe(after);
    expect(redrawn).toEqual([after]);
    expect(notes).toEqual([]);
  });

  it("says why a pause failed and leaves the state as it was", async () => {
    const redrawn: string[] = [];
    const notes: string[] = [];
    pageState.livePauseState = "running";
    await pressPauseButton("r1", "pause", {
      invoke: () => Promise.reject("Command runtime_task_pause not found"),
      redraw: (s) => redrawn.push(s),
      notify: (t) => notes.push(t),
    });
    expect(notes).toEqual(["Command runtime_task_pause not found"]);
    expect(pageState.livePauseState).toBe("running");
    expect(redrawn).toEqual([]);
  });
});
