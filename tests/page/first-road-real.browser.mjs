// A new user's first road in Chromium over the real dispatcher, at
// 1366x768, from a fresh user's files (the test writes no setting), with
// the real llama-server of the managed runtime package and the program's
// own probe, calibration and memory check. The signed test catalog holds
// the built-in catalog's two smallest entries (a Discussion model and an
// Agent model); the hub stand-in serves generated models under their file
// names, each answering its own sentence and passing the capability probe
// as a coding agent (mvd-tiny-gguf --scripted). The wizard's steps are
// driven by wizard-road.mjs.
//   --scenario ready: the wizard from its first step to « Mirvalde est
//     prêt. », then a question in « Question » mode gets the Discussion
//     model's answer and one in « Agent » mode the Agent model's.
//   --scenario quit: the wizard quit while a file's calibration runs, then
//     the same two questions are answered.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { askLocalModel, bridgeCall, chatReady, openPage, parseArgs, requireLocalRuntime, runMain, wizardControlsOutside } from "./browser.mjs";
import { FRONT_ID, startSmallCatalog } from "./peers.mjs";
import { wizardRoad } from "./wizard-road.mjs";

const args = parseArgs(process.argv.slice(2));
requireLocalRuntime(args["mvd-ipc"]);
delete process.env.MVD_MANAGED_RUNTIME_DIR;
const scenario = args.scenario;
assert.ok(["ready", "quit"].includes(scenario), `unknown scenario ${scenario}`);

const FRONT_ANSWER = "Bonjour, ici le modèle de discussion.";
const AGENT_ANSWER = "Bonjour, ici le modèle agent.";
const scratch = mkdtempSync(join(tmpdir(), `mvd-first-road-real-${scenario}-`));
const catalog = await startSmallCatalog(scratch, {
  catalogEndpoint: args["catalog-endpoint"],
  hubPeer: args["hub-peer"],
  tinyGguf: args["tiny-gguf"],
  model: (entry, path) => ["--scripted", entry.catalog_id === FRONT_ID ? FRONT_ANSWER : AGENT_ANSWER, path],
});
process.env.MVD_HF_HUB_URL = catalog.hubUrl;

const session = await openPage({
  mvdIpc: args["mvd-ipc"],
  web: args.web,
  artifacts: args.artifacts,
  viewport: { width: 1366, height: 768 },
  machineArgs: ["--catalog-settings", catalog.settings],
  onboarded: false,
  dataDir: join(scratch, "data"),
});
const { page } = session;
const shot = (name) => page.screenshot({ path: join(args.artifacts, `first-road-real-${scenario}-${name}.png`) });

async function chooseMode(mode) {
  await page.click("#modeTrigger");
  await page.click(`#modeMenu .mode-option[data-mode="${mode}"]`);
}

// A question in each mode, each in a chat of its own, answered by its role's model.
async function askBoth() {
  await chatReady(page);
  await chooseMode("ask");
  const answer = await askLocalModel(page, "Bonjour");
  assert.equal(answer.notice, false, `the question failed: ${answer.text}`);
  assert.equal(answer.text.trim(), FRONT_ANSWER);
  await shot("question");
  await page.click("#newChatBtn");
  await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message").length === 0);
  await chooseMode("agent");
  const agent = await askLocalModel(page, "Bonjour");
  assert.equal(agent.notice, false, `the agent question failed: ${agent.text}`);
  assert.equal(agent.text.trim(), AGENT_ANSWER);
  await shot("agent");
}

async function run() {
  await page.goto(session.address);
  const road = wizardRoad(page, {
    look: async (step) => {
      assert.deepEqual(await wizardControlsOutside(page), [], `${step}: controls outside the window`);
      await shot(step);
    },
  });
  const started = Date.now();
  await road.throughInstall({ frontName: "Qwen2.5 0.5B", agentName: "Qwen2.5-Coder 0.5B" });
  const installed = Date.now();
  if (scenario === "ready") {
    await road.throughReady();
    console.log(`from the end of the installation to « Mirvalde est prêt. »: ${Math.round((Date.now() - installed) / 1000)} s`);
  } else {
    await road.checksPassed();
    const file = await road.quitDuringCalibration();
    console.log(`quit while ${file} was calibrated, ${Math.round((Date.now() - installed) / 1000)} s after the installation`);
  }
  console.log(`the wizard took ${Math.round((Date.now() - started) / 1000)} s`);
  await askBoth();
  // The preset the wizard's roles gave goes by its model's name.
  await page.click('.nav-btn[data-view="library"]');
  await page.click('[data-library="configurations"]');
  const card = page.locator("#savedModelsPanel .saved-model-card h3").first();
  await card.waitFor({ timeout: 30000 });
  assert.match(await card.textContent(), /^Qwen2\.5(-Coder)? 0\.5B/);
  const presets = (await bridgeCall(page, "agent_presets_get", {})).value;
  const names = (Array.isArray(presets) ? presets : []).map((p) => p.name);
  assert.ok(names.length > 0 && names.every((n) => n === "Qwen2.5 0.5B" || n === "Qwen2.5-Coder 0.5B"), JSON.stringify(names));
  await shot("configurations");
  assert.deepEqual(session.problems, []);
}

async function main() {
  try {
    await run();
  } catch (error) {
    await shot("failure").catch(() => {});
    throw error;
  } finally {
    await session.close();
    catalog.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

runMain(main, `first road with real servers (${scenario})`, args.artifacts);
