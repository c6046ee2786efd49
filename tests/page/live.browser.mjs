// The live model cards in Chromium over the real dispatcher with a real
// llama-server serving the tiny model, installed from the hub stand-in and
// given to the Discussion and Agent roles from the composer's model menu:
// the card of the front and agent model is started from its "Démarrer"
// button and shows "Prêt"; its pin survives a reload; its stop asks first
// (the two-role warning through dialog:message): a no keeps it running, a
// yes stops it; with Discussion and Agent on two running files, at 1366x768
// the sidebar's two role cards show their buttons whole. A
// screenshot of the running card is kept in the artifacts folder.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { SKIP, answerIpc, chatReady, chooseComposerModel, openPage, parseArgs, waitFor, watchIpc } from "./browser.mjs";
import { cutBoxes } from "./page-checks.mjs";
import { installTinyFromHub, startTinyHub } from "./peers.mjs";

const args = parseArgs(process.argv.slice(2));
const server = process.env.MVD_LLAMA_SERVER ?? "";
if (server === "" || !existsSync(server)) {
  console.log("SKIPPED: MVD_LLAMA_SERVER is not set to a llama-server binary (./dev test builds and sets it)");
  process.exit(SKIP);
}
const WARNING = "Ce modèle est utilisé par Discussion et Agent.\nLes deux rôles seront arrêtés.";

// The managed runtime package that ./dev lays out beside mvd-ipc serves the
// real server; mvd-ipc inherits the variable.
const runtimeDir = join(dirname(args["mvd-ipc"]), "mvd-local-gguf");
if (!existsSync(join(runtimeDir, "runtime-manifest.json"))) {
  console.log(`SKIPPED: no managed runtime package at ${runtimeDir} (./dev lays it out)`);
  process.exit(SKIP);
}
process.env.MVD_MANAGED_RUNTIME_DIR = runtimeDir;

const hub = startTinyHub(args["hub-peer"], args["tiny-gguf"], ["tiny-Q8_0.gguf", "tiny-copy-Q8_0.gguf"]);
process.env.MVD_HF_HUB_URL = await hub.url();
const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, address, problems } = session;
let model = "";

const dialogs = [];
const calls = await watchIpc(page, { "dialog:message": (route) => answerIpc(route, dialogs.length > 0 ? dialogs.shift() : false) });
const callsOf = (cmd) => calls.filter((c) => c.cmd === cmd);
let card = "";
const stateText = () => page.textContent(`${card} .live-state`).catch(() => "");
async function stateBecomes(text, timeout = 60000) {
  await page
    .waitForFunction(({ sel, want }) => document.querySelector(`${sel} .live-state`)?.textContent === want, { sel: card, want: text }, { timeout })
    .catch(async () => assert.fail(`card state: want "${text}", has "${await stateText()}"`));
}
// Waits until the cards were asked for `n` more times than now: the poll
// never overlaps itself, so all but the last were answered and drawn.
async function refreshes(n) {
  const before = callsOf("model_live_cards").length;
  await waitFor(() => callsOf("model_live_cards").length >= before + n + 1, 60000, `${n} refreshes of the cards`);
}
async function showHardware() {
  await page.waitForSelector(".app-shell");
  await page.waitForFunction(() => document.documentElement.dataset.interactive === "true");
  await page.click('.nav-btn[data-view="hardware"]');
}

async function run() {
  await page.goto(address);
  await chatReady(page);
  // One file for both roles, as a user gives it.
  model = await installTinyFromHub(page);
  card = `#liveModels .live-card[data-model-file="${model}"]`;
  await page.click('.nav-btn[data-view="chat"]');
  await chooseComposerModel(page, "ask", model);
  await chooseComposerModel(page, "agent", model);
  await showHardware();
  await stateBecomes("Arrêté");
  assert.equal(await page.textContent(`${card} .live-roles`), "Discussion + Agent");
  assert.equal(await page.textContent("#liveModels .live-head h2"), "Modèles en direct");

  await page.click(`${card} [data-live-action="start"]`);
  await stateBecomes("Prêt", 150000);
  assert.deepEqual(callsOf("local_model_start").at(-1).args, { modelFile: model });
  assert.equal(await page.textContent(`${card} .live-backend`), "CPU");
  assert.match(await page.textContent(`${card} .live-details-line`), /^PID \d+ · .+ · CPU · http:\/\/127\.0\.0\.1:\d+\/v1 · /);
  // The card stays the same element across refreshes, its details kept open.
  await page.evaluate((sel) => {
    window.liveCardSeen = document.querySelector(sel);
    window.liveCardSeen.querySelector("details").open = true;
  }, card);
  await refreshes(2);
  assert.equal(await page.evaluate((sel) => document.querySelector(sel) === window.liveCardSeen, card), true, "the card was rebuilt");
  assert.equal(await page.evaluate((sel) => document.querySelector(`${sel} details`).open, card), true, "the details closed");
  await page.locator("#liveModels").screenshot({ path: join(args.artifacts, "live-models.png") });

  // A pin is kept across a reload.
  await page.click(`${card} [data-live-action="pin"]`);
  await page.waitForFunction((sel) => document.querySelector(`${sel} .live-pin`)?.getAttribute("aria-pressed") === "true", card);
  await page.reload();
  await showHardware();
  await stateBecomes("Prêt");
  assert.equal(await page.getAttribute(`${card} .live-pin`, "aria-pressed"), "true");
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("mvd.livePins"))).filter((p) => p.startsWith("model:")), [`model:${model}`]);
  assert.equal(await page.locator(`#liveModelsMini .live-card[data-model-file="${model}"]`).count(), 1, "the side panel lists it");

  // The stop asks first: no keeps the server, yes stops it.
  dialogs.push(false);
  await page.click(`${card} [data-live-action="stop"]`);
  await waitFor(() => callsOf("dialog:message").length > 0, 60000, "the stop's question");
  assert.equal(callsOf("dialog:message")[0]?.args.message, WARNING);
  assert.equal(callsOf("dialog:message")[0].args.buttons, "yes_no");
  // The answer was taken and the cards drawn again since.
  await refreshes(2);
  assert.equal(callsOf("local_model_stop").length, 0, "a no stops nothing");
  await stateBecomes("Prêt");
  dialogs.push(true);
  await page.click(`${card} [data-live-action="stop"]`);
  await stateBecomes("Arrêté", 30000);
  assert.deepEqual(callsOf("local_model_stop").at(-1).args, { modelFile: model });
  // The stopped card's buttons are drawn after its state.
  // A poll's answer asked before the stop never puts the running card back.
  await page.locator(`${card} [data-live-action="start"]`).waitFor();
  await refreshes(2);
  assert.equal(await page.locator(`${card} [data-live-action="start"]`).count(), 1, await stateText());

  // Discussion and Agent on two files, both running: at 1366x768 the
  // sidebar's two role cards show their buttons whole, beside the chat and
  // on the Matériel page alike.
  const other = await installTinyFromHub(page, "tiny-copy-Q8_0.gguf");
  await page.click('.nav-btn[data-view="chat"]');
  await chooseComposerModel(page, "agent", other);
  await showHardware();
  for (const file of [model, other]) {
    const each = `#liveModels .live-card[data-model-file="${file}"]`;
    await page.locator(`${each} [data-live-action="start"]`).click();
    await page.waitForFunction((sel) => document.querySelector(`${sel} .live-state`)?.textContent === "Prêt", each, { timeout: 150000 });
  }
  await page.setViewportSize({ width: 1366, height: 768 });
  for (const view of ["chat", "hardware"]) {
    await page.click(`.nav-btn[data-view="${view}"]`);
    await page.waitForFunction(() => document.querySelectorAll("#liveModelsMini .live-card [data-live-action=force]").length === 2);
    await page.screenshot({ path: join(args.artifacts, `live-sidebar-${view}-1366x768.png`) });
    assert.deepEqual(await page.evaluate(cutBoxes, "#liveModelsMini .live-card button"), [], `the sidebar's cards beside the ${view} view`);
  }
  assert.deepEqual(problems, []);
}

try {
  await run();
  console.log("live models in Chromium: ok");
} finally {
  await session.close();
  hub.stop();
}
