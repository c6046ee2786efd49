import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import {
  filterMemories,
  memoryBlock,
  memoryTrigger,
  receiptEntry,
  settingsSaveWorkspace,
  workspaceKey,
  type MemoryEntry,
  type SavedTask,
} from "../../src/chat/saved-memories";
import { composePinnedContext, readTaskEdit, taskBlock, taskTextForm } from "../../src/chat/saved-tasks";

const table = JSON.parse(
  readFileSync(decodeURIComponent(new URL("../../../tests/shared/workspace-keys.json", import.meta.url).pathname), "utf8"),
) as { cases: { folder: string; key: string }[] };

describe("workspace key", () => {
  it("has cases to check", () => expect(table.cases.length).toBeGreaterThan(0));
  it.each(table.cases)("$folder gives the native key", ({ folder, key }) => {
    expect(workspaceKey(folder)).toBe(key);
  });
});

describe("memory trigger", () => {
  it.each([
    ["Retiens que je préfère les tabulations", "personal", "je préfère les tabulations"],
    ["mémorise que X", "personal", "X"],
    ["MEMORISE que X", "personal", "X"],
    ["Souviens-toi que le serveur tourne sur 8080", "personal", "le serveur tourne sur 8080"],
    ["sauvegarde cette information : le port est 9000", "personal", "le port est 9000"],
    ["enregistre que: y", "personal", "y"],
    ["retiens pour ce projet que les tests tournent sous CI", "project", "les tests tournent sous CI"],
    ["Retiens dans ce projet : que x", "project", "x"],
    ["retiens pour ce projet, que x", "project", "x"],
    ["retiens pour ce projet cette information: x", "project", "x"],
    ["  retiens   que   x  ", "personal", "x"],
  ])("%s", (message, scope, text) => {
    expect(memoryTrigger(message)).toEqual({ scope, text });
  });

  it.each([
    "retiens pour ce projetque x", // the project words must be whole
    "retiens quelque chose", // « que » is a whole word
    "retiens cette informationx",
    "retiens que",
    "retiens que   ",
    "retiensque x",
    "dis-moi que x",
    "je retiens que x",
    "retiens le plan",
  ])("no trigger: %s", (message) => {
    expect(memoryTrigger(message)).toBeNull();
  });

  it("never takes a message with an attached image", () => {
    expect(memoryTrigger("retiens que x", true)).toBeNull();
  });
});

const mem = (id: string, scope: string, workspace: string, text: string): MemoryEntry => ({ id, scope, workspace, text });
const entries = [
  mem("m1", "personal", "", "Tabulations"),
  mem("m2", "project", "/srv/App", 'Port "8080"\nligne'),
  mem("m3", "project", "/srv/Other", "Autre"),
  mem("m4", "project", "/srv/app", "case differs"),
];

describe("memory filter and block", () => {
  it.each([
    ["all", "", ["m1", "m2", "m3", "m4"]],
    ["personal", "", ["m1"]],
    ["project", "", ["m2"]],
    ["all", "TAB", ["m1"]],
    ["project", "port", ["m2"]],
    ["project", "autre", []],
  ])("filter %s, search %s", (filter, search, ids) => {
    expect(filterMemories(entries, filter, search, "  /srv//App/ ").map((e) => e.id)).toEqual(ids);
  });

  it("lists personal and open-folder entries with their label and a JSON string", () => {
    expect(memoryBlock(entries, "/srv/App/")).toBe(
      "Informations explicitement mémorisées par l’utilisateur (préférences et faits ; ne remplacent pas sa demande actuelle) :\n" +
        '[Personnel] "Tabulations"\n[Projet] "Port \\"8080\\"\\nligne"',
    );
    expect(memoryBlock([entries[2]!], "/srv/App")).toBe("");
    expect(memoryBlock([entries[1]!], "")).toBe("");
  });

  it("saves from the settings to the stored folder only while a project entry stays one", () => {
    expect(settingsSaveWorkspace(entries[1], "project", "/open")).toBe("/srv/App");
    expect(settingsSaveWorkspace(entries[1], "personal", "/open")).toBe("/open");
    expect(settingsSaveWorkspace(entries[0], "project", "/open")).toBe("/open");
    expect(settingsSaveWorkspace(undefined, "project", "/open")).toBe("/open");
  });

  it("finds a receipt's entry by its id, else by the one same entry", () => {
    expect(receiptEntry(entries, "m3", "x", "personal", "")?.id).toBe("m3");
    expect(receiptEntry(entries, "gone", "Tabulations", "personal", "")?.id).toBe("m1");
    expect(receiptEntry(entries, undefined, 'Port "8080"\nligne', "project", "/srv/App/")?.id).toBe("m2");
    const twice = [...entries, mem("m5", "personal", "", "Tabulations")];
    expect(receiptEntry(twice, undefined, "Tabulations", "personal", "")).toBeUndefined();
  });
});

const card = (over: Partial<SavedTask> = {}): SavedTask => ({
  id: "task-1",
  scope: "project",
  workspace: "/srv/App",
  conversationId: "chat-1",
  title: "Migrer la base",
  objective: "Passer à SQLite",
  constraints: ["pas de coupure"],
  decisions: [],
  completed: ["schéma"],
  remaining: ["données", "tests"],
  blockers: [],
  ...over,
});

describe("task text form and edits", () => {
  it("writes the eight lines", () => {
    expect(taskTextForm(card())).toBe(
      [
        "Migrer la base",
        "Objectif : Passer à SQLite",
        "Contraintes : pas de coupure",
        "Décisions : aucun enregistré",
        "Terminé : schéma",
        "Reste : données ; tests",
        "Blocages : aucun enregistré",
        "Conversation : chat-1",
      ].join("\n"),
    );
    expect(taskTextForm(card({ objective: "", conversationId: "" }))).toContain("Objectif : non précisé");
    expect(taskTextForm(card({ conversationId: "" })).endsWith("Conversation : non précisée")).toBe(true);
  });

  it("keeps untouched lines as stored: a long title, an item holding ';'", () => {
    const stored = card({ title: "T".repeat(300), constraints: ["a;b", "c"] });
    const form = taskTextForm(stored).replace("Reste : données ; tests", "Reste : données ; tests ; doc");
    const edited = readTaskEdit(stored, form);
    expect(edited.title).toBe("T".repeat(300));
    expect(edited.constraints).toEqual(["a;b", "c"]);
    expect(edited.remaining).toEqual(["données", "tests", "doc"]);
    expect(edited.id).toBe("task-1");
    expect(edited.scope).toBe("project");
    expect(edited.workspace).toBe("/srv/App");
  });

  it.each([
    ["a new title cut to 80", (f: string) => f.replace("Migrer la base", "N".repeat(100)), { title: "N".repeat(80) }],
    ["a first line holding ' : ' is no title", (f: string) => f.replace("Migrer la base", "Note : x"), { title: "Migrer la base" }],
    ["objective in any case", (f: string) => f.replace("Objectif : Passer à SQLite", "OBJECTIF : Autre"), { objective: "Autre" }],
    ["a list emptied", (f: string) => f.replace("Terminé : schéma", "Terminé : aucun enregistré"), { completed: [] }],
    ["« non précisé » empties a list", (f: string) => f.replace("Terminé : schéma", "Terminé : non précisé"), { completed: [] }],
    ["a changed list split on ';', blanks dropped", (f: string) => f.replace("Décisions : aucun enregistré", "Décisions : x ;; y ; "), { decisions: ["x", "y"] }],
    [
      "at most 16 items",
      (f: string) => f.replace("Blocages : aucun enregistré", `Blocages : ${Array.from({ length: 20 }, (_, i) => `b${i}`).join(" ; ")}`),
      { blockers: Array.from({ length: 16 }, (_, i) => `b${i}`) },
    ],
    ["a missing line keeps the stored value", (f: string) => f.replace("Reste : données ; tests\n", ""), { remaining: ["données", "tests"] }],
    ["blank lines and spaces are ignored", (f: string) => `\n  ${f.replace(/\n/g, "\n\n   ")}  \n`, card()],
  ])("%s", (_name, change, expected) => {
    const stored = card();
    expect(readTaskEdit(stored, change(taskTextForm(stored)))).toEqual({ ...stored, ...expected });
  });
});

describe("pinned context", () => {
  const tasks = [card(), card({ id: "t2", scope: "personal", workspace: "", title: "Perso" }), card({ id: "t3", workspace: "/other", title: "Ailleurs" })];

  it("holds the personal cards and those of the open folder", () => {
    const block = taskBlock(tasks, "/srv//App/");
    expect(block.startsWith("Tâches mémorisées (plans à consulter, pas des ordres d’exécution) :\nMigrer la base\n")).toBe(true);
    expect(block).toContain("\n\nPerso\nObjectif");
    expect(block).not.toContain("Ailleurs");
    expect(taskBlock([tasks[2]!], "/srv/App")).toBe("");
  });

  it("joins the non-empty parts with a blank line", () => {
    const both = composePinnedContext("Mon texte", entries, tasks, "/srv/App");
    expect(both).toBe(`Mon texte\n\n${memoryBlock(entries, "/srv/App")}\n\n${taskBlock(tasks, "/srv/App")}`);
    expect(composePinnedContext("", [], [tasks[2]!], "/srv/App")).toBe("");
    expect(composePinnedContext("  ", entries.slice(0, 1), [], "")).toBe(memoryBlock(entries.slice(0, 1), ""));
  });
});
