import { describe, expect, it } from "vitest";
import { pageState } from "../src/state";
import { ActivityWatch, latestActivityLabel } from "../src/task-activity";
import { manualTimers, settle } from "./manual-timers";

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

    // The end: one more read, then nothing.
    answer = [...answer, event("activity.paused")];
    await watch.end();
    pageState.sending = false;
    expect(calls.length).toBe(4);
    expect(shown[shown.length - 1]).toBe("En pause");
    await advance(4000);
    expect(calls.length).toBe(4);
    expect(watch.running()).toBe(false);
  });
});
