// The measures of the context and what the automatic configuration offers,
// in Chromium over the real dispatcher, at 1366x768, from a fresh user's
// files and through the window's controls. The managed runtime's
// llama-server is the scripted stand-in (one script per model file, with a
// tokenizer so that a calibration fills its tier); the hub stand-in serves
// the model files.
//   --scenario stop: « Calibrer » on an installed row of a model never
//     probed, while the start still probes it (its first turn never
//     answers), then a question in « Question » mode to the Discussion
//     model (another file, proved by « Tester le modèle »): the stop ends the
//     probe and the run before any tier, the question is answered, and once
//     the answer is shown the calibration starts again by itself and stores
//     the model's record.
//   --scenario busy: the wizard to « Mirvalde est prêt. » beside processes
//     that keep every processor busy, with a tier limit of 2 s (mvd-ipc's
//     --calibration-tier-limit-s) and a generation that never answers: the
//     background measure says in a muted note that the busy machine cut it
//     and that it will start again, the last step shows no failure, and
//     « Quitter l’assistant » does not say the configuration is unfinished.
//   --scenario offer: on a machine without a GPU and with 64 GiB free (a
//     fixture /proc and /sys), the catalog's two small entries after Devstral
//     Small 24B and Qwen2.5-Coder 3B: the automatic choices put Devstral
//     after the Agent that fits, with the library's « ⚠ Très lent
//     probable », and « Rapide », which has no Agent, says so for « Coder ».
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import { join } from "node:path";
import { PROBE_TURNS, agentChats, proveRoleModel, useStandInRuntime } from "./agent-stand-in.mjs";
import {
  bridgeCall,
  chatReady,
  firstAnswer,
  openPage,
  parseArgs,
  runMain,
  typeAndSend,
  waitFor,
  wizardControlsOutside,
} from "./browser.mjs";
import { installTinyFromHub, startSmallCatalog, startTinyHub } from "./peers.mjs";
import { wizardRoad } from "./wizard-road.mjs";

const args = parseArgs(process.argv.slice(2));
const scenario = args.scenario;
assert.ok(["stop", "busy", "offer"].includes(scenario), `unknown scenario ${scenario}`);
const scratch = mkdtempSync(join(tmpdir(), `mvd-measures-${scenario}-`));
const ANSWER = "Bonjour, ici le modèle.";
const answers = (text) => Array.from({ length: 20 }, () => ({ content: text }));
const HOLD = { hold: true };
// Names of their own: a test elsewhere that stops its "tiny.gguf" stops
// every server of ours serving a file of that name.
const FRONT_FILE = "measures-front-Q8_0.gguf";
const MEASURED_FILE = "measures-other-Q8_0.gguf";
const BUSY_NOTE = "Mesure interrompue : la machine était occupée. Elle reprendra plus tard.";

// A calibration's fill sends the filler lines; the probe and the questions never do.
const isFill = (chat) => chat.body.includes("Contexte controle ");

let session = null;
let page = null;
const stops = [];
const shot = (name) => page.screenshot({ path: join(args.artifacts, `measures-${scenario}-${name}.png`) });

// One busy loop per processor, in processes of their own.
function startHogs() {
  const hogs = [];
  for (let i = 0; i < availableParallelism(); i++) hogs.push(spawn(process.execPath, ["-e", "for (;;) {}"], { stdio: "ignore" }));
  return () => {
    for (const h of hogs) h.kill("SIGKILL");
  };
}

const look = async (step) => assert.deepEqual(await wizardControlsOutside(page), [], `${step}: controls outside the window`);
const road = () => wizardRoad(page, { look });

// --- stop ------------------------------------------------------------------------

async function stop() {
  // The Discussion model answers; the other model's calibration probes it
  // first, and that probe's chat never answers. Each model's probe, then
  // answers (the resumed calibration's fill takes one).
  const runtimeDir = useStandInRuntime(scratch, args["http-peer"], [], {
    [FRONT_FILE]: [...PROBE_TURNS, ...answers(ANSWER)],
    [MEASURED_FILE]: [HOLD, ...PROBE_TURNS, ...answers("Fin.")],
  }, { tokenizer: true });
  const hub = startTinyHub(args["hub-peer"], args["tiny-gguf"], [FRONT_FILE, MEASURED_FILE]);
  stops.push(hub.stop);
  process.env.MVD_HF_HUB_URL = await hub.url();
  session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, viewport: { width: 1366, height: 768 } });
  page = session.page;
  await page.goto(session.address);
  await chatReady(page);
  const front = await installTinyFromHub(page, FRONT_FILE);
  const measured = await installTinyFromHub(page, MEASURED_FILE);
  // The Discussion model chosen and proved, as a user does.
  await proveRoleModel(page, "ask", front);

  await page.click('.nav-btn[data-view="library"]');
  await page.click('[data-library="installed"]');
  const row = page.locator(`#modelStorage .stored-model[data-path="${measured}"]`);
  await row.locator(".calibrate-model").click();
  await page.waitForSelector("#benchmarkModal:not(.hidden)");
  // The start probes the model: its first chat is on its way and held.
  await waitFor(() => agentChats(runtimeDir, MEASURED_FILE).length === 1, 60000, "the start's probe asked the model");
  await shot("1-probing");
  await page.click("#benchmarkClose");

  await page.click('.nav-btn[data-view="chat"]');
  await typeAndSend(page, "Bonjour");
  const { text, notice } = await firstAnswer(page);
  assert.equal(notice, false, text);
  assert.equal(text.trim(), ANSWER);
  // The stopped run measured nothing: no fill, and its probe was not tried again.
  const before = agentChats(runtimeDir, MEASURED_FILE);
  assert.equal(before.filter(isFill).length, 0, "a fill of the stopped run");
  assert.equal(before.length, 1, before.map((c) => c.body.slice(0, 80)).join(" | "));
  assert.equal((await bridgeCall(page, "model_calibration_status", { modelFile: measured })).value?.record ?? null, null);
  await shot("2-answered");

  // Once the answer is shown, the calibration starts again by itself: its
  // probe, then its tier, stored.
  let status = null;
  await waitFor(async () => {
    status = (await bridgeCall(page, "model_calibration_status", { modelFile: measured })).value;
    return (status?.record?.tiers ?? []).length > 0 && status.phase === "done";
  }, 120000, "the calibration taken up again").catch((e) => assert.fail(`${e.message}: ${JSON.stringify(status)}`));
  assert.ok(agentChats(runtimeDir, MEASURED_FILE).some(isFill), "the resumed calibration filled its tier");
  await page.click('.nav-btn[data-view="library"]');
  await page.click('[data-library="installed"]');
  await row.locator(".calibration-card-result").waitFor({ timeout: 30000 });
  await shot("3-measured");
}

// --- busy ------------------------------------------------------------------------

async function busy() {
  const catalog = await startSmallCatalog(scratch, { catalogEndpoint: args["catalog-endpoint"], hubPeer: args["hub-peer"], tinyGguf: args["tiny-gguf"] });
  stops.push(catalog.stop);
  process.env.MVD_HF_HUB_URL = catalog.hubUrl;
  // Each model: its probe, the first question's answer, then generations
  // that never answer (the background measure's).
  const byModel = {};
  for (const entry of catalog.entries)
    for (const file of entry.files) byModel[file.file] = [...PROBE_TURNS, { content: ANSWER }, ...Array.from({ length: 10 }, () => HOLD)];
  useStandInRuntime(scratch, args["http-peer"], [], byModel, { tokenizer: true });
  session = await openPage({
    mvdIpc: args["mvd-ipc"],
    web: args.web,
    artifacts: args.artifacts,
    viewport: { width: 1366, height: 768 },
    machineArgs: ["--catalog-settings", catalog.settings, "--calibration-tier-limit-s", "2"],
    onboarded: false,
    dataDir: join(scratch, "data"),
  });
  page = session.page;
  await page.goto(session.address);
  await road().throughInstall({ frontName: "Qwen2.5 0.5B", agentName: "Qwen2.5-Coder 0.5B" });
  await road().toLastStep(240000);
  await look("ready");
  // The machine is busy from here on.
  const stopHogs = startHogs();
  stops.push(stopHogs);
  await page.waitForFunction(() => !document.querySelector("#onboarding .onboard-ready")?.classList.contains("is-asking"), null, { timeout: 120000 });
  assert.equal(await page.textContent("#onboarding .onboard-ready"), "Mirvalde est prêt.");
  const waiting = page.locator("#onboarding .onboard-measure.is-waiting").first();
  await waiting.waitFor({ timeout: 240000 });
  assert.equal(await waiting.locator(".onboard-measure-state").textContent(), BUSY_NOTE);
  // A note, not a failure: no red line on the last step.
  assert.equal(await page.$$eval("#onboarding .onboard-measure.is-failed, #onboarding .onboard-role.is-failed", (n) => n.length), 0);
  assert.equal(await page.textContent("#onboarding .onboard-ready"), "Mirvalde est prêt.");
  const muted = await waiting.locator(".onboard-measure-state").evaluate((n) => getComputedStyle(n).color);
  const danger = await page.evaluate(() => {
    const probe = document.createElement("span");
    probe.style.color = "var(--mono-danger)";
    document.body.append(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  });
  assert.notEqual(muted, danger, "the note is drawn in the danger colour");
  await shot("1-ready-busy");
  await page.click("#onboarding .onboard-exit-btn");
  assert.equal(
    await page.textContent("#onboarding .onboard-exit-body"),
    "Mirvalde est prêt : la configuration est enregistrée. Tu pourras relancer l’assistant depuis les paramètres.",
  );
  await shot("2-quit");
  stopHogs();
  await page.click("#onboarding .onboard-exit-confirm");
  await page.waitForSelector("#onboarding", { state: "detached" });
}

// --- offer -----------------------------------------------------------------------

async function offer() {
  // Devstral first, then an Agent of 3B that fits (the choices keep the
  // models of 3B and more when there are some).
  const first = ["devstral-small-24b", "qwen2.5-coder-3b"];
  const catalog = await startSmallCatalog(scratch, { catalogEndpoint: args["catalog-endpoint"], hubPeer: args["hub-peer"], tinyGguf: args["tiny-gguf"], first });
  stops.push(catalog.stop);
  process.env.MVD_HF_HUB_URL = catalog.hubUrl;
  const machine = join(scratch, "machine");
  mkdirSync(join(machine, "proc"), { recursive: true });
  mkdirSync(join(machine, "sys"), { recursive: true });
  writeFileSync(join(machine, "proc", "meminfo"), "MemTotal:       67108864 kB\nMemFree:        65011712 kB\nMemAvailable:   65011712 kB\nSwapTotal:             0 kB\nSwapFree:              0 kB\n");
  writeFileSync(join(machine, "proc", "cpuinfo"), "processor\t: 0\nmodel name\t: test\n");
  session = await openPage({
    mvdIpc: args["mvd-ipc"],
    web: args.web,
    artifacts: args.artifacts,
    viewport: { width: 1366, height: 768 },
    machineArgs: ["--catalog-settings", catalog.settings, "--proc-root", join(machine, "proc"), "--sys-root", join(machine, "sys"), "--nvml-library", join(machine, "no-nvml.so")],
    onboarded: false,
    dataDir: join(scratch, "data"),
  });
  page = session.page;
  await page.goto(session.address);
  await road().toProfile({ catalogModels: 4 });
  const view = (await bridgeCall(page, "model_catalog_view", {})).value;
  assert.equal(view.models.find((m) => m.catalog_id === "devstral-small-24b")?.fit, "very_slow", JSON.stringify(view.models.map((m) => [m.catalog_id, m.fit])));
  await page.waitForSelector("#onboarding .onboard-auto-choices .onboard-choice");
  const cards = await page.$$eval("#onboarding .onboard-auto-choices .onboard-choice", (nodes) =>
    nodes.map((n) => ({ title: n.querySelector(".onboard-choice-title")?.textContent ?? "", slow: [...n.querySelectorAll(".onboard-choice-fact.is-slow")].map((f) => f.textContent) })),
  );
  assert.deepEqual(cards, [
    { title: "Qwen2.5-Coder 3B", slow: [] },
    { title: "Devstral Small 24B", slow: ["⚠ Très lent probable"] },
  ]);
  // « Rapide » has no Agent, and « Coder » needs one: its card says so.
  const rapide = await page.textContent('#onboarding .onboard-choice[data-choice="rapide"]');
  assert.ok(rapide.includes("Agent : ce profil n’en prévoit pas sur cette machine"), rapide);
  await page.locator("#onboarding .onboard-auto-choices").scrollIntoViewIfNeeded();
  await shot("1-profile");
}

async function main() {
  try {
    if (scenario === "stop") await stop();
    else if (scenario === "busy") await busy();
    else await offer();
    assert.deepEqual(session.problems, []);
  } catch (error) {
    if (page !== null) await shot("failure").catch(() => {});
    throw error;
  } finally {
    if (session !== null) await session.close();
    for (const s of stops) s();
    rmSync(scratch, { recursive: true, force: true });
  }
}

runMain(main, `measures (${scenario})`, args.artifacts);
