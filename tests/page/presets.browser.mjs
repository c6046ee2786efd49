// The presets in Chromium over the real dispatcher: the library's
// "Configurations" tab and its cards, and "Mes préréglages" saving the
// agent's placement, creating, renaming, duplicating, deleting (cancel
// keeps it, confirm removes it) and editing a preset that is not selected;
// agent-presets.json is read after each step. Screenshots of the dialog
// and the cards are kept in the artifacts folder.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { openPage, parseArgs, waitFor } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, address, problems, dataDir } = session;
const scratch = dirname(dataDir);
const presetsPath = join(dataDir, "agent-presets.json");
const model = join(scratch, "models", "tiny-code.gguf");

const onDisk = () => JSON.parse(readFileSync(presetsPath, "utf8"));
const names = () => onDisk().presets.map((p) => p.name);
const idOf = (name) => onDisk().presets.find((p) => p.name === name)?.id;
const dialogText = () => page.evaluate(() => document.getElementById("presetDialog")?.textContent ?? "");
async function dialogSays(want) {
  await page
    .waitForFunction((w) => (document.getElementById("presetDialog")?.textContent ?? "").includes(w), want, { timeout: 45000 })
    .catch(async () => assert.fail(`dialog: want "${want}", has "${await dialogText()}"`));
}
const row = (name) => page.locator("#presetDialog .preset-list li", { has: page.locator(".preset-name", { hasText: new RegExp(`^${name}$`) }) });

async function run() {
  await page.goto(address);
  await page.waitForFunction(() => document.documentElement.dataset.interactive === "true");
  await page.click('.nav-btn[data-view="library"]');
  await page.click('[data-library="configurations"]');
  await page.waitForFunction(() => (document.getElementById("savedModelsPanel")?.textContent ?? "").includes("Aucune configuration sauvegardée"));
  assert.match(await page.textContent("#savedModelsPanel"), /Créez un préréglage pour choisir votre modèle et enregistrer ses réglages GPU et RAM\./);

  // The agent's instance, then the tab again: the store seeds itself from it.
  mkdirSync(dirname(model), { recursive: true });
  writeFileSync(model, "GGUF\u0003\u0000\u0000\u0000");
  const instance = {
    id: "inst-1", model_file: model, runtime_id: "mvd-local-gguf", roles: ["agent"], gpu_mode: "auto", gpu_ids: [],
    cpu_weights: "auto", context_tokens: 8192, backend: "", split_mode: "", tensor_split: [], gpu_layers: 20, manual: false,
  };
  writeFileSync(join(dataDir, "model-placement.json"), JSON.stringify({ placements: [], instances: [instance] }));
  await page.click('[data-library="installed"]');
  await page.click('[data-library="configurations"]');
  await page.waitForSelector("#savedModelsPanel .saved-model-card");
  assert.deepEqual(names(), ["tiny-code"]);
  const card = await page.textContent("#savedModelsPanel .saved-model-card");
  for (const part of ["tiny-code", "Sélectionné", "tiny-code.gguf", "Automatique", "Configurer", "Tester le contexte", "Supprimer"])
    assert.ok(card.includes(part), `card has ${part}: ${card}`);

  // The dialog.
  await page.click('#savedModelsPanel [data-preset-open="list"]');
  await dialogSays("Mes préréglages");
  await dialogSays("Retrouvez vos configurations dans le chat. Le contexte se choisit séparément.");
  await dialogSays("tiny-code.gguf · sélectionné");

  // Save the current placement under a name; a blank name sends nothing.
  await page.click("#presetDialog [data-preset-save-current]");
  assert.equal(await page.getAttribute("#presetDialog .preset-naming input", "placeholder"), "Ex. Code quotidien");
  await page.fill("#presetDialog .preset-naming input", "   ");
  await page.click("#presetDialog .preset-naming button[type=submit]");
  await page.waitForTimeout(300);
  assert.deepEqual(names(), ["tiny-code"]);
  await page.fill("#presetDialog .preset-naming input", "Code quotidien");
  await page.click("#presetDialog .preset-naming button[type=submit]");
  await waitFor(() => names().length === 2, 30000, "the saved placement");
  assert.deepEqual(names(), ["tiny-code", "Code quotidien"]);
  await dialogSays("Enregistrement réussi");

  // Create a new preset through the editor.
  await page.click('#presetDialog [data-preset-open="new"]');
  await dialogSays("Nouveau préréglage");
  await page.waitForSelector("#presetDialog select[name=model_file] option", { state: "attached" });
  await page.fill("#presetDialog input[name=name]", "  Nuit  ");
  await page.click("#presetDialog .preset-editor button[type=submit]");
  await dialogSays("Enregistrement réussi");
  assert.deepEqual(names(), ["tiny-code", "Code quotidien", "Nuit"]);
  assert.equal(onDisk().presets[2].model_file, model);
  assert.equal(onDisk().active_id, idOf("tiny-code"));

  // Rename and duplicate from the list.
  await page.click('#presetDialog [data-preset-close]');
  await page.click('#savedModelsPanel [data-preset-open="list"]');
  await row("Code quotidien").locator("[data-preset-rename]").click();
  await page.fill("#presetDialog .preset-naming input", "Code");
  await page.click("#presetDialog .preset-naming button[type=submit]");
  await waitFor(() => names()[1] === "Code", 30000, "the rename");
  await row("Code").locator("[data-preset-duplicate]").click();
  await waitFor(() => names().length === 4, 30000, "the copy");
  assert.deepEqual(names(), ["tiny-code", "Code", "Nuit", "Code copie"]);

  // Delete: cancel keeps it, confirm removes it.
  await row("Code copie").locator("[data-preset-delete]").click();
  await page.waitForSelector("dialog.preset-confirm[open]");
  const confirmText = await page.textContent("dialog.preset-confirm");
  for (const line of ["Supprimer cette configuration ?", "Vous allez supprimer la configuration « Code copie ».", "Le fichier du modèle et les résultats des tests seront conservés."])
    assert.ok(confirmText.includes(line), line);
  await page.screenshot({ path: join(args.artifacts, "presets-confirm.png") });
  await page.click("dialog.preset-confirm button[value=cancel]");
  await page.waitForTimeout(300);
  assert.equal(names().length, 4);
  await row("Code copie").locator("[data-preset-delete]").click();
  await page.click("dialog.preset-confirm button[value=confirm]");
  await dialogSays("Configuration supprimée");
  assert.deepEqual(names(), ["tiny-code", "Code", "Nuit"]);

  // Edit a preset that is not selected.
  await row("Nuit").locator('[data-preset-open="edit"]').click();
  await page.waitForSelector("#presetDialog .preset-editor");
  assert.equal(await page.textContent("#presetDialog h2"), "Nuit");
  await page.click("#presetDialog .preset-advanced summary");
  await page.fill("#presetDialog input[name=gpu_layers]", "33");
  await page.selectOption("#presetDialog select[name=cpu_weights]", "forbidden");
  await page.check("#presetDialog input[name=cpu_moe_all]");
  await page.click("#presetDialog .preset-editor button[type=submit]");
  await dialogSays("Le placement des experts en RAM nécessite d’autoriser les poids en RAM.");
  assert.equal(onDisk().presets[2].gpu_layers, 0, "a refused form sends nothing");
  await page.uncheck("#presetDialog input[name=cpu_moe_all]");
  await page.screenshot({ path: join(args.artifacts, "presets-editor.png") });
  await page.click("#presetDialog .preset-editor button[type=submit]");
  await dialogSays("Enregistrement réussi");
  assert.equal(onDisk().presets[2].gpu_layers, 33);
  assert.equal(onDisk().presets[2].cpu_weights, "forbidden");

  // Back on the list, and the cards behind it.
  await dialogSays("Mes préréglages");
  await page.screenshot({ path: join(args.artifacts, "presets-dialog.png") });
  await page.click('#presetDialog [data-preset-close]');
  await page.waitForFunction(() => document.querySelectorAll("#savedModelsPanel .saved-model-card").length === 3);
  assert.match(await page.textContent("#savedModelsPanel"), /Poids uniquement sur GPU/);
  await page.locator("#savedModelsPanel").screenshot({ path: join(args.artifacts, "presets-cards.png") });
  assert.deepEqual(problems, [], "no console error");
}

try {
  await run();
  console.log("ok: presets in Chromium");
} catch (error) {
  await page.screenshot({ path: join(args.artifacts, "presets-failure.png") }).catch(() => {});
  console.error(error);
  process.exitCode = 1;
} finally {
  await session.close();
}
