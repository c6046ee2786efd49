// The dependency panel of an agent task result with the native side stubbed
// and the real dictionary: which panel shows, the review card read from a
// diff, the buttons and the follow-up run with its input.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { native } from "../native-stub";
import { MemoryStorage } from "../memory-storage";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

(globalThis as Record<string, unknown>)["localStorage"] = new MemoryStorage();
(globalThis as Record<string, unknown>)["document"] = { getElementById: () => null };

const dep = await import("../../src/chat/dependency-panel");
const { pageState } = await import("../../src/shell/state");
type DependencyResult = import("../../src/chat/dependency-panel").DependencyResult;
type DependencyHost = import("../../src/chat/dependency-panel").DependencyHost;

let counter = 0;
function result(notes: string[], sets: unknown[] = []): DependencyResult {
  counter += 1;
  return {
    request_id: `req-${counter}`,
    task_id: `task-${counter}`,
    tool_traces: notes.map((note) => ({ tool: "dependency_add", arguments: "{}", status: "approval", note })),
    applied_change_sets: sets,
  };
}

const LEFT_PAD = { ecosystem: "npm", name: "left-pad", operation: "add", registry: "http://r", scripts: "blocked", version: "1.3.0" };
const SERDE = { ecosystem: "cargo", name: "serde", operation: "add", registry: "http://c", scripts: "not-applicable", version: "1.0.0" };
// The markup with its apostrophes as the dictionary writes them.
const markup = (r: DependencyResult): string => dep.dependencyMarkup(r).replaceAll("&#39;", "'");
const note = (entries: unknown[]): string => `DEPENDENCY_APPROVAL_REQUIRED ${JSON.stringify(entries)}`;

function fileChange(relative_path: string, diff: string): Record<string, unknown> {
  return { relative_path, operation: "modify", diff, files: [], lines: [] };
}

beforeEach(() => {
  native.calls.length = 0;
  native.answer = () => Promise.resolve({});
  pageState.reviewNotice = "";
  pageState.webAccess = "off";
  pageState.workEffort = "balanced";
});

describe("which panel shows", () => {
  it("takes the install-script panel over an approval list", () => {
    const r = result([note([LEFT_PAD]), "DEPENDENCY_INSTALL_SCRIPT_REQUIRED"]);
    expect(dep.dependencyPanel(r)).toEqual({ kind: "script" });
    const html = markup(r);
    expect(html).toContain("Intervention requise");
    expect(html).toContain("Cette dépendance nécessite l'exécution d'un script d'installation.");
    expect(html).not.toContain("data-dependency-action");
  });

  it("shows each failure code's text without buttons", () => {
    const cases: Array<[string, string]> = [
      ["DEPENDENCY_NOT_FOUND", "Cette dépendance est introuvable dans le registre officiel."],
      ["NETWORK_UNAVAILABLE", "Le registre des dépendances est injoignable."],
      ["INSTALL_TIMED_OUT", "L'installation de la dépendance a dépassé le délai."],
      ["DEPENDENCY_UNUSED", "La dépendance installée n'est pas utilisée par le projet."],
      ["DEPENDENCY_ARCHITECTURE_INCOMPATIBLE", "Ce projet ne peut pas utiliser cette dépendance sans un outil de construction supplémentaire."],
      ["DEPENDENCY_SOURCE_MISMATCH", "La dépendance installée n'est pas celle utilisée par le projet."],
      ["DEPENDENCY_VERSION_MISMATCH", "La dépendance installée n'est pas celle utilisée par le projet."],
      ["INSTALL_FAILED", "L'installation de la dépendance a échoué."],
      ["PACKAGE_MANAGER_MISSING", "L'installation de la dépendance a échoué."],
    ];
    for (const [code, text] of cases) {
      const html = markup(result([note([LEFT_PAD]), code]));
      expect(html, code).toContain(text);
      expect(html, code).not.toContain("<button");
    }
    // Only an exact note is a failure code.
    expect(dep.dependencyPanel(result(["DEPENDENCY_NOT_FOUND_X"]))).toBeNull();
  });

  it("needs a list that parses and is not empty", () => {
    for (const bad of ["DEPENDENCY_APPROVAL_REQUIRED [", "DEPENDENCY_APPROVAL_REQUIRED []", "DEPENDENCY_APPROVAL_REQUIRED {}", "DEPENDENCY_APPROVAL_REQUIRED[{}]"]) {
      expect(dep.dependencyPanel(result([bad])), bad).toBeNull();
      expect(markup(result([bad])), bad).toBe("");
    }
  });

  it("lists the requests of the latest note with the source and scripts lines and three buttons", () => {
    const r = result([note([LEFT_PAD]), note([LEFT_PAD, { ...LEFT_PAD, name: "is-odd", version: "3.0.1" }])]);
    const html = markup(r);
    expect(html).toContain("Autorisation supplémentaire requise");
    expect(html).toContain("Cette tâche souhaite modifier les dépendances du projet.");
    expect(html).toContain("npm · left-pad → 1.3.0");
    expect(html).toContain("npm · is-odd → 3.0.1");
    expect(html).toContain("Source : Registre npm");
    expect(html).toContain("Scripts d'installation : Bloqués");
    expect(html).not.toContain("Non bloqués");
    for (const label of ["Autoriser pour cette tâche", "Refuser", "Arrêter la tâche"]) expect(html).toContain(label);
  });

  it("says a crate's build scripts are not blocked, both lines when both ecosystems appear", () => {
    const crateOnly = markup(result([note([SERDE])]));
    expect(crateOnly).toContain("Source : Registre crates.io");
    expect(crateOnly).toContain("Non bloqués : les scripts de construction de la crate s'exécutent à la prochaine compilation.");
    expect(crateOnly).not.toContain(": Bloqués");
    const both = markup(result([note([LEFT_PAD, SERDE])]));
    expect(both).toContain(": Bloqués");
    expect(both).toContain("Non bloqués");
  });

  it("shows no approval panel once the sets hold a dependency change", () => {
    const r = result([note([LEFT_PAD])], [{ files: [fileChange("package.json", "add left-pad 1.3.0")] }]);
    expect(dep.dependencyPanel(r)).toBeNull();
    expect(markup(r)).toContain("+ left-pad 1.3.0");
  });
});

describe("the review card from a diff", () => {
  it("reads add and remove lines with a version, never a removal's trailing blank", () => {
    const cases: Array<[string, string, string | null]> = [
      ["package.json", "add x 1.0.0", "+ x 1.0.0"],
      ["Cargo.toml", "add serde 1.0.0", "+ serde 1.0.0"],
      ["package.json", "remove left-pad ", null],
      ["package.json", "add left pad 1.0.0", null],
      ["package.json", "add x 1.0.0\n", null],
      ["package.json", "--- a/package.json\n+++ b/package.json\n", null],
    ];
    for (const [path, diff, line] of cases) {
      const r = result([], [{ files: [fileChange(path, diff)] }]);
      const entries = dep.reviewCardEntries(r);
      if (line === null) {
        expect(entries, diff).toBeNull();
        continue;
      }
      expect(entries?.map(dep.cardLine), diff).toEqual([line]);
      const html = markup(r);
      expect(html).toContain("Dépendances");
      expect(html).toContain("Voir les détails techniques");
      expect(html).toContain(path === "Cargo.toml" ? "cargo add serde@1.0.0" : "npm install --ignore-scripts --save-exact");
      expect(html).toContain(path === "Cargo.toml" ? "Registre crates.io" : "Registre npm");
    }
  });

  it("writes a remembered removal with a minus", () => {
    expect(dep.cardLine({ ecosystem: "npm", name: "left-pad", version: "", scripts: "blocked", operation: "remove" })).toBe("− left-pad");
    expect(dep.cardLine({ ecosystem: "cargo", name: "serde", version: "", scripts: "not-applicable", operation: "remove" })).toBe("− serde");
  });
});

function host(over: Partial<DependencyHost> = {}): DependencyHost & { appended: unknown[]; redraws: number } {
  const h = {
    workspace: "/srv/projet",
    appended: [] as unknown[],
    redraws: 0,
    messages: () => [
      { role: "user", content: "Ajoute\tun   padding\n\nà gauche" },
      { role: "assistant", content: "D'accord" },
      { role: "user", content: "   " },
    ],
    webAccessAvailable: () => true,
    appendResult(value: unknown) {
      h.appended.push(value);
    },
    redraw() {
      h.redraws += 1;
    },
    ...over,
  };
  return h;
}

const RECORD = {
  schema_version: 1, task_id: "t", request_id: "r", workspace: "/srv/projet", ecosystem: "npm", operation: "add",
  package: "left-pad", version: "1.3.0", registry: "http://r", manifest: "package.json", lockfile: "package-lock.json",
  node_modules_existed: false, node_modules_created: true, cargo_cache_touched: false, started_at: 1, completed_at: 2,
  status: "INSTALLED", scripts: "blocked", referenced: false, usage_status: "",
};

describe("the buttons", () => {
  it("refuse and stop mark the result handled for good", () => {
    const refused = result([note([LEFT_PAD])]);
    const h = host();
    dep.refuseDependencies(refused, h);
    expect(native.calls).toEqual([["dependency_refuse", { taskId: refused.task_id }]]);
    expect(dep.dependencyPanel(refused)).toBeNull();
    expect(markup(refused)).toBe("");

    native.calls.length = 0;
    const stopped = result([note([LEFT_PAD])]);
    dep.stopDependencyTask(stopped, h);
    expect(native.calls).toEqual([["runtime_task_cancel", { requestId: stopped.request_id }]]);
    expect(dep.isHandled(stopped.request_id)).toBe(true);
    expect(dep.dependencyPanel(stopped)).toBeNull();
    expect(h.redraws).toBe(2);
  });

  it.each([
    ["refuse", "dependency_refuse"],
    ["stop", "runtime_task_cancel"],
  ] as const)("%s that fails says why in the card and the review notice; one that succeeds says nothing", async (button, command) => {
    const press = (r: DependencyResult, h: DependencyHost) =>
      button === "refuse" ? dep.refuseDependencies(r, h) : dep.stopDependencyTask(r, h);
    native.answer = (name) => (name === command ? Promise.reject(`Command ${command} not found`) : Promise.resolve({}));
    const failed = result([note([LEFT_PAD])]);
    const h = host();
    await press(failed, h);
    expect(native.calls.map(([n]) => n)).toEqual([command]);
    const said = `La dépendance n'a pas pu être modifiée.\nDétails techniques : Command ${command} not found`;
    expect(pageState.reviewNotice).toBe(said);
    expect(markup(failed)).toBe(
      `<div class="dependency-notice" role="status">La dépendance n'a pas pu être modifiée.<details class="failure-details"><summary>Détails techniques</summary><pre>Command ${command} not found</pre></details></div>`,
    );
    expect(dep.isHandled(failed.request_id)).toBe(true);
    expect(h.redraws).toBe(2);

    native.answer = () => Promise.resolve({ signaled: true });
    pageState.reviewNotice = "";
    const done = result([note([LEFT_PAD])]);
    await press(done, h);
    expect(pageState.reviewNotice).toBe("");
    expect(markup(done)).toBe("");
    expect(h.redraws).toBe(3);
  });

  it("approve sends the run's workspace, then prepares, evaluates, appends and finishes", async () => {
    const r = result([note([LEFT_PAD])]);
    pageState.workspace = "/ailleurs/selectionne";
    pageState.webAccess = "readonly";
    pageState.workEffort = "thorough";
    const followUp = { request_id: r.request_id, task_id: r.task_id, native_answer: "Fait.", tool_traces: [], applied_change_sets: [] };
    native.answer = (name) => Promise.resolve(name === "dependency_approve" ? JSON.stringify(RECORD) : name === "runtime_task_evaluate" ? followUp : { signaled: true });
    const h = host();
    expect(await dep.approveDependencies(r, [{ ...LEFT_PAD, scripts: "" }], h)).toBe(true);
    expect(native.calls.map(([n]) => n)).toEqual(["dependency_approve", "runtime_task_prepare", "runtime_task_evaluate", "runtime_task_finish"]);
    expect(native.calls[0]?.[1]).toEqual({ requestId: r.request_id, taskId: r.task_id, workspace: "/srv/projet" });
    expect(native.calls[1]?.[1]).toEqual({ requestId: r.request_id, taskId: r.task_id });
    const request = native.calls[2]?.[1]["request"] as Record<string, unknown>;
    expect(request).toEqual({
      request_id: r.request_id, task_id: r.task_id,
      user_input:
        "La dépendance left-pad 1.3.0 est installée pour cette tâche. Ne rappelle pas dependency_add. Écris le code demandé en important ./node_modules/left-pad/dist/index.js. N'ajoute pas de script de test. Demande d'origine: Ajoute un padding à gauche",
      mode: "agent", workspace: "/srv/projet", web_access: "readonly", autonomy: "approve_task", live_facts: "",
      conversation: [], pinned_context: "", compacted_context: "", covered_message_count: 0, prior_reads: [],
      work_effort: "thorough", native_reasoning: "provider",
    });
    expect(native.calls[3]?.[1]).toEqual({ requestId: r.request_id });
    expect(h.appended).toEqual([followUp]);
    expect(dep.isHandled(r.request_id)).toBe(true);
    // The follow-up's card: the list the panel showed, scripts filled in.
    expect(dep.reviewCardEntries(dep.asDependencyResult(followUp)!)).toEqual([{ ...LEFT_PAD, scripts: "blocked" }]);
    expect(markup(dep.asDependencyResult(followUp)!)).toContain("+ left-pad 1.3.0");
    expect(pageState.reviewNotice).toBe("");
  });

  it("sends nothing without a task id or a run workspace, and web access off when unavailable", async () => {
    const noTask = { ...result([note([LEFT_PAD])]), task_id: null };
    expect(await dep.approveDependencies(noTask, [], host())).toBe(false);
    expect(await dep.approveDependencies(result([note([LEFT_PAD])]), [], host({ workspace: " " }))).toBe(false);
    expect(native.calls).toEqual([]);
    pageState.webAccess = "readonly";
    expect(dep.followUpRequest(result([]), "/w", "x", false)["web_access"]).toBe("off");
  });

  it("puts a refused approval in the review notice and runs nothing more", async () => {
    native.answer = (name) => (name === "dependency_approve" ? Promise.reject("DEPENDENCY_SANDBOX_ONLY") : Promise.resolve({}));
    const r = result([note([LEFT_PAD])]);
    expect(await dep.approveDependencies(r, [], host())).toBe(false);
    const said = "Les dépendances ne peuvent être modifiées que dans l'espace autorisé.\nDétails techniques : DEPENDENCY_SANDBOX_ONLY";
    expect(pageState.reviewNotice).toBe(said);
    // The card says it too, under the panel that stays for another try.
    expect(markup(r)).toContain(
      `<div class="dependency-notice" role="status">Les dépendances ne peuvent être modifiées que dans l'espace autorisé.<details class="failure-details"><summary>Détails techniques</summary><pre>DEPENDENCY_SANDBOX_ONLY</pre></details></div>`,
    );
    expect(markup(r)).toContain("Autoriser pour cette tâche");
    expect(native.calls.map(([n]) => n)).toEqual(["dependency_approve"]);
    expect(dep.isHandled(r.request_id)).toBe(false);
  });

  it("a journal error is noticed and the follow-up still runs; a failed follow-up still finishes", async () => {
    native.answer = (name) =>
      name === "dependency_approve"
        ? Promise.resolve({ ...RECORD, journal_error: "disque plein" })
        : name === "runtime_task_evaluate"
          ? Promise.reject("Agent bloqué")
          : Promise.resolve({ signaled: true });
    const r = result([note([LEFT_PAD])]);
    expect(await dep.approveDependencies(r, [], host())).toBe(false);
    expect(pageState.reviewNotice).toBe("Dépendance installée, mais son journal n'a pas pu être enregistré : disque plein Agent bloqué");
    expect(native.calls.map(([n]) => n)).toEqual(["dependency_approve", "runtime_task_prepare", "runtime_task_evaluate", "runtime_task_finish"]);
  });
});

describe("the follow-up input", () => {
  const request = "Demande";
  it("has one text per kind of change", () => {
    expect(dep.followUpInput({ ...RECORD, operation: "remove", version: "" }, request)).toBe(
      "La dépendance left-pad est retirée pour cette tâche. Ne rappelle pas dependency_remove. Adapte le code qui l'utilisait. Demande d'origine: Demande",
    );
    expect(dep.followUpInput({ ...RECORD, ecosystem: "cargo", package: "serde", version: "1.0.0" }, request)).toBe(
      "La dépendance serde 1.0.0 est ajoutée à Cargo.toml pour cette tâche. Ne rappelle pas dependency_add. Utilise la crate serde dans le code demandé. Demande d'origine: Demande",
    );
  });

  it("takes the last non-empty user message, white space folded, cut at 1200 characters", () => {
    const long = "é".repeat(1300);
    expect(dep.originalRequest([{ role: "user", content: long }])).toBe("é".repeat(1200));
    expect(dep.originalRequest([{ role: "user", content: "a\n\n b" }, { role: "assistant", content: "c" }])).toBe("a b");
    expect(dep.originalRequest([{ role: "assistant", content: "c" }])).toBe("");
    // The cut counts characters, not UTF-16 units.
    expect(Array.from(dep.originalRequest([{ role: "user", content: "😀".repeat(1300) }])).length).toBe(1200);
  });
});
