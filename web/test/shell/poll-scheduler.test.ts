import { describe, expect, it } from "vitest";
import { missingCommand, startPoll } from "../../src/shell/poll-scheduler";
import { manualTimers, settle } from "../manual-timers";

function deferred() {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("startPoll", () => {
  it("skips ticks while the previous call is in flight, then resumes", async () => {
    const { timers, advance } = manualTimers();
    const pending: Array<ReturnType<typeof deferred>> = [];
    let concurrent = 0;
    let most = 0;
    const poll = startPoll(
      {
        name: "slow",
        intervalMs: 1000,
        run: () => {
          const d = deferred();
          pending.push(d);
          concurrent++;
          most = Math.max(most, concurrent);
          return d.promise.finally(() => concurrent--);
        },
      },
      timers,
    );
    await advance(5500);
    expect(pending).toHaveLength(1);
    expect(poll.inFlight()).toBe(true);
    pending[0]!.resolve();
    await settle();
    expect(poll.inFlight()).toBe(false);
    await advance(1000);
    expect(pending).toHaveLength(2);
    expect(most).toBe(1);
  });

  it("goes on after a failed call but stops for good on a missing command", async () => {
    const { timers, advance } = manualTimers();
    const errors = ["Runtime indisponible", "Command hardware_snapshot not found"];
    const poll = startPoll({ name: "p", intervalMs: 100, run: () => Promise.reject(errors.shift() ?? "x") }, timers);
    await advance(100);
    expect(poll.retired()).toBe(false);
    await advance(100);
    expect(poll.retired()).toBe(true);
    await advance(1000);
    expect(poll.calls()).toBe(2);
  });

  it("calls nothing while its condition is false", async () => {
    const { timers, advance } = manualTimers();
    let shown = false;
    let runs = 0;
    startPoll({ name: "storage", intervalMs: 4000, when: () => shown, run: () => void runs++ }, timers);
    await advance(12000);
    expect(runs).toBe(0);
    shown = true;
    await advance(4000);
    expect(runs).toBe(1);
  });

  it("keeps the least gap between starts while it asks for one", async () => {
    const { timers, advance } = manualTimers();
    let gap = 2000;
    const starts: number[] = [];
    startPoll({ name: "cards", intervalMs: 800, minGapMs: () => gap, run: () => void starts.push(timers.now()) }, timers);
    await advance(6400);
    expect(starts).toEqual([800, 3200, 5600]);
    gap = 0;
    await advance(1600);
    expect(starts).toEqual([800, 3200, 5600, 7200, 8000]);
  });

  it("does not let a throwing refresh wedge the poll", async () => {
    const { timers, advance } = manualTimers();
    let runs = 0;
    startPoll(
      {
        name: "t",
        intervalMs: 10,
        run: () => {
          runs++;
          throw new Error("boom");
        },
      },
      timers,
    );
    await advance(30);
    expect(runs).toBe(3);
  });
});

describe("missingCommand", () => {
  it.each([
    ["Command local_role_phases not found", "local_role_phases"],
    [new Error("Command x not found"), null],
    ["Runtime indisponible", null],
    ["Command  not found", null],
  ])("%s", (error, expected) => {
    expect(missingCommand(error)).toBe(expected);
  });
});
