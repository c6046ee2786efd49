// Agent mode with an OpenAI-compatible model as the agent, in Chromium over
// the real dispatcher, reached through the window as a user does (no OpenAI
// service runs here: the OpenAI-compatible stand-in names two models): the
// runtime panel takes the endpoint, the model cards take a Discussion and
// an Agent model, « Tester le modèle » proves both (the agent model calls
// its tools), the mode menu chooses « Agent » and « Changer » the
// workspace (the agent model's context window alone is in place before
// the start, see below). The agent mode asks for the built-in coding model or a
// certified one, so the task is refused; the result card says why and what
// to do in French, the contract card names the task's type in French, and
// the codes stay under "Détails techniques".
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { taskRoute, TOTAL_BEFORE } from "./agent-stand-in.mjs";
import { bridgeCall, chatReady, chooseOption, openPage, parseArgs, runMain, textBecomes, turnEnded, typeAndSend, waitFor } from "./browser.mjs";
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
const INTERNAL = /\b(BLOCKED|READY|UNAVAILABLE|CODE_CHANGE|ConfigNotFound|CapabilityUnavailable|PolicyDenied|cancelled)\b/;

async function main() {
  mkdirSync(args.artifacts, { recursive: true });
  const scratch = mkdtempSync(join(tmpdir(), "mvd-agent-blocked-"));
  const workspace = join(scratch, "projet");
  mkdirSync(join(workspace, "src"), { recursive: true });
  writeFileSync(join(workspace, "src", "app.js"), TOTAL_BEFORE);
  const { base, queue, stop } = await startOpenAiStandIn(args["http-peer"], join(args.artifacts, "agent-blocked-requests.jsonl"), ["front-model", "agent-model"]);
  // The agent model's context window: a planned instance, in place before
  // the program starts (no control of the window plans an instance for a
  // model of an OpenAI-compatible endpoint, whose window the program cannot
  // read from it).
  const prepare = (dataDir) => {
    const instance = {
      id: "inst-1", model_file: "agent-model", runtime_id: "openai-compatible", roles: ["agent"], gpu_mode: "auto", gpu_ids: [],
      cpu_weights: "auto", context_tokens: 16384, backend: "cpu", split_mode: "", tensor_split: [], gpu_layers: 0, manual: false,
    };
    writeFileSync(join(dataDir, "model-placement.json"), JSON.stringify({ placements: [], instances: [instance] }));
  };
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, serveArgs: ["--dialog-answer", workspace], prepare });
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
    await page.click("#modeTrigger");
    await page.click('#modeMenu .mode-option[data-mode="agent"]');
    await page.click("#changeWorkspace");
    await page.waitForFunction((name) => document.getElementById("workspaceName")?.textContent === name, "projet");

    await queue({
      path: "/v1/chat/completions",
      body: said(taskRoute("Je prépare la correction de src/app.js.")),
    });
    await typeAndSend(page, "Corrige le calcul dans src/app.js");
    await page.waitForSelector("#messages .task-result", { timeout: 60000 });
    await turnEnded(page, 60000);
    const card = await page.$eval("#messages", (m) => ({
      type: m.querySelector(".task-contract-type")?.textContent ?? "",
      state: m.querySelector(".task-result-state")?.textContent ?? "",
      answer: m.querySelector(".task-result-answer")?.textContent ?? "",
      technical: m.querySelector(".task-result .task-result-technical pre")?.textContent ?? "",
      summary: m.querySelector(".task-result .task-result-technical summary")?.textContent ?? "",
    }));
    await page.screenshot({ path: join(args.artifacts, "agent-blocked.png") });
    assert.equal(card.type, "Modification de code", JSON.stringify(card));
    assert.match(card.state, /IA & Modèles/, JSON.stringify(card));
    assert.equal(INTERNAL.exec(`${card.type} ${card.state} ${card.answer}`), null, JSON.stringify(card));
    assert.equal(card.summary, "Détails techniques");
    assert.match(card.technical, /^state=/, JSON.stringify(card));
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
