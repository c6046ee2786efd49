import { describe, expect, it } from "vitest";
import { modelFileStatus } from "../../src/models/model-file-status";
import {
  PREF,
  clampDiffHeight,
  clampRightBarWidth,
  livePinButton,
  loadContextSettings,
  loadContextUsage,
  loadLivePins,
  loadMemoryReceipts,
  loadPinnedChats,
  loadStoredMessages,
  migrateStoredPaths,
  pathPairsFrom,
  remapStoredPath,
  saveContextSettings,
} from "../../src/shell/preferences";
import { INTERRUPTED_NOTE, createPageState, loadTaskHistory } from "../../src/shell/state";
import { MemoryStorage } from "../memory-storage";

describe("clamps", () => {
  it.each([
    [100, 220],
    [900, 560],
    [Number.NaN, 304],
    [Number.POSITIVE_INFINITY, 304],
    [304.4, 304],
    [559.6, 560],
    [219.5, 220],
  ])("right bar width %s gives %s", (x, expected) => expect(clampRightBarWidth(x)).toBe(expected));

  it.each([
    [50, 140],
    [1000, 720],
    [Number.NaN, 220],
    [333.5, 334],
  ])("diff height %s gives %s", (x, expected) => expect(clampDiffHeight(x)).toBe(expected));
});

describe("page state load rules", () => {
  const start = (prefs: Record<string, string>) => createPageState(new MemoryStorage(prefs), () => 1000);

  it.each<[string, string | undefined, keyof ReturnType<typeof start>, unknown]>([
    ["mvd.context", "1024", "context", 32768],
    ["mvd.context", "65536", "context", 65536],
    ["mvd.context", "4096", "context", 4096],
    ["mvd.context", "lots", "context", 32768],
    ["mvd.context", undefined, "context", 32768],
    ["mvd.ui.hardwareWidth", "100", "hardwareWidth", 220],
    ["mvd.ui.hardwareWidth", "900", "hardwareWidth", 560],
    ["mvd.ui.hardwareWidth", "wide", "hardwareWidth", 304],
    ["mvd.ui.hardwareWidth", "", "hardwareWidth", 304],
    ["mvd.ui.hardwareWidth", undefined, "hardwareWidth", 304],
    ["mvd.ui.hardwareWidth", "400", "hardwareWidth", 400],
    ["mvd.ui.diffHeight", "50", "diffHeight", 140],
    ["mvd.ui.diffHeight", "1000", "diffHeight", 720],
    ["mvd.ui.diffHeight", undefined, "diffHeight", 220],
    ["mvd.interactionMode", "chaos", "interactionMode", "agent"],
    ["mvd.interactionMode", "debug", "interactionMode", "debug"],
    ["mvd.workEffort", "extreme", "workEffort", "balanced"],
    ["mvd.workEffort", "thorough", "workEffort", "thorough"],
    ["mvd.frontEffort", "huge", "frontEffort", "auto"],
    ["mvd.frontEffort", "high", "frontEffort", "high"],
    ["mvd.resourcePolicy", "all", "resourcePolicy", "auto"],
    ["mvd.resourcePolicy", "min_memory", "resourcePolicy", "min_memory"],
    ["mvd.webAccess", "readonly", "webAccess", "readonly"],
    ["mvd.webAccess", "on", "webAccess", "off"],
    ["mvd.pagefilePolicy", "allow", "pagefilePolicy", "allow"],
    ["mvd.pagefilePolicy", "yes", "pagefilePolicy", "exclude"],
    ["mvd.contextWindow", "auto", "contextWindow", "auto"],
    ["mvd.contextWindow", "AUTO", "contextWindow", "manual"],
    ["mvd.ui.navCollapsed", "1", "navCollapsed", true],
    ["mvd.ui.navCollapsed", "true", "navCollapsed", false],
    ["mvd.ui.hardwareEnabled", "0", "hardwareEnabled", false],
    ["mvd.ui.hardwareEnabled", "no", "hardwareEnabled", true],
    ["mvd.ui.hardwareVisible", "0", "hardwareVisible", false],
    ["mvd.rapide", "on", "rapide", true],
    ["mvd.rapide", "yes", "rapide", false],
    ["mvd.autonomy", "safe_auto", "autonomy", "safe_auto"],
  ])("%s = %j starts %s at %j", (key, stored, field, expected) => {
    const state = start(stored === undefined ? {} : { [key]: stored });
    expect(state[field]).toEqual(expected);
  });

  it("takes the front model from the newer key, then the older one", () => {
    expect(start({ "mvd.frontModel": "/m/a.gguf", "mvd.model": "/m/old.gguf" }).selectedModel).toBe("/m/a.gguf");
    expect(start({ "mvd.model": "/m/old.gguf" }).selectedModel).toBe("/m/old.gguf");
    expect(start({}).selectedModel).toBe("");
  });

  it("removes the obsolete sensor preference and nothing else", () => {
    const storage = new MemoryStorage({ "mvd.advancedSensorsMode": "on", "mvd.workspace": "/home/u/p" });
    const state = createPageState(storage);
    expect(storage.items.has("mvd.advancedSensorsMode")).toBe(false);
    expect(state.workspace).toBe("/home/u/p");
    expect(storage.getItem("mvd.workspace")).toBe("/home/u/p");
  });

  it("starts from defaults when the storage throws on every access", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
      removeItem: () => {
        throw new Error("denied");
      },
    };
    const state = createPageState(broken);
    expect(state.context).toBe(32768);
    expect(state.hardwareWidth).toBe(304);
    expect([...state.livePins]).toEqual(["cpu", "memory", "gpu:0", "gpu:1"]);
  });
});

describe("context settings and usage", () => {
  it.each<[string | undefined, { mode: string; threshold: number }]>([
    [undefined, { mode: "auto", threshold: 0.9 }],
    ["{not json", { mode: "auto", threshold: 0.9 }],
    ['{"mode":"sometimes","threshold":0.6}', { mode: "auto", threshold: 0.9 }],
    ['["manual"]', { mode: "auto", threshold: 0.9 }],
    ['{"mode":"manual","threshold":0.99}', { mode: "manual", threshold: 0.95 }],
    ['{"mode":"off","threshold":0.1}', { mode: "off", threshold: 0.5 }],
    ['{"mode":"manual","threshold":"0.7"}', { mode: "manual", threshold: 0.9 }],
    ['{"mode":"auto","threshold":0.75}', { mode: "auto", threshold: 0.75 }],
  ])("%s reads as %j", (stored, expected) => {
    const storage = new MemoryStorage(stored === undefined ? {} : { [PREF.contextSettings]: stored });
    expect(loadContextSettings(storage)).toEqual(expected);
  });

  it("saves the threshold held within its range", () => {
    const storage = new MemoryStorage();
    saveContextSettings(storage, { mode: "manual", threshold: 2 });
    expect(JSON.parse(storage.getItem(PREF.contextSettings) ?? "")).toEqual({ mode: "manual", threshold: 0.95 });
  });

  it.each([
    ['{"used_tokens":120,"parts":[]}', true],
    ['{"used_tokens":"120","parts":[]}', false],
    ['{"used_tokens":120}', false],
    ['{"used_tokens":120,"parts":{}}', false],
    ["[1,2]", false],
    ["oops", false],
  ])("usage %s is kept: %s", (stored, kept) => {
    const usage = loadContextUsage(new MemoryStorage({ [PREF.contextUsage]: stored }));
    expect(usage !== null).toBe(kept);
  });
});

describe("pins, pinned chats and receipts", () => {
  it.each<[string | undefined, string[]]>([
    [undefined, ["cpu", "memory", "gpu:0", "gpu:1"]],
    ["nope", ["cpu", "memory", "gpu:0", "gpu:1"]],
    ['{"cpu":true}', ["cpu", "memory", "gpu:0", "gpu:1"]],
    ['["disk:1", 3, null, "model:/m/a.gguf"]', ["disk:1", "model:/m/a.gguf"]],
    ["[]", []],
  ])("live pins %s", (stored, expected) => {
    const storage = new MemoryStorage(stored === undefined ? {} : { [PREF.livePins]: stored });
    expect([...loadLivePins(storage)]).toEqual(expected);
  });

  it("pinned chats keep text ids and read nothing from anything else", () => {
    expect([...loadPinnedChats(new MemoryStorage({ [PREF.pinnedChats]: '["c1",2,"c2"]' }))]).toEqual(["c1", "c2"]);
    expect(loadPinnedChats(new MemoryStorage({ [PREF.pinnedChats]: '"c1"' })).size).toBe(0);
    expect(loadPinnedChats(new MemoryStorage({ [PREF.pinnedChats]: "[" })).size).toBe(0);
  });

  it("memory receipts are empty unless every value is text", () => {
    expect(loadMemoryReceipts(new MemoryStorage({ [PREF.memoryReceipts]: '{"m1":"t1"}' }))).toEqual({ m1: "t1" });
    expect(loadMemoryReceipts(new MemoryStorage({ [PREF.memoryReceipts]: '{"m1":"t1","m2":4}' }))).toEqual({});
    expect(loadMemoryReceipts(new MemoryStorage({ [PREF.memoryReceipts]: '["t1"]' }))).toEqual({});
  });

  it("the pin button escapes its id and says what a click does", () => {
    const html = livePinButton(new Set(['disk:"x"<y>']), 'disk:"x"<y>');
    expect(html).toContain('data-live-pin="disk:&quot;x&quot;&lt;y&gt;"');
    expect(html).toContain('class="pin-btn active"');
    expect(html).toContain("Retirer de LIVE HARDWARE");
    expect(html).toContain("● LIVE");
    const off = livePinButton(new Set(), "cpu");
    expect(off).toContain('class="pin-btn"');
    expect(off).toContain("Ajouter à LIVE HARDWARE");
    expect(off).toContain("○ LIVE");
  });
});

describe("legacy messages", () => {
  it("keeps the last 200 valid messages and gives the ones without an id a fresh one", () => {
    const list = Array.from({ length: 300 }, (_, i) => ({ id: i % 2 ? `m${i}` : "", role: i % 3 ? "user" : "assistant", content: `t${i}` }));
    list.splice(150, 0, { id: "bad", role: "system", content: "x" } as never, { id: "bad2", role: "user" } as never);
    const messages = loadStoredMessages(new MemoryStorage({ [PREF.messages]: JSON.stringify(list) }), () => 42);
    expect(messages).toHaveLength(200);
    expect(messages[0]?.content).toBe("t100");
    expect(messages[199]?.content).toBe("t299");
    expect(messages[1]?.id).toBe("m101");
    expect(messages[0]?.id).toMatch(/^msg_42_0_[0-9a-z]{6}$/);
    expect(messages.some((m) => m.id === "bad" || m.id === "bad2")).toBe(false);
  });

  it.each(["{}", "nope", '"text"'])("reads %s as no messages", (stored) => {
    expect(loadStoredMessages(new MemoryStorage({ [PREF.messages]: stored }))).toEqual([]);
  });
});

describe("task history", () => {
  it("marks the tasks that were running as interrupted and writes the list back in creation order", () => {
    const stored = [
      { task_id: "b", status: "WORKING", created_at: 20, events: [{ sequence: 4 }, { sequence: 7 }] },
      { task_id: "", status: "DONE", created_at: 1 },
      { task_id: "a", status: "DONE", created_at: 10 },
      "junk",
      { task_id: "c", status: "VALIDATING", created_at: 5 },
    ];
    const storage = new MemoryStorage({ [PREF.taskHistory]: JSON.stringify(stored) });
    const history = loadTaskHistory(storage, 999);
    expect(history.map((e) => e.task_id)).toEqual(["c", "a", "b"]);
    const b = history[2] as Record<string, unknown>;
    expect(b["status"]).toBe("INTERRUPTED");
    expect(b["updated_at"]).toBe(999);
    expect(b["last_note"]).toBe(INTERRUPTED_NOTE);
    const events = b["events"] as Array<Record<string, unknown>>;
    expect(events.at(-1)).toMatchObject({ sequence: 8, source: "SYSTEM", stage: "RECOVERY", event_type: "SESSION_INTERRUPTED", status: "INTERRUPTED" });
    expect((history[0] as Record<string, unknown>)["events"]).toHaveLength(1);
    expect(JSON.parse(storage.getItem(PREF.taskHistory) ?? "").map((e: { task_id: string }) => e.task_id)).toEqual(["c", "a", "b"]);
  });

  it("keeps events to the last 100 and entries to the last 200", () => {
    const events = Array.from({ length: 100 }, (_, i) => ({ sequence: i + 1 }));
    const stored = Array.from({ length: 250 }, (_, i) => ({ task_id: `t${i}`, status: i === 249 ? "WORKING" : "DONE", created_at: i, events: i === 249 ? events : [] }));
    const history = loadTaskHistory(new MemoryStorage({ [PREF.taskHistory]: JSON.stringify(stored) }), 1);
    expect(history).toHaveLength(200);
    expect(history[0]?.task_id).toBe("t50");
    const last = history[199]?.["events"] as Array<{ sequence: number }>;
    expect(last).toHaveLength(100);
    expect(last[0]?.sequence).toBe(2);
    expect(last[99]?.sequence).toBe(101);
  });

  it("does not rewrite the stored list when nothing was running", () => {
    const text = JSON.stringify([{ task_id: "b", status: "DONE", created_at: 20 }, { task_id: "a", status: "DONE", created_at: 10 }]);
    const storage = new MemoryStorage({ [PREF.taskHistory]: text });
    expect(loadTaskHistory(storage, 5).map((e) => e.task_id)).toEqual(["b", "a"]);
    expect(storage.getItem(PREF.taskHistory)).toBe(text);
  });
});

describe("stored path migration", () => {
  const pairs = pathPairsFrom([["/mnt/models/", "/data/IA/Models/"]]);

  it.each([
    ["/mnt/models/x.gguf", "/data/IA/Models/x.gguf"],
    ["/mnt/models", "/data/IA/Models"],
    ["/mnt/models/sub/dir/y.gguf", "/data/IA/Models/sub/dir/y.gguf"],
    ["/mnt/modelsOld/x.gguf", "/mnt/modelsOld/x.gguf"],
    ["/mnt/Models/x.gguf", "/mnt/Models/x.gguf"],
    ["/srv/mnt/models/x.gguf", "/srv/mnt/models/x.gguf"],
    ["llama3:8b", "llama3:8b"],
  ])("remaps %s to %s", (path, expected) => expect(remapStoredPath(path, pairs)).toBe(expected));

  it("takes the longest old folder first", () => {
    const nested = pathPairsFrom([["/a", "/x"], ["/a/b", "/y"]]);
    expect(remapStoredPath("/a/b/c.gguf", nested)).toBe("/y/c.gguf");
    expect(remapStoredPath("/a/c.gguf", nested)).toBe("/x/c.gguf");
  });

  it("ignores pairs that are not two texts", () => {
    expect(pathPairsFrom([["/a"], ["/b", 3], "x", ["/c", "/d"]])).toEqual([["/c", "/d"]]);
    expect(pathPairsFrom({})).toEqual([]);
  });

  it("rewrites the model keys, keeping the first old value as the backup", () => {
    const storage = new MemoryStorage({
      "mvd.frontModel": "/mnt/models/x.gguf",
      "mvd.codingModel": "/mnt/modelsOld/c.gguf",
      "mvd.visionModel": "/mnt/models/v.gguf",
      "mvd.model": "qwen:7b",
    });
    migrateStoredPaths(storage, pairs);
    expect(storage.getItem("mvd.frontModel")).toBe("/data/IA/Models/x.gguf");
    expect(storage.getItem("mvd.storage.before.mvd.frontModel")).toBe("/mnt/models/x.gguf");
    expect(storage.getItem("mvd.visionModel")).toBe("/data/IA/Models/v.gguf");
    expect(storage.getItem("mvd.codingModel")).toBe("/mnt/modelsOld/c.gguf");
    expect(storage.items.has("mvd.storage.before.mvd.codingModel")).toBe(false);
    expect(storage.items.has("mvd.storage.before.mvd.model")).toBe(false);

    // A second move does not overwrite the first backup.
    migrateStoredPaths(storage, pathPairsFrom([["/data/IA/Models", "/big/Models"]]));
    expect(storage.getItem("mvd.frontModel")).toBe("/big/Models/x.gguf");
    expect(storage.getItem("mvd.storage.before.mvd.frontModel")).toBe("/mnt/models/x.gguf");
  });

  it("adds remapped context-memory keys beside the old ones and backs the old text up once", () => {
    const memory = {
      "/home/u/site::/mnt/models/x.gguf::chat1": { pinned: "p" },
      "/home/u/site::/data/ia/models/y.gguf::chat1": { pinned: "already there" },
      "/home/u/site::/mnt/models/y.gguf::chat1": { pinned: "old y" },
      "/home/u/site": { pinned: "workspace only" },
    };
    const text = JSON.stringify(memory);
    const storage = new MemoryStorage({ [PREF.contextMemory]: text });
    migrateStoredPaths(storage, pairs);
    const after = JSON.parse(storage.getItem(PREF.contextMemory) ?? "");
    expect(after["/home/u/site::/data/ia/models/x.gguf::chat1"]).toEqual({ pinned: "p" });
    expect(after["/home/u/site::/mnt/models/x.gguf::chat1"]).toEqual({ pinned: "p" });
    expect(after["/home/u/site::/data/ia/models/y.gguf::chat1"]).toEqual({ pinned: "already there" });
    expect(Object.keys(after)).toHaveLength(5);
    expect(storage.getItem(`mvd.storage.before.${PREF.contextMemory}`)).toBe(text);
  });

  it.each(["[1,2]", "not json", '"text"'])("leaves a context memory of %s alone", (stored) => {
    const storage = new MemoryStorage({ [PREF.contextMemory]: stored });
    migrateStoredPaths(storage, pairs);
    expect(storage.getItem(PREF.contextMemory)).toBe(stored);
    expect(storage.items.size).toBe(1);
  });

  it("does nothing without pairs", () => {
    const storage = new MemoryStorage({ "mvd.frontModel": "/mnt/models/x.gguf" });
    migrateStoredPaths(storage, []);
    expect([...storage.items.keys()]).toEqual(["mvd.frontModel"]);
  });

  it("throws when the storage refuses a write, so the start can report it", () => {
    const storage = new MemoryStorage({ "mvd.frontModel": "/mnt/models/x.gguf" }, (key) => key === "mvd.frontModel");
    expect(() => migrateStoredPaths(storage, pairs)).toThrow(/mvd\.frontModel/);
  });
});

describe("model file status", () => {
  const entry = (kind: string, path = "/m/a.gguf") => ({ kind, path });

  it.each([
    ["valid", "Installé", [entry("valid")], { canImport: false, canManage: true, canUninstall: true }],
    ["valid", "Installé", [entry("valid"), entry("duplicate")], { canImport: false, canManage: false, canUninstall: false }],
    ["reused", "Utilisé par MVD", [entry("reused"), entry("valid")], { canImport: false, canManage: true, canUninstall: false }],
    ["orphan", "À ajouter", [], { canImport: true, canManage: false, canUninstall: false }],
    ["orphan", "À ajouter", [entry("valid")], { canImport: false, canManage: false, canUninstall: false }],
    ["missing", "Fichier manquant", [entry("missing")], { canImport: false, canManage: false, canUninstall: false }],
    ["toString", "À examiner", [], { canImport: false, canManage: false, canUninstall: false }],
    ["strange", "À examiner", [], { canImport: false, canManage: false, canUninstall: false }],
  ])("%s gives %s", (kind, label, all, permissions) => {
    const status = modelFileStatus(entry(kind), all);
    expect(status.label).toBe(label);
    expect(status).toMatchObject(permissions);
  });

  it("counts paths as the file system compares them", () => {
    const status = modelFileStatus(entry("valid", "/m/A.gguf"), [entry("valid", "/m/A.gguf"), entry("valid", "/m/a.gguf")]);
    expect(status.canUninstall).toBe(true);
  });
});
