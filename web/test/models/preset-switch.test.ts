import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: { name: string; args: Record<string, unknown> }[] = [];
let answer: (name: string) => Promise<unknown> = () => Promise.resolve(null);
vi.mock("../../src/shell/ipc", () => ({
  invokeCommand: (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    return answer(name);
  },
}));

const { switchAgentPreset, switchState, switchStatus, presetMenuModel, presetMenuHtml, SWITCH_TEXT } = await import(
  "../../src/models/preset-switch"
);
const { pageFunctions, provideFunctions } = await import("../../src/shell/page-functions");
const { pageState } = await import("../../src/shell/state");
const { PREF } = await import("../../src/shell/preferences");

function memoryStore() {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
  };
}

const okAnswer = {
  ok: true,
  active_id: "B",
  previous_id: "A",
  name: "B",
  model_file: "/m/b.gguf",
  context_kept: 4096,
  context_unmatched: false,
  hints: [],
  error: "",
  restored: false,
};

describe("switchAgentPreset", () => {
  let compacted = 0;
  let reloads = 0;
  beforeEach(() => {
    calls.length = 0;
    compacted = 0;
    reloads = 0;
    switchState.running = false;
    switchState.notice = "";
    switchState.backId = "";
    pageState.sending = false;
    pageState.presetSwitching = false;
    pageState.codingModel = "/m/a.gguf";
    pageState.contextUsage = null;
    provideFunctions({
      compactContext: async () => {
        compacted += 1;
        return true;
      },
      loadAgentPresets: async () => {
        reloads += 1;
      },
    });
  });

  it("is the page function the editor calls", () => {
    expect(typeof pageFunctions.switchAgentPreset).toBe("function");
  });

  it("records the new model and its kept context, compacting a fuller conversation", async () => {
    const store = memoryStore();
    store.items.set(PREF.roleContext, JSON.stringify({ "/m/a.gguf": 8192 }));
    pageState.contextUsage = { used_tokens: 6000, parts: [] };
    let flagDuring = false;
    answer = () => {
      flagDuring = pageState.presetSwitching;
      return Promise.resolve(okAnswer);
    };
    const r = await switchAgentPreset("B", store);
    expect(r.ok).toBe(true);
    expect(calls).toEqual([{ name: "agent_preset_switch", args: { id: "B" } }]);
    expect(flagDuring).toBe(true);
    expect(pageState.presetSwitching).toBe(false);
    expect(reloads).toBe(1);
    expect(pageState.codingModel).toBe("/m/b.gguf");
    expect(pageState.agentRuntimeId).toBe("mvd-local-gguf");
    expect(store.items.get(PREF.codingModel)).toBe("/m/b.gguf");
    expect(JSON.parse(store.items.get(PREF.roleContext) ?? "{}")).toEqual({ "/m/a.gguf": 8192, "/m/b.gguf": 4096 });
    expect(compacted).toBe(1);
    expect(switchStatus()).toBe("");
  });

  it.each([
    { label: "use below the kept size", used: 1000, kept: 4096, compacts: 0 },
    { label: "automatic size", used: 100000, kept: 0, compacts: 0 },
    { label: "tiny size", used: 100000, kept: 256, compacts: 0 },
  ])("does not compact: $label", async ({ used, kept, compacts }) => {
    pageState.contextUsage = { used_tokens: used, parts: [] };
    answer = () => Promise.resolve({ ...okAnswer, context_kept: kept });
    await switchAgentPreset("B", memoryStore());
    expect(compacted).toBe(compacts);
  });

  it("a restored failure offers the way back", async () => {
    answer = () => Promise.resolve({ ...okAnswer, ok: false, active_id: "A", model_file: "", error: "Chargement impossible. E", restored: true });
    await expect(switchAgentPreset("B", memoryStore())).rejects.toThrow("Chargement impossible. E");
    expect(switchState.notice).toBe("Chargement impossible. E");
    expect(switchState.backId).toBe("A");
    expect(switchStatus()).toBe(SWITCH_TEXT.failedBack);
    expect(pageState.codingModel).toBe("/m/a.gguf");
    expect(reloads).toBe(1);
  });

  it("an unrestored failure with no text gives the plain notice and no way back", async () => {
    answer = () => Promise.resolve({ ...okAnswer, ok: false, error: "", restored: false });
    await expect(switchAgentPreset("B", memoryStore())).rejects.toThrow();
    expect(switchState.notice).toBe(SWITCH_TEXT.failed);
    expect(switchState.backId).toBe("");
  });

  it("a rejected call shows its text", async () => {
    answer = () => Promise.reject(new Error("Error: Un changement d’agent est déjà en cours."));
    await expect(switchAgentPreset("B", memoryStore())).rejects.toThrow();
    expect(switchState.notice).toBe("Un changement d’agent est déjà en cours.");
    expect(switchStatus()).toBe(SWITCH_TEXT.rejected);
    expect(pageState.presetSwitching).toBe(false);
  });

  it("sends nothing while a reply runs", async () => {
    pageState.sending = true;
    await expect(switchAgentPreset("B", memoryStore())).rejects.toThrow(SWITCH_TEXT.busy);
    expect(calls).toEqual([]);
    expect(switchState.notice).toBe(SWITCH_TEXT.busy);
  });
});

describe("presetMenuModel", () => {
  const views = [
    { id: "A", name: "Rapide", selected: true },
    { id: "B", name: "Précis <b>", selected: false },
  ] as never[];

  it("ticks the selected preset and disables every row while busy", () => {
    const idle = presetMenuModel(views, false, "", "");
    expect(idle.rows.map((r) => [r.id, r.selected, r.disabled])).toEqual([
      ["A", true, false],
      ["B", false, false],
    ]);
    expect(idle.note).toBe("");
    const busy = presetMenuModel(views, true, "", "");
    expect(busy.rows.every((r) => r.disabled)).toBe(true);
    expect(busy.note).toBe(SWITCH_TEXT.rowsBusy);
  });

  it("shows the way back only under a notice, and escapes names", () => {
    expect(presetMenuModel(views, false, "", "A").backId).toBe("");
    const html = presetMenuHtml(presetMenuModel(views, false, "Chargement impossible.", "A"));
    expect(html).toContain(SWITCH_TEXT.group);
    expect(html).toContain('data-switch-back="A"');
    expect(html).toContain(SWITCH_TEXT.back);
    expect(html).toContain("Précis &lt;b&gt;");
    expect(html).not.toContain("<b>");
  });
});
