// The capability line of the role cards in Chromium over the real
// dispatcher, with the OpenAI-compatible stand-in (mvd-http-peer) as the
// front and agent endpoint: Discussion reads "Non testé", its "Tester le
// modèle" button reads "Chargement…" while the probe runs, then the card
// reads "✓ Compatible"; the stand-in answers the forced tool turn in prose,
// so the Agent card shows that detail. A local Discussion model whose file
// the user deleted: the card says "Fichier GGUF introuvable.", the words a
// start of it gets, and offers another model. The roles are saved through
// the program's commands and the local model imported into the library.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { bridgeCall, callGate, openPage, parseArgs, textBecomes, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const peer = spawn(args["http-peer"], ["--stand-in", "openai"], { stdio: ["pipe", "pipe", "inherit"] });
const base = await new Promise((resolve, reject) => {
  let out = "";
  peer.stdout.on("data", (d) => {
    out += d;
    if (out.includes("\n")) resolve(out.split("\n")[0].trim());
  });
  peer.on("exit", (code) => reject(new Error(`mvd-http-peer exited with ${code}`)));
  setTimeout(() => reject(new Error("mvd-http-peer: no address within 120 s")), 120000);
});

const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, address, problems, dataDir } = session;

// The roles saved through the command the runtime panel calls (the panel
// has its own test), then the page started again on them.
async function saveRoles({ runtime, front, frontRuntime, agent }) {
  const remote = "openai-compatible";
  const saved = await bridgeCall(page, "runtime_settings_save", {
    update: {
      runtime_id: runtime, front_model: front, coding_model: agent, base_url: `${base}/v1`, api_key: null, clear_api_key: false,
      front_runtime_id: frontRuntime, agent_runtime_id: remote, vision_runtime_id: "", vision_model_id: "", fast_runtime_id: "", fast_model_id: "",
    },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete");
}

const probe = callGate();
await watchIpc(page, {
  model_capability_probe: async (route) => {
    await probe.passed();
    return route.continue();
  },
});

async function run() {
  await page.goto(address);
  await page.waitForSelector(".app-shell");
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete");
  await saveRoles({ runtime: "openai-compatible", front: "front-model", frontRuntime: "openai-compatible", agent: "agent-model" });
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="models"]');
  await textBecomes(page, "#frontModelCapability .capability-state", "Non testé");
  await textBecomes(page, "#codingModelCapability .capability-state", "Non testé");
  assert.equal(await page.isEnabled("#probeFrontBtn"), true);

  probe.hold();
  try {
    await page.click("#probeFrontBtn");
    await textBecomes(page, "#probeFrontBtn", "Chargement…");
    assert.equal(await page.isDisabled("#probeCodingBtn"), true);
  } finally {
    probe.release();
  }
  await textBecomes(page, "#frontModelCapability .capability-state", "✓ Compatible");
  await textBecomes(page, "#probeFrontBtn", "Tester le modèle");

  await page.click("#probeCodingBtn");
  await textBecomes(page, "#codingModelCapability .capability-state", "Agent non compatible : le modèle n’accepte pas la sélection d’outil.");
  await page.locator('[data-settings-group="models"]').nth(1).screenshot({ path: join(args.artifacts, "capabilities.png") });

  // A local model imported into the library and made the Discussion model,
  // whose file the user then deletes.
  const folder = join(dataDir, "models");
  mkdirSync(folder, { recursive: true });
  const source = join(folder, "supprime.gguf");
  execFileSync(args["tiny-gguf"], [source]);
  const imported = await bridgeCall(page, "model_store_import", { path: source });
  assert.equal(imported.ok, true, JSON.stringify(imported));
  const gone = imported.value?.path ?? source;
  await saveRoles({ runtime: "mvd-local-gguf", front: gone, frontRuntime: "mvd-local-gguf", agent: "agent-model" });
  rmSync(gone);
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete");
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="models"]');
  await textBecomes(page, "#frontModelCapability .capability-state", "Modèle indisponible");
  assert.equal(await page.textContent("#frontModelCapability .capability-detail"), "Fichier GGUF introuvable.");
  assert.equal(await page.textContent("#frontModelCapability .chat-start-other"), "Choisir un autre modèle");
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
  console.log("capabilities page: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await page.screenshot({ path: join(args.artifacts, "capabilities-failure.png") }).catch(() => {});
} finally {
  await session.close();
  peer.stdin.end();
  peer.kill("SIGKILL");
}
process.exit(failed ? 1 : 0);
