// The change review panel with the native side stubbed and the real
// dictionary: keep and undo toggles, the apply flow with its confirmation,
// the refusal chosen by the guardrail's reason code, and the change
// history as the truth of an applied set.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { native } from "../native-stub";
import { MemoryStorage } from "../memory-storage";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

(globalThis as Record<string, unknown>)["localStorage"] = new MemoryStorage();
(globalThis as Record<string, unknown>)["document"] = { getElementById: () => null };

const review = await import("../../src/agent/change-review");
const { pageState } = await import("../../src/shell/state");
type TaskChangeSet = import("../../src/agent/change-review").TaskChangeSet;
type TaskFileChange = import("../../src/agent/change-review").TaskFileChange;

function file(over: Partial<TaskFileChange> = {}): TaskFileChange {
  return {
    relative_path: "src/a.ts",
    operation: "modify",
    destination: "",
    before_hash: "1",
    after_hash: null,
    additions: 3,
    deletions: 1,
    diff: "",
    lines: [{ kind: "added", text: "+ const a = 1;" }],
    disposition: "retained",
    previous_content: "",
    proposed_content: "const a = 1;\n",
    ...over,
  };
}

function set(over: Partial<TaskChangeSet> = {}): TaskChangeSet {
  return {
    request_id: "r1",
    task_id: "t1",
    workspace: "/srv/app",
    files: [file(), file({ relative_path: "b.txt", operation: "create", before_hash: null })],
    closed: false,
    application_eligible: false,
    applied: false,
    cycle: 0,
    guardrail_verdict: "",
    guardrail_note: "",
    ...over,
  };
}

beforeEach(() => {
  native.calls.length = 0;
  pageState.reviews.clear();
  pageState.applyFailures.clear();
  pageState.reviewNotice = "";
  pageState.workspace = "/srv/app";
  pageState.changeHistory = [];
});

describe("panel markup", () => {
  it("labels each operation from the dictionary and shows its counts", () => {
    const ops: Array<[string, string]> = [
      ["create", "Nouveau fichier"],
      ["modify", "Fichier modifié"],
      ["delete", "Fichier à supprimer"],
      ["rename", "Renommé"],
      ["move", "Déplacé"],
    ];
    const s = set({ files: ops.map(([operation]) => file({ operation, relative_path: `${operation}.txt` })) });
    const html = review.panelMarkup("r1", s);
    for (const [, label] of ops) expect(html).toContain(`<span class="change-op">${label}</span>`);
    expect(html).toContain("+3");
    expect(html).toContain("−1");
    expect(html).toContain(`max-height:${pageState.diffHeight}px`);
    expect(html).toContain("Annuler ce fichier");
    expect(html).toContain("Conserver tout");
    expect(html).toContain(">Appliquer<");
  });
  it("shows verdict and note as text, never as markup", () => {
    const html = review.panelMarkup("r1#1", set({ applied: true, cycle: 1, guardrail_verdict: "UNVERIFIED", guardrail_note: "<b>x</b>" }));
    expect(html).toContain('<p class="change-verdict" data-verdict="UNVERIFIED">Non vérifié</p>');
    expect(html).toContain("&lt;b&gt;x&lt;/b&gt;");
    expect(html).not.toContain(">Appliquer<");
  });
});

describe("the change history's copy", () => {
  it("is what a proposal and an applied set read as, once the history holds them", () => {
    const proposal = set();
    const applied = set({ applied: true, cycle: 1 });
    const undone = set({ applied: true, cycle: 1, files: proposal.files.map((f) => ({ ...f, disposition: "reverted" })) });
    const other = set({ request_id: "r2", task_id: "t2", applied: true, cycle: 1 });
    pageState.changeHistory = [{ request_id: "r2", cycles: [other] }, { request_id: "r1", cycles: [undone] }];
    // The chat's card, before any reply of this page: both read as undone.
    for (const [key, shown] of [["r1", proposal], ["r1#1", applied]] as const) {
      expect(review.heldSet(shown, key)).toEqual(undone);
      const html = review.panelMarkup(key, shown);
      expect(html).toContain('<span class="change-status">Annulée</span>');
      expect(html).not.toContain(">Appliquer<");
      expect(html).not.toContain("Annuler tout");
      expect(html).not.toContain("Annuler ce fichier");
    }
    expect(review.taskUndone("t1", [["r1", proposal]])).toBe(true);
    // Another proposal of the request is not the applied one.
    const changed = set({ files: [file({ proposed_content: "const a = 2;\n" })] });
    expect(review.heldSet(changed, "r1")).toEqual(changed);
  });
});

describe("keep and undo", () => {
  it("sends the held set and keeps the reply under its key", async () => {
    const first = set();
    const discarded = set({ files: [file({ disposition: "discarded" }), first.files[1]!] });
    native.answer = () => Promise.resolve(discarded);
    expect(await review.reviewChangeSet("r1", first, "undo_file", "src/a.ts")).toBe(true);
    expect(native.calls).toEqual([["review_change_set", { action: "undo_file", path: "src/a.ts", changeSet: first }]]);
    expect(review.heldSet(first)).toEqual(discarded);
    expect(review.panelMarkup("r1", first)).toContain("Conserver ce fichier");

    // The next toggle starts from the held reply, not the original.
    native.answer = () => Promise.resolve(first);
    await review.reviewChangeSet("r1", first, "keep_file", "src/a.ts");
    expect(native.calls[1]![1]["changeSet"]).toEqual(discarded);
    expect(review.heldSet(first)).toEqual(first);
  });
  it("shows a conflict with the dictionary's words and keeps the held set", async () => {
    const applied = set({ applied: true, cycle: 2 });
    native.answer = () => Promise.reject("FILE_CHANGED_SINCE_AGENT_EDIT src/a.ts");
    expect(await review.reviewChangeSet("r1#2", applied, "undo_all", null)).toBe(false);
    expect(pageState.reviewNotice).toBe(
      "Conflit détecté : src/a.ts. Ce fichier a été modifié depuis les changements de l’agent. Révision requise avant l’annulation.",
    );
    expect(review.heldSet(applied, "r1#2")).toEqual(applied);
  });
  it("undoes a task newest first and skips sets without a retained file", async () => {
    const c1 = set({ applied: true, cycle: 1 });
    const c2 = set({ applied: true, cycle: 2 });
    const gone = set({ applied: true, cycle: 3, files: [file({ disposition: "reverted" })] });
    native.answer = (_n, args) => Promise.resolve(args["changeSet"]);
    expect(await review.undoTask([["r1#1", c1], ["r1#3", gone], ["r1#2", c2]])).toBe(true);
    expect(native.calls.map(([name, args]) => [name, args["action"], (args["changeSet"] as TaskChangeSet).cycle])).toEqual([
      ["review_change_set", "undo_all", 2],
      ["review_change_set", "undo_all", 1],
    ]);
  });
});

describe("an undone task", () => {
  it("says Annulée in its review and in the tasks list once every applied file was undone", async () => {
    const { listedStatus } = await import("../../src/agent/task-history");
    const entry = { task_id: "t1", status: "COMPLETED" } as unknown as import("../../src/shell/state").TaskHistoryEntry;
    const c1 = set({ applied: true, cycle: 1 });
    const c2 = set({ applied: true, cycle: 2, request_id: "r1" });
    pageState.changeHistory = [{ task_id: "t1", cycles: [c1, c2] }];
    const status = (key: string, s: TaskChangeSet) => /class="change-status">([^<]*)</.exec(review.panelMarkup(key, s))?.[1];
    expect(status("r1#1", c1)).toBe("Appliqué");
    expect(listedStatus(entry).status).toBe("COMPLETED");
    // One set undone: the task still holds the other's changes.
    native.answer = (_n, args) => Promise.resolve({ ...(args["changeSet"] as TaskChangeSet), files: (args["changeSet"] as TaskChangeSet).files.map((f) => ({ ...f, disposition: "reverted" })) });
    await review.reviewChangeSet("r1#2", c2, "undo_all", null);
    expect(status("r1#2", c2)).toBe("Annulée");
    expect(listedStatus(entry).status).toBe("COMPLETED");
    expect(await review.undoTask([["r1#1", c1], ["r1#2", c2]])).toBe(true);
    expect(status("r1#1", c1)).toBe("Annulée");
    expect(listedStatus(entry).status).toBe("UNDONE");
    const { taskStatusText } = await import("../../src/agent/task-history");
    expect(taskStatusText("UNDONE")).toBe("Annulée");
    pageState.changeHistory = [];
  });
});

describe("apply", () => {
  it("authorizes the open workspace, then applies with confirm false", async () => {
    const s = set();
    const outcome = { change_set: set({ applied: true, cycle: 1 }), guardrail_mode: "off", guardrail_verdict: "UNVERIFIED", guardrail_note: "", applied: true, mutated: true };
    native.answer = (name) => Promise.resolve(name === "authorize_task" ? {} : outcome);
    expect(await review.applyChangeSet("r1", s)).toBe("applied");
    expect(native.calls).toEqual([
      ["authorize_task", { requestId: "r1", taskId: "t1", workspace: "/srv/app", structural: false }],
      ["apply_task_change_set", { changeSet: s, confirm: false }],
    ]);
    expect(review.heldSet(s, "r1")).toEqual(outcome.change_set);
    expect(pageState.reviews.get("r1#1")).toEqual(outcome.change_set);
  });
  it("does not authorize a set of another workspace", async () => {
    pageState.workspace = "/elsewhere";
    native.answer = () => Promise.reject({ message: "APPLY_REJECTED workspace is outside the sandbox policy", code: "outside_sandbox" });
    expect(await review.applyChangeSet("r1", set())).toBe("failed");
    expect(native.calls.map(([n]) => n)).toEqual(["apply_task_change_set"]);
    expect(pageState.applyFailures.get("r1")).toBe("APPLY_REJECTED workspace is outside the sandbox policy");
    expect(pageState.reviewNotice).toBe(
      "Ce dossier n’est pas autorisé pour les modifications de cette tâche : ouvre-le comme espace de travail, puis applique à nouveau. Rien n’a été écrit.\nDétails techniques : APPLY_REJECTED workspace is outside the sandbox policy",
    );
  });
  it("offers Confirmer after BASIC_CONFIRM and resends with confirm true", async () => {
    const s = set();
    const message = "suppression, renommage ou déplacement : confirmation requise";
    native.answer = (name) => (name === "authorize_task" ? Promise.resolve({}) : Promise.reject(`BASIC_CONFIRM ${message}`));
    expect(await review.applyChangeSet("r1", s)).toBe("confirm");
    const html = review.panelMarkup("r1", s);
    expect(html).toContain(message);
    expect(html).toContain(">Confirmer<");
    expect(html).toContain(">Annuler<");
    native.calls.length = 0;
    native.answer = () => Promise.resolve({ change_set: set({ applied: true, cycle: 1 }), guardrail_mode: "basic", guardrail_verdict: "BASIC", guardrail_note: "Avant modification", applied: true, mutated: true });
    expect(await review.applyChangeSet("r1", s, true)).toBe("applied");
    expect(native.calls).toEqual([["apply_task_change_set", { changeSet: s, confirm: true }]]);
    expect(review.panelMarkup("r1", s)).not.toContain(">Confirmer<");
    expect(review.panelMarkup("r1", s)).toContain('<p class="change-verdict" data-verdict="BASIC">Relu par MVD Basic</p>');
  });
  it("names the files a failed rollback left changed", async () => {
    native.answer = (name) =>
      name === "authorize_task" ? Promise.resolve({}) : Promise.reject({ message: "RECOVERY_REQUIRED: a.txt, b.txt", code: "recovery_required" });
    expect(await review.applyChangeSet("r1", set())).toBe("failed");
    expect(pageState.reviewNotice).toBe(
      "L’application s’est interrompue : l’espace de travail est peut-être modifié en partie. Fichiers à vérifier : a.txt, b.txt.",
    );
  });
  // The code tells a partial application from an unfinished earlier one,
  // whatever the words after the prefix.
  it.each([
    ["RECOVERY_REQUIRED: an earlier application left a.txt", "recovery_required",
      "L’application s’est interrompue : l’espace de travail est peut-être modifié en partie. Fichiers à vérifier : an earlier application left a.txt."],
    ["RECOVERY_REQUIRED: a former apply is unfinished (/d/apply-journal/r1.json)", "unfinished_apply",
      "Une application précédente de cette proposition n’est pas terminée : redémarre Mirvalde pour qu’elle soit annulée, puis applique à nouveau.\nDétails techniques : RECOVERY_REQUIRED: a former apply is unfinished (/d/apply-journal/r1.json)"],
  ])("a refusal %s is told by its code %s", (message, code, shown) => {
    expect(review.failureText({ message, code })).toBe(shown);
  });
  // The refusal's code chooses the sentence; its own words, reworded or
  // not, are the technical details.
  it.each([
    ["before hash does not match", "before_changed", "Ce fichier a changé depuis la proposition : rien n’a été écrit. Relance la tâche pour obtenir une proposition à jour."],
    ["the file changed on disk", "before_changed", "Ce fichier a changé depuis la proposition : rien n’a été écrit. Relance la tâche pour obtenir une proposition à jour."],
    ["path already exists", "target_exists", "Un fichier existe déjà à l’endroit à créer : rien n’a été écrit."],
    ["undo failed: Permission denied", "undo_failed", "L’annulation n’a pas pu se faire."],
    ["APPLY_ROLLED_BACK File too large", "rolled_back", "L’application a échoué et a été entièrement annulée : les fichiers sont restés comme avant."],
    ["RECOVERY_REQUIRED: an earlier application of this request was not finished (/d/apply-journal/r1.json)", "unfinished_apply",
      "Une application précédente de cette proposition n’est pas terminée : redémarre Mirvalde pour qu’elle soit annulée, puis applique à nouveau."],
    ["something new went wrong", "", "L’opération sur les fichiers n’a pas abouti."],
  ])("a refusal %s is said in French, its own words under the technical details", (error, code, sentence) => {
    expect(review.failureText({ message: error, code })).toBe(`${sentence}\nDétails techniques : ${error}`);
  });
  it("keeps a refusal that is already a French sentence", () => {
    expect(review.failureText("Le fichier est trop grand pour être relu.")).toBe("Le fichier est trop grand pour être relu.");
  });
  it.each([
    ["BLOCKED : chemin hors workspace", "escapes_workspace", "Modification refusée : le chemin sort de l’espace de travail. Rien n’a été écrit. Proposez un fichier dans cet espace."],
    ["BLOCKED : fichier secret ou zone sensible", "guardrail_secret", "Modification refusée : le fichier ou son contenu est traité comme un secret. Rien n’a été écrit. Retirez le secret de la proposition."],
    ["BLOCKED : opération dangereuse", "guardrail_dangerous", "Modification refusée : l’opération est dangereuse. Rien n’a été écrit."],
    ["BLOCKED : action incohérente avec la tâche", "guardrail_off_task", "Modification refusée : l’action ne correspond pas à la demande. Rien n’a été écrit. Reformulez la tâche ou le fichier visé."],
    ["changement hors du périmètre demandé", "", "changement hors du périmètre demandé"],
    // The words alone decide nothing: the guardrail's own message is shown.
    ["BLOCKED : fichier secret ou zone sensible", "", "fichier secret ou zone sensible"],
  ])("BASIC_BLOCKED %s (%s) gives its refusal and the verdict BLOCKED", async (message, code, shown) => {
    const s = set();
    const refusal = { message: `BASIC_BLOCKED ${message}`, code };
    native.answer = (name) => (name === "authorize_task" ? Promise.resolve({}) : Promise.reject(refusal));
    expect(await review.applyChangeSet("r1", s)).toBe("blocked");
    expect(review.refusalText(refusal)).toBe(shown);
    const html = review.panelMarkup("r1", s);
    expect(html).toContain('<p class="change-verdict" data-verdict="BLOCKED">Refusé par le garde-fou</p>');
    expect(html).toContain(shown);
    expect(pageState.applyFailures.size).toBe(0);
  });
});

describe("history", () => {
  it("lists the applied cycles of the change history, newest first", () => {
    const history = [
      { request_id: "r1", cycles: [set({ applied: true, cycle: 1 }), set({ applied: true, cycle: 2 })] },
      { request_id: "r2", cycles: "broken" },
    ];
    expect(review.historySets(history).map(([key]) => key)).toEqual(["r1#2", "r1#1"]);
  });
});
