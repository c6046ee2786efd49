// The browser tab's placement decision as the workbench makes it from
// measured rectangles and styles (the box and 200 floating elements),
// against a bare loop computing the same overlaps over the same
// rectangles, in the same run. Prints the ratio of the medians (target at
// most 2x), and how many placement commands a minute of unchanged layout
// sends (one per 400 ms tick).
import { Window } from "happy-dom";
import { afterAll, bench, describe, vi } from "vitest";
import type { WorkbenchDocument } from "../../web/src/shell/page-functions";
import { type Floating, type Rect, createBrowserTabs, placementDecision } from "../../web/src/browser/workbench-browser";

const box: Rect = { x: 300, y: 80, width: 900, height: 700 };
// None covers the box, so every element is looked at.
const floating: Floating[] = Array.from({ length: 200 }, (_, i) => ({
  rect: { x: (i * 37) % 1600, y: 800 + (i % 20) * 10, width: 40 + (i % 7), height: 30 },
  hidden: i % 11 === 0,
  display: i % 13 === 0 ? "none" : "block",
  visibility: "visible",
  opacity: i % 17 === 0 ? 0 : 1,
}));
const rects = floating.map((f) => f.rect);

function ours(): number {
  let placed = 0;
  for (let i = 0; i < 100; i += 1) if (placementDecision(box, floating) === "place") placed += 1;
  return placed;
}

function reference(): number {
  let placed = 0;
  for (let i = 0; i < 100; i += 1) {
    let hit = false;
    for (const r of rects)
      if (box.x < r.x + r.width && r.x < box.x + box.width && box.y < r.y + r.height && r.y < box.y + box.height) hit = true;
    if (!hit) placed += 1;
  }
  return placed;
}

function median(fn: () => number, rounds: number): number {
  const times: number[] = [];
  for (let r = 0; r < rounds; r += 1) {
    const start = performance.now();
    fn();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)]!;
}

// A minute of unchanged layout with one browser tab shown: the commands sent.
function placementsPerMinute(): number {
  const window = new Window();
  const scope = globalThis as Record<string, unknown>;
  for (const name of ["window", "document", "HTMLElement", "Event", "getComputedStyle", "self"]) {
    if (scope[name] === undefined) scope[name] = name === "window" || name === "self" ? window : (window as unknown as Record<string, unknown>)[name];
  }
  vi.useFakeTimers();
  scope["requestAnimationFrame"] = (fn: () => void) => setTimeout(fn, 0);
  const sent: string[] = [];
  const doc = { id: 1, kind: "browser", title: "Page", address: "https://a.test/", browserId: "tab-1", profileId: "p1", generation: 1 } as WorkbenchDocument;
  const tabs = createBrowserTabs({
    invoke: async (name) => {
      sent.push(name);
      return null;
    },
    listen: () => () => undefined,
    attachCapture: () => undefined,
    inApp: () => true,
    documents: () => [doc],
    selected: () => doc,
    open: () => doc,
    select: () => undefined,
    shown: () => true,
    renderTabs: () => undefined,
    setStatus: () => undefined,
  });
  const into = document.createElement("div");
  document.body.append(into);
  tabs.render(doc, into);
  const boxElement = into.querySelector<HTMLElement>(".awb-browser-box")!;
  boxElement.getBoundingClientRect = () => ({ left: box.x, top: box.y, width: box.width, height: box.height }) as DOMRect;
  vi.advanceTimersByTime(100);
  sent.length = 0;
  vi.advanceTimersByTime(60_000);
  vi.useRealTimers();
  return sent.filter((n) => n === "browser_place").length;
}

describe("browser placement over 200 floating elements (100 decisions)", () => {
  bench("placement decision", () => void ours());
  bench("bare overlap loop (reference)", () => void reference());
});

afterAll(() => {
  for (let i = 0; i < 5; i += 1) ours(), reference();
  const a = median(ours, 41);
  const b = median(reference, 41);
  const ratio = a / b;
  console.log(
    `browser_placement: decision ${a.toFixed(3)} ms, reference ${b.toFixed(3)} ms, ratio ${ratio.toFixed(2)}x (target <= 2x: ${ratio <= 2 ? "met" : "not met"})`,
  );
  console.log(`browser_placement: browser_place calls in a minute of unchanged layout: ${placementsPerMinute()} (one per 400 ms tick: 150)`);
}, 120000);
