// Agent mode with an OpenAI-compatible model as the agent, in Chromium over
// the real dispatcher, reached through the window as a user does (no OpenAI
// service runs here: the OpenAI-compatible stand-in names two models): the
// runtime panel takes the endpoint, the model cards take a Discussion and
// an Agent model, « Tester le modèle » proves both (the agent model calls
// its tools), the mode menu chooses « Agent » and « Changer » the
// workspace. The endpoint tells no context window for its model (no
// /props, a model list without sizes) and no size is set for it, so the
// first question is refused for it before the model is asked; the refusal
// says why and what to do in French, with no code: its model's size, or
// another model, whose button opens the library.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { TOTAL_BEFORE } from "./agent-stand-in.mjs";
import { bridgeCall, chatReady, chooseMode, chooseOption, openPage, parseArgs, runMain, textBecomes, turnEnded, typeAndSend, waitFor } from "./browser.mjs";
import { startOpenAiStandIn } from "./peers.mjs";

const args = parseArgs(process.argv.slice(2));

function completion(message, finish = "stop") {
  return JSON.stringify({
    choices: [{ index: 0, message: { role: "assistant", ...message }, finish_reason: finish }],
    usage: { prompt_tokens: 900, completion_tokens: 100, total_tokens: 1000 },
  });
}
const said = (content) => completion({ content });
const probeCall = (id) =>
  completion({ content: "", tool_calls: [{ id, type: "function", function: { name: "mvd_capability_probe", arguments: '{"token":"probe"}' } }] }, "tool_calls");
// The five turns of the program's probe, as a model that uses tools answers them.
const CAPABLE = [said("OK"), probeCall("call-1"), probeCall("call-2"), said("done"), said("Red.")];

// Words of the program that a user must not read in the card.
const INTERNAL = /\b(BLOCKED|READY|UNAVAILABLE|CODE_CHANGE|CONTEXT|context_unmeasured|ConfigNotFound|CapabilityUnavailable|PolicyDenied|cancelled)\b/;

async function main() {
  mkdirSync(args.artifacts, { recursive: true });
  const scratch = mkdtempSync(join(tmpdir(), "mvd-agent-blocked-"));
  const workspace = join(scratch, "projet");
  mkdirSync(join(workspace, "src"), { recursive: true });
  writeFileSync(join(workspace, "src", "app.js"), TOTAL_BEFORE);
  const { base, queue, requests, stop } = await startOpenAiStandIn(args["http-peer"], join(args.artifacts, "agent-blocked-requests.jsonl"), ["front-model", "agent-model"]);
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, serveArgs: ["--dialog-answer", workspace] });
  const { page, address, problems, close } = session;
  const selection = async () => (await bridgeCall(page, "runtime_settings_get", {})).value ?? {};
  try {
    await page.goto(address);
    await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 60000 });
    // The endpoint, then a model per role from its list.
    await page.click('.nav-btn[data-view="settings"]');
    await page.click('[data-settings-tab="runtime"]');
    await chooseOption(page, "#runtimeSelect", "openai-compatible");
    await page.waitForSelector("#openaiRuntimeFields", { state: "visible" });
    await page.fill("#runtimeBaseUrl", `${base}/v1`);
    await page.dispatchEvent("#runtimeBaseUrl", "change");
    await textBecomes(page, "#runtimeStatus", "Disponible");
    await page.click('[data-settings-tab="models"]');
    await chooseOption(page, "#frontModelSelect", "front-model");
    await waitFor(async () => (await selection()).front_model === "front-model", 30000, "the Discussion model saved");
    await chooseOption(page, "#agentRuntimeSelect", "openai-compatible");
    await chooseOption(page, "#codingModelSelect", "agent-model");
    await waitFor(async () => (await selection()).coding_model === "agent-model", 30000, "the Agent model saved");
    // « Tester le modèle » for each: the Discussion model talks, the agent model uses tools.
    for (const [button, card] of [["#probeFrontBtn", "#frontModelCapability"], ["#probeCodingBtn", "#codingModelCapability"]]) {
      for (const reply of CAPABLE) await queue({ path: "/v1/chat/completions", body: reply });
      await page.click(button);
      await textBecomes(page, `${card} .capability-state`, "✓ Compatible", 60000);
    }
    // The chat in « Agent » mode on the workspace.
    await page.click('.nav-btn[data-view="chat"]');
    await chatReady(page);
    await chooseMode(page, "agent");
    await page.click("#changeWorkspace");
    await page.waitForFunction((name) => document.getElementById("workspaceName")?.textContent === name, "projet");

    // The endpoint does not say its model's window: the question is refused
    // before the model is asked, with the ways on: the model's size (the
    // forwarding scenario of agent-runtimes.browser.mjs takes that road to
    // the answer), or another model, from the library.
    const chats = () => requests().filter((r) => r.path === "/v1/chat/completions").length;
    const asked = chats();
    await typeAndSend(page, "Corrige le calcul dans src/app.js");
    const other = page.locator("#messages .chat-message.notice .context-unknown-other");
    await other.waitFor({ timeout: 60000 });
    await turnEnded(page);
    assert.equal(
      await page.textContent("#messages .chat-message.notice .chat-message-body"),
      "Agent bloqué : Le runtime ne fournit pas la fenêtre de contexte effective. Le tour Agent n'est pas envoyé.",
    );
    assert.equal(
      await page.textContent("#messages .chat-message.notice .context-unknown-help"),
      "Ce serveur ne dit pas quelle fenêtre de contexte il donne à ce modèle : indique sa taille, la question repartira d’elle-même, ou choisis un autre modèle.",
    );
    assert.deepEqual(await page.locator("#messages .chat-message.notice .context-overflow-offer button").allTextContents(), [
      "Indiquer la taille du contexte",
      "Choisir un autre modèle",
    ]);
    assert.equal(chats(), asked, "the model was not asked");
    // The endpoint was asked for its figure.
    assert.deepEqual(
      requests().slice(-2).map((r) => `${r.method} ${r.path}`),
      ["GET /props", "GET /v1/models"],
    );
    assert.equal(INTERNAL.exec(await page.textContent("#messages .chat-message.notice")), null);
    await page.screenshot({ path: join(args.artifacts, "agent-blocked.png") });
    await other.click();
    await page.waitForSelector("#view-library.active", { timeout: 30000 });
    await page.waitForSelector('.nav-btn[data-view="library"][aria-current="page"]');
    assert.deepEqual(problems, []);
  } catch (error) {
    await page.screenshot({ path: join(args.artifacts, "agent-blocked-failure.png") }).catch(() => {});
    throw error;
  } finally {
    await close();
    stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

runMain(main);
