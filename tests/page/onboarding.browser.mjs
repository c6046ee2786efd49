// The first-run wizard and the automatic configuration dialog in Chromium
// over the real dispatcher, at 1366x768, from a fresh user's files: a
// signed catalog (mvd-catalog-endpoint --payload) holds the built-in
// catalog's two smallest entries verbatim and the hub stand-in serves the
// tiny model under their file names, with a real llama-server behind the
// managed runtime.
//   1. The wizard opens by itself, every control inside the window; it goes
//      Matériel → Usage (no Agent alone offered for "Assistant") → Profil
//      ("Rapide") → Installation → Vérification (the probe) → Optimisation
//      (nothing to measure without a GPU) → Prêt, which it says once the
//      chat's model answered its question, then measures the file in the
//      background, and "Commencer" records the profile; a question then
//      gets the model's answer.
//   2. The next start does not open it.
//   3. The preview shows a simulated problem where it happens, ends on
//      "Prêt, sauf : …" for the role whose check it failed, and leaves the
//      data folder byte for byte.
//   4. The automatic configuration dialog: a proposal whose model is not
//      installed says its download; its installation shows the file's
//      progress, and "Annuler" leaves the configuration byte for byte;
//      asked again it installs the file and applies the proposal.
//   5. "Relancer l'assistant" opens the wizard again; its automatic choice
//      reuses the agent model installed above and applies it; "Quitter l'assistant" asks
//      first. The dialog then applies a proposal and the role cards show it.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { askLocalModel, bridgeCall, openPage, parseArgs, textBecomes, waitFor, wizardControlsOutside } from "./browser.mjs";
import { chooseContext } from "./context-choice.mjs";
import { AGENT_ID, FRONT_ID, startSmallCatalog } from "./peers.mjs";

const args = parseArgs(process.argv.slice(2));
const server = process.env.MVD_LLAMA_SERVER ?? "";
const runtimeDir = join(dirname(args["mvd-ipc"]), "mvd-local-gguf");
if (server === "" || !existsSync(server) || !existsSync(join(runtimeDir, "runtime-manifest.json"))) {
  if (process.env.MVD_REQUIRE_DEV_DEPENDENCIES === "1") assert.fail("no llama-server or managed runtime package under CI");
  console.log("SKIPPED: MVD_LLAMA_SERVER or the managed runtime package is missing");
  process.exit(77);
}

const scratch = mkdtempSync(join(tmpdir(), "mvd-onboarding-page-"));
const catalog = await startSmallCatalog(scratch, { catalogEndpoint: args["catalog-endpoint"], hubPeer: args["hub-peer"], tinyGguf: args["tiny-gguf"] });
const { entries, settings } = catalog;
process.env.MVD_HF_HUB_URL = catalog.hubUrl;
// Its standard input takes fault lines.
const hub = catalog.hub;

// Every file of a folder with its bytes.
function snapshot(dir) {
  const files = {};
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const path = join(d, name);
      if (statSync(path).isDirectory()) walk(path);
      else files[relative(dir, path)] = readFileSync(path).toString("base64");
    }
  };
  walk(dir);
  return files;
}

const session = await openPage({
  mvdIpc: args["mvd-ipc"],
  web: args.web,
  artifacts: args.artifacts,
  viewport: { width: 1366, height: 768 },
  machineArgs: ["--catalog-settings", settings],
  onboarded: false,
});
const { page, address, problems, dataDir } = session;
const shot = (name) => page.screenshot({ path: join(args.artifacts, name) });

// Every shown control of the wizard lies inside the window.
async function wizardFits(what) {
  assert.deepEqual(await wizardControlsOutside(page), [], `${what}: controls outside the window`);
}

const current = () => page.getAttribute("#onboarding .onboard-step.is-current", "data-step");
async function atStep(name) {
  await page.waitForSelector(`#onboarding .onboard-step.is-current[data-step="${name}"]`);
  await wizardFits(`the ${name} step`);
}
const next = () => page.click("#onboarding .onboard-next");
const nextEnabled = () => page.isEnabled("#onboarding .onboard-next");

async function pickUsage(usage) {
  await atStep("usage");
  assert.equal(await nextEnabled(), false, "no usage, no next");
  await page.check(`#onboarding .onboard-usage input[value="${usage}"]`);
  await next();
}

// The catalog in force is the signed one (the start-up refresh fetched it).
async function signedCatalog() {
  await waitFor(async () => {
    const view = await bridgeCall(page, "model_catalog_view", {});
    const ids = (view.value?.models ?? []).filter((m) => m.in_catalog).map((m) => m.catalog_id);
    return ids.length === 2 && ids.includes(FRONT_ID) && ids.includes(AGENT_ID);
  }, 60000, "the signed catalog in force");
}

async function run() {
  // --- 1. the first start --------------------------------------------------------
  await page.goto(address);
  await atStep("hardware");
  assert.equal(await page.textContent("#onboarding .onboard-title"), "Bienvenue dans Mirvalde");
  assert.match(await page.textContent("#onboarding .onboard-body"), /Matériel détecté[\s\S]*Aucun GPU détecté/);
  assert.notEqual((await page.textContent("#onboarding .onboard-path")).trim(), "—", "the models folder");
  await shot("onboarding-hardware.png");
  await signedCatalog();
  await next();
  await pickUsage("assistant");
  await atStep("profile");
  // The automatic choices read, none is offered for this usage (each is an
  // Agent alone), and one choice of the step is the recommended one.
  await page.waitForFunction(() => !document.querySelector("#onboarding .onboard-body")?.textContent.includes("Chargement…"));
  assert.equal(await page.$('#onboarding [data-choice^="choice:"]'), null, "no Agent alone for the usage Assistant");
  assert.equal(await page.$$eval("#onboarding .onboard-choice.is-recommended", (n) => n.length), 1);
  await page.check('#onboarding [data-choice="rapide"] input');
  assert.equal(await page.textContent("#onboarding .onboard-selected"), "1 IA sélectionnée");
  assert.match(await page.textContent('#onboarding [data-choice="rapide"]'), /Qwen2\.5 0\.5B/);
  await shot("onboarding-profile.png");
  await next();
  await atStep("install");
  await textBecomes(page, "#onboarding .onboard-file .onboard-file-state", "✓ Installé", 60000);
  await waitFor(() => nextEnabled(), 60000, "the roles bound");
  await shot("onboarding-installed.png");
  await next();

  // The probe through the wizard. Unseeded sampling sometimes answers
  // nothing, so the user tests the model again from its row.
  await atStep("verify");
  const probed = () => page.textContent('#onboarding .onboard-check[data-role="front"] .onboard-check-state');
  for (let attempt = 0; ; attempt++) {
    await waitFor(() => nextEnabled(), 400000, "the probe");
    if ((await probed()) === "✓ Compatible" || attempt === 2) break;
    await page.click('#onboarding .onboard-check[data-role="front"] .onboard-role-probe');
  }
  assert.equal(await probed(), "✓ Compatible");
  await next();
  await atStep("optimize");
  await next();
  await atStep("ready");
  // The same sampling may answer the wizard's question with nothing: the
  // user asks it again from the last step.
  const answered = () => page.waitForFunction(() => !document.querySelector("#onboarding .onboard-ready")?.classList.contains("is-asking"), null, { timeout: 240000 });
  for (let attempt = 0; ; attempt++) {
    await answered();
    if ((await page.textContent("#onboarding .onboard-ready")) === "Mirvalde est prêt." || attempt === 2) break;
    assert.equal(await page.textContent('#onboarding .onboard-role[data-role="front"] .onboard-role-state'), "Réponse Front AI vide.");
    await page.click("#onboarding .onboard-retry");
    await page.waitForSelector("#onboarding .onboard-ready.is-asking", { state: "attached", timeout: 30000 });
  }
  assert.equal(await page.textContent("#onboarding .onboard-ready"), "Mirvalde est prêt.");
  // Then the installed file's calibration, which gives the context its
  // server starts with, in the background (the tiny model's outcome is the
  // runtime's business; the wizard shows it either way).
  await page.waitForSelector("#onboarding .onboard-measure");
  assert.equal(await page.$$eval("#onboarding .onboard-measure", (n) => n.length), 1);
  await shot("onboarding-ready.png");
  await page.click("#onboarding .onboard-next");
  await page.waitForSelector("#onboarding", { state: "detached" });
  const state = JSON.parse(readFileSync(join(dataDir, "onboarding-state.json"), "utf8"));
  assert.deepEqual(state, { schema: 1, completed: true, profile: "rapide" });

  // A question in "Question" mode gets the model's answer. The fixture's
  // byte vocabulary spends about one token per character of the front
  // prompt, past the 4096 a model starts with before its context is planned
  // or calibrated: the user gives it room from the composer first.
  await page.click("#modeTrigger");
  await page.click('#modeMenu .mode-option[data-mode="ask"]');
  await chooseContext(page, 16384);
  const answer = await askLocalModel(page, "Bonjour");
  assert.equal(answer.notice, false, `the turn failed: ${answer.text}`);
  assert.match(answer.text, /^\s*(bonjour\s*)+$/);
  await shot("onboarding-chat-answer.png");

  // --- 2. the next start -----------------------------------------------------------
  const asked = page.waitForResponse((r) => r.url().endsWith("/ipc") && (r.request().postData() ?? "").includes('"onboarding_status"'));
  await page.reload();
  const reply = await (await asked).json();
  assert.equal(reply.value?.required, false, JSON.stringify(reply));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await page.$("#onboarding"), null, "the wizard stays closed");
  // The answered model is stopped, so that no work blocks the applies below.
  await bridgeCall(page, "local_runtime_stop", {});

  // --- 3. the preview ----------------------------------------------------------------
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="general"]');
  await page.waitForLoadState("networkidle");
  const before = snapshot(dataDir);
  await page.click("#onboardingPreview");
  await atStep("hardware");
  assert.equal(await page.textContent("#onboarding .onboard-preview-note"), "Aperçu : rien ne sera installé ni enregistré.");
  await next();
  await pickUsage("coder");
  await atStep("profile");
  await page.waitForSelector('#onboarding [data-choice^="choice:"]');
  await page.check('#onboarding [data-choice^="choice:"] input');
  await page.selectOption("#onboardingSimulation", "disk");
  await next();
  await atStep("install");
  await textBecomes(page, "#onboarding .onboard-issue-text", "Espace disque insuffisant.");
  assert.equal(await nextEnabled(), false);
  await shot("onboarding-preview-disk.png");
  await page.selectOption("#onboardingSimulation", "probe");
  await page.click("#onboarding .onboard-retry");
  await waitFor(() => nextEnabled(), 60000, "the simulated installation");
  await next();
  await atStep("verify");
  await textBecomes(page, "#onboarding .onboard-issue-text", "La vérification n'a pas certifié ce rôle.");
  await page.selectOption("#onboardingSimulation", "benchmark");
  await next();
  await atStep("optimize");
  await page.click("#onboarding .onboard-bench-standard");
  await textBecomes(page, "#onboarding .onboard-issue-text", "L'optimisation n'a pas abouti. La configuration déjà valide est conservée.");
  await page.click("#onboarding .onboard-skip");
  // The role whose check failed is said plainly on the last step, once,
  // with its own reason.
  await atStep("ready");
  assert.equal(await page.textContent("#onboarding .onboard-ready"), "Prêt, sauf : Agent.");
  assert.deepEqual(
    await page.$$eval("#onboarding .onboard-role", (n) => n.map((x) => [x.dataset.role, x.querySelector(".onboard-role-state")?.textContent])),
    [["agent", "la vérification ne l'a pas certifié"]],
  );
  await shot("onboarding-preview-ready-except.png");
  await page.click("#onboarding .onboard-next");
  await page.waitForSelector("#onboarding", { state: "detached" });
  await page.waitForLoadState("networkidle");
  assert.deepEqual(snapshot(dataDir), before, "the preview wrote nothing");

  // --- 4. the dialog installs what a proposal needs -------------------------------------
  // Each proposal says what it downloads; "Installer puis appliquer" shows the
  // file's progress with "Annuler", which leaves the configuration byte for
  // byte. Asked again, it installs the file and applies the proposal.
  // A cancelled download keeps its partial under cache/ to resume from.
  const config = () => Object.fromEntries(Object.entries(snapshot(dataDir)).filter(([name]) => !name.startsWith("cache/")));
  const configBefore = config();
  const coderFile = entries.find((e) => e.catalog_id === AGENT_ID).files[0].file;
  const coderRepo = entries.find((e) => e.catalog_id === AGENT_ID).repository;
  hub.stdin.write(`stall-after ${coderRepo}/${coderFile} 64\n`);
  await page.click("#autoSetupPc");
  await page.waitForSelector("#iaAutoDialog .ia-auto-choice");
  assert.match(await page.textContent("#iaAutoDialog .ia-auto-choice .ia-auto-choice-download"), /^Téléchargement nécessaire : \d/);
  assert.equal(await page.textContent("#iaAutoDialog .ia-auto-apply"), "Installer puis appliquer");
  await page.click("#iaAutoDialog .ia-auto-apply");
  await page.waitForSelector("#iaAutoDialog .ia-auto-progress .onboard-file.is-active");
  // The row names the catalog's model and its size; its file is one hover away.
  const coder = entries.find((e) => e.catalog_id === AGENT_ID);
  assert.match(await page.textContent("#iaAutoDialog .ia-auto-progress .onboard-file-name"), new RegExp(`^${coder.display_name.replace(/[.]/g, "\\.")} · [\\d,]+ Mo$`));
  assert.equal(await page.getAttribute("#iaAutoDialog .ia-auto-progress .onboard-file-name", "title"), coderFile);
  await shot("auto-config-installing.png");
  await page.click("#iaAutoDialog .ia-auto-cancel-download");
  await textBecomes(page, "#iaAutoDialog .ia-auto-result", "Le téléchargement a été annulé. Les modèles déjà valides sont conservés.", 60000);
  assert.deepEqual(config(), configBefore, "the cancelled installation changed nothing");
  hub.stdin.write("clear\n");
  await page.click("#iaAutoDialog .ia-auto-apply");
  await page.waitForFunction(() => document.querySelector("#iaAutoDialog .ia-auto-result")?.textContent.startsWith("Appliqué"), null, { timeout: 120000 });
  await shot("auto-config-installed.png");
  const installed = await bridgeCall(page, "runtime_settings_get", {});
  assert.ok(String(installed.value?.coding_model ?? "").endsWith(coderFile), JSON.stringify(installed));
  await page.click("#iaAutoDialog .ia-auto-close");

  // --- 5. the wizard again, and an apply -------------------------------------------
  await page.click("#onboardingRedo");
  await atStep("hardware");
  await next();
  await pickUsage("coder");
  await atStep("profile");
  await page.waitForSelector('#onboarding [data-choice^="choice:"]');
  await page.check(`#onboarding [data-choice^="choice:${AGENT_ID}:"] input`);
  await next();
  await atStep("install");
  // The dialog above installed its file: the row says so, and downloads nothing.
  await textBecomes(page, "#onboarding .onboard-file .onboard-file-state", "✓ Installé", 60000);
  assert.deepEqual(await page.$$eval("#onboarding .onboard-file", (n) => n.map((x) => x.className)), ["onboard-file is-reused"]);
  await waitFor(() => nextEnabled(), 30000, "the choice applied");
  const applied = await bridgeCall(page, "runtime_settings_get", {});
  assert.match(applied.value?.coding_model ?? "", /qwen2\.5-coder-0\.5b-instruct-q4_k_m\.gguf$/, JSON.stringify(applied));
  await page.click("#onboarding .onboard-exit-btn");
  await page.waitForSelector("#onboarding .onboard-exit");
  assert.equal(await page.textContent("#onboarding .onboard-exit-title"), "Quitter l’assistant ?");
  await page.click("#onboarding .onboard-exit-stay");
  assert.equal(await current(), "install");
  await page.click("#onboarding .onboard-exit-btn");
  await page.click("#onboarding .onboard-exit-confirm");
  await page.waitForSelector("#onboarding", { state: "detached" });
  // Leaving keeps the profile that was finished.
  assert.equal(JSON.parse(readFileSync(join(dataDir, "onboarding-state.json"), "utf8")).profile, "rapide");

  await page.click("#autoSetupPc");
  await page.waitForSelector("#iaAutoDialog .ia-auto-choice");
  await page.click("#iaAutoDialog .ia-auto-apply");
  await page.waitForFunction(() => document.querySelector("#iaAutoDialog .ia-auto-result")?.textContent.startsWith("Appliqué"), null, { timeout: 30000 });
  await shot("auto-config-applied.png");
  await page.click("#iaAutoDialog .ia-auto-close");
  await page.click('[data-settings-tab="models"]');
  await waitFor(async () => /Qwen2\.5-Coder 0\.5B|qwen2\.5-coder-0\.5b/i.test(await page.textContent("#roleCards")), 60000, "the agent's role card");
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
  console.log("onboarding page: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await page.screenshot({ path: join(args.artifacts, "onboarding-failure.png") }).catch(() => {});
} finally {
  await session.close();
  catalog.stop();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
