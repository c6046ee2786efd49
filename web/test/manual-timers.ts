import type { Timers } from "../src/shell/poll-scheduler";

// Timers driven by hand: advance(ms) fires, in time order, every interval
// that falls due, and lets the promises a tick started settle before the
// next one fires.
export function manualTimers() {
  let now = 0;
  const intervals: Array<{ fn: () => void; ms: number; next: number; live: boolean }> = [];
  const timers: Timers = {
    setInterval: (fn, ms) => {
      const entry = { fn, ms, next: now + ms, live: true };
      intervals.push(entry);
      return entry;
    },
    clearInterval: (handle) => {
      (handle as { live: boolean }).live = false;
    },
    setTimeout: () => null,
    now: () => now,
  };
  const advance = async (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = intervals.filter((e) => e.live && e.next <= end).sort((a, b) => a.next - b.next)[0];
      if (due === undefined) break;
      now = due.next;
      due.next += due.ms;
      due.fn();
      await settle();
    }
    now = end;
  };
  return { timers, advance };
}

// Lets the promise chains already started run to their end.
export async function settle(turns = 6): Promise<void> {
  for (let i = 0; i < turns; i += 1) await Promise.resolve();
}
