// The wizard's checks, its last step and its calibration in Chromium over
// the real dispatcher, at 1366x768, from a fresh user's files and through
// the window's controls: the signed catalog holds the built-in catalog's two
// smallest entries (Discussion and Agent), the hub stand-in serves the tiny
// model under their file names, and the managed runtime's llama-server is
// the scripted stand-in, one script per file, whose "hold" turns never
// answer. The probe's limits go through the tool's clock seam
// (--probe-limits-ms): a first try waits 2 s for its chat, a second one at
// least 4 s, so that every time-out below is a turn that never answers,
// not a race.
//   1. The Discussion model's first probe gets no answer: the program tries
//      again with the longer wait and the role passes. The Agent model
//      answers neither try: its row says so in the Agent check's own words,
//      with "Tester le modèle" and "Choisir un autre modèle", and "Suivant"
//      is not held.
//   2. Optimisation on a machine without a GPU says there is nothing to
//      measure, and nothing else.
//   3. The last step lists each role once: Discussion ready, Agent with its
//      own reason and its two actions; then the Discussion file's
//      calibration shows its tier and a share of its budget that moves,
//      and "Passer la mesure" stops it, the configuration kept.
//   4. An Agent question whose model still does not answer is refused in
//      the Agent check's words with the same two buttons; "Tester le
//      modèle" passes, and the question sent again is answered.
//   5. A calibration started from the library is stopped by a Discussion
//      question, which is answered; then the calibration starts again by
//      itself and runs to its end.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { PROBE_TURNS, agentChats, useStandInRuntime } from "./agent-stand-in.mjs";
import { askLocalModel, bridgeCall, chatReady, firstAnswer, openPage, parseArgs, runMain, textBecomes, typeAndSend, waitFor, wizardControlsOutside } from "./browser.mjs";
import { AGENT_ID, FRONT_ID, startSmallCatalog } from "./peers.mjs";
import { wizardRoad } from "./wizard-road.mjs";

const args = parseArgs(process.argv.slice(2));
const scratch = mkdtempSync(join(tmpdir(), "mvd-wizard-checks-"));
const catalog = await startSmallCatalog(scratch, { catalogEndpoint: args["catalog-endpoint"], hubPeer: args["hub-peer"], tinyGguf: args["tiny-gguf"] });
const { entries, settings } = catalog;
process.env.MVD_HF_HUB_URL = catalog.hubUrl;

const HOLD = { hold: true };
const FRONT_ANSWER = "Bonjour, ici le modèle de discussion.";
const AGENT_ANSWER = "Bonjour, ici le modèle agent.";
const answers = (text) => Array.from({ length: 20 }, () => ({ content: text }));
// Discussion: a first probe unanswered, the second try passes, the
// wizard's question, the wizard's calibration (never answered: skipped),
// the library's calibration (never answered: stopped by the question),
// then answers.
const FRONT_TURNS = [HOLD, ...PROBE_TURNS, { content: FRONT_ANSWER }, HOLD, HOLD, ...answers(FRONT_ANSWER)];
// Agent: both tries of the wizard's probe unanswered, the turn's own try
// unanswered, then a probe that passes ("Tester le modèle") and answers.
const AGENT_TURNS = [HOLD, HOLD, HOLD, ...PROBE_TURNS, ...answers(AGENT_ANSWER)];
const byModel = {};
for (const entry of entries) for (const file of entry.files) byModel[file.file] = entry.catalog_id === FRONT_ID ? FRONT_TURNS : AGENT_TURNS;
// A tokenizer, so that a calibration fills its 8K tier and then waits for
// its generation, which never answers.
const runtimeDir = useStandInRuntime(scratch, args["http-peer"], [], byModel, { tokenizer: true });

const session = await openPage({
  mvdIpc: args["mvd-ipc"],
  web: args.web,
  artifacts: args.artifacts,
  viewport: { width: 1366, height: 768 },
  machineArgs: ["--catalog-settings", settings, "--probe-limits-ms", "250,500"],
  onboarded: false,
  dataDir: join(scratch, "data"),
});
const { page } = session;
const shot = (name) => page.screenshot({ path: join(args.artifacts, name) });
const next = () => page.click("#onboarding .onboard-next");
const nextEnabled = () => page.isEnabled("#onboarding .onboard-next");
const atStep = async (name) => {
  await page.waitForSelector(`#onboarding .onboard-step.is-current[data-step="${name}"]`);
  assert.deepEqual(await wizardControlsOutside(page), [], `the ${name} step: controls outside the window`);
};
let frontFile = "";
let agentFile = "";
let frontPath = "";

// The wizard's rows as the user reads them: role, state, buttons.
const rows = (selector) =>
  page.$$eval(selector, (items) =>
    items.map((n) => ({
      role: n.dataset.role,
      text: n.querySelector(".onboard-check-state, .onboard-role-state")?.textContent ?? "",
      buttons: [...n.querySelectorAll("button")].map((b) => b.textContent),
    })),
  );

async function run() {
  await page.goto(session.address);
  await wizardRoad(page, { look: async (step) => assert.deepEqual(await wizardControlsOutside(page), [], `the ${step} step: controls outside the window`) }).toProfile();
  await page.check("#onboarding .onboard-choice.is-recommended input");
  assert.equal(await page.textContent("#onboarding .onboard-selected"), "2 IA sélectionnées");
  await next();
  await atStep("install");
  await waitFor(() => nextEnabled(), 120000, "the files installed and the roles bound");
  const bound = (await bridgeCall(page, "runtime_settings_get", {})).value ?? {};
  frontPath = String(bound.front_model ?? "");
  frontFile = basename(frontPath);
  agentFile = basename(String(bound.coding_model ?? ""));
  assert.ok(entries.find((e) => e.catalog_id === FRONT_ID).files.some((f) => f.file === frontFile), JSON.stringify(bound));
  assert.ok(entries.find((e) => e.catalog_id === AGENT_ID).files.some((f) => f.file === agentFile), JSON.stringify(bound));
  await next();

  // --- 1. the checks -------------------------------------------------------------
  await atStep("verify");
  await waitFor(() => nextEnabled(), 240000, "the checks settled");
  assert.deepEqual(await rows("#onboarding .onboard-check"), [
    { role: "front", text: "✓ Compatible", buttons: [] },
    { role: "agent", text: "Agent non compatible : le modèle n’a pas répondu à temps.", buttons: ["Tester le modèle", "Choisir un autre modèle"] },
  ]);
  // The Discussion model's second try was a whole probe of its own.
  assert.equal(agentChats(runtimeDir, frontFile).length, 1 + PROBE_TURNS.length);
  assert.equal(agentChats(runtimeDir, agentFile).length, 2);
  assert.doesNotMatch(await page.textContent("#onboarding .onboard-body"), /MODEL_REQUEST_TIMEOUT|Analyse du modèle/);
  await shot("wizard-checks-1-verify.png");
  await next();

  // --- 2. Optimisation without a GPU -----------------------------------------------
  await atStep("optimize");
  assert.equal(await page.textContent("#onboarding .onboard-no-gpu"), "Aucun GPU compatible : l’optimisation mesure des réglages de GPU, il n’y a rien à mesurer sur cette machine. La configuration actuelle est conservée.");
  assert.equal(await page.$("#onboarding .onboard-bench-standard"), null);
  assert.equal(await page.$("#onboarding .onboard-issue:not([hidden])"), null);
  // One way on: the footer's « Suivant », none inside the text.
  const onward = await page.$$eval("#onboarding button", (n) => n.filter((b) => b.checkVisibility() && b.textContent.trim() === "Suivant").map((b) => b.className));
  assert.deepEqual(onward, ["onboard-next"]);
  await next();

  // --- 3. the last step ---------------------------------------------------------------
  await atStep("ready");
  await page.waitForFunction(() => !document.querySelector("#onboarding .onboard-ready")?.classList.contains("is-asking"), null, { timeout: 120000 });
  assert.equal(await page.textContent("#onboarding .onboard-ready"), "Prêt, sauf : Agent.");
  assert.deepEqual(await rows("#onboarding .onboard-role"), [
    { role: "front", text: "✓ Prêt", buttons: [] },
    { role: "agent", text: "Agent non compatible : le modèle n’a pas répondu à temps.", buttons: ["Tester le modèle", "Choisir un autre modèle"] },
  ]);
  // The Discussion file is measured now, in the background: its tier and
  // a share of its budget that moves.
  const measuring = `#onboarding .onboard-measure[data-path="${frontPath}"] .onboard-measure-state`;
  await page.waitForFunction((s) => /^Contexte 8K · .* · \d+ % du délai de 3 min$/.test(document.querySelector(s)?.textContent ?? ""), measuring, { timeout: 60000 });
  const first = await page.textContent(measuring);
  await page.waitForFunction(({ s, was }) => (document.querySelector(s)?.textContent ?? was) !== was, { s: measuring, was: first }, { timeout: 30000 });
  assert.equal(await nextEnabled(), true, "the calibration holds nothing back");
  await shot("wizard-checks-3-ready.png");
  await page.click("#onboarding .onboard-measure-skip");
  await waitFor(async () => (await page.$$eval("#onboarding .onboard-measure-state", (n) => n.map((x) => x.textContent))).every((t) => t === "Mesure passée : la configuration actuelle est conservée."), 60000, "the calibration skipped");
  assert.equal((await bridgeCall(page, "model_calibration_status", { modelFile: frontPath })).value?.phase, "cancelled");
  await next();
  await page.waitForSelector("#onboarding", { state: "detached" });
  await chatReady(page);

  // --- 4. an Agent question, refused in the Agent check's words -----------------
  await page.click("#modeTrigger");
  await page.click('#modeMenu .mode-option[data-mode="agent"]');
  const refused = await askLocalModel(page, "Bonjour");
  assert.equal(refused.notice, true);
  assert.equal(refused.text, "Agent bloqué : Agent non compatible : le modèle n’a pas répondu à temps.\nVérifiez les capacités du modèle avec « Tester le modèle ».");
  const notice = "#messages .chat-message.notice";
  assert.deepEqual(await page.$$eval(`${notice} button`, (b) => b.map((x) => x.textContent)), ["Tester le modèle", "Choisir un autre modèle"]);
  await shot("wizard-checks-4-refused.png");
  await page.click(`${notice} .chat-probe-btn`);
  await textBecomes(page, `${notice} .chat-probe-result`, "✓ Compatible", 60000);
  assert.equal(await page.inputValue("#prompt"), "Bonjour", "the question waits in the composer again");
  await page.click("#newChatBtn");
  await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message").length === 0);
  const answered = await askLocalModel(page, "Bonjour");
  assert.equal(answered.notice, false, answered.text);
  assert.equal(answered.text.trim(), AGENT_ANSWER);

  // --- 5. a question goes before a calibration ----------------------------------------
  await page.click('.nav-btn[data-view="library"]');
  await page.click('[data-library="installed"]');
  const row = page.locator(`#modelStorage .stored-model[data-path="${frontPath}"]`);
  await row.locator(".calibrate-model").click();
  await page.waitForFunction(() => /^Contexte 8K · /.test(document.querySelector("#benchmarkBody .calibration-phase")?.textContent ?? ""), null, { timeout: 60000 });
  await page.click("#benchmarkClose");
  await page.click('.nav-btn[data-view="chat"]');
  await page.click("#newChatBtn");
  await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message").length === 0);
  await page.click("#modeTrigger");
  await page.click('#modeMenu .mode-option[data-mode="ask"]');
  await typeAndSend(page, "Bonjour");
  const { text, notice: failed } = await firstAnswer(page);
  assert.equal(failed, false, text);
  assert.equal(text.trim(), FRONT_ANSWER);
  // Once the answer is shown, the stopped calibration starts again by itself
  // and runs to its end.
  let status = null;
  await waitFor(async () => {
    status = (await bridgeCall(page, "model_calibration_status", { modelFile: frontPath })).value;
    return status?.phase === "done";
  }, 120000, "the calibration taken up again").catch((e) => assert.fail(`${e.message}: ${JSON.stringify(status)}`));
  assert.deepEqual(session.problems, []);
}

async function main() {
  try {
    await run();
  } catch (error) {
    await page.screenshot({ path: join(args.artifacts, "wizard-checks-failure.png") }).catch(() => {});
    for (const [name, chats] of [[frontFile, agentChats(runtimeDir, frontFile)], [agentFile, agentChats(runtimeDir, agentFile)]])
      console.error(`${name}: ${chats.length} chats`);
    throw error;
  } finally {
    await session.close();
    catalog.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

runMain(main, "wizard checks", args.artifacts);
