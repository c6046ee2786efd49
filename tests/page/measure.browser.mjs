// Measuring and tuning an installed model from the library, in Chromium over
// the real dispatcher, from a fresh user's files, with the hub stand-in
// serving the tiny model (downloaded through Bibliothèque › Explorer as a
// user does, then chosen as the Discussion model in the composer's menu,
// which plans its instance) and the real llama-server of the managed
// runtime package:
//   --scenario calibrate: "Calibrer" on the installed row runs a real
//     calibration; the benchmark modal follows it in words (never a stage
//     name of the run), the record is stored (model_calibration_status
//     gives it), it recommends 8K and its line shows on the row; "Appliquer
//     la recommandation" saves its context on the model's instance;
//     "Tester" asks before the long test and runs nothing when declined.
//   --scenario tune: on a machine with one NVIDIA card (the stand-in NVIDIA
//     library) and no CUDA build, "Optimiser" on the installed row runs a
//     standard benchmark, which ends at once as failed, then the file's
//     capability probe; "Profils GPU / RAM" shows the instance's three
//     offload profiles and records the chosen one.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bridgeCall, openPage, parseArgs, requireLocalRuntime, textBecomes, waitFor } from "./browser.mjs";
import { installTinyFromHub, startTinyHub } from "./peers.mjs";

const args = parseArgs(process.argv.slice(2));
requireLocalRuntime(args["mvd-ipc"]);
delete process.env.MVD_MANAGED_RUNTIME_DIR;
process.env.LLAMA_ARG_THREADS = "2"; // the machine is shared
const scenario = args.scenario;
assert.ok(["calibrate", "tune"].includes(scenario), `unknown scenario ${scenario}`);

const scratch = mkdtempSync(join(tmpdir(), "mvd-measure-page-"));
const hub = startTinyHub(args["hub-peer"], args["tiny-gguf"]);

const machineArgs = [];
if (scenario === "tune") {
  mkdirSync(join(scratch, "sys"), { recursive: true });
  const nvml = join(scratch, "nvml-script");
  writeFileSync(nvml, ["driver 580.97", "device NVIDIA GeForce RTX 3060", `total ${12 * 2 ** 30}`, `free ${11000 * 2 ** 20}`, "cc 8 6", ""].join("\n"));
  process.env.FAKE_NVML_SCRIPT = nvml;
  machineArgs.push("--nvml-library", args["fake-nvml"], "--sys-root", join(scratch, "sys"));
}

// The download, chosen as the Discussion model in the composer's menu (the
// role's instance is planned then), then the installed row.
async function download(page, dataDir) {
  const model = await installTinyFromHub(page);
  await page.click('.nav-btn[data-view="chat"]');
  await page.click("#modeTrigger");
  await page.click('#modeMenu .mode-option[data-mode="ask"]');
  await page.click("#profileTrigger");
  await page.locator(`#profileMenu [data-choose-model="${model}"]`).click();
  await waitFor(() => {
    try {
      return JSON.parse(readFileSync(join(dataDir, "runtime-selection.json"), "utf8")).front_role?.model_id === model;
    } catch {
      return false;
    }
  }, 60000, "the Discussion role saved");
  await page.click('.nav-btn[data-view="library"]');
  await page.click('[data-library="installed"]');
  const row = page.locator(`#modelStorage .stored-model[data-path="${model}"]`);
  await row.waitFor();
  return { model, row };
}

async function calibrate(page, dataDir, shot) {
  const { model, row } = await download(page, dataDir);
  assert.equal(await bridgeCall(page, "model_calibration_status", { modelFile: model }).then((s) => s.value?.record ?? null), null);
  // Every phase line the modal shows, as it shows it.
  await page.evaluate(() => {
    window.__phases = [];
    const seen = () => {
      const text = document.querySelector("#benchmarkBody .calibration-phase")?.textContent ?? null;
      if (text !== null && window.__phases[window.__phases.length - 1] !== text) window.__phases.push(text);
    };
    new MutationObserver(seen).observe(document.getElementById("benchmarkBody"), { childList: true, subtree: true, characterData: true });
  });
  await row.locator(".calibrate-model").click();
  await page.waitForSelector("#benchmarkModal:not(.hidden)");
  // While it runs the row's buttons wait, and the modal offers its stops.
  assert.equal(await row.locator(".calibrate-model").isDisabled(), true);
  assert.equal(await page.isVisible("#benchmarkStop"), true);
  await page.waitForFunction(() => window.__phases.some((p) => p.startsWith("Contexte 8K · ")), null, { timeout: 240000, polling: 100 });
  await shot("calibration-progress.png");
  await page.waitForFunction(() => document.querySelector("#benchmarkBody .calibration-phase")?.textContent === "Terminé", null, { timeout: 300000 });
  const phases = await page.evaluate(() => window.__phases);
  assert.equal(phases[0], "Analyse du modèle…", phases.join(" | "));
  for (const p of phases) assert.doesNotMatch(p, /tier:|capabilities|generate|prepare|runtime|:\d/, phases.join(" | "));
  // The stage's own name stays in the technical details.
  assert.equal(await page.textContent("#benchmarkBody .calibration-raw .calibration-stage"), "done");
  assert.ok((await page.$$eval("#benchmarkBody .calibration-tiers li", (l) => l.length)) >= 1);

  let status = null;
  await waitFor(async () => (status = await bridgeCall(page, "model_calibration_status", { modelFile: model })).value?.record, 60000, "the calibration record")
    .catch((e) => assert.fail(`${e.message}: ${JSON.stringify(status)}`));
  const record = status.value?.record;
  assert.ok(record, JSON.stringify(status));
  assert.equal(record.model_path, model);
  assert.equal(record.tiers[0].tokens, 8192);
  const stored = JSON.parse(readFileSync(join(dataDir, "model-calibration.json"), "utf8"));
  assert.equal((Array.isArray(stored) ? stored : stored.records ?? []).length >= 1, true, JSON.stringify(stored).slice(0, 400));
  // The tiny model runs at 8K here: the run recommends it, and the row says so.
  assert.equal(record.valid, true, JSON.stringify(record));
  assert.ok(record.recommended_context >= 512, JSON.stringify(record));
  // The modal's poll can show the end before the run's own answer, which
  // draws the row again with its record and frees its buttons.
  const want = /^Réglage recommandé : Contexte 8K/;
  const resultLine = () => row.locator(".calibration-card-result").textContent({ timeout: 1000 });
  await waitFor(async () => want.test(await resultLine()), 60000, "the row's calibration line")
    .catch(async (e) => assert.fail(`${e.message}: ${await resultLine().catch(() => "no line")}`));
  assert.match(await resultLine(), want);
  await waitFor(async () => !(await row.locator(".calibrate-model").isDisabled()), 60000, "the row's calibrate button free again");
  await shot("calibration-done.png");

  // "Appliquer la recommandation" saves the result's context on the model's
  // one planned instance, after the user confirms.
  {
    const placement = join(dataDir, "model-placement.json");
    await page.click("#benchmarkApply");
    const question = page.locator("#benchmarkBody .benchmark-apply-confirm .benchmark-confirm");
    await question.waitFor({ timeout: 60000 });
    assert.match(await question.textContent(), /Enregistrer .*ce contexte pour le prochain chargement \?$/);
    await page.click("#benchmarkBody [data-benchmark-apply-confirm='yes']");
    await textBecomes(page, "#benchmarkBody .calibration-apply-note", "Contexte enregistré. Il sera utilisé au prochain chargement du modèle.");
    const saved = JSON.parse(readFileSync(placement, "utf8"));
    assert.equal(saved.instances.length, 1);
    assert.equal(saved.instances[0].context_tokens, record.recommended_context);
    console.log("the recommendation was applied");
  }
  await page.click("#benchmarkClose");
  await shot("calibration-card.png");

  // "Tester": the long test asks first, and runs nothing when declined.
  // (Accepted, it ends every server of the program on the machine, those
  // of other tests included: its run is left to the unit tests.)
  await row.locator(".context-test-model").click();
  await textBecomes(page, "#benchmarkBody .benchmark-confirm", "Le test va arrêter les modèles en cours d’exécution. Continuer ?");
  await shot("long-test-question.png");
  const before = await bridgeCall(page, "model_calibration_status", { modelFile: model });
  await page.click('#benchmarkBody [data-benchmark-confirm="cancel"]');
  await page.waitForSelector("#benchmarkModal.hidden", { state: "attached" });
  const after = await bridgeCall(page, "model_calibration_status", { modelFile: model });
  assert.equal(after.value.phase, before.value.phase);
  assert.deepEqual(after.value.record, before.value.record);
}

async function tune(page, dataDir, shot) {
  const { model, row } = await download(page, dataDir);
  await row.locator(".stored-model-bench").click();
  await page.waitForSelector(".bench-panel");
  await page.click(".bench-start");
  // No CUDA build for the card: the run ends at once, then the probe.
  await textBecomes(page, ".bench-progress", "Aucun GPU compatible : aucune configuration à mesurer.", 60000);
  await page.waitForFunction(() => /^Discussion [✓✗] · Agent [✓✗] · Vision [✓✗] · Appels d’outils [✓✗]$/.test(document.querySelector(".bench-probe")?.textContent ?? ""), null, { timeout: 240000 });
  const cache = await bridgeCall(page, "model_capability_cache_list", {});
  assert.ok(JSON.stringify(cache.value ?? "").includes(model), JSON.stringify(cache).slice(0, 400));
  await shot("benchmark-probe.png");
  await page.click(".bench-panel .bench-close");

  // The model's planned instance is the Discussion role's, chosen above.
  const placement = join(dataDir, "model-placement.json");
  await row.locator(".offload-open").click();
  const dialog = page.locator(".offload-dialog");
  await dialog.locator(".offload-row").nth(2).waitFor();
  const rows = await dialog.locator(".offload-row").evaluateAll((nodes) => nodes.map((n) => ({
    id: n.dataset.offloadProfile,
    title: n.querySelector(".offload-row-title")?.textContent,
    status: n.querySelector(".offload-row-status")?.textContent,
    available: !n.querySelector("input").disabled,
  })));
  assert.deepEqual(rows.map((r) => [r.id, r.title]), [["speed", "Priorité vitesse"], ["balanced", "Équilibré"], ["context", "Priorité contexte"]]);
  // Nothing measured on this machine: estimates, or unavailable.
  for (const r of rows) assert.equal(r.status, r.available ? "estimé" : "indisponible", JSON.stringify(rows));
  await shot("offload-dialog.png");
  const pick = rows.filter((r) => r.available).pop();
  await dialog.locator(`.offload-row[data-offload-profile="${pick.id}"] input`).check();
  await dialog.locator(".offload-apply").click();
  await textBecomes(page, ".offload-dialog .offload-note", "Profil enregistré. L’ancienne configuration a été sauvegardée. Le modèle n’a pas été relancé.");
  const saved = JSON.parse(readFileSync(placement, "utf8"));
  assert.equal(saved.instances.length, 1);
  assert.equal(saved.instances[0].offload_profile, pick.id);
  assert.equal(saved.instances[0].model_file, model);
  assert.ok(readdirSync(dataDir).some((f) => /^model-placement\.backup-offload-\d+\.json$/.test(f)), readdirSync(dataDir).join(","));
}

let failed = false;
let session = null;
try {
  process.env.MVD_HF_HUB_URL = await hub.url();
  session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, viewport: { width: 1366, height: 768 }, machineArgs });
  const { page, address, problems, dataDir } = session;
  for (const file of ["runtime-selection.json", "local-runtime.json", "model-placement.json", "model-calibration.json"]) {
    assert.equal(existsSync(join(dataDir, file)), false, file);
  }
  const shot = (name) => page.screenshot({ path: join(args.artifacts, `${scenario}-${name}`) });
  try {
    await page.goto(address);
    await page.waitForSelector(".app-shell");
    await page.waitForFunction(() => document.documentElement.dataset.interactive === "true");
    if (scenario === "calibrate") await calibrate(page, dataDir, shot);
    else await tune(page, dataDir, shot);
    assert.deepEqual(problems, []);
    console.log(`measure ${scenario}: ok`);
  } catch (error) {
    await shot("failure.png").catch(() => {});
    throw error;
  }
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  await session?.close();
  hub.stop();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
