// Agent mode with an OpenAI-compatible model as the agent, in Chromium over
// the real dispatcher. The roles, the placement and the models' test results
// are written as the settings and "Tester le modèle" would leave them (no
// OpenAI-compatible service runs here to choose them from): the agent mode asks for
// the built-in coding model or a certified one, so the task is refused; the
// result card says why and what to do in French, the contract card names
// the task's type in French, and the codes stay under "Détails techniques".
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openAgentChat, taskRoute, TOTAL_BEFORE } from "./agent-stand-in.mjs";
import { openPage, parseArgs, runMain, turnEnded, typeAndSend } from "./browser.mjs";
import { startOpenAiStandIn } from "./peers.mjs";

const args = parseArgs(process.argv.slice(2));

function completion(content) {
  return JSON.stringify({
    choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }],
    usage: { prompt_tokens: 900, completion_tokens: 100, total_tokens: 1000 },
  });
}

// Words of the program that a user must not read in the card.
const INTERNAL = /\b(BLOCKED|READY|UNAVAILABLE|CODE_CHANGE|ConfigNotFound|CapabilityUnavailable|PolicyDenied|cancelled)\b/;

async function main() {
  mkdirSync(args.artifacts, { recursive: true });
  const scratch = mkdtempSync(join(tmpdir(), "mvd-agent-blocked-"));
  const workspace = join(scratch, "projet");
  mkdirSync(join(workspace, "src"), { recursive: true });
  writeFileSync(join(workspace, "src", "app.js"), TOTAL_BEFORE);
  const { base, queue, stop } = await startOpenAiStandIn(args["http-peer"], join(args.artifacts, "agent-blocked-requests.jsonl"));
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
  const { page, address, problems, dataDir, close } = session;
  try {
    const bound = (model) => ({ runtime_id: "openai-compatible", model_id: model });
    writeFileSync(
      join(dataDir, "runtime-selection.json"),
      JSON.stringify({ runtime_id: "openai-compatible", base_url: `${base}/v1`, front_role: bound("front-model"), agent_role: bound("agent-model") }),
    );
    // A planned instance gives the agent model its context window.
    const instance = {
      id: "inst-1", model_file: "agent-model", runtime_id: "openai-compatible", roles: ["agent"], gpu_mode: "auto", gpu_ids: [],
      cpu_weights: "auto", context_tokens: 16384, backend: "cpu", split_mode: "", tensor_split: [], gpu_layers: 0, manual: false,
    };
    writeFileSync(join(dataDir, "model-placement.json"), JSON.stringify({ placements: [], instances: [instance] }));
    // Both models passed "Tester le modèle": the agent model uses tools.
    for (const [model, role] of [["front-model", "front"], ["agent-model", "agent"]]) {
      // The page's mvd-ipc holds the folder: the seed writes beside it on purpose.
      execFileSync(args["capability-seed"], ["--beside-the-program", "openai-compatible", `${base}/v1`, model, role], {
        env: { ...process.env, MVD_DATA_DIR: dataDir, LOCALAPPDATA: join(dataDir, "..", "localappdata") },
        stdio: ["ignore", "inherit", "inherit"],
      });
    }
    await openAgentChat(page, address, { workspace, model: "agent-model", frontModel: "front-model" });

    await queue({
      path: "/v1/chat/completions",
      body: completion(taskRoute("Je prépare la correction de src/app.js.")),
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
