// The roles' presets in Chromium over the real dispatcher: the three
// "Configuration actuelle" cards, a preset given to "Vision" from its
// picker (role_preset_configure writes both files), "Désactiver" on the
// card, and the chat's role menu with its "✓". The catalog view and the
// model store's list are answered by the test (they name the tiny models
// as installed); everything else is the real program. Screenshots go to
// the artifacts folder.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { answerIpc, openPage, parseArgs, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, address, problems, dataDir } = session;
const scratch = dirname(dataDir);

function preset(id, name, model_file) {
  return { id, name, model_file, runtime_id: "mvd-local-gguf", backend: "cpu", gpu_mode: "auto", gpu_ids: [], split_mode: "",
    tensor_split: [], gpu_layers: 0, cpu_weights: "auto", cpu_moe_layers: 0, cpu_moe_all: false, tested_note: "" };
}
const selection = () => JSON.parse(readFileSync(join(dataDir, "runtime-selection.json"), "utf8"));
const cardTexts = () =>
  page.evaluate(() => [...document.querySelectorAll("#roleCards [data-role-card]")].map((c) => c.textContent));

async function run() {
  const models = join(scratch, "models");
  mkdirSync(models, { recursive: true });
  const a = join(models, "alpha.gguf");
  const v = join(models, "vue.gguf");
  execFileSync(args["tiny-gguf"], [a]);
  execFileSync(args["tiny-gguf"], [v]);
  writeFileSync(join(dataDir, "agent-presets.json"),
    JSON.stringify({ active_id: "A", presets: [preset("A", "Alpha", a), preset("V", "Vue nette", v)] }));
  const instance = { id: "inst-a", model_file: a, runtime_id: "mvd-local-gguf", roles: ["agent", "front"], gpu_mode: "auto", gpu_ids: [],
    cpu_weights: "auto", context_tokens: 0, backend: "cpu", split_mode: "", tensor_split: [], gpu_layers: 0, manual: true };
  writeFileSync(join(dataDir, "model-placement.json"), JSON.stringify({ placements: [], instances: [instance] }));
  const local = (model_id) => ({ runtime_id: "mvd-local-gguf", model_id });
  writeFileSync(join(dataDir, "runtime-selection.json"), JSON.stringify({
    runtime_id: "mvd-local-gguf", front_model: a, coding_model: a, base_url: "", api_key_configured: false,
    front_role: local(a), agent_role: local(a), vision_role: local(""), fast_role: local(a), fast_configured: true,
  }));

  const variant = (path) => ({ file: path.split("/").pop(), quant: "Q8_0", bytes: 1, fit: "fits", context_auto: 0, installed: true, installed_path: path });
  await watchIpc(page, {
    model_catalog_view: (route) => answerIpc(route, {
      models: [
        { catalog_id: "vue", display_name: "Vue", candidate_roles: ["vision"], installed: true, variants: [variant(v)] },
        { catalog_id: "alpha", display_name: "Alpha", candidate_roles: ["front", "agent"], installed: true, variants: [variant(a)] },
      ],
      profiles: [], free_disk_bytes: 0, storage_root: models,
    }),
    model_store_list: (route) => answerIpc(route, [
      { id: "1", repository: "r/alpha", file: "alpha.gguf", bytes: 1, path: a },
      { id: "2", repository: "r/vue", file: "vue.gguf", bytes: 1, path: v },
    ]),
  });

  await page.goto(address);
  await page.waitForFunction(() => document.documentElement.dataset.interactive === "true");
  await page.click('.nav-btn[data-view="library"]');
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="models"]');
  await page.waitForFunction(() => document.querySelectorAll("#roleCards [data-role-card]").length === 3);

  // The three cards in order, named by their presets.
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#roleCards [data-role-card] h5")].map((h) => h.textContent)),
    ["Agent", "Discussion", "Vision"]);
  // The cards are drawn before the presets and runtime settings are read,
  // each read drawing them again: wait for what all three then show.
  const AGENT_CARD = /^AgentAlphaContexte Auto · Local MVDChangerDésactiver$/;
  const FRONT_CARD = /^DiscussionAlphaContexte Auto · Local MVDChangerDésactiver$/;
  await waitFor(async () => {
    const [agent, front, vision] = await cardTexts();
    return AGENT_CARD.test(agent) && FRONT_CARD.test(front) && vision === "VisionDésactivéActiver";
  }, 60000, "the cards naming their presets").catch(async (error) => {
    throw new Error(`${error.message}: ${JSON.stringify(await cardTexts())}`);
  });
  const [agent, front, vision] = await cardTexts();
  assert.match(agent, AGENT_CARD);
  assert.match(front, FRONT_CARD);
  assert.equal(vision, "VisionDésactivéActiver");
  assert.equal(await page.textContent("#roleCards h4"), "Configuration actuelle");

  // The vision picker lists only the preset of an installed vision model.
  await page.click('#roleCards [data-role-card="vision"] [data-role-action="pick"]');
  await page.waitForSelector("#rolePresetPicker:not([hidden])");
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#rolePresetPicker [data-role-pick]")].map((b) => b.textContent)),
    ["Vue nette"]);
  assert.equal(await page.textContent("#rolePresetPicker h5"), "Préréglages");
  await page.locator('[data-settings-group="models"]').first().screenshot({ path: join(args.artifacts, "role-cards-picker.png") });
  await page.click('#rolePresetPicker [data-role-pick="V"]');
  await page.waitForSelector("#rolePresetPicker", { state: "hidden" });
  await page.waitForFunction(() => (document.querySelector('#roleCards [data-role-card="vision"]')?.textContent ?? "").includes("Vue nette"));
  assert.deepEqual(selection().vision_role, local(v));
  const placed = JSON.parse(readFileSync(join(dataDir, "model-placement.json"), "utf8")).instances;
  assert.deepEqual(placed.find((i) => i.model_file === v)?.roles, ["vision"]);

  // The chat's role menu: the vision preset ticked.
  await page.click('.nav-btn[data-view="chat"]');
  await page.waitForSelector('#composerSecondaryRoles [data-role-menu-open="vision"]');
  await page.click('#composerSecondaryRoles [data-role-menu-open="vision"]');
  await page.waitForSelector('#composerRoleMenus [data-role-menu="vision"]');
  assert.equal(await page.textContent("#composerRoleMenus .menu-group-title"), "Vision · Préréglages");
  const ticks = await page.evaluate(() =>
    [...document.querySelectorAll("#composerRoleMenus [data-role-menu-pick]")].filter((b) => b.textContent.includes("✓")).map((b) => b.dataset.roleMenuPick));
  assert.deepEqual(ticks, ["V"]);
  assert.equal(await page.textContent("#composerRoleMenus [data-role-menu-off]"), "Désactiver Vision");
  await page.locator("#composer").screenshot({ path: join(args.artifacts, "role-menu.png") });
  await page.click('#composerRoleMenus [data-role-menu-pick="V"]');
  await page.waitForSelector('#composerRoleMenus [data-role-menu="vision"]', { state: "detached" });

  // "Désactiver" on the card takes the role off.
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="models"]');
  await page.click('#roleCards [data-role-card="vision"] [data-role-action="disable"]');
  await page.waitForFunction(() => document.querySelector('#roleCards [data-role-card="vision"]')?.textContent === "VisionDésactivéActiver");
  assert.deepEqual(selection().vision_role, local(""));
  assert.deepEqual(selection().front_role, local(a));
  await page.screenshot({ path: join(args.artifacts, "roles-after.png") });
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
} catch (error) {
  failed = true;
  console.error(error);
  await page.screenshot({ path: join(args.artifacts, "roles-failure.png") }).catch(() => {});
} finally {
  await session.close();
}
process.exit(failed ? 1 : 0);
