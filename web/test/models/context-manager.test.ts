// @vitest-environment happy-dom
// The context manager with the native side stubbed: what a refusal for size
// is, what a turn sends once a summary covers the start of its chat, the
// compaction past the threshold with its counts before and after, the retry
// after a refusal, and the composer's context choice.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const cm = await import("../../src/models/context-manager");
const choice = await import("../../src/models/context-choice");
const { chatState, newConversation } = await import("../../src/chat/conversations");
const { pageState } = await import("../../src/shell/state");
const { pageFunctions, isFeatureRegistered } = await import("../../src/shell/page-functions");
const { translate } = await import("../../src/shell/dictionary");

const MODEL = "/m/tiny.gguf";
const SERVER_REFUSAL =
  "HTTP 400 : request (5210 tokens) exceeds the available context size (4096 tokens), try increasing it";
// The same refusal as the native side sends it: the code beside the words.
const SERVER_OVERFLOW = { message: SERVER_REFUSAL, code: "context_too_large" };

function message(id: string, role: "user" | "assistant", content: string, notice = false) {
  return notice ? { id, role, content, notice: true } : { id, role, content };
}

function openChat(messages: ReturnType<typeof message>[]) {
  const chat = newConversation("/w", messages);
  chatState.conversationStore = { schema_version: 1, active_id: chat.id, conversations: [chat] };
  pageState.messages = chat.messages;
  return chat.id;
}

function request(chatId: string, messages: { role: string; content: string }[], numCtx = 32768): Record<string, unknown> {
  void chatId;
  return { front_model: MODEL, num_ctx: numCtx, messages, compacted_context: "", request_id: "request-task_1_1" };
}

// The native side as the tests need it: a served size, a summary, counts.
function answers(served: number, counts: "measured" | "estimated" = "estimated") {
  native.answer = (name, args) => {
    if (name === "role_context_view") return Promise.resolve({ configured: 0, active: served, restart_required: false, shared: false });
    if (name === "context_compact") return Promise.resolve({ summary: "Résumé : salutations.", key_facts: ["L’utilisateur dit bonjour"], open_threads: [], source_messages: 2 });
    if (name === "context_token_counts") {
      const texts = args["texts"] as string[];
      return Promise.resolve({ counts: texts.map((t) => t.length), measured: counts === "measured" });
    }
    return Promise.resolve(null);
  };
}

beforeEach(() => {
  native.calls.length = 0;
  localStorage.clear();
  pageState.workspace = "/w";
  pageState.contextSettings = { mode: "auto", threshold: 0.9 };
  pageState.contextUsage = null;
  pageState.contextStatus = "";
  pageState.contextCompacting = false;
  pageState.resourcePolicy = "auto";
  pageState.selectedModel = MODEL;
  pageState.codingModel = "";
  pageState.interactionMode = "ask";
  pageState.frontRuntimeId = "mvd-local-gguf";
  pageState.sending = false;
  document.body.innerHTML = `<p id="contextManagerStatus"></p><span id="routingFootnote"></span>`;
});

describe("registration", () => {
  it("registers the context feature with the functions the shell calls", () => {
    expect(isFeatureRegistered("context")).toBe(true);
    for (const name of ["compactContext", "renderContextSettings", "openContextChoice", "fitTurnContext", "retryAfterOverflow"] as const)
      expect(typeof pageFunctions[name]).toBe("function");
  });
});

describe("a refusal for size", () => {
  // The code decides; the words alone decide nothing.
  it.each([
    ["the server's refusal, by the code the native side gives it", SERVER_OVERFLOW, true],
    ["the program's own refusal, by its code", { message: `Discussion bloqué : ${translate("context.too_large")}`, code: "context_too_large" }, true],
    ["the code under other words", { message: "Échec", code: "context_too_large" }, true],
    ["the server's words without the code", { message: SERVER_REFUSAL, code: "" }, false],
    ["the program's sentence without its code", translate("context.too_large"), false],
    ["an OpenAI-style refusal without the code", "This model's maximum context length is 8192 tokens.", false],
    ["an untested model", { message: "Non certifié pour Discussion", code: "" }, false],
    ["an agent window not known", { message: translate("context.window_unmeasured"), code: "window_unknown" }, false],
    ["a cancelled turn", "cancelled", false],
    ["a compaction too large for its window", "Compactage trop volumineux pour cette fenêtre. Historique conservé ; réduisez le lot ou augmentez le contexte.", false],
  ])("%s", (_what, error, overflow) => {
    expect(cm.isContextOverflow(error)).toBe(overflow);
    expect(cm.contextOverflowText(error)).toBe(overflow ? translate("context.overflow") : null);
  });

  const overflowNotice = { id: "n", role: "assistant", content: `Discussion bloqué : ${translate("context.overflow")}`, reason_code: "context_too_large", context_role: "front" };

  it.each([
    ["a larger size exists", { window: 4096, fixed: false, steps: [{ tokens: 4096, label: "4K" }, { tokens: 16384, label: "16K" }] }, [translate("composer.compact"), translate("context.choose_larger")], ""],
    ["the model's own context is all it takes", { window: 2048, fixed: false, steps: [{ tokens: 2048, label: "2K · non testé" }] }, [translate("composer.compact"), "Choisir un autre modèle"], translate("context.larger_none", { size: "2K" })],
    ["the server fixes it", { window: 8192, fixed: true, steps: [] }, [translate("composer.compact"), "Choisir un autre modèle"], translate("context.larger_fixed", { size: "8K" })],
  ])("is said in French with its ways out, a larger context only when %s", async (_what, options, buttons, why) => {
    expect(translate("context.overflow")).toMatch(/Compacte le contexte ou choisis un contexte plus grand/);
    native.answer = (name) => Promise.resolve(name === "role_context_options" ? { model: MODEL, runtime_id: "mvd-local-gguf", window_source: "announced", ...options } : null);
    const node = cm.contextOverflowNode(overflowNotice);
    await vi.waitFor(() => expect(node?.querySelectorAll("button")).toHaveLength(2));
    expect([...(node?.querySelectorAll("button") ?? [])].map((b) => b.textContent)).toEqual(buttons);
    expect(node?.querySelector(".context-overflow-why")?.textContent ?? "").toBe(why);
    expect(native.calls).toContainEqual(["role_context_options", { role: "front" }]);
  });

  it("decides on the notice's code, never on its sentence", () => {
    expect(cm.contextOverflowNode({ id: "n", role: "assistant", content: `Discussion bloqué : ${translate("context.overflow")}` })).toBeNull();
    expect(cm.contextOverflowNode({ id: "n", role: "assistant", content: translate("context.window_unmeasured") })).toBeNull();
    expect(cm.contextOverflowNode({ id: "n", role: "assistant", content: "Discussion bloqué : Non certifié pour Discussion" })).toBeNull();
  });

  it("of an agent turn whose window is not known says what to do: its size, or another model", () => {
    document.body.innerHTML = `<section class="view active" id="view-chat"></section><section class="view" id="view-library"></section><button id="contextUsageBtn"></button>`;
    pageState.activeView = "chat";
    const opened = vi.fn();
    document.getElementById("contextUsageBtn")?.addEventListener("click", opened);
    // The notice's words alone offer nothing; its code does, whatever the words.
    const sentence = `Agent bloqué : ${translate("context.window_unmeasured")}`;
    expect(cm.contextOverflowNode({ id: "n", role: "assistant", content: sentence, context_role: "agent" })).toBeNull();
    const notice = { id: "n", role: "assistant", content: "Agent bloqué : Échec", reason_code: "window_unknown", context_role: "agent" };
    const node = cm.contextOverflowNode(notice);
    expect(node?.querySelector(".context-unknown-help")?.textContent).toBe(translate("context.window_unknown_help"));
    const buttons = [...(node?.querySelectorAll("button") ?? [])];
    expect(buttons.map((b) => b.textContent)).toEqual(["Indiquer la taille du contexte", "Choisir un autre modèle"]);
    buttons[0]?.click();
    expect(opened).toHaveBeenCalledOnce();
    buttons[1]?.click();
    expect(pageState.activeView).toBe("library");
    expect(document.getElementById("view-library")?.classList.contains("active")).toBe(true);
    expect(document.getElementById("view-chat")?.classList.contains("active")).toBe(false);
  });
});

describe("the memory", () => {
  it.each([
    ["nothing covered", "", ["1", "3", "4"]],
    ["the first two covered", "3", ["4"]],
    ["a covered id no longer in the chat", "gone", ["1", "3", "4"]],
    ["everything covered", "4", []],
  ])("messages after the covered one: %s", (_what, covered, ids) => {
    const list = [message("1", "user", "a"), message("2", "assistant", "x", true), message("3", "assistant", "b"), message("4", "user", "c")];
    expect(cm.uncoveredMessages(list, covered).map((m) => m.id)).toEqual(ids);
  });

  it.each([
    [{ summary: "", key_facts: ["f"], open_threads: [] }, ""],
    [{ summary: " S ", key_facts: [], open_threads: [] }, "S"],
    [{ summary: "S", key_facts: ["a", "b"], open_threads: ["q"] }, "S\n\nFaits clés :\n- a\n- b\n\nQuestions ouvertes :\n- q"],
  ])("compacted text %#", (entry, text) => {
    expect(cm.compactedText(entry)).toBe(text);
  });

  it("keys a chat's summary by workspace, model path in lower case with slashes, and chat", () => {
    expect(cm.memoryKey("C:/w", "C:\\Models\\Tiny.gguf", "c1")).toBe("C:/w::c:/models/tiny.gguf::c1");
  });

  it.each([
    ["min_memory", "0"],
    ["keep_front", "30m"],
    ["auto", "5m"],
    ["anything", "5m"],
  ])("keep-alive of the policy %s", (policy, keep) => expect(cm.keepAliveFor(policy)).toBe(keep));
});

describe("the threshold", () => {
  it.each([
    // last measure of this chat and model, question, window, threshold, past
    [3600, "", 4096, 0.9, false],
    [3687, "", 4096, 0.9, true],
    [3680, "x".repeat(28), 4096, 0.9, true],
    [3000, "", 4096, 0.75, false],
    [3072, "", 4096, 0.75, true],
    [9000, "", 0, 0.5, false],
  ])("used %i, question %j, window %i at %f: %s", (used, question, window, threshold, past) => {
    const usage = { used_tokens: used, parts: [], model: MODEL, chat: "c" };
    expect(cm.pastThreshold(cm.comingTokens(usage, "c", MODEL, question), window, threshold)).toBe(past);
  });

  it.each([
    ["another chat", { used_tokens: 4000, parts: [], model: MODEL, chat: "other" }],
    ["another model", { used_tokens: 4000, parts: [], model: "/m/other.gguf", chat: "c" }],
    ["no measure", null],
  ])("a measure of %s counts nothing", (_what, usage) => {
    expect(cm.comingTokens(usage, "c", MODEL, "")).toBe(0);
  });
});

describe("a turn", () => {
  it("asks for the served window and sends the uncovered messages with the summary", async () => {
    const chatId = openChat([message("1", "user", "Bonjour"), message("2", "assistant", "Salut"), message("3", "user", "Et ensuite ?")]);
    localStorage.setItem(
      "mvd.contextManager.memory.v1",
      JSON.stringify({ [cm.memoryKey("/w", MODEL, chatId)]: { summary: "S", key_facts: [], open_threads: [], covered: "2" } }),
    );
    answers(4096);
    const r = request(chatId, [{ role: "user", content: "Bonjour" }, { role: "assistant", content: "Salut" }, { role: "user", content: "Et ensuite ?" }]);
    await cm.fitTurnContext(r, chatId, () => undefined);
    expect(r["num_ctx"]).toBe(4096);
    expect(r["compacted_context"]).toBe("S");
    expect(r["messages"]).toEqual([{ role: "user", content: "Et ensuite ?" }]);
    expect(native.calls.map(([name]) => name)).toEqual(["role_context_view"]);
  });

  it("sends the whole chat without memory when compaction is off", async () => {
    const chatId = openChat([message("1", "user", "Bonjour"), message("2", "assistant", "Salut"), message("3", "user", "Et ensuite ?")]);
    localStorage.setItem(
      "mvd.contextManager.memory.v1",
      JSON.stringify({ [cm.memoryKey("/w", MODEL, chatId)]: { summary: "S", covered: "2" } }),
    );
    pageState.contextSettings = { mode: "off", threshold: 0.9 };
    answers(0);
    const r = request(chatId, [{ role: "user", content: "x" }]);
    await cm.fitTurnContext(r, chatId, () => undefined);
    expect(r["compacted_context"]).toBe("");
    expect(r["num_ctx"]).toBe(32768);
  });

  it.each([
    ["auto", 0.9, 3700, true],
    ["auto", 0.9, 100, false],
    ["manual", 0.9, 3700, false],
  ])("in mode %s at %f with %i tokens used, compacts first: %s", async (mode, threshold, used, compacts) => {
    const chatId = openChat([message("1", "user", "Bonjour"), message("2", "assistant", "Salut"), message("3", "user", "Et ensuite ?")]);
    pageState.contextSettings = { mode: mode as "auto" | "manual", threshold };
    pageState.contextUsage = { used_tokens: used, parts: [], model: MODEL, chat: chatId };
    answers(4096);
    const lines: string[] = [];
    const r = request(chatId, [{ role: "user", content: "Bonjour" }, { role: "assistant", content: "Salut" }, { role: "user", content: "Et ensuite ?" }]);
    await cm.fitTurnContext(r, chatId, (line) => lines.push(line));
    const compact = native.calls.find(([name]) => name === "context_compact");
    expect(compact !== undefined).toBe(compacts);
    if (!compacts) return;
    // The batch: every message but the new question, with all seven keys.
    expect(compact?.[1]).toEqual({
      request: {
        model: MODEL,
        num_ctx: 4096,
        existing_summary: "",
        pinned_context: "",
        messages: [{ role: "user", content: "Bonjour" }, { role: "assistant", content: "Salut" }],
        keep_alive: "5m",
        request_id: "request-task_1_1",
      },
    });
    expect(r["messages"]).toEqual([{ role: "user", content: "Et ensuite ?" }]);
    expect(r["compacted_context"]).toBe("Résumé : salutations.\n\nFaits clés :\n- L’utilisateur dit bonjour");
    expect(lines[0]).toBe(translate("context.compacting"));
    // Before: the summary (empty), the pinned text (empty) and the three
    // messages; after: the new summary, the pinned text and the question.
    const estimate = (list: string[]) => list.reduce((sum, t) => sum + cm.estimateTokens(t), 0);
    const before = estimate(["Bonjour", "Salut", "Et ensuite ?"]);
    const after = estimate([String(r["compacted_context"]), "Et ensuite ?"]);
    expect(pageState.contextStatus).toBe(`${translate("context.compacted", { before, after })} ${translate("context.estimated")}`);
    expect(document.getElementById("routingFootnote")?.textContent).toBe(pageState.contextStatus);
    // The stored memory stands for the two messages.
    const stored = JSON.parse(localStorage.getItem("mvd.contextManager.memory.v1") ?? "{}");
    expect(stored[cm.memoryKey("/w", MODEL, chatId)].covered).toBe("2");
    expect(pageState.contextUsage).toBeNull();
  });

  it("measured counts carry no estimate mark", () => {
    expect(cm.compactedLine({ tokens: 900, measured: true }, { tokens: 120, measured: true })).toBe(
      translate("context.compacted", { before: 900, after: 120 }),
    );
  });

  it.each([
    ["auto", SERVER_OVERFLOW, true],
    ["manual", SERVER_OVERFLOW, false],
    ["auto", { message: SERVER_REFUSAL, code: "" }, false],
    ["auto", "Non certifié pour Discussion", false],
  ])("after a refusal in mode %s (%s) retries: %s", async (mode, error, retried) => {
    const chatId = openChat([message("1", "user", "Bonjour"), message("2", "assistant", "Salut"), message("3", "user", "Et ensuite ?")]);
    pageState.contextSettings = { mode: mode as "auto" | "manual", threshold: 0.9 };
    answers(4096);
    const r = request(chatId, [{ role: "user", content: "Bonjour" }, { role: "assistant", content: "Salut" }, { role: "user", content: "Et ensuite ?" }], 4096);
    expect(await cm.retryAfterOverflow(r, chatId, error, () => undefined)).toBe(retried);
    expect(native.calls.some(([name]) => name === "context_compact")).toBe(retried);
  });

  it("a chat of one question has nothing to compact, so no retry", async () => {
    const chatId = openChat([message("1", "user", "Bonjour")]);
    answers(4096);
    const r = request(chatId, [{ role: "user", content: "Bonjour" }], 4096);
    expect(await cm.retryAfterOverflow(r, chatId, SERVER_OVERFLOW, () => undefined)).toBe(false);
    expect(pageState.contextStatus).toBe(translate("context.nothing_to_compact"));
  });

  it("a failed compaction keeps the history and says why", async () => {
    openChat([message("1", "user", "Bonjour"), message("2", "assistant", "Salut")]);
    const refusal = "Compactage trop volumineux pour cette fenêtre. Historique conservé ; réduisez le lot ou augmentez le contexte.";
    native.answer = (name) => (name === "context_compact" ? Promise.reject(refusal) : Promise.resolve({ active: 4096 }));
    expect(await cm.compactContext()).toBe(false);
    expect(pageState.contextStatus).toBe(refusal);
    expect(localStorage.getItem("mvd.contextManager.memory.v1")).toBeNull();
  });
});

describe("the settings block", () => {
  it("keeps the pinned text per workspace and clears a chat's memory in two steps' second", () => {
    const chatId = openChat([message("1", "user", "Bonjour")]);
    cm.savePinnedContext("Toujours en français.");
    expect(cm.pinnedContext("/w")).toBe("Toujours en français.");
    expect(cm.pinnedContext("/other")).toBe("");
    localStorage.setItem(
      "mvd.contextManager.memory.v1",
      JSON.stringify({ ...JSON.parse(localStorage.getItem("mvd.contextManager.memory.v1") ?? "{}"), [cm.memoryKey("/w", MODEL, chatId)]: { summary: "S", covered: "1" } }),
    );
    cm.confirmClearContext();
    expect(pageState.contextStatus).toBe("Effacer la mémoire de ce modèle ?");
    cm.clearContextMemory();
    expect(pageState.contextStatus).toBe("Mémoire effacée.");
    expect(cm.contextMemoryFor(MODEL)).toMatchObject({ summary: "", covered: "", pinned: "Toujours en français." });
  });
});

describe("the context choice", () => {
  it.each([
    ["agent mode", { interactionMode: "agent", selectedModel: "/m/f.gguf", codingModel: "/m/a.gguf" }, { role: "agent", model: "/m/a.gguf" }],
    ["ask mode", { interactionMode: "ask", selectedModel: "/m/f.gguf", codingModel: "/m/a.gguf" }, { role: "front", model: "/m/f.gguf" }],
    ["no discussion model", { interactionMode: "ask", selectedModel: " ", codingModel: "/m/a.gguf" }, { role: "agent", model: "/m/a.gguf" }],
  ])("addresses the role of %s", (_what, state, expected) => {
    Object.assign(pageState, state);
    expect(choice.composerRole()).toMatchObject(expected);
  });

  it.each([
    [null, ["Auto"]],
    [{ steps: [{ tokens: 8192, label: "8K · non testé", selectable: true }, { tokens: 16384, label: "", selectable: true }] }, ["Auto", "8K · non testé", "16K"]],
    [{ steps: [{ tokens: 4096, label: "4K", selectable: false }] }, ["Auto"]],
  ])("offers automatic and the model's steps %#", (options, labels) => {
    expect(choice.contextSteps(options).map((s) => s.label)).toEqual(labels);
  });

  it("saves the size on the role's instance, reloads the model and learns the new served size", async () => {
    let served = 4096;
    native.answer = (name) => {
      if (name === "hardware_board") return Promise.resolve({ plans: [{ instance_id: "inst-1", model_file: MODEL, roles: ["front"], context_tokens: 0 }] });
      if (name === "model_context_options") return Promise.resolve({ steps: [{ tokens: 8192, label: "8K", selectable: true }, { tokens: 16384, label: "16K", selectable: true }] });
      if (name === "role_context_view") return Promise.resolve({ active: served });
      if (name === "local_model_context_reload") {
        served = 16384;
        return Promise.resolve(null);
      }
      return Promise.resolve(null);
    };
    document.body.innerHTML = `<button id="contextUsageBtn"></button>`;
    pageState.contextUsageOpen = true;
    const box = choice.contextChoiceNode();
    await vi.waitFor(() => expect(box?.querySelectorAll("button.context-choice-step")).toHaveLength(3));
    expect(box?.querySelector(".context-choice-served")?.textContent).toBe(translate("context.served", { size: "4\u00a0096" }));
    // The plan's automatic context was recorded on opening.
    expect(JSON.parse(localStorage.getItem("mvd.roleContext") ?? "{}")).toEqual({ [MODEL]: 0 });
    native.calls.length = 0;
    box?.querySelector<HTMLButtonElement>('[data-context-size="16384"]')?.click();
    await vi.waitFor(() => expect(box?.querySelector(".context-choice-status")?.textContent).toBe("Modèle rechargé. La conversation et sa mémoire sont conservées."));
    expect(native.calls.map(([name]) => name)).toEqual(["hardware_board", "hardware_configure", "local_model_context_reload", "role_context_view"]);
    expect(native.calls[1]?.[1]).toEqual({
      choice: { instance_id: "inst-1", role: "front", model_file: MODEL, gpu_id: null, cpu_weights: "", context_tokens: 16384, action: "apply" },
    });
    expect(choice.servedContext(MODEL)).toBe(16384);
    expect(box?.querySelector('[data-context-size="16384"]')?.getAttribute("aria-pressed")).toBe("true");
    pageState.contextUsageOpen = false;
    choice.contextChoiceNode();
  });

  it("offers nothing while a task runs", () => {
    pageState.sending = true;
    const box = choice.contextChoiceNode();
    expect(box?.querySelector(".context-choice-note")?.textContent).toBe("Disponible après la tâche.");
    expect(box?.querySelectorAll("button")).toHaveLength(0);
  });

  it("on an endpoint that announces its window, says the server fixes it", async () => {
    Object.assign(pageState, { frontRuntimeId: "openai-compatible", selectedModel: "m" });
    native.answer = (name) =>
      Promise.resolve(name === "role_context_options" ? { model: "m", runtime_id: "openai-compatible", window: 8192, window_source: "announced", fixed: true, steps: [] } : null);
    document.body.innerHTML = `<button id="contextUsageBtn"></button>`;
    pageState.contextUsageOpen = true;
    const box = choice.contextChoiceNode();
    await vi.waitFor(() => expect(box?.querySelector(".context-choice-note")?.textContent).toBe(translate("context.fixed_by_server", { size: "8K" })));
    expect(box?.querySelectorAll("button")).toHaveLength(0);
    pageState.contextUsageOpen = false;
    choice.contextChoiceNode();
  });

  it("on an endpoint that says nothing, keeps the size chosen and sends the refused question again", async () => {
    Object.assign(pageState, { interactionMode: "agent", codingModel: "m", agentRuntimeId: "openai-compatible" });
    let configured = 0;
    native.answer = (name, args) => {
      if (name === "role_context_save") configured = args["configured"] as number;
      if (name === "role_context_options")
        return Promise.resolve({
          model: "m",
          runtime_id: "openai-compatible",
          window: configured,
          window_source: configured > 0 ? "configured" : "",
          fixed: false,
          steps: [4096, 8192, 16384].map((tokens) => ({ tokens, label: `${tokens / 1024}K` })),
        });
      return Promise.resolve(null);
    };
    const again = vi.fn();
    pageFunctions.askQuestionAgain = again;
    document.body.innerHTML = `<button id="contextUsageBtn"></button>`;
    document.getElementById("contextUsageBtn")?.addEventListener("click", () => {
      pageState.contextUsageOpen = true;
    });
    choice.openContextChoice({ noticeId: "n1", role: "agent" });
    const box = choice.contextChoiceNode();
    await vi.waitFor(() => expect(box?.querySelectorAll("button.context-choice-step")).toHaveLength(3));
    expect(box?.querySelector(".context-choice-served")).toBeNull();
    box?.querySelector<HTMLButtonElement>('[data-context-size="16384"]')?.click();
    await vi.waitFor(() => expect(again).toHaveBeenCalledWith("n1"));
    expect(native.calls).toContainEqual(["role_context_save", { model: "m", configured: 16384 }]);
    expect(JSON.parse(localStorage.getItem("mvd.roleContext") ?? "{}")).toEqual({ m: 16384 });
    expect(box?.querySelector(".context-choice-status")?.textContent).toBe(translate("context.size_saved", { size: "16K" }));
    expect(box?.querySelector(".context-choice-served")?.textContent).toBe(
      translate("context.window_now", { size: "16K", source: translate("context.source.configured") }),
    );
    expect(box?.querySelector('[data-context-size="16384"]')?.getAttribute("aria-pressed")).toBe("true");
    // A later choice from the gauge asks nothing again.
    again.mockClear();
    box?.querySelector<HTMLButtonElement>('[data-context-size="8192"]')?.click();
    await vi.waitFor(() => expect(box?.querySelector('[data-context-size="8192"]')?.getAttribute("aria-pressed")).toBe("true"));
    expect(again).not.toHaveBeenCalled();
    pageState.contextUsageOpen = false;
    choice.contextChoiceNode();
  });
});
