import { describe, expect, it } from "vitest";
import {
  appliedFileDisplayName,
  mergeTaskEntries,
  offeredTaskIds,
  RESUME_MISSING_TEXT,
  resumeFailureText,
  resumeMessage,
  taskEntry,
  taskStatusOfResult,
  tasksOfChats,
  visibleEntries,
  type TaskCheckpointRecord,
} from "../../src/agent/task-history";

function checkpoint(over: Partial<TaskCheckpointRecord> = {}): TaskCheckpointRecord {
  return {
    request_id: "r",
    task_id: "t-42",
    workspace: "/home/moi/Proj/",
    objective: "Corrige le test",
    model: "m",
    provider: "agent",
    stopped: "cancelled",
    completed_tools: ["read_file", "propose_patch"],
    applied_files: [
      { path: "/home/moi/Proj/src/main.rs", checksum: 1 },
      { path: "/other/x.txt", checksum: 2 },
    ],
    validations: [],
    status: "resumable",
    ...over,
  };
}

describe("resume message", () => {
  it("has the six lines", () => {
    expect(resumeMessage(checkpoint()).split("\n")).toEqual([
      "MVD-REPRISE: t-42",
      "Objectif : Corrige le test",
      "Outils déjà terminés : read_file, propose_patch",
      "Fichiers déjà appliqués : src/main.rs, x.txt",
      "Ne relance pas une commande déjà réussie.",
      "Ne répète aucune modification déjà exécutée. Une suppression, un déplacement ou un renommage exige toujours une autorisation.",
    ]);
  });
  it.each([
    ["generation_timeout", "Un délai a été dépassé : vérifie le résultat déjà enregistré avant de relancer une commande."],
    ["partial", "Le résultat est partiel. Une lecture confirmée n’est pas une analyse : n’invente pas de comparaison, d’explication ou de résumé antérieur. Les fichiers déjà appliqués sont terminés : ne les rouvre pas. Termine l’objectif avec ce qui reste."],
  ])("stopped %s", (stopped, line) => {
    expect(resumeMessage(checkpoint({ stopped })).split("\n")[4]).toBe(line);
  });
  it("says when nothing was done and keeps an older resume message whole", () => {
    const older = resumeMessage(checkpoint());
    const lines = resumeMessage(checkpoint({ completed_tools: [], applied_files: [], objective: older })).split("\n");
    expect(lines[1]).toBe("Objectif : MVD-REPRISE: t-42");
    expect(lines[2]).toBe("Objectif : Corrige le test");
    expect(lines).toContain("Outils déjà terminés : aucun outil terminé");
    expect(lines).toContain("Fichiers déjà appliqués : aucun");
  });
});

describe("display names", () => {
  it.each([
    ["/w/src/a.ts", "/w", "src/a.ts"],
    ["/w/src/a.ts", "/w///", "src/a.ts"],
    ["/W/src/a.ts", "/w", "a.ts"],
    ["/wx/a.ts", "/w", "a.ts"],
    ["/w/", "/w", "/w/"],
    ["C:\\W\\a.txt", "C:\\W", "C:\\W\\a.txt"],
    ["/w/a.txt", "", "a.txt"],
  ])("%s in %s is %s", (path, workspace, name) => {
    expect(appliedFileDisplayName(path, workspace)).toBe(name);
  });
});

describe("failure texts and offered ids", () => {
  it.each([
    ["", RESUME_MISSING_TEXT],
    ["  ", RESUME_MISSING_TEXT],
    [{ message: "checkpoint missing", code: "checkpoint_missing" }, RESUME_MISSING_TEXT],
    // The words alone decide nothing.
    [{ message: "checkpoint missing", code: "" }, "checkpoint missing"],
    [
      " Les fichiers ne correspondent plus au checkpoint. Reprise bloquée, rien n'a été réécrit. ",
      "Les fichiers ne correspondent plus au checkpoint. Reprise bloquée, rien n'a été réécrit.",
    ],
    ["missing field `status` at line 3 column 1", "missing field `status` at line 3 column 1"],
  ])("%j", (error, shown) => {
    expect(resumeFailureText(error)).toBe(shown);
  });
  it("offers interrupted and resumable checkpoints, not conflicts", () => {
    const ids = offeredTaskIds([
      { task_id: "a", status: "interrupted" },
      { task_id: "b", status: "resumable" },
      { task_id: "c", status: "conflict" },
      { status: "interrupted" },
      "x",
    ]);
    expect([...ids]).toEqual(["a", "b"]);
    expect(offeredTaskIds("not a list").size).toBe(0);
  });
  it("filters by scope, search and state", () => {
    const entries = [
      { task_id: "1", title: "Corriger le CSS", status: "COMPLETED", workspace: "/w" },
      { task_id: "2", title: "Ajouter un test", status: "INTERRUPTED", workspace: "/w" },
      { task_id: "3", title: "Autre", status: "WORKING", workspace: "/x" },
    ];
    const ids = (list: { task_id: string }[]) => list.map((e) => e.task_id);
    expect(ids(visibleEntries(entries, "workspace", "/w", "", "all", new Set()))).toEqual(["1", "2"]);
    expect(ids(visibleEntries(entries, "all", "/w", "css", "all", new Set()))).toEqual(["1"]);
    expect(ids(visibleEntries(entries, "all", "/w", "", "running", new Set()))).toEqual(["3"]);
    expect(ids(visibleEntries(entries, "all", "/w", "", "resume", new Set(["1"])))).toEqual(["1", "2"]);
    expect(ids(visibleEntries(entries, "all", "/w", "", "done", new Set()))).toEqual(["1"]);
  });
});

describe("the history written from the chats", () => {
  it.each([
    [{ state: "READY", stopped: "cancelled" }, "CANCELLED"],
    [{ state: "BLOCKED", stopped: "generation_timeout" }, "INTERRUPTED"],
    [{ state: "READY", stopped: "partial" }, "PARTIAL"],
    [{ state: "READY", stopped: "completed" }, "COMPLETED"],
    [{ state: "READY", stopped: "candidate" }, "COMPLETED"],
    [{ state: "VERIFIED", stopped: "completed" }, "VERIFIED"],
    [{ state: "FAILED", stopped: "" }, "FAILED"],
    [{ state: "READY", stopped: "model-error" }, "FAILED"],
    [{ state: "BLOCKED", stopped: "not-started" }, "BLOCKED"],
    [{ state: "READY", stopped: "terminal-approval" }, "BLOCKED"],
  ])("gives %j the status %s", (result, status) => {
    expect(taskStatusOfResult(result)).toBe(status);
  });

  const chat = {
    id: "c1",
    workspace: "/w",
    created_at_ms: 5,
    messages: [
      { id: "msg_100_1", role: "user", content: "Corrige" },
      {
        id: "msg_200_2",
        role: "assistant",
        content: "Je prépare.",
        task_workspace: "/run",
        contracts: [
          { task_id: "t-a", objective: "Corriger a" },
          { task_id: "t-b", objective: "Corriger b" },
        ],
        results: [
          { task_id: "t-b", request_id: "r", state: "READY", stopped: "completed" },
          { task_id: "t-a", request_id: "r", state: "READY", stopped: "cancelled", reason: "arrêté" },
          { state: "FAILED", reason: "sans id" },
        ],
      },
      // A follow-up run of t-a (a dependency approval) ends it.
      { id: "later", role: "assistant", content: "", results: [{ task_id: "t-a", request_id: "r", state: "READY", stopped: "completed" }] },
    ],
  };

  it("has one entry per task of a chat, its objective from its own contract and the last result's status", () => {
    const entries = tasksOfChats([chat]);
    expect(entries.map((e) => [e.task_id, e["objective"], e["status"], e["workspace"], e["conversation_id"], e["created_at"]])).toEqual([
      ["t-b", "Corriger b", "COMPLETED", "/run", "c1", 200],
      ["t-a", "Corriger a", "COMPLETED", "/run", "c1", 200],
    ]);
  });

  it("adds what the history lacks, updates a held task only when asked, and keeps the last 200", () => {
    const start = { requestId: "r", conversationId: "c1", workspace: "/w", objective: "o" };
    const held = [taskEntry({ ...start, taskId: "t-a", at: 10 }, "WORKING")];
    const found = [taskEntry({ ...start, taskId: "t-a", at: 10 }, "CANCELLED"), taskEntry({ ...start, taskId: "t-0", at: 1 }, "COMPLETED")];
    const added = mergeTaskEntries(held, found, false);
    expect(added.changed).toBe(true);
    expect(added.entries.map((e) => [e.task_id, e["status"]])).toEqual([["t-0", "COMPLETED"], ["t-a", "WORKING"]]);
    const updated = mergeTaskEntries(held, found, true);
    expect(updated.entries.map((e) => [e.task_id, e["status"]])).toEqual([["t-0", "COMPLETED"], ["t-a", "CANCELLED"]]);
    expect(mergeTaskEntries(updated.entries, found, true).changed).toBe(false);
    const many = Array.from({ length: 205 }, (_, i) => taskEntry({ ...start, taskId: `t-${i}`, at: i }, "COMPLETED"));
    const kept = mergeTaskEntries([], many, false).entries;
    expect(kept).toHaveLength(200);
    expect(kept[0]?.task_id).toBe("t-5");
  });
});
