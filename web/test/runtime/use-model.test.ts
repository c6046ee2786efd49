// @vitest-environment happy-dom
// "Utiliser" on an installed model: a runtime already serving that model
// keeps running, whatever the card's field holds; another model is stopped
// before the new one starts.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const { localState, readLocalStatus, useModelForLocalRuntime } = await import("../../src/runtime/local-runtime");
const { pageState } = await import("../../src/shell/state");

function statusOf(phase: string, model: string) {
  const s = readLocalStatus({ phase, detail: "", endpoint: "", executable: "", model_file: model, component: "available", developer_override: false });
  if (s === null) throw new Error("unread");
  return s;
}

beforeEach(() => {
  document.body.innerHTML = `<button id="localStartBtn"></button><button id="localStopBtn"></button>
    <input id="localModelInput"><input id="localDevOverrideToggle" type="checkbox"><input id="localExecutableInput">
    <p id="localRuntimeStatus"></p><p id="localComponentStatus"></p><p id="localPipelineStatus"></p>`;
  localState.bound = false;
  localState.poll?.stop();
  localState.poll = null;
  pageState.backendFit = "";
  native.calls = [];
  native.answer = (name) => {
    if (name === "local_runtime_start") return Promise.resolve({ phase: "available", model_file: "/m/b.gguf", component: "available" });
    if (name === "local_runtime_stop") return Promise.resolve({ phase: "stopped", model_file: "/m/a.gguf", component: "available" });
    return Promise.resolve({});
  };
});

describe("useModelForLocalRuntime", () => {
  const cases: Array<[string, string, string, string, string[]]> = [
    // phase, running model, the field, chosen, commands in order
    ["available", "/m/a.gguf", "/m/a.gguf", "/m/a.gguf", ["local_runtime_save"]],
    ["available", "/m/a.gguf", "", "/m/a.gguf", ["local_runtime_save"]],
    ["available", "/m/a.gguf", "/m/typed.gguf", "/m/a.gguf", ["local_runtime_save"]],
    ["starting", "/m/a.gguf", "", "/m/a.gguf", ["local_runtime_save"]],
    ["available", "/m/a.gguf", "/m/a.gguf", "/m/b.gguf", ["local_runtime_stop", "local_runtime_save", "local_runtime_save", "local_runtime_start"]],
    ["stopped", "/m/a.gguf", "/m/a.gguf", "/m/a.gguf", ["local_runtime_save", "local_runtime_save", "local_runtime_start"]],
  ];
  it.each(cases)("%s with %s, field %j, choosing %s", async (phase, running, field, chosen, commands) => {
    localState.status = statusOf(phase, running);
    (document.getElementById("localModelInput") as HTMLInputElement).value = field;
    await useModelForLocalRuntime(chosen);
    expect(native.calls.map(([name]) => name).filter((name) => name.startsWith("local_runtime_"))).toEqual(commands);
    expect(native.calls.find(([name]) => name === "local_runtime_save")?.[1]["modelFile"]).toBe(chosen);
    expect((document.getElementById("localModelInput") as HTMLInputElement).value).toBe(chosen);
  });
});
