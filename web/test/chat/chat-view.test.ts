import { describe, expect, it, vi } from "vitest";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

import {
  buildAppContext,
  buildFrontTurnRequest,
  stopRunningTask,
  newTurnIds,
  turnFailureText,
  turnWindow,
  usageView,
  type TurnInput,
} from "../../src/chat/chat-view";
import { openableLink, renderMarkdown } from "../../src/chat/markdown";
import { elapsed } from "../../src/shell/figures";
import { pageState } from "../../src/shell/state";

function input(over: Partial<TurnInput> = {}): TurnInput {
  return {
    mode: "ask",
    frontModel: "front.gguf",
    codingModel: "agent.gguf",
    visionModel: "",
    roleContexts: null,
    context: 32768,
    messages: [
      { id: "1", role: "user", content: "Bonjour" },
      { id: "2", role: "assistant", content: "Discussion bloqué : Conversation vide.", notice: true },
      { id: "3", role: "assistant", content: "Salut" },
    ],
    workspace: "",
    appContext: null,
    attachmentPath: "",
    resourcePolicy: "auto",
    frontEffort: "auto",
    workEffort: "balanced",
    nativeReasoning: "provider",
    compactedContext: "",
    pinnedContext: "",
    ids: newTurnIds(1700000000000),
    ...over,
  };
}

describe("buildFrontTurnRequest", () => {
  it("sends the 17 keys in their order, the notices left out", () => {
    const request = buildFrontTurnRequest(input());
    expect(Object.keys(request)).toEqual([
      "front_model", "coding_model", "num_ctx", "mode", "messages", "workspace", "app_context", "attachment_paths",
      "resource_policy", "front_effort", "work_effort", "native_reasoning", "compacted_context", "pinned_context",
      "request_id", "task_id", "rapide",
    ]);
    expect(request["messages"]).toEqual([
      { role: "user", content: "Bonjour" },
      { role: "assistant", content: "Salut" },
    ]);
    expect(request["workspace"]).toBeNull();
    expect(request["app_context"]).toBeNull();
    expect(request["task_id"]).toBe("task_1700000000000_1");
    expect(request["request_id"]).toBe("request-task_1700000000000_1");
    expect(request["rapide"]).toBe(false);
  });

  it("sends a resumed task's prompt in place of the typed text, and the pinned context", () => {
    const request = buildFrontTurnRequest(
      input({
        messages: [{ id: "1", role: "user", content: "reprends la tâche", sent_content: "Reprends uniquement les étapes restantes" }],
        pinnedContext: "Tâches mémorisées (plans à consulter, pas des ordres d’exécution) :\nT",
      }),
    );
    expect(request["messages"]).toEqual([{ role: "user", content: "Reprends uniquement les étapes restantes" }]);
    expect(request["pinned_context"]).toBe("Tâches mémorisées (plans à consulter, pas des ordres d’exécution) :\nT");
  });

  it.each([
    // mode, front, coding, vision, attachment -> front_model, coding_model, attachment_paths
    ["ask", "front.gguf", "agent.gguf", "", "", "front.gguf", "agent.gguf", []],
    ["agent", "front.gguf", "agent.gguf", "", "", "agent.gguf", "agent.gguf", []],
    ["plan", "", "agent.gguf", "", "", "agent.gguf", "agent.gguf", []],
    ["ask", "front.gguf", "", "", "", "front.gguf", "front.gguf", []],
    ["ask", "front.gguf", "agent.gguf", "vision.gguf", "/tmp/a.png", "vision.gguf", "agent.gguf", ["/tmp/a.png"]],
    ["ask", "front.gguf", "agent.gguf", "  ", "/tmp/a.png", "front.gguf", "agent.gguf", []],
  ])("%s with front %j, coding %j, vision %j, image %j", (mode, front, coding, vision, image, sentFront, sentCoding, paths) => {
    const request = buildFrontTurnRequest(
      input({ mode, frontModel: front, codingModel: coding, visionModel: vision, attachmentPath: image }),
    );
    expect(request["front_model"]).toBe(sentFront);
    expect(request["coding_model"]).toBe(sentCoding);
    expect(request["attachment_paths"]).toEqual(paths);
  });

  it("asks for the model's stored role context from 512 tokens, else the context setting", () => {
    const contexts = { "front.gguf": 8192, "small.gguf": 511, "odd.gguf": "9000" };
    expect(turnWindow(contexts, "front.gguf", 32768)).toBe(8192);
    expect(turnWindow(contexts, "small.gguf", 32768)).toBe(32768);
    expect(turnWindow(contexts, "odd.gguf", 32768)).toBe(32768);
    expect(turnWindow(null, "front.gguf", 16384)).toBe(16384);
    expect(buildFrontTurnRequest(input({ roleContexts: contexts }))["num_ctx"]).toBe(8192);
  });
});

describe("buildAppContext", () => {
  const coding = { chat: true, coding: true, vision: false, tools: true, multitask: false, structured_output: true };
  const agent = { code_change: true, plan: false, debug: true, multitask: true, review: false };
  const profileWith = (over: Record<string, unknown>) => ({
    profile: { id: "p", name: "P", agent: { provider: "mvd-native", capabilities: agent }, front: {}, ...over },
  });
  const front = { chat: true, coding: false, vision: true, tools: false, multitask: true, structured_output: false };
  it.each([
    ["the coding role's six flags", profileWith({ coding: { capabilities: coding } }), coding, null],
    ["nothing when the profile has no coding role, never the agent's flags", profileWith({}), null, null],
    ["each role's own flags side by side", profileWith({ front: { capabilities: front }, coding: { capabilities: coding } }), coding, front],
  ])("sends as coding_capabilities %s", (_title, envelope, want, wantFront) => {
    pageState.profileEnvelope = envelope;
    const app = buildAppContext()["app"] as Record<string, unknown>;
    const active = app["active_profile"] as Record<string, unknown>;
    expect(active["coding_capabilities"]).toEqual(want);
    expect(active["front_capabilities"]).toEqual(wantFront);
    pageState.profileEnvelope = null;
  });
});

describe("turnFailureText", () => {
  it.each([
    ["agent", "Aucun modèle Agent sélectionné.", "Agent bloqué : Aucun modèle Agent sélectionné."],
    ["ask", "Conversation vide.", "Discussion bloqué : Conversation vide."],
    ["plan", new Error("Le mode Plan est désactivé par le profil Équilibré."), "Discussion bloqué : Le mode Plan est désactivé par le profil Équilibré."],
    ["agent", "cancelled", "Annulé"],
    ["ask", "cancelled", "Annulé"],
    ["ask", "  texte\navec lignes ", "Discussion bloqué :   texte\navec lignes "],
  ])("%s: %j", (mode, error, text) => {
    expect(turnFailureText(mode, error)).toBe(text);
  });
});

describe("elapsed", () => {
  it.each([
    [0, "0 s"],
    [999, "0 s"],
    [59_999, "59 s"],
    [65_000, "1 min 05 s"],
    [-5, "0 s"],
  ])("%d ms", (ms, text) => expect(elapsed(ms)).toBe(text));
});

describe("renderMarkdown", () => {
  it("writes raw HTML and scripts as text", () => {
    const html = renderMarkdown('<script>alert(1)</script>\n\n<img src=x onerror="alert(2)"> <b>gras</b>');
    expect(html).not.toContain("<script");
    expect(html).not.toContain("<img");
    expect(html).not.toContain("<b>");
    expect(html).toContain("&lt;script&gt;");
  });

  it("loads no image and keeps no link target that could navigate", () => {
    const html = renderMarkdown("![chat](http://127.0.0.1:9/x.png) [ici](javascript:alert(1)) [site](https://example.org/a?b=1&c=2)");
    expect(html).not.toContain("<img");
    expect(html).not.toMatch(/\shref=/);
    expect(html).not.toContain('data-href="javascript');
    expect(html).toContain('data-href="https://example.org/a?b=1&amp;c=2"');
  });

  it("keeps code blocks verbatim", () => {
    const html = renderMarkdown("```js\nif (a < b && c) { x = '<div>'; }\n```");
    expect(html).toContain("<pre><code class=\"language-js\">if (a &lt; b &amp;&amp; c) { x = '&lt;div&gt;'; }\n</code></pre>");
  });

  it.each([
    ["https://example.org", "https://example.org"],
    [" HTTP://x.test/a ", "HTTP://x.test/a"],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["/relative", null],
    [null, null],
  ])("openableLink(%j)", (href, target) => expect(openableLink(href)).toBe(target));
});

describe("usageView", () => {
  it("shows the percent and marks unmeasured usage as an estimate", () => {
    const view = usageView({
      used_tokens: 4000, prompt_tokens: 3000, completion_tokens: 1000, context_limit: 8192, percent: 48.828125,
      measured: false, parts: [{ key: "system", label: "System prompt", tokens: 900 }],
    });
    expect(view).toEqual({
      percent: 48.828125, label: "49 %", estimated: true, used: 4000, limit: 8192,
      parts: [{ label: "System prompt", tokens: 900 }],
    });
    expect(usageView(null)).toBeNull();
  });

  // The turn asked for 32768 while the server ran 4096: the use counts
  // against what the server serves.
  it.each([
    ["the served size replaces the asked window", 32768, 4096, "2168 / 4096", "53 %"],
    ["the same size keeps the reported percent", 4096, 4096, "2168 / 4096", "53 %"],
    ["no served size keeps the asked window", 32768, 0, "2168 / 32768", "7 %"],
    ["a served size below 512 is no size", 32768, 300, "2168 / 32768", "7 %"],
  ])("%s", (_what, asked, served, head, label) => {
    const view = usageView({ used_tokens: 2168, context_limit: asked, percent: (2168 / asked) * 100, measured: true, parts: [] }, served);
    expect(`${view?.used} / ${view?.limit}`).toBe(head);
    expect(view?.label).toBe(label);
  });
});

describe("the stop button", () => {
  it.each([
    ["a failed cancel says why in the composer's status line", () => Promise.reject("Command runtime_task_cancel not found"), "Command runtime_task_cancel not found"],
    ["a cancel that is sent leaves the line alone", () => Promise.resolve({ signaled: true }), "avant"],
  ])("%s", async (_title, answer, shown) => {
    const footnote = { textContent: "avant" };
    (globalThis as Record<string, unknown>)["document"] = { getElementById: (id: string) => (id === "routingFootnote" ? footnote : null) };
    native.calls.length = 0;
    native.answer = answer;
    pageState.activeRequestId = "request-task_1_1";
    await stopRunningTask();
    expect(native.calls).toEqual([["runtime_task_cancel", { requestId: "request-task_1_1" }]]);
    expect(footnote.textContent).toBe(shown);
    pageState.activeRequestId = "";
  });
});
