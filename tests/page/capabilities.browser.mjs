// The capability line of the role cards in Chromium over the real
// dispatcher, with the OpenAI-compatible stand-in (mvd-http-peer) as the
// front and agent endpoint: Discussion reads "Non testé", its "Tester le
// modèle" button reads "Chargement…" while the probe runs, then the card
// reads "✓ Compatible"; the stand-in answers the forced tool turn in prose,
// so the Agent card shows that detail. A local Discussion model whose file
// the user deleted: the card says "Fichier GGUF introuvable.", the words a
// start of it gets, and offers another model.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { callGate, openPage, parseArgs, textBecomes, watchIpc } from "./browser.mjs";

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
const bound = (model) => ({ runtime_id: "openai-compatible", model_id: model });
writeFileSync(
  join(dataDir, "runtime-selection.json"),
  JSON.stringify({ runtime_id: "openai-compatible", base_url: `${base}/v1`, front_role: bound("front-model"), agent_role: bound("agent-model") }),
);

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

  const gone = join(dataDir, "supprime.gguf");
  writeFileSync(gone, "GGUF");
  writeFileSync(
    join(dataDir, "runtime-selection.json"),
    JSON.stringify({ runtime_id: "mvd-local-gguf", front_role: { runtime_id: "mvd-local-gguf", model_id: gone }, agent_role: bound("agent-model") }),
  );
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
