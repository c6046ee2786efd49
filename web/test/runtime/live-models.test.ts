import { describe, expect, it } from "vitest";
import {
  type LiveCard,
  composerSpeedText,
  detailsLine,
  formatBytes,
  formatDecimal,
  formatPercent,
  panelCards,
} from "../../src/runtime/live-models";

const card = (over: Partial<LiveCard>): LiveCard => ({
  model_file: "/m/a.gguf",
  roles: [],
  state: "ready",
  backend_line: "",
  tokens_per_second: 0,
  ram_bytes: 0,
  vram_bytes: 0,
  cpu_pct: 0,
  gpu_pct: 0,
  pid: null,
  instance_id: "",
  endpoint: "",
  stop_warning: "",
  can_start: false,
  can_stop: true,
  gpus: [],
  ...over,
});

describe("live card figures", () => {
  it.each([
    [null, "—"],
    [0, "0 Go"],
    [-5, "0 Go"],
    [1, "1 Mo"],
    [300 * 1024 * 1024, "300 Mo"],
    [1024 * 1024 * 1024, "1,0 Go"],
    [2.26 * 1024 * 1024 * 1024, "2,3 Go"],
  ])("bytes %s read %s", (value, text) => expect(formatBytes(value)).toBe(text));
  it("decimals use a comma, percents are whole", () => {
    expect(formatDecimal(12.34)).toBe("12,3");
    expect(formatDecimal(Number.NaN)).toBe("—");
    expect(formatPercent(49.6)).toBe("50 %");
    expect(formatPercent(null)).toBe("—");
  });
  it("details end with pid, instance, back end, endpoint and file", () => {
    expect(detailsLine(card({ pid: 42, instance_id: "inst-1", endpoint: "http://127.0.0.1:9/v1" }))).toBe(
      "PID 42 · inst-1 · CPU · http://127.0.0.1:9/v1 · /m/a.gguf",
    );
    expect(detailsLine(card({ backend_line: "NVIDIA · RTX 4090" }))).toBe("PID — ·  · NVIDIA · RTX 4090 ·  · /m/a.gguf");
  });
});

describe("side panel and composer speed", () => {
  it("keeps the busy and the pinned cards", () => {
    const cards = [card({ state: "stopped", model_file: "/m/s.gguf" }), card({ state: "failed", model_file: "/m/f.gguf" }), card({})];
    expect(panelCards(cards, new Set(["model:/m/f.gguf"])).map((c) => c.model_file)).toEqual(["/m/f.gguf", "/m/a.gguf"]);
  });
  it.each([
    [true, "generating", 12.34, "/m/a.gguf", "≈ 12,3 tok/s"],
    [true, "generating", 12.34, "/M/A.gguf", ""],
    [false, "generating", 12.34, "/m/a.gguf", ""],
    [true, "ready", 12.34, "/m/a.gguf", ""],
    [true, "generating", 0, "/m/a.gguf", ""],
    [true, "generating", null, "/m/a.gguf", ""],
    [true, "generating", 5, "/m/b.gguf", ""],
  ])("sending %s, %s at %s for %s: %j", (sending, state, rate, model, text) => {
    const cards = [card({ state: "ready", tokens_per_second: 99, model_file: "/m/A.gguf" }), card({ model_file: "/m/a.gguf", state, tokens_per_second: rate })];
    expect(composerSpeedText(cards, sending, model)).toBe(text);
  });
});
