import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: { name: string; args: Record<string, unknown> }[] = [];
let answer: (name: string) => Promise<unknown> = () => Promise.resolve(null);
vi.mock("../../src/shell/ipc", () => ({
  invokeCommand: (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    return answer(name);
  },
}));

const { refreshAgentGpu } = await import("../../src/hardware/multi-gpu");
const { pageFunctions } = await import("../../src/shell/page-functions");
const { pageState } = await import("../../src/shell/state");

describe("refreshAgentGpu", () => {
  beforeEach(() => {
    calls.length = 0;
    pageState.agentGpu = { stale: true };
    pageState.codingModel = "/m/agent.gguf";
  });

  it("is the page function the library view calls", () => {
    expect(pageFunctions.refreshAgentGpu).toBe(refreshAgentGpu);
  });

  it("keeps the agent model's offer", async () => {
    const offer = { mode: "single", available: true, gpus: [] };
    answer = () => Promise.resolve(offer);
    await refreshAgentGpu();
    expect(calls).toEqual([{ name: "model_gpu_options", args: { modelFile: "/m/agent.gguf" } }]);
    expect(pageState.agentGpu).toBe(offer);
  });

  it("keeps null when the call fails", async () => {
    answer = () => Promise.reject("panne");
    await refreshAgentGpu();
    expect(pageState.agentGpu).toBeNull();
  });

  it("drops an answer for a model the user has since left", async () => {
    let release: (v: unknown) => void = () => {};
    answer = () => new Promise((resolve) => (release = resolve));
    const pending = refreshAgentGpu();
    pageState.codingModel = "/m/other.gguf";
    release({ mode: "multi" });
    await pending;
    expect(pageState.agentGpu).toEqual({ stale: true });
  });

  it("asks nothing without an agent model", async () => {
    pageState.codingModel = "";
    await refreshAgentGpu();
    expect(calls).toEqual([]);
  });
});
