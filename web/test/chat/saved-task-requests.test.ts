import { describe, expect, it } from "vitest";
import type { SavedTask } from "../../src/chat/saved-memories";
import {
  cardToSave,
  executionProofs,
  hasPersonalMarker,
  isResumeRequest,
  isSaveRequest,
  isUpdateRequest,
  matchChoice,
  planCandidates,
  resumeProcedure,
  saveProcedure,
  stepCovered,
  TEXT,
  type ChatMessage,
  type RequestContext,
} from "../../src/chat/saved-task-requests";

const user = (id: string, content: string): ChatMessage => ({ id, role: "user", content });
const bot = (id: string, content: string, extra: Record<string, unknown> = {}): ChatMessage => ({ id, role: "assistant", content, ...extra });

const PLAN = "Voici le plan proposé\n1. Modifier app.js\n2. Ajouter le test\n3. Mettre à jour la doc";

describe("request kinds", () => {
  it.each([
    ["retiens ce plan", { save: true, update: false, resume: false }],
    ["Mémorise ce qu’il reste à faire", { save: true, update: false, resume: false }],
    ["garde les étapes restantes", { save: true, update: false, resume: false }],
    ["mets à jour la tâche mémorisée", { save: true, update: true, resume: false }],
    ["Actualise la tâche mémorisée", { save: true, update: true, resume: false }],
    ["retiens que le plan est bon", { save: false, update: false, resume: false }],
    ["gardez ce plan", { save: false, update: false, resume: false }],
    ["reprends la tâche", { save: false, update: false, resume: true }],
    ["Continue le plan", { save: false, update: false, resume: true }],
    ["poursuis les tâches", { save: false, update: false, resume: false }],
    ["reprendsla tâche", { save: false, update: false, resume: false }],
  ])("%s", (text, kinds) => {
    expect({ save: isSaveRequest(text), update: isUpdateRequest(text), resume: isResumeRequest(text) }).toEqual(kinds);
  });
  it.each([
    ["retiens ce plan en mémoire personnelle", true],
    ["retiens ce plan en personnel", true],
    ["retiens ce plan en personnelle", false],
    ["retiens ce plan", false],
  ])("personal marker in %s", (text, marked) => expect(hasPersonalMarker(text)).toBe(marked));
});

describe("plan candidates", () => {
  it("takes the title, the objective and the steps; skips a lone item without « plan »", () => {
    const messages = [user("u1", "Ajoute un export CSV sans modifier l’API"), bot("a1", PLAN), bot("a2", "Réponse\n- une seule chose"), bot("a3", "Le plan\n- une seule")];
    const plans = planCandidates(messages, [], "c");
    expect(plans.map((p) => p.id)).toEqual(["a1", "a3"]);
    expect(plans[0]).toMatchObject({
      title: "Voici le plan proposé",
      objective: "Ajoute un export CSV sans modifier l’API",
      steps: ["Modifier app.js", "Ajouter le test", "Mettre à jour la doc"],
      constraints: ["Ajoute un export CSV sans modifier l’API"],
    });
  });
  it("drops fenced code, keeps 16 steps, skips its own answers", () => {
    const steps = Array.from({ length: 20 }, (_, i) => `${i + 1}) étape ${i}`).join("\n");
    const text = `Plan\n\`\`\`\n1. dans le code\n\`\`\`\n${steps}\n\`\`\`\n- jamais fermé`;
    const [plan] = planCandidates([bot("a", text), bot("b", "Tâche mémorisée.\n1. x\n2. y")], [], "c");
    expect(plan!.steps).toHaveLength(16);
    expect(plan!.steps[0]).toBe("étape 0");
    expect(planCandidates([bot("b", "Tâche mémorisée.\n1. x\n2. y")], [], "c")).toEqual([]);
  });
});

const changeSet = (applied: boolean, ...paths: string[]) => ({ applied, files: paths.map((p) => ({ relative_path: p, disposition: "retained" })) });

describe("execution proofs", () => {
  it.each([
    ["applied against proposed", { applied_change_sets: [changeSet(true, "src/app.js")], change_set: changeSet(false, "src/app.js", "b.ts") }, { appliedFiles: ["src/app.js"], proposedFiles: ["b.ts"], failed: false }],
    ["cancelled", { cancellation: "Canceled" }, { cancelled: true }],
    ["stopped cancelled", { stopped: "cancelled" }, { cancelled: true }],
    ["a failed trace", { tool_traces: [{ status: "error", note: "x" }] }, { failed: true }],
    ["FILE_ALREADY_EXISTS is no failure", { tool_traces: [{ status: "error", note: "FILE_ALREADY_EXISTS a" }, { status: "ok", note: "" }] }, { failed: false }],
    ["a failure with a file applied", { stopped: "error", applied_change_sets: [changeSet(true, "a.js")] }, { failed: false }],
    ["partial", { stopped: "partial" }, { blockers: [TEXT.partial] }],
    ["validation: last started run", { validation_history: [{ process_started: true, status: "passed", exit_code: 0 }], validation: { process_started: false, status: "FAILED", exit_code: 1 } }, { validation: "passed" }],
    ["validation failed", { validation_history: [{ process_started: true, status: "PASSED", exit_code: 1 }] }, { validation: "failed" }],
  ])("%s", (_name, result, expected) => {
    const [proof] = executionProofs([bot("m", "ok", { runtime_results: [result] })], "c");
    expect(proof).toMatchObject(expected);
  });
  it.each([
    ["Annulé", { cancelled: true, failed: false }],
    ["Agent bloqué : x", { cancelled: false, failed: true }],
    ["Discussion bloqué", { cancelled: false, failed: true }],
    ["Agent bloquée", null],
    ["Bonjour", null],
  ])("a message without results: %s", (text, expected) => {
    const proofs = executionProofs([bot("m", text)], "c");
    if (expected === null) expect(proofs).toEqual([]);
    else expect(proofs[0]).toMatchObject({ ...expected, validation: "not_run" });
  });
});

describe("step coverage and proofs on a plan", () => {
  it.each([
    ["Modifier app.js", ["Fichier écrit : app.js"], true],
    ["Modifier app.js", ["modifier APP.JS et plus"], true],
    ["Ajouter le test", ["Fichier écrit : app.js"], false],
    ["Ajouter", ["Ajouter le test"], true],
  ])("%s covered by %j: %s", (step, completed, covered) => expect(stepCovered(step, completed)).toBe(covered));

  it("an applied app.js completes its step; a cancel marks only the latest plan", () => {
    const messages = [
      user("u", "fais-le"),
      bot("p1", "Ancien plan\n1. a.txt\n2. b.txt"),
      bot("p2", PLAN),
      bot("r", "fait", { runtime_results: [{ applied_change_sets: [changeSet(true, "src/app.js")] }] }),
      bot("x", "Annulé"),
    ];
    const plans = planCandidates(messages, executionProofs(messages, "c"), "c");
    expect(plans[1]!.completed).toEqual(["Fichier écrit : app.js"]);
    expect(plans[1]!.blockers).toEqual(["Vérification non effectuée", "Exécution annulée"]);
    expect(plans[0]!.blockers).toEqual([]);
  });
});

describe("choices", () => {
  const options = [{ id: "1", title: "Export" }, { id: "2", title: "Import" }];
  it.each([
    ["2", "2"],
    ["la 2", "2"],
    ["  La   1 ", "1"],
    ["la deuxième", "2"],
    ["la seconde", "2"],
    ["premiere", "1"],
    ["celle de l'import", "2"],
    ["5", undefined],
    ["aucune", undefined],
  ])("%s", (answer, id) => expect(matchChoice(answer, options)?.id).toBe(id));
});

const card = (over: Partial<SavedTask> = {}): SavedTask => ({
  id: "task-1", scope: "personal", workspace: "", conversationId: "c", title: "Voici le plan proposé", objective: "", constraints: [], decisions: [], completed: [], remaining: [], blockers: [], ...over,
});
const ctx = (over: Partial<RequestContext>): RequestContext => ({ request: "", messages: [], conversationId: "c", cards: [], workspace: "/p", pending: [], ...over });

describe("the save procedure", () => {
  const conv = [user("u", "Ajoute un export"), bot("a1", PLAN)];
  it.each([
    ["bonjour", {}, { kind: "ask", message: "" }],
    ["retiens ce plan", { workspace: "" }, { kind: "ask", message: TEXT.noFolder }],
    ["retiens ce plan", { messages: [] }, { kind: "ask", message: TEXT.noPlan }],
    ["mets à jour la tâche mémorisée", {}, { kind: "ask", message: TEXT.noCardUpdate }],
    ["mets à jour la tâche mémorisée", { cards: [card()], messages: [] }, { kind: "ask", message: TEXT.planGoneUpdate }],
    ["5", { pending: [{ id: "a1", title: "x" }] }, { kind: "ask", message: TEXT.precise }],
    [
      "mets à jour la tâche mémorisée",
      { cards: [card({ id: "t1", title: "A" }), card({ id: "t2", title: "B" })] },
      { kind: "choose", message: "Plusieurs tâches correspondent. Laquelle dois-je actualiser ?\n1. A\n2. B" },
    ],
  ])("%s", (request, over, expected) => {
    expect(saveProcedure(ctx({ messages: conv, request, ...over }))).toMatchObject(expected);
  });

  it("saves the plan, with the personal marker and no folder too", () => {
    const result = saveProcedure(ctx({ messages: conv, request: "retiens ce plan en mémoire personnelle", workspace: "" }));
    expect(result).toMatchObject({ kind: "save", updateId: "", draft: { title: "Voici le plan proposé", objective: "Ajoute un export", remaining: ["Modifier app.js", "Ajouter le test", "Mettre à jour la doc"], sourceId: "a1" } });
  });

  it("offers two plans, then the answer « 2 » saves the second", () => {
    const two = [...conv, user("u2", "et l'import ?"), bot("a2", "Plan d’import\n1. lire\n2. écrire")];
    const first = saveProcedure(ctx({ messages: two, request: "mémorise la tâche" }));
    expect(first).toMatchObject({ kind: "choose", message: "Plusieurs tâches correspondent. Laquelle dois-je mémoriser ?\n1. Voici le plan proposé\n2. Plan d’import" });
    const options = first.kind === "choose" ? first.options : [];
    expect(saveProcedure(ctx({ messages: two, request: "2", pending: options }))).toMatchObject({ kind: "save", draft: { title: "Plan d’import" } });
  });

  it("an update keeps the stored card's scope and folder", () => {
    const stored = card({ scope: "personal", workspace: "" });
    const result = saveProcedure(ctx({ messages: conv, request: "mets à jour la tâche mémorisée", cards: [stored], workspace: "/open" }));
    expect(result.kind).toBe("save");
    if (result.kind !== "save") return;
    expect(cardToSave(result.draft, result.updateId, stored, "mets à jour la tâche mémorisée", "/open")).toMatchObject({ id: "task-1", scope: "personal", workspace: "" });
    expect(cardToSave(result.draft, "", undefined, "retiens ce plan", "/open")).toMatchObject({ id: "", scope: "project", workspace: "/open" });
  });
});

describe("the resume procedure", () => {
  it("answers without a model when every step is covered", () => {
    const messages = [user("u", "x"), bot("a1", "Plan\n1. Modifier app.js"), bot("r", "ok", { runtime_results: [{ applied_change_sets: [changeSet(true, "app.js")] }] })];
    expect(resumeProcedure(ctx({ messages, cards: [card({ title: "Plan" })] }))).toEqual({ kind: "ask", message: TEXT.nothingLeft });
  });
  it("builds the prompt from the remaining steps", () => {
    const messages = [user("u", "x"), bot("a1", PLAN), bot("r", "ok", { runtime_results: [{ applied_change_sets: [changeSet(true, "app.js")] }] })];
    const result = resumeProcedure(ctx({ messages, cards: [card()] }));
    expect(result.kind).toBe("run");
    expect(result.kind === "run" ? result.prompt.split("\n") : []).toEqual([
      "Reprends uniquement les étapes restantes de « Voici le plan proposé ».",
      "Déjà confirmé, à conserver sans modifier : Fichier écrit : app.js.",
      "Étape restante autorisée : Ajouter le test ; Mettre à jour la doc.",
      "Une lecture déjà confirmée n’est pas une analyse. N’invente pas de comparaison, d’explication ou de résumé antérieur.",
      "N’exécute pas une écriture déjà appliquée. N’ajoute pas d’étape. Ne déclare pas la tâche terminée : une vérification distincte reste nécessaire.",
    ]);
    expect(resumeProcedure(ctx({}))).toEqual({ kind: "ask", message: TEXT.noCardResume });
  });
});
