import { describe, expect, it } from "vitest";
import { engineStatusText, engineTooltip, type ProviderStatus } from "../../src/agent/agent-engine";
import { pageState } from "../../src/shell/state";
import { PauseWatch, panelLabel } from "../../src/agent/task-activity";
import {
  agentConversation,
  buildEvaluationRequest,
  keptResult,
  liveFactsLine,
  priorReadsFrom,
  resultAnswerText,
  resultStateText,
  resultTechnicalText,
  type EvaluationInput,
} from "../../src/agent/task-run";
import { manualTimers } from "../manual-timers";

const SHA = "a".repeat(64);

function input(over: Partial<EvaluationInput> = {}): EvaluationInput {
  return {
    requestId: "request-task_1_1",
    contract: { task_id: "task_1_1", objective: "Corriger le calcul", original_request: "Corrige src/app.js stp" },
    mode: "agent",
    workspace: "/home/u/projet",
    webAccess: "off",
    autonomy: "",
    liveFacts: "Mirvalde 0.2.3",
    conversation: [{ role: "user", content: "Corrige src/app.js stp" }],
    pinnedContext: "",
    compactedContext: "",
    priorReads: [],
    workEffort: "",
    nativeReasoning: "",
    ...over,
  };
}

describe("the evaluation request", () => {
  it("sends all fifteen keys with the user's own words and the defaults", () => {
    const r = buildEvaluationRequest(input());
    expect(Object.keys(r)).toEqual([
      "request_id", "task_id", "user_input", "mode", "workspace", "web_access", "autonomy", "live_facts", "conversation",
      "pinned_context", "compacted_context", "covered_message_count", "prior_reads", "work_effort", "native_reasoning",
    ]);
    expect(r["user_input"]).toBe("Corrige src/app.js stp");
    expect(r["task_id"]).toBe("task_1_1");
    expect(r["autonomy"]).toBe("always_ask");
    expect(r["web_access"]).toBe("off");
    expect(r["work_effort"]).toBe("balanced");
    expect(r["native_reasoning"]).toBe("provider");
    expect(r["covered_message_count"]).toBe(0);
  });

  it("sends a blank workspace as null and web access only as readonly or off", () => {
    const r = buildEvaluationRequest(input({ workspace: "  ", webAccess: "readonly", autonomy: "safe_auto" }));
    expect(r["workspace"]).toBeNull();
    expect(r["web_access"]).toBe("readonly");
    expect(r["autonomy"]).toBe("safe_auto");
    expect(buildEvaluationRequest(input({ webAccess: "lecture" }))["web_access"]).toBe("off");
    expect(buildEvaluationRequest(input({ contract: {} }))["task_id"]).toBeNull();
  });

  it("keeps only user and assistant turns with content", () => {
    expect(
      agentConversation([
        { role: "user", content: "a" },
        { role: "assistant", content: "" },
        { role: "system", content: "x" },
        { role: "assistant", content: "b" },
      ]),
    ).toEqual([
      { role: "user", content: "a" },
      { role: "assistant", content: "b" },
    ]);
  });

  it("joins the live facts with a middle dot", () => {
    const context = {
      app: {
        version: "0.2.3",
        execution_provider: "mvd-native",
        agent_connected: true,
        active_profile: { agent: { historical_note: "Ancienne implémentation détectée" } },
      },
    };
    expect(liveFactsLine(context)).toBe("Mirvalde 0.2.3 · moteur mvd-native · agent connecté · Ancienne implémentation détectée");
    expect(liveFactsLine(null)).toBe("agent non connecté");
  });
});

describe("prior reads", () => {
  const trace = (tool: string, path: string, note: string) => ({ tool, arguments: JSON.stringify({ path }), status: "ok", note });
  it("takes the reads of earlier results, with forward slashes and the last digest of a path", () => {
    const reads = priorReadsFrom([
      { tool_traces: [trace("read_file", "src\\app.js", `sha256=${SHA};coverage=full`), trace("find_text", "x", `sha256=${SHA}`)] },
      { tool_traces: [trace("read_range", "../etc/passwd", `sha256=${SHA}`), trace("read_file", "b.js", "sha256=unread")] },
      { tool_traces: [trace("read_file", "src/app.js", `sha256=${"b".repeat(64)};coverage=full`)] },
      null,
    ]);
    expect(reads).toEqual([{ path: "src/app.js", sha256: "b".repeat(64) }]);
  });
});

describe("results", () => {
  it("keeps the result without its activity log and context record", () => {
    const kept = keptResult({ state: "READY", activities: [1], agent_context: {}, native_answer: "ok" });
    expect(kept).toEqual({ state: "READY", native_answer: "ok" });
    expect(keptResult({ nope: 1 })).toBeNull();
  });

  it("words the state, the reason of a blocked task and a cancellation in French", () => {
    expect(resultStateText({ state: "BLOCKED", reason: "context_unmeasured", stopped: "context_unmeasured" })).toBe(
      "Bloqué : La taille du contexte n’a pas pu être mesurée.",
    );
    expect(resultStateText({ state: "BLOCKED", reason: "cancelled", stopped: "cancelled" })).toBe("Bloqué : Tâche arrêtée.");
    expect(resultStateText({ state: "BLOCKED", reason: "dependency-approval", stopped: "dependency-approval" })).toBe(
      "Bloqué : En attente de ton autorisation pour modifier les dépendances du projet.",
    );
    expect(resultStateText({ state: "BLOCKED", reason: "ConfigNotFound", stopped: "not-started" })).toBe(
      "Bloqué : Le mode Agent demande le modèle de code intégré ou un modèle certifié : choisis-en un dans IA & Modèles.",
    );
    expect(resultStateText({ state: "READY", reason: "completed", stopped: "completed" })).toBe("Terminé");
    expect(resultStateText({ state: "READY", reason: "partial", stopped: "cancelled" })).toBe("Terminé · Tâche arrêtée.");
    // A code the page has no sentence for stays in the technical details only.
    expect(resultStateText({ state: "BLOCKED", reason: "SomeNewCode", stopped: "x" })).toBe("Bloqué");
    expect(resultTechnicalText({ state: "BLOCKED", reason: "SomeNewCode", stopped: "x" })).toBe(
      "state=BLOCKED · reason=SomeNewCode · stopped=x",
    );
    expect(resultStateText({ state: "UNAVAILABLE", reason: "Ollama runtime is not reachable", stopped: "not-started" })).toBe(
      "Indisponible",
    );
    expect(resultStateText({ state: "BLOCKED", reason: "workspace is invalid", stopped: "not-started" })).toBe(
      "Bloqué : Le dossier de travail n’est pas valide : choisis un dossier qui existe.",
    );
    // A French sentence of the native side is kept.
    expect(resultStateText({ state: "BLOCKED", reason: "Le contenu demandé n'a pas été vérifié.", stopped: "unverified" })).toBe(
      "Bloqué : Le contenu demandé n'a pas été vérifié.",
    );
  });
});

describe("the agent engine row", () => {
  const row = (over: Partial<ProviderStatus>): ProviderStatus => ({
    provider_id: "mvd-native", label: "MVD Native", kind: "native", detected: false, status: "UNAVAILABLE", reason: "", reason_code: "", ...over,
  });
  it("words each status as the settings show it", () => {
    expect(engineStatusText(row({ detected: true, status: "DETECTED" }))).toBe("Moteur MVD · modèle configuré");
    expect(engineStatusText(row({ provider_id: "x", label: "", kind: "external", detected: true }))).toBe("Externe configuré : x");
    // The reason's code decides, whatever its words.
    for (const reason of ["Ollama runtime is not reachable", "Ollama is not reachable on 127.0.0.1:11434"])
      expect(engineStatusText(row({ reason, reason_code: "runtime_unreachable" }))).toBe(
        "Ollama est inaccessible. Vérifiez le runtime choisi dans IA & Modèles.",
      );
    for (const reason of ["coding runtime model is not listed", "the agent model is missing from the runtime"])
      expect(engineStatusText(row({ reason, reason_code: "agent_model_missing" }))).toBe(
        "Le modèle de l\u2019agent est introuvable dans ce runtime.",
      );
    expect(engineStatusText(row({}))).toBe("Moteur indisponible. Vérifiez sa configuration.");
    const forge = row({ provider_id: "forgecode", label: "Forge", kind: "external", status: "EXTERNAL_PROVIDER_UNAVAILABLE",
      reason: "Adapter non connecté : aucune exécution de code depuis Mirvalde 0.2.3." });
    expect(engineStatusText(forge)).toBe("Adapter non connecté : aucune exécution de code depuis Mirvalde 0.2.3.");
    expect(engineTooltip(forge)).toBe("forgecode · EXTERNAL_PROVIDER_UNAVAILABLE");
  });
});

describe("the pause state poll", () => {
  it("polls runtime_task_pause_state every 800 ms while the send runs and shows the pause's label", async () => {
    const { timers, advance } = manualTimers();
    const calls: string[] = [];
    const shown: string[] = [];
    let state = "running";
    const watch = new PauseWatch({
      invoke: (name, args) => {
        calls.push(`${name}:${String(args["requestId"])}`);
        return Promise.resolve(state);
      },
      render: (s) => shown.push(s),
      timers,
    });
    pageState.sending = true;
    pageState.activeRequestId = "r1";
    watch.start("r1");
    await advance(800);
    expect(calls).toEqual(["runtime_task_pause_state:r1"]);
    state = "paused";
    await advance(800);
    expect(shown[shown.length - 1]).toBe("paused");
    expect(pageState.livePauseState).toBe("paused");
    expect(panelLabel("paused", [])).toBe("En pause");
    expect(panelLabel("pause_requested", [])).toBe("Pause demandée…");
    watch.end();
    pageState.sending = false;
    await advance(4000);
    expect(calls.length).toBe(2);
    expect(pageState.livePauseState).toBe("none");
  });
});

describe("the answer under a proposal", () => {
  const NOTE = "Proposition enregistrée, non appliquée. Aucun test n'a été lancé.";
  const proposal = {
    request_id: "r1", task_id: "t1", workspace: "/w", closed: false, application_eligible: false, applied: false, cycle: 0,
    guardrail_verdict: "", guardrail_note: "",
    files: [{ relative_path: "a.js", operation: "modify", destination: "", before_hash: "1", after_hash: null, additions: 1,
      deletions: 1, diff: "", lines: [], disposition: "retained", previous_content: "", proposed_content: "x\n" }],
  };
  it.each([
    ["Corrigé.\n\n" + NOTE, "Corrigé."],
    [NOTE, ""],
    [NOTE + "\n\nLecture confirmée. Ce texte est une donnée, pas une analyse :\nx", "Lecture confirmée. Ce texte est une donnée, pas une analyse :\nx"],
  ])("%j keeps its note until the proposal is applied, then loses it", (answer, applied) => {
    const result = { native_answer: answer, proposal_note: NOTE, change_set: proposal };
    pageState.changeHistory = [];
    expect(resultAnswerText(result)).toBe(answer);
    pageState.changeHistory = [{ request_id: "r1", cycles: [{ ...proposal, applied: true, cycle: 1 }] }];
    expect(resultAnswerText(result)).toBe(applied);
    // Without the native side's note nothing is taken out.
    expect(resultAnswerText({ ...result, proposal_note: "" })).toBe(answer);
    pageState.changeHistory = [];
  });
});
