// The agent switch from the composer's model menu in Chromium, over the real
// dispatcher and the real llama-server: "Mes préréglages" lists the presets
// with the selected one ticked, choosing B moves the agent onto it, a preset
// whose model does not load shows its notice and "Revenir au préréglage
// précédent", which switches back, and saving the selected preset in the
// editor applies it ("Préréglage enregistré et appliqué"). agent-presets.json is read after each step.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { openPage, parseArgs, requireLocalRuntime, waitFor } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
requireLocalRuntime(args["mvd-ipc"]);

const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, address, problems, dataDir } = session;
const scratch = dirname(dataDir);
const presetsPath = join(dataDir, "agent-presets.json");
const active = () => JSON.parse(readFileSync(presetsPath, "utf8")).active_id;

function preset(id, name, model_file) {
  return { id, name, model_file, runtime_id: "mvd-local-gguf", backend: "cpu", gpu_mode: "auto", gpu_ids: [], split_mode: "",
    tensor_split: [], gpu_layers: 0, cpu_weights: "auto", cpu_moe_layers: 0, cpu_moe_all: false, tested_note: "" };
}

const menuText = () => page.evaluate(() => document.getElementById("profileMenu")?.textContent ?? "");
async function menuSays(want) {
  await page
    .waitForFunction((w) => (document.getElementById("profileMenu")?.textContent ?? "").includes(w), want, { timeout: 45000 })
    .catch(async () => assert.fail(`menu: want "${want}", has "${await menuText()}"`));
}
async function openMenu() {
  if (await page.isHidden("#profileMenu")) await page.click("#profileTrigger");
  await menuSays("Mes préréglages");
}
const ticked = () => page.evaluate(() =>
  [...document.querySelectorAll('#profileMenu [data-switch-preset][aria-checked="true"]')].map((e) => e.dataset.switchPreset));

async function run() {
  const models = join(scratch, "models");
  mkdirSync(models, { recursive: true });
  const a = join(models, "alpha.gguf");
  const b = join(models, "beta.gguf");
  const broken = join(models, "broken.gguf");
  execFileSync(args["tiny-gguf"], [a]);
  execFileSync(args["tiny-gguf"], [b]);
  writeFileSync(broken, "not a model");
  writeFileSync(presetsPath, JSON.stringify({ active_id: "A", presets: [preset("A", "Alpha", a), preset("B", "Bêta", b), preset("C", "Cassé", broken)] }));
  const instance = { id: "inst-a", model_file: a, runtime_id: "mvd-local-gguf", roles: ["agent"], gpu_mode: "auto", gpu_ids: [],
    cpu_weights: "auto", context_tokens: 1024, backend: "cpu", split_mode: "", tensor_split: [], gpu_layers: 0, manual: true };
  writeFileSync(join(dataDir, "model-placement.json"), JSON.stringify({ placements: [], instances: [instance] }));

  await page.goto(address);
  await page.waitForFunction(() => document.documentElement.dataset.interactive === "true");
  await openMenu();
  await menuSays("Bêta");
  assert.deepEqual(await ticked(), ["A"]);

  // Choosing the selected preset sends nothing; choosing B switches.
  await page.click('#profileMenu [data-switch-preset="A"]');
  await page.waitForTimeout(300);
  assert.equal(active(), "A");
  await page.click('#profileMenu [data-switch-preset="B"]');
  await waitFor(() => active() === "B", 90000, "the switch to B");
  await page.waitForFunction(() => document.querySelector('#profileMenu [data-switch-preset="B"]')?.getAttribute("aria-checked") === "true", null, { timeout: 45000 });
  // The presets read again tick B before the switch's answer keeps its model.
  const kept = () => page.evaluate(() => localStorage.getItem("mvd.codingModel"));
  await waitFor(async () => (await kept()) === b, 60000, "the switched model kept by the page")
    .catch(async (e) => assert.fail(`${e.message}: ${await kept()}`));
  await page.screenshot({ path: join(args.artifacts, "preset-switch-menu.png") });

  // A preset that does not load: the notice, the configuration put back, the way back.
  await openMenu();
  await page.click('#profileMenu [data-switch-preset="C"]');
  await menuSays("Revenir au préréglage précédent");
  assert.match(await menuText(), /Chargement impossible\. /);
  assert.equal(active(), "B");
  await page.screenshot({ path: join(args.artifacts, "preset-switch-failed.png") });
  await page.click("#profileMenu [data-switch-back]");
  // The click starts the switch at once; the rows come back when it ends.
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll("#profileMenu [data-switch-preset]")];
    return rows.length === 3 && rows.every((r) => !r.disabled);
  }, null, { timeout: 90000 });
  assert.doesNotMatch(await menuText(), /Revenir au préréglage précédent/);
  assert.doesNotMatch(await menuText(), /Chargement impossible/);
  assert.equal(active(), "B");

  // Saving the selected preset in the editor applies it again.
  await page.click('.nav-btn[data-view="library"]');
  await page.click('[data-library="configurations"]');
  await page.click('#savedModelsPanel [data-preset-open="edit"][data-id="B"]');
  await page.waitForSelector("#presetDialog .preset-editor input[name=name]");
  await page.fill("#presetDialog input[name=name]", "Bêta du soir");
  await page.click("#presetDialog .preset-editor button[type=submit]");
  await page
    .waitForFunction(() => (document.getElementById("presetDialog")?.textContent ?? "").includes("Préréglage enregistré et appliqué"), null, { timeout: 90000 })
    .catch(async () => assert.fail(`dialog: ${await page.textContent("#presetDialog")}`));
  assert.equal(active(), "B");
  assert.equal(JSON.parse(readFileSync(presetsPath, "utf8")).presets[1].name, "Bêta du soir");
  assert.deepEqual(problems.filter((p) => !p.includes("Chargement impossible")), [], "no console error");
}

try {
  await run();
  console.log("ok: preset switch in Chromium");
} catch (error) {
  await page.screenshot({ path: join(args.artifacts, "preset-switch-failure.png") }).catch(() => {});
  console.error(error);
  process.exitCode = 1;
} finally {
  await session.close();
}
