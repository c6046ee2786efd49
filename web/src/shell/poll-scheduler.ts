// Periodic polls of the native side. A poll never overlaps itself: a tick
// that comes while the previous call is still in flight is skipped, so a
// slow answer neither piles calls up nor lands after a newer one. A poll
// whose command the native side does not have stops for good: the command
// table is fixed when the program is built.

export interface Timers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  setTimeout(fn: () => void, ms: number): unknown;
  now(): number;
}

export const browserTimers: Timers = {
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as number),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  now: () => Date.now(),
};

export interface PollSpec {
  name: string;
  intervalMs: number;
  // One refresh; its promise settles when the answer has been taken in.
  run: () => unknown;
  // Checked on each tick; a tick that fails it does nothing.
  when?: () => boolean;
  // Least time between the starts of two calls, when set.
  minGapMs?: () => number;
}

export interface Poll {
  readonly name: string;
  inFlight(): boolean;
  calls(): number;
  retired(): boolean;
  // Runs one tick now, as the timer would.
  tick(): void;
  stop(): void;
}

const NOT_FOUND = /^Command (\S+) not found$/;

// The command named by a dispatcher's "not found" answer, if that is what
// the error is.
export function missingCommand(error: unknown): string | null {
  const match = NOT_FOUND.exec(String(error));
  return match?.[1] ?? null;
}

export function startPoll(spec: PollSpec, timers: Timers = browserTimers): Poll {
  let running = false;
  let count = 0;
  let lastStart = Number.NEGATIVE_INFINITY;
  let gone = false;
  let handle: unknown = null;

  const stop = () => {
    gone = true;
    if (handle !== null) timers.clearInterval(handle);
    handle = null;
  };

  const tick = () => {
    if (gone || running) return;
    if (spec.when !== undefined && !spec.when()) return;
    const gap = spec.minGapMs?.() ?? 0;
    const now = timers.now();
    if (gap > 0 && now - lastStart < gap) return;
    lastStart = now;
    running = true;
    count += 1;
    let result: unknown;
    try {
      result = spec.run();
    } catch (error) {
      running = false;
      if (missingCommand(error) !== null) stop();
      return;
    }
    Promise.resolve(result).then(
      () => {
        running = false;
      },
      (error: unknown) => {
        running = false;
        if (missingCommand(error) !== null) stop();
      },
    );
  };

  handle = timers.setInterval(tick, spec.intervalMs);
  return {
    name: spec.name,
    inFlight: () => running,
    calls: () => count,
    retired: () => gone,
    tick,
    stop,
  };
}
