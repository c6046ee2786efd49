// The first-run wizard as a fresh user takes it, through its own controls
// only, kept in one place so that a change of its steps is made here once:
//   toProfile: "Matériel" (once the signed catalog is in force), the usages
//     « Assistant » and « Coder » (or those given), to the profile step;
//   throughInstall: "Matériel" (once the signed catalog is in force), the
//     usages « Assistant » and « Coder », the one recommended profile that
//     gives Discussion and Agent a file each, and their installation;
//     gives the two files the roles were bound to;
//   checksPassed: "Vérification" until both roles read « ✓ Compatible »;
//   throughReady: the rest of "Vérification", "Optimisation" left for
//     later, and « Mirvalde est prêt. » once the chat's model answered, then
//     the wizard closed (the files' calibration goes on in the background);
//   toLastStep: the rest of "Vérification" once its checks settled,
//     "Optimisation" left for later, to the last step;
//   quitDuringCalibration: on to the last step, then « Quitter l’assistant »
//     while a file's calibration runs there, confirmed.
// `look(step)` runs at each step once it is drawn (the caller's checks and
// screenshots).
import assert from "node:assert/strict";
import { basename } from "node:path";
import { bridgeCall, waitFor } from "./browser.mjs";

export function wizardRoad(page, { look = async () => {} } = {}) {
  const next = () => page.click("#onboarding .onboard-next");
  const nextEnabled = () => page.isEnabled("#onboarding .onboard-next");
  const atStep = (name) => page.waitForSelector(`#onboarding .onboard-step.is-current[data-step="${name}"]`);
  const state = (role) => page.textContent(`#onboarding .onboard-check[data-role="${role}"] .onboard-check-state`);
  const why = () => page.$$eval("#onboarding .onboard-tech-text", (n) => n.map((x) => x.textContent).join(" | "));

  // To the profile step once the signed catalog of `catalogModels` entries
  // is in force, `usages` checked, with its recommended choice drawn.
  async function toProfile({ catalogModels = 2, usages = ["assistant", "coder"] } = {}) {
    await atStep("hardware");
    await look("hardware");
    await waitFor(async () => {
      const view = await bridgeCall(page, "model_catalog_view", {});
      return (view.value?.models ?? []).filter((m) => m.in_catalog).length === catalogModels;
    }, 60000, "the signed catalog in force");
    await next();

    await atStep("usage");
    for (const usage of usages) await page.check(`#onboarding .onboard-usage input[value="${usage}"]`);
    await look("usage");
    await next();
    await atStep("profile");
    await page.waitForSelector("#onboarding .onboard-choice.is-recommended");
  }

  async function throughInstall({ frontName, agentName, installBound = 120000 }) {
    await toProfile();
    // The profile that fills Discussion and Agent with two files is the one
    // recommended, and the only one.
    assert.equal(await page.$$eval("#onboarding .onboard-choice-badge", (n) => n.length), 1, "one recommended choice");
    const both = await page.$$eval(
      "#onboarding .onboard-choice",
      (cards, names) => cards.filter((c) => c.textContent.includes(`Discussion : ${names[0]}`) && c.textContent.includes(`Agent : ${names[1]}`)).map((c) => c.dataset.choice),
      [frontName, agentName],
    );
    assert.ok(both.length > 0, "a profile with a Discussion and an Agent model");
    await page.check(`#onboarding [data-choice="${both[0]}"] input`);
    assert.equal(await page.textContent("#onboarding .onboard-selected"), "2 IA sélectionnées");
    await look("profile");
    await next();

    await atStep("install");
    await waitFor(() => nextEnabled(), installBound, "the files installed and the roles bound");
    assert.deepEqual(await page.$$eval("#onboarding .onboard-file-state", (n) => n.map((x) => x.textContent)), ["✓ Installé", "✓ Installé"]);
    // Each row names the catalog's model and its size; its file is one hover away.
    const rows = await page.$$eval("#onboarding .onboard-file-name", (n) => n.map((x) => [x.textContent, x.title]));
    assert.deepEqual(rows.map(([name]) => name.replace(/ · [\d,]+ (Mo|Go)$/, "")), [frontName, agentName], JSON.stringify(rows));
    assert.ok(rows.every(([name, file]) => / · [\d,]+ (Mo|Go)$/.test(name) && file.endsWith(".gguf")), JSON.stringify(rows));
    await look("install");
    const bound = (await bridgeCall(page, "runtime_settings_get", {})).value ?? {};
    await next();
    await atStep("verify");
    return { front: String(bound.front_model ?? ""), agent: String(bound.coding_model ?? ""), bound };
  }

  // The real capability probe of both roles.
  async function checksPassed(bound = 400000) {
    await waitFor(async () => (await state("front")) === "✓ Compatible" && (await state("agent")) === "✓ Compatible", bound, "both roles checked")
      .catch(async (e) => assert.fail(`${e.message}: ${await state("front").catch(() => "")} / ${await state("agent").catch(() => "")}: ${await why()}`));
  }

  async function throughReady({ verifyBound = 400000, readyBound = 240000 } = {}) {
    await waitFor(() => nextEnabled(), verifyBound, "the probes and the calibrations").catch(async (e) => assert.fail(`${e.message}: ${await why()}`));
    assert.equal(await state("front"), "✓ Compatible", await why());
    assert.equal(await state("agent"), "✓ Compatible", await why());
    await look("verify");
    await next();

    await atStep("optimize");
    await look("optimize");
    await next();

    // "prêt" once the chat's model answered a question.
    await atStep("ready");
    await page.waitForFunction(() => !document.querySelector("#onboarding .onboard-ready")?.classList.contains("is-asking"), null, { timeout: readyBound });
    assert.equal(await page.textContent("#onboarding .onboard-ready"), "Mirvalde est prêt.", await why());
    await look("ready");
    await next();
    await page.waitForSelector("#onboarding", { state: "detached" });
  }

  // From "Vérification" once its checks settled to the last step,
  // "Optimisation" left for later.
  async function toLastStep(bound = 400000) {
    await waitFor(() => nextEnabled(), bound, "the checks settled").catch(async (e) => assert.fail(`${e.message}: ${await why()}`));
    await next();
    await atStep("optimize");
    await look("optimize");
    await next();
    await atStep("ready");
  }

  // From the checks passed to the last step, where each file's calibration
  // runs in the background once the chat's model answered; the wizard quit
  // while one runs. Gives the file whose calibration was running.
  async function quitDuringCalibration(bound = 400000) {
    await toLastStep(bound);
    const running = page.locator("#onboarding .onboard-measure.is-running").first();
    await running.waitFor({ timeout: bound });
    const file = await running.getAttribute("data-path");
    await look("calibrating");
    await page.click("#onboarding .onboard-exit-btn");
    await page.click("#onboarding .onboard-exit-confirm");
    await page.waitForSelector("#onboarding", { state: "detached" });
    return basename(String(file).trim());
  }

  return { toProfile, throughInstall, checksPassed, toLastStep, throughReady, quitDuringCalibration };
}
