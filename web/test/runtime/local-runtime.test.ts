// The local runtime card's lines, and the wait for a local model a message
// goes to, with the native side stubbed and a fake clock.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const { componentLine, pipelineLine, readLocalStatus, readyLocalModel, runtimeLine, sidebarLine } = await import("../../src/runtime/local-runtime");
const { refreshOllamaLists } = await import("../../src/runtime/ollama-lists");
const { pageState } = await import("../../src/shell/state");

function status(over: Record<string, unknown>) {
  const s = readLocalStatus({ phase: "stopped", detail: "", endpoint: "", executable: "", model_file: "/m/a.gguf", component: "available", developer_override: false, ...over });
  if (s === null) throw new Error("unread");
  return s;
}

describe("the card's lines", () => {
  it("words the component", () => {
    expect(componentLine("available")).toBe("Composant : Disponible");
    expect(componentLine("invalid")).toBe("Composant : Invalide — Runtime local endommagé ou incomplet");
    expect(componentLine("missing")).toBe("Composant : Manquant");
    expect(componentLine("")).toBe("Composant : Manquant");
  });

  it("words the runtime's phase with its endpoint and detail", () => {
    const cases: Array<[Record<string, unknown>, string]> = [
      [{ phase: "starting" }, "Démarrage…"],
      [{ phase: "available", endpoint: "http://127.0.0.1:4000" }, "Disponible — http://127.0.0.1:4000"],
      [{ phase: "available" }, "Disponible"],
      [{ phase: "error", detail: "Fichier GGUF introuvable." }, "Erreur — Fichier GGUF introuvable."],
      [{ phase: "crashed", endpoint: "http://127.0.0.1:4000" }, "Arrêt inattendu"],
      [{ phase: "stopped" }, "Arrêté"],
      [{ phase: "stop_failed" }, "Arrêté"],
    ];
    for (const [over, want] of cases) expect(runtimeLine(status(over)), JSON.stringify(over)).toBe(want);
  });

  it("words the pipeline by phase, proofs and what is installed", () => {
    const ready = (model: string) => ({ state: "ready", model_id: model });
    const facts = { modelInput: "", installed: 0, managedSelected: false, coding: null as unknown, front: null as unknown };
    const cases: Array<[Record<string, unknown>, Partial<typeof facts>, string]> = [
      [{ phase: "starting" }, {}, "Démarrage…"],
      [{ phase: "crashed" }, {}, "Erreur"],
      [{ phase: "available" }, { coding: ready("/m/a.gguf"), front: ready("/m/a.gguf") }, "Compatible Agent"],
      [{ phase: "available" }, { front: ready("/m/a.gguf") }, "Compatible rôle Discussion"],
      // A proof of another model says nothing of this one.
      [{ phase: "available" }, { front: ready("/m/b.gguf") }, "Compatibilité non vérifiée"],
      [{ phase: "stopped" }, { modelInput: " /m/a.gguf ", installed: 2 }, "Prêt"],
      [{ phase: "stopped" }, { installed: 2, managedSelected: true }, "Téléchargé"],
      [{ phase: "stopped" }, { managedSelected: true }, "Aucun modèle installé"],
      [{ phase: "stopped" }, {}, "Arrêté"],
    ];
    for (const [over, more, want] of cases) expect(pipelineLine(status(over), { ...facts, ...more }), want).toBe(want);
  });
});

// A clock the test moves: each sleep of the wait ends when the test says.
function fakeTimers() {
  let now = 0;
  const sleepers: Array<{ at: number; fn: () => void }> = [];
  return {
    timers: {
      setInterval: () => 0,
      clearInterval: () => undefined,
      setTimeout: (fn: () => void, ms: number) => sleepers.push({ at: now + ms, fn }),
      now: () => now,
    },
    // Moves the clock to the next sleeper's time and wakes it.
    async step() {
      await new Promise((r) => setTimeout(r, 0));
      const next = sleepers.shift();
      if (next === undefined) return false;
      now = next.at;
      next.fn();
      await new Promise((r) => setTimeout(r, 0));
      return true;
    },
  };
}

describe("readyLocalModel", () => {
  beforeEach(() => {
    native.calls = [];
    pageState.modelPhases = {};
  });

  function wait(lines: string[], cancelled = () => false) {
    return { modelFile: "/m/a.gguf", role: "front", name: "a.gguf", say: (l: string) => lines.push(l), cancelled };
  }

  it("lets a message to a serving model go without starting it", async () => {
    native.answer = () => Promise.resolve([{ model_file: "/m/a.gguf", phase: "available", detail: "" }]);
    const lines: string[] = [];
    await readyLocalModel(wait(lines), fakeTimers().timers);
    expect(native.calls).toEqual([["local_role_phases", {}]]);
    expect(lines).toEqual([]);
  });

  it("starts a model just stopped though the polled phase still says it serves", async () => {
    pageState.modelPhases = { "/m/a.gguf": "available" };
    let answerStart: () => void = () => undefined;
    native.answer = (n) => (n === "local_model_start" ? new Promise((r) => (answerStart = () => r(null))) : Promise.resolve([]));
    const clock = fakeTimers();
    const lines: string[] = [];
    let done = false;
    const run = readyLocalModel(wait(lines), clock.timers).then(() => (done = true));
    await clock.step();
    answerStart();
    while (!done && (await clock.step()));
    await run;
    expect(native.calls.map(([name]) => name).slice(0, 2)).toEqual(["local_role_phases", "local_model_start"]);
    expect(lines).toEqual(["Démarrage de a.gguf…", "Modèle prêt · génération…"]);
  });

  it("starts the model and lets the message go once its phase serves", async () => {
    let reads = 0;
    native.answer = (name) => {
      if (name === "local_model_start") return new Promise(() => undefined);
      reads += 1;
      return Promise.resolve(reads < 4 ? [{ model_file: "/m/a.gguf", phase: "starting", detail: "" }] : [{ model_file: "/m/a.gguf", phase: "available", detail: "" }]);
    };
    const clock = fakeTimers();
    const lines: string[] = [];
    let done = false;
    const run = readyLocalModel(wait(lines), clock.timers).then(() => (done = true));
    while (!done && (await clock.step()));
    await run;
    expect(native.calls[0]).toEqual(["local_role_phases", {}]);
    expect(native.calls[1]).toEqual(["local_model_start", { modelFile: "/m/a.gguf", role: "front" }]);
    expect(reads).toBe(4);
    expect(clock.timers.now()).toBe(800);
    expect(lines).toEqual(["Démarrage de a.gguf…", "Modèle prêt · génération…"]);
  });

  it("lets the message go once the start answers, whatever path the rows name", async () => {
    let answerStart: () => void = () => undefined;
    native.answer = (n) => (n === "local_model_start" ? new Promise((r) => (answerStart = () => r(null))) : Promise.resolve([{ model_file: "/other.gguf", phase: "available", detail: "" }]));
    const clock = fakeTimers();
    const lines: string[] = [];
    let done = false;
    const run = readyLocalModel(wait(lines), clock.timers).then(() => (done = true));
    await clock.step();
    await clock.step();
    expect(done).toBe(false);
    answerStart();
    while (!done && (await clock.step()));
    await run;
    expect(lines).toEqual(["Démarrage de a.gguf…", "Modèle prêt · génération…"]);
  });

  it("fails on an error phase, on a failed start and after 180 s with the program's own words and code, clearing the line", async () => {
    const refused = (message: string, code: string) => Promise.reject({ message, code });
    const cases: Array<[string, (name: string) => Promise<unknown>, number, { message: string; code: string }]> = [
      ["error phase", (n) => (n === "local_model_start" ? new Promise(() => undefined) : Promise.resolve([{ model_file: "/m/a.gguf", phase: "error", detail: "Fichier GGUF introuvable." }])), 0, { message: "Fichier GGUF introuvable.", code: "" }],
      ["error phase and the start's refusal", (n) => (n === "local_model_start" ? refused("Mémoire insuffisante ou modèle trop lourd", "too_large") : Promise.resolve([{ model_file: "/m/a.gguf", phase: "error", detail: "x" }])), 0, { message: "Mémoire insuffisante ou modèle trop lourd", code: "too_large" }],
      ["failed start", (n) => (n === "local_model_start" ? refused("Une autre instance est déjà chargée.", "another_instance_loaded") : Promise.resolve([])), 0, { message: "Une autre instance est déjà chargée.", code: "another_instance_loaded" }],
      ["failed start without words", (n) => (n === "local_model_start" ? refused("", "") : Promise.resolve([])), 0, { message: "Le modèle n’a pas démarré.", code: "" }],
      ["too long", (n) => (n === "local_model_start" ? new Promise(() => undefined) : Promise.resolve([{ model_file: "/m/a.gguf", phase: "starting", detail: "" }])), 180_000, { message: "Le modèle n’a pas démarré.", code: "" }],
    ];
    for (const [what, answer, elapsed, words] of cases) {
      native.answer = answer;
      const clock = fakeTimers();
      const lines: string[] = [];
      let failure: unknown = null;
      let done = false;
      const run = readyLocalModel(wait(lines), clock.timers).catch((e) => (failure = e)).then(() => (done = true));
      while (!done && (await clock.step()));
      await run;
      expect(failure, what).toEqual(words);
      expect(lines, what).toEqual(["Démarrage de a.gguf…", ""]);
      expect(clock.timers.now(), what).toBeGreaterThanOrEqual(elapsed);
      expect(clock.timers.now(), what).toBeLessThan(elapsed + 1000);
    }
  });

  it("ends the wait when the user stops", async () => {
    native.answer = (n) => (n === "local_model_start" ? new Promise(() => undefined) : Promise.resolve([]));
    const clock = fakeTimers();
    let stop = false;
    let failure: unknown = null;
    let done = false;
    const run = readyLocalModel(wait([], () => stop), clock.timers).catch((e) => (failure = e)).then(() => (done = true));
    await clock.step();
    stop = true;
    while (!done && (await clock.step()));
    await run;
    expect(failure).toBe("cancelled");
    expect(clock.timers.now()).toBeLessThan(2000);
  });
});

// The status bar's runtime line follows the runtime the roles use: a silent
// Ollama is never "Runtime local prêt".
describe("the status bar's runtime line", () => {
  it.each([
    ["Ollama silent", "ollama", () => Promise.reject(new Error("connexion refusée")), "", { text: "Runtime Ollama indisponible", dot: "bad" }],
    ["Ollama with two models", "ollama", () => Promise.resolve({ models: [{ name: "a" }, { name: "b" }] }), "", { text: "Ollama · 2", dot: "ok" }],
    ["an OpenAI-compatible endpoint that answers", "openai-compatible", () => Promise.resolve({}), "available", { text: "Compatible OpenAI · Disponible", dot: "ok" }],
    ["an OpenAI-compatible endpoint that does not", "openai-compatible", () => Promise.resolve({}), "unavailable", { text: "Compatible OpenAI · Runtime indisponible", dot: "bad" }],
    ["the local runtime", "mvd-local-gguf", () => Promise.resolve({}), "", { text: "Runtime local prêt", dot: "ok" }],
  ] as const)("%s", async (_title, runtime, ollama, listState, want) => {
    native.answer = (name) => (name === "ollama_models" ? ollama() : Promise.resolve({ models: [] }));
    pageState.frontRuntimeId = pageState.runtimeId = runtime;
    pageState.runtimeListState = listState;
    pageState.modelPhases = {};
    await refreshOllamaLists();
    expect(sidebarLine()).toEqual(want);
  });
});
