// The live cards poll with the native side stubbed: an answer equal to the
// last one leaves the cards on screen alone, a changed answer, a changed pin
// or a new panel element draws them again, and an answer asked before the
// one drawn is dropped.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../memory-storage";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

let answer: unknown[] = [];
native.answer = (name) => Promise.resolve(name === "model_live_cards" ? answer : null);

// A side panel that counts how often its content is written.
function fakePanel() {
  let html = "";
  const panel = {
    writes: 0,
    children: [] as unknown[],
    get innerHTML() {
      return html;
    },
    set innerHTML(text: string) {
      html = text;
      panel.writes += 1;
    },
  };
  return panel;
}
let panel = fakePanel();

(globalThis as Record<string, unknown>)["localStorage"] = new MemoryStorage();
(globalThis as Record<string, unknown>)["document"] = {
  getElementById: (id: string) => (id === "liveModelsMini" ? panel : null),
  addEventListener: () => undefined,
};

const { refreshLiveModelCards } = await import("../../src/runtime/live-models");
const { pageState } = await import("../../src/shell/state");

const card = (state: string) => ({
  model_file: "/m/a.gguf",
  roles: ["front"],
  state,
  backend_line: "",
  tokens_per_second: 0,
  ram_bytes: 1,
  vram_bytes: 0,
  cpu_pct: 0,
  gpu_pct: 0,
  pid: 7,
  instance_id: "i",
  endpoint: "",
  stop_warning: "",
  can_start: false,
  can_stop: true,
  gpus: [],
});

describe("live cards poll", () => {
  beforeEach(() => {
    panel = fakePanel();
    pageState.livePins.clear();
  });

  it("draws a changed answer and leaves an unchanged one alone", async () => {
    answer = [card("ready")];
    await refreshLiveModelCards();
    expect(panel.writes).toBe(1);
    expect(panel.innerHTML).toContain('data-state="ready"');
    await refreshLiveModelCards();
    await refreshLiveModelCards();
    expect(panel.writes).toBe(1);
    answer = [card("generating")];
    await refreshLiveModelCards();
    expect(panel.writes).toBe(2);
    expect(panel.innerHTML).toContain('data-state="generating"');
  });

  it("draws again for a changed pin or a new panel with the same answer", async () => {
    answer = [card("ready")];
    await refreshLiveModelCards();
    const first = panel;
    const before = first.writes;
    pageState.livePins.add("model:/m/a.gguf");
    await refreshLiveModelCards();
    expect(first.writes).toBe(before + 1);
    expect(first.innerHTML).toContain('aria-pressed="true"');
    panel = fakePanel();
    await refreshLiveModelCards();
    expect(panel.writes).toBe(1);
  });

  it("drops an answer asked before the one on screen", async () => {
    // The poll asks while the model runs; a stop's refresh asks after it
    // and is answered first.
    let answerPoll: (cards: unknown[]) => void = () => undefined;
    native.answer = (name) =>
      name !== "model_live_cards" ? Promise.resolve(null) : native.calls.filter(([n]) => n === name).length % 2 === 1 ? new Promise((r) => (answerPoll = r)) : Promise.resolve([card("stopped")]);
    native.calls = [];
    // Pinned, so that the stopped card stays in the side panel.
    pageState.livePins.add("model:/m/a.gguf");
    try {
      const poll = refreshLiveModelCards();
      await refreshLiveModelCards();
      expect(panel.innerHTML).toContain('data-state="stopped"');
      answerPoll([card("ready")]);
      await poll;
      expect(panel.innerHTML).toContain('data-state="stopped"');
      expect(panel.innerHTML).not.toContain('data-state="ready"');
    } finally {
      native.answer = (name) => Promise.resolve(name === "model_live_cards" ? answer : null);
    }
  });
});
