import { describe, expect, it } from "vitest";
import { AUTO_UPDATE_MIN_AGE_MS, automaticCheckDue, deferredUpdateDue, registerUpdateTimers } from "../../src/start/bootstrap";
import type { Timers } from "../../src/shell/poll-scheduler";
import { MemoryStorage } from "../memory-storage";

const memoryStorage = (initial: Record<string, string> = {}) => new MemoryStorage(initial);

const HOUR = 3_600_000;

describe("automaticCheckDue", () => {
  it.each([
    ["never checked", {}, true],
    ["five hours ago", { "mvd.updateCheckedAt": String(10 * HOUR - 5 * HOUR) }, false],
    ["seven hours ago", { "mvd.updateCheckedAt": String(10 * HOUR - 7 * HOUR) }, true],
    ["switched off", { "mvd.autoUpdate": "off" }, false],
    ["unreadable time", { "mvd.updateCheckedAt": "hier" }, true],
  ])("%s", (_name, stored, due) => {
    expect(automaticCheckDue(memoryStorage(stored), 10 * HOUR)).toBe(due);
  });
});

describe("update timers", () => {
  function timers() {
    const intervals: Array<() => void> = [];
    const timeouts: Array<[() => void, number]> = [];
    const t: Timers = {
      setInterval: (fn) => intervals.push(fn),
      clearInterval: () => undefined,
      setTimeout: (fn, ms) => timeouts.push([fn, ms]),
      now: () => 0,
    };
    return { t, intervals, timeouts };
  }

  it("installs the after-task update only for its version and only when idle", () => {
    const prefs = memoryStorage({ "mvd.updateAfterTask": "0.3.11" });
    let busy = true;
    let version: string | null = "0.3.11";
    const deps = {
      prefs,
      now: () => 0,
      pendingVersion: () => version,
      workIsActive: () => busy,
      install: () => undefined,
      refreshStatus: () => undefined,
      check: () => undefined,
    };
    expect(deferredUpdateDue(deps)).toBe(false);
    busy = false;
    expect(deferredUpdateDue(deps)).toBe(true);
    version = "0.3.12";
    expect(deferredUpdateDue(deps)).toBe(false);
    version = null;
    expect(deferredUpdateDue(deps)).toBe(false);
  });

  it("stores the check time before the status and check run", async () => {
    const prefs = memoryStorage({ "mvd.updateCheckedAt": String(1) });
    const order: string[] = [];
    const now = AUTO_UPDATE_MIN_AGE_MS + 1;
    const { t, timeouts } = timers();
    registerUpdateTimers(
      {
        prefs,
        now: () => now,
        pendingVersion: () => null,
        workIsActive: () => false,
        install: () => order.push("install"),
        refreshStatus: () => order.push(`status@${prefs.getItem("mvd.updateCheckedAt")}`),
        check: () => order.push("check"),
      },
      t,
    );
    expect(timeouts.map(([, ms]) => ms)).toEqual([8000]);
    timeouts[0]![0]();
    for (let i = 0; i < 6; i++) await Promise.resolve();
    expect(order).toEqual([`status@${now}`, "check"]);
  });
});
