// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: { name: string; args: Record<string, unknown> }[] = [];
let answer: (name: string, args: Record<string, unknown>) => Promise<unknown> = () => Promise.resolve(null);
vi.mock("../../src/shell/ipc", () => ({
  invokeCommand: (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    return answer(name, args);
  },
}));

const hw = await import("../../src/hardware/hardware-board");
const { pageFunctions } = await import("../../src/shell/page-functions");
const { pageState } = await import("../../src/shell/state");

function memoryStore() {
  const values = new Map<string, string>();
  return {
    values,
    getItem: (k: string) => values.get(k) ?? null,
    setItem: (k: string, v: string) => void values.set(k, v),
    removeItem: (k: string) => void values.delete(k),
  };
}

function plan(id: string, model: string, roles: string[], context = 0, gpus: string[] = [], cpu = "auto") {
  return { instance_id: id, model_file: model, roles, requested_gpu_ids: gpus, cpu_weights: cpu, context_tokens: context };
}

function deferred<T>() {
  let resolve: (v: T) => void = () => undefined;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

beforeEach(() => {
  calls.length = 0;
  answer = () => Promise.resolve(null);
  hw.boardState.plans = [];
  hw.boardState.devices = [];
  hw.boardState.contextOptions.clear();
  pageState.sending = false;
});

describe("roleHardwareLine", () => {
  it.each([
    ["a context of 8192", [plan("i", "/m/A.gguf", ["front"], 8192)], "front", "/m/A.gguf", "Contexte 8K"],
    ["a context not a multiple of 1024", [plan("i", "/m/a.gguf", ["front"], 3000)], "front", "/m/a.gguf", "Contexte 3\u00a0000"],
    ["below 512 reads automatic", [plan("i", "/m/a.gguf", ["agent"], 300)], "agent", "/m/a.gguf", "Contexte Auto"],
    ["a path written otherwise", [plan("i", "C:\\M\\A.gguf", ["front"], 0)], "front", "c:/m/a.gguf", "Contexte Auto"],
    ["two cards", [plan("i", "/m/a.gguf", ["vision"], 2048, ["g0", "g1"])], "vision", "/m/a.gguf", "Contexte 2K · Multi-GPU"],
    ["one card", [plan("i", "/m/a.gguf", ["vision"], 2048, ["g0"])], "vision", "/m/a.gguf", "Contexte 2K"],
    ["another role", [plan("i", "/m/a.gguf", ["agent"], 2048)], "front", "/m/a.gguf", ""],
    ["another model", [plan("i", "/m/b.gguf", ["front"], 2048)], "front", "/m/a.gguf", ""],
  ])("%s", (_what, plans, role, model, line) => {
    expect(hw.roleHardwareLine(role, model, plans)).toBe(line);
  });
});

describe("loadHardwareBoard", () => {
  it("is the page function the models panel calls", () => {
    expect(pageFunctions.loadHardwareBoard).toBe(hw.loadHardwareBoard);
  });

  it("keeps the latest answer only and asks the context options once per model", async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const boards = [first.promise, second.promise];
    answer = (name) => (name === "hardware_board" ? (boards.shift() ?? Promise.resolve(null)) : Promise.resolve({ steps: [] }));
    const redraws = vi.fn();
    document.addEventListener(hw.BOARD_EVENT, redraws);
    const a = hw.loadHardwareBoard();
    const b = hw.loadHardwareBoard();
    second.resolve({ plans: [plan("new", "/m/a.gguf", ["front"]), plan("n2", "/m/a.gguf", ["agent"])], devices: [{ id: "g0", name: "RTX", usable: true }] });
    await b;
    first.resolve({ plans: [plan("old", "/m/old.gguf", ["front"])], devices: [] });
    await a;
    document.removeEventListener(hw.BOARD_EVENT, redraws);
    expect(hw.boardState.plans.map((p) => p.instance_id)).toEqual(["new", "n2"]);
    expect(hw.boardState.devices).toEqual([{ id: "g0", name: "RTX", usable: true }]);
    expect(calls.filter((c) => c.name === "model_context_options")).toEqual([{ name: "model_context_options", args: { model: "/m/a.gguf" } }]);
    expect(redraws).toHaveBeenCalledTimes(1);
  });

  it("ignores a failed call", async () => {
    hw.boardState.plans = [plan("kept", "/m/a.gguf", ["front"])];
    answer = () => Promise.reject("panne");
    await hw.loadHardwareBoard();
    expect(hw.boardState.plans.map((p) => p.instance_id)).toEqual(["kept"]);
  });
});

describe("applyRoleContext", () => {
  function host(active = { model: "/m/a.gguf", role: "front" }) {
    const shown: string[] = [];
    return { shown, store: memoryStore(), active: () => active, show: (t: string) => void shown.push(t) };
  }

  it("saves the size on the role's instance, records it and reloads the model", async () => {
    answer = (name) => Promise.resolve(name === "hardware_board" ? { plans: [plan("other", "/m/a.gguf", ["agent"]), plan("inst-7", "/m/A.gguf", ["front"])] } : null);
    const h = host();
    expect(await hw.applyRoleContext("/m/a.gguf", "front", 8192, h)).toBe(hw.HW_TEXT.reloaded);
    expect(calls.map((c) => c.name)).toEqual(["hardware_board", "hardware_configure", "local_model_context_reload"]);
    expect(calls[1]?.args).toEqual({
      choice: { instance_id: "inst-7", role: "front", model_file: "/m/a.gguf", gpu_id: null, cpu_weights: "", context_tokens: 8192, action: "apply" },
    });
    expect(calls[2]?.args).toEqual({ modelFile: "/m/a.gguf", role: "front" });
    expect(JSON.parse(h.store.values.get("mvd.roleContext") ?? "{}")).toEqual({ "/m/a.gguf": 8192 });
    expect(h.shown).toEqual([hw.HW_TEXT.reloading, hw.HW_TEXT.reloaded]);
  });

  it.each([
    ["a task runs", true, { model: "/m/a.gguf", role: "front" }, [plan("i", "/m/a.gguf", ["front"])], hw.HW_TEXT.busy],
    ["the model changed", false, { model: "/m/b.gguf", role: "front" }, [plan("i", "/m/a.gguf", ["front"])], hw.HW_TEXT.modelChanged],
    ["the role changed", false, { model: "/m/a.gguf", role: "agent" }, [plan("i", "/m/a.gguf", ["front"])], hw.HW_TEXT.modelChanged],
    ["no plan serves the role", false, { model: "/m/a.gguf", role: "front" }, [plan("i", "/m/a.gguf", ["agent"])], hw.HW_TEXT.noPlan],
  ])("refuses when %s and configures nothing", async (_what, sending, active, plans, text) => {
    pageState.sending = sending;
    answer = (name) => Promise.resolve(name === "hardware_board" ? { plans } : null);
    const h = host(active);
    expect(await hw.applyRoleContext("/m/a.gguf", "front", 4096, h)).toBe(text);
    expect(calls.some((c) => c.name === "hardware_configure")).toBe(false);
    expect(h.store.values.has("mvd.roleContext")).toBe(false);
  });

  it("does nothing for the size already recorded and shows a refusal of the command", async () => {
    const h = host();
    h.store.values.set("mvd.roleContext", JSON.stringify({ "/m/a.gguf": 4096 }));
    expect(await hw.applyRoleContext("/m/a.gguf", "front", 4096, h)).toBe("");
    expect(calls).toEqual([]);
    answer = (name) => (name === "hardware_configure" ? Promise.reject("Instance introuvable. Actualisez le panneau.") : Promise.resolve({ plans: [plan("i", "/m/a.gguf", ["front"])] }));
    expect(await hw.applyRoleContext("/m/a.gguf", "front", 0, h)).toBe("Instance introuvable. Actualisez le panneau.");
    expect(JSON.parse(h.store.values.get("mvd.roleContext") ?? "{}")).toEqual({ "/m/a.gguf": 4096 });
  });
});

describe("saveRecommendedContext", () => {
  const valid = { record: { valid: true, stale: false } };
  function host(confirmed = true) {
    const asked: string[] = [];
    const shown: string[] = [];
    return { asked, shown, store: memoryStore(), confirm: (t: string) => (asked.push(t), confirmed), show: (t: string) => void shown.push(t) };
  }

  it("saves on the model's one plan with its first role and policy", async () => {
    answer = (name) =>
      Promise.resolve(
        name === "model_calibration_status" ? valid : name === "hardware_board" ? { plans: [plan("x", "/m/b.gguf", ["front"]), plan("inst-2", "/m/a.gguf", [], 0, [], "forbidden")] } : null,
      );
    const h = host();
    expect(await hw.saveRecommendedContext("/m/a.gguf", 16384, true, h)).toBe(hw.HW_TEXT.saved);
    expect(h.asked).toEqual([hw.HW_TEXT.confirmReserve]);
    const configure = calls.find((c) => c.name === "hardware_configure");
    expect(configure?.args).toEqual({
      choice: { instance_id: "inst-2", role: "front", model_file: "/m/a.gguf", gpu_id: null, cpu_weights: "forbidden", context_tokens: 16384, action: "apply" },
    });
    expect(calls.find((c) => c.name === "role_context_save")?.args).toEqual({ model: "/m/a.gguf", configured: 16384 });
    expect(JSON.parse(h.store.values.get("mvd.roleContext") ?? "{}")).toEqual({ "/m/a.gguf": 16384 });
  });

  it.each([
    ["the result went stale", { record: { valid: true, stale: true } }, [plan("i", "/m/a.gguf", ["front"])], hw.HW_TEXT.stale],
    ["no record", {}, [plan("i", "/m/a.gguf", ["front"])], hw.HW_TEXT.stale],
    ["two plans", valid, [plan("i", "/m/a.gguf", ["front"]), plan("j", "/m/a.gguf", ["agent"])], hw.HW_TEXT.notOnePlan],
    ["no plan", valid, [], hw.HW_TEXT.notOnePlan],
  ])("refuses when %s", async (_what, status, plans, text) => {
    answer = (name) => Promise.resolve(name === "model_calibration_status" ? status : { plans });
    const h = host();
    expect(await hw.saveRecommendedContext("/m/a.gguf", 8192, false, h)).toBe(text);
    expect(h.asked).toEqual([hw.HW_TEXT.confirm]);
    expect(calls.some((c) => c.name === "hardware_configure")).toBe(false);
  });

  it("asks nothing when the user declines", async () => {
    expect(await hw.saveRecommendedContext("/m/a.gguf", 8192, false, host(false))).toBe("");
    expect(calls).toEqual([]);
  });
});

describe("board buttons", () => {
  function board(html: string): HTMLElement {
    document.body.innerHTML = `<div id="hardwareBoard" hidden>${html}</div>`;
    return document.getElementById("hardwareBoard") as HTMLElement;
  }

  it("read the instance's controls into the choice", () => {
    const b = board(`
      <select data-hw-placement="i1"><option value="custom" selected>x</option></select>
      <select data-hw-gpu="i1"><option value="nvidia-1" selected>x</option></select>
      <select data-hw-cpu="i1"><option value="forbidden" selected>x</option></select>
      <input data-hw-ctx="i1" value="8192">
      <input type="radio" name="offload-i1" value="speed"><input type="radio" name="offload-i1" value="context" checked>
      <select data-hw-gpu="i2"><option value="nvidia-0" selected>x</option></select>
      <button data-hw-apply="i1" data-hw-role="agent" data-hw-model="/m/a.gguf">ok</button>
      <button data-hw-detach="i2">d</button>
      <select data-hw-placement="i3"><option value="auto" selected>x</option></select>
      <button data-hw-share="i3" data-hw-model="/m/c.gguf">s</button>`);
    const buttons = Array.from(b.querySelectorAll("button"));
    expect(hw.boardButtonChoice(b, buttons[0] as HTMLElement)).toEqual({
      instance_id: "i1", role: "agent", model_file: "/m/a.gguf", gpu_id: "nvidia-1", cpu_weights: "forbidden", context_tokens: 8192, action: "apply", offload_profile: "context",
    });
    expect(hw.boardButtonChoice(b, buttons[1] as HTMLElement)).toEqual({
      instance_id: "i2", role: "front", model_file: "", gpu_id: "nvidia-0", cpu_weights: "", context_tokens: 0, action: "detach", offload_profile: "",
    });
    expect(hw.boardButtonChoice(b, buttons[2] as HTMLElement)).toMatchObject({ gpu_id: "", action: "share" });
  });

  it("show a refusal at the top of the board and reload it on success", async () => {
    const b = board(`<button data-hw-split="i1">split</button>`);
    const button = b.querySelector("button") as HTMLButtonElement;
    const pending = deferred<unknown>();
    answer = () => pending.promise.then(() => Promise.reject("Rôle introuvable"));
    const run = hw.runBoardButton(b, button);
    expect(button.disabled).toBe(true);
    pending.resolve(null);
    await run;
    expect(button.disabled).toBe(false);
    expect(b.firstElementChild?.getAttribute("role")).toBe("alert");
    expect(b.firstElementChild?.textContent).toBe("Rôle introuvable");
    expect(calls.map((c) => c.name)).toEqual(["hardware_configure"]);

    answer = (name) => Promise.resolve(name === "hardware_board" ? { plans: [] } : null);
    await hw.runBoardButton(b, button);
    expect(b.querySelector("[role=alert]")).toBeNull();
    expect(calls.map((c) => c.name)).toEqual(["hardware_configure", "hardware_configure", "hardware_board"]);
  });

  it("accept a migration by its instance alone, through the delegated click", async () => {
    const b = board(`<input data-hw-ctx="inst-2" value="4096"><button data-hw-migrate="inst-2">accepter</button>`);
    const button = b.querySelector("button") as HTMLButtonElement;
    answer = (name) =>
      name === "accept_multi_migration" ? Promise.reject("Instance introuvable. Actualisez le panneau.") : Promise.resolve(null);
    button.click();
    await vi.waitFor(() => expect(b.querySelector("[role=alert]")?.textContent).toBe("Instance introuvable. Actualisez le panneau."));
    expect(calls).toEqual([{ name: "accept_multi_migration", args: { instanceId: "inst-2" } }]);

    calls.length = 0;
    answer = (name) => Promise.resolve(name === "hardware_board" ? { plans: [] } : { plans: [] });
    await hw.runBoardButton(b, button);
    expect(b.querySelector("[role=alert]")).toBeNull();
    expect(calls.map((c) => c.name)).toEqual(["accept_multi_migration", "hardware_board"]);
  });
});
