import { describe, expect, it } from "vitest";
import {
  type CloseFlowDeps,
  STASHED_TEXT,
  UNSAVED_TEXT,
  closeOutcomeText,
  createCloseFlow,
  saveOrStashOnClose,
} from "../../src/shell/close-flow";

// A schedule whose timers fire only when fire() is called.
function heldTimers() {
  const timers: Array<() => void> = [];
  return { schedule: (fn: () => void) => timers.push(fn), fire: () => timers.splice(0).forEach((fn) => fn()) };
}

const never = () => new Promise<never>(() => undefined);
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe("saveOrStashOnClose", () => {
  it.each([
    ["saved", () => Promise.resolve(), () => Promise.resolve(), ["save-ok"]],
    ["stashed", () => Promise.reject("disk full"), () => Promise.resolve(), ["save-error", "stash-ok"]],
    ["unsaved", () => Promise.reject("a"), () => Promise.reject("b"), ["save-error", "stash-error"]],
    [
      "stashed",
      () => {
        throw new Error("sync");
      },
      () => Promise.resolve(),
      ["save-error", "stash-ok"],
    ],
  ] as const)("gives %s", async (outcome, save, stash, events) => {
    const seen: string[] = [];
    expect(await saveOrStashOnClose(save, stash, (e) => seen.push(e))).toBe(outcome);
    expect(seen).toEqual(events);
  });

  it("gives up each step at its limit", async () => {
    const held = heldTimers();
    const seen: string[] = [];
    const result = saveOrStashOnClose(never, never, (e) => seen.push(e), 4000, held.schedule);
    await flush();
    expect(seen).toEqual([]);
    held.fire();
    await flush();
    expect(seen).toEqual(["save-timeout"]);
    held.fire();
    expect(await result).toBe("unsaved");
    expect(seen).toEqual(["save-timeout", "stash-timeout"]);
  });

  it("does not stash once the save answered in time", async () => {
    const held = heldTimers();
    let stashed = 0;
    const result = saveOrStashOnClose(() => Promise.resolve(), () => Promise.resolve(void stashed++), () => undefined, 4000, held.schedule);
    expect(await result).toBe("saved");
    held.fire();
    expect(stashed).toBe(0);
  });
});

describe("closeOutcomeText", () => {
  it("says nothing for a save and names what was kept otherwise", () => {
    expect(closeOutcomeText("saved")).toBe("");
    expect(closeOutcomeText("stashed")).toBe(STASHED_TEXT);
    expect(closeOutcomeText("unsaved")).toBe(UNSAVED_TEXT);
    expect(closeOutcomeText("whatever")).toBe(UNSAVED_TEXT);
  });
});

function harness(overrides: Partial<CloseFlowDeps> = {}) {
  let clock = 1000;
  const steps: Array<[string, number]> = [];
  const shown: string[] = [];
  let destroyed = 0;
  let prevented = 0;
  const deps: CloseFlowDeps = {
    now: () => clock,
    trace: (step, ms) => steps.push([step, ms]),
    conversationsReady: () => true,
    cancelDictation: () => undefined,
    save: () => Promise.resolve(),
    stash: () => Promise.resolve(),
    destroy: async () => void destroyed++,
    showDecision: (text) => shown.push(text),
    ...overrides,
  };
  const flow = createCloseFlow(deps);
  const request = { preventDefault: () => void prevented++ };
  return {
    flow,
    request,
    steps: () => steps.map(([s]) => s),
    elapsed: () => steps.map(([, ms]) => ms),
    shown,
    destroyed: () => destroyed,
    prevented: () => prevented,
    tick: (ms: number) => (clock += ms),
  };
}

describe("createCloseFlow", () => {
  it("saves, then destroys the window itself", async () => {
    const h = harness();
    await h.flow.handle(h.request);
    expect(h.steps()).toEqual(["close-received", "close-prevented", "save-ok", "destroy-requested"]);
    expect(h.prevented()).toBe(1);
    expect(h.destroyed()).toBe(1);
    expect(h.flow.allowed()).toBe(true);
    // The next request passes.
    await h.flow.handle(h.request);
    expect(h.steps().slice(-2)).toEqual(["close-received", "close-allowed"]);
    expect(h.prevented()).toBe(1);
  });

  it("lets the window go before the history is loaded", async () => {
    let saves = 0;
    const h = harness({ conversationsReady: () => false, save: async () => void saves++ });
    await h.flow.handle(h.request);
    expect(h.steps()).toEqual(["close-received", "close-before-history-ready"]);
    expect([h.prevented(), saves, h.destroyed()]).toEqual([0, 0, 0]);
  });

  it("shows the banner when only the stash worked, and leaves on the user's word", async () => {
    const h = harness({ save: () => Promise.reject("refused") });
    await h.flow.handle(h.request);
    expect(h.steps()).toEqual(["close-received", "close-prevented", "save-error", "stash-ok", "banner-shown"]);
    expect(h.shown).toEqual([STASHED_TEXT]);
    expect(h.destroyed()).toBe(0);
    await h.flow.leave();
    expect(h.steps().slice(-2)).toEqual(["choice-leave", "destroy-requested"]);
    expect(h.destroyed()).toBe(1);
  });

  it("ignores a second request while the first is saving", async () => {
    let finish!: () => void;
    const h = harness({ save: () => new Promise<void>((resolve) => (finish = resolve)) });
    const first = h.flow.handle(h.request);
    await flush();
    await h.flow.handle(h.request);
    expect(h.steps()).toEqual(["close-received", "close-prevented", "close-received", "close-prevented", "close-concurrent-ignored"]);
    finish();
    await first;
    expect(h.destroyed()).toBe(1);
    expect(h.flow.inProgress()).toBe(false);
  });

  it("treats a failing step as unsaved", async () => {
    let calls = 0;
    const h = harness({
      save: () => Promise.reject("no"),
      stash: () => Promise.reject("no"),
      showDecision: () => {
        if (calls++ === 0) throw new Error("no banner host");
      },
    });
    await h.flow.handle(h.request);
    expect(h.steps()).toEqual(["close-received", "close-prevented", "save-error", "stash-error", "close-handler-error", "banner-shown"]);
    expect(calls).toBe(2);
    expect(h.flow.inProgress()).toBe(false);
  });

  it("traces milliseconds since the request, rounded", async () => {
    const h = harness({
      save: async () => {
        h.tick(12.6);
      },
    });
    h.tick(5000);
    await h.flow.handle(h.request);
    expect(h.elapsed()).toEqual([0, 0, 13, 13]);
  });

  it("reports a failed destroy", async () => {
    const h = harness({ destroy: () => Promise.reject("gone") });
    await h.flow.handle(h.request);
    expect(h.steps().slice(-2)).toEqual(["destroy-requested", "destroy-failed"]);
  });
});
