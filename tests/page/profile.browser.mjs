// The user profile in Chromium over the real dispatcher: the status box at
// start, import through the open dialog (a profile that switches Plan off,
// one that names a program and needs the user's yes), the mode menu, the
// guardrail editor's save and the user's own checker (path, Tester, save,
// live status; a hand-written program never starts), export through the save dialog, and reset after
// its question. The window's dialogs are answered by the test, with paths
// in the scratch folder. Screenshots of the settings block and the mode
// menu are kept in the artifacts folder.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { answerIpc, bridgeCall, openPage, parseArgs, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const RESET_QUESTION = "Réinitialiser le profil de réglages ? Les modèles installés et les conversations seront conservés.";

const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, address, problems, dataDir } = session;
const scratch = dirname(dataDir);
const activePath = join(dataDir, "profiles", "active.mvdprofile");

// The window shell's dialogs: each answer is taken from its queue, and
// every call is recorded with its arguments.
const dialogs = { "dialog:open": [], "dialog:save": [], "dialog:message": [] };
// A file dialog's answer goes on to mvd-ipc, which stands in for the window's
// dialog and remembers the user's choice, as the window does; without that
// choice the native side refuses the path.
const fromQueue = (queue) => (route, body) => {
  const answer = queue.length > 0 ? queue.shift() : null;
  if (typeof answer === "string" && body.cmd !== "dialog:message")
    return route.continue({ postData: JSON.stringify({ ...body, answer }) });
  return answerIpc(route, answer);
};
const calls = await watchIpc(page, Object.fromEntries(Object.entries(dialogs).map(([cmd, queue]) => [cmd, fromQueue(queue)])));
const callsOf = (cmd) => calls.filter((c) => c.cmd === cmd);

const statusText = () => page.evaluate(() => document.getElementById("activeProfileStatus")?.textContent ?? "");
async function statusBecomes(expected) {
  await page
    .waitForFunction((want) => document.getElementById("activeProfileStatus")?.textContent === want, expected, { timeout: 45000 })
    .catch(async () => assert.fail(`status box: want "${expected}", has "${await statusText()}"`));
}
const guardrailText = () => page.evaluate(() => document.getElementById("guardrailStatus")?.textContent ?? "");
async function guardrailStatusBecomes(expected) {
  await page
    .waitForFunction((want) => document.getElementById("guardrailStatus")?.textContent === want, expected, { timeout: 45000 })
    .catch(async () => assert.fail(`guardrail status: want "${expected}", has "${await guardrailText()}"`));
}
async function showAdvanced() {
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="advanced"]');
}
const activeOnDisk = () => JSON.parse(readFileSync(activePath, "utf8"));

async function run() {
  await page.goto(address);
  await page.waitForSelector(".app-shell");
  await page.waitForFunction(() => document.documentElement.dataset.interactive === "true");

  // Start: the default profile written, named in the status box, its id
  // and path in the tooltip.
  await showAdvanced();
  await statusBecomes("Local Universal · ForgeCode · 4 modes");
  assert.equal(await page.getAttribute("#activeProfileStatus", "title"), `local-universal · ${activePath}`);
  assert.match(await page.textContent('[data-settings-group="advanced"]'), /Importez ou exportez un fichier \.mvdprofile\. Modèles et conversations exclus\./);
  assert.equal(activeOnDisk().id, "local-universal");
  await page.locator('[data-settings-group="advanced"]').first().screenshot({ path: join(args.artifacts, "profile-block.png") });

  // Import of a profile that switches Plan off.
  const fresh = (await bridgeCall(page, "profile_get_active")).value.profile;
  const planOff = join(scratch, "plan-off.mvdprofile");
  writeFileSync(planOff, JSON.stringify({ ...fresh, modes: { ...fresh.modes, plan: false } }, null, 2));
  dialogs["dialog:open"].push(planOff);
  await page.click("#importProfileBtn");
  await statusBecomes("Local Universal · ForgeCode · 3 modes");
  const opened = callsOf("dialog:open")[0].args;
  assert.equal(opened.title, "Importer un profil Mirvalde");
  assert.deepEqual(opened.filters, [{ name: "Mirvalde Profile", extensions: ["mvdprofile", "json"] }]);
  assert.equal(activeOnDisk().modes.plan, false);

  // The mode menu: Plan is off by the profile, Multitask is still to come.
  await page.click('.nav-btn[data-view="chat"]');
  await page.click("#modeTrigger");
  await page.waitForSelector("#modeMenu:not([hidden])");
  const rows = await page.$$eval("#modeMenu .mode-option", (buttons) =>
    buttons.map((b) => [b.dataset.mode, b.disabled, b.querySelector(".mode-note").textContent]),
  );
  assert.deepEqual(
    rows.map(([mode, disabled]) => [mode, disabled]),
    [["agent", false], ["plan", true], ["debug", false], ["multitask", true], ["ask", false]],
  );
  assert.equal(rows[1][2], "Désactivé par le .mvdprofile");
  assert.equal(rows[3][2], "À venir");
  await page.screenshot({ path: join(args.artifacts, "profile-mode-menu.png") });
  await page.click('#modeMenu .mode-option[data-mode="debug"]');
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.interactionMode")), "debug");
  assert.equal(await page.textContent("#modeLabel"), "Diagnostic");

  // A profile that names a program comes in only after the user's yes.
  const withProgram = join(scratch, "program.json");
  const program = join(scratch, "vérif", "run");
  writeFileSync(withProgram, JSON.stringify({ ...fresh, guardrail: { mode: "external", provider: "Mon vérificateur", executable_or_endpoint: program, fail_closed: true } }));
  dialogs["dialog:open"].push(withProgram);
  dialogs["dialog:message"].push(false);
  await showAdvanced();
  await page.click("#importProfileBtn");
  await waitFor(() => callsOf("dialog:message").length === 1, 30000, "the program question");
  assert.equal(callsOf("dialog:message")[0].args.message, `Ce profil désigne un programme à lancer : ${program}. Confirme l’import pour l’accepter.`);
  assert.equal(callsOf("dialog:message")[0].args.buttons, "yes_no");
  assert.equal(activeOnDisk().guardrail.mode, "standard", "a no imports nothing");
  dialogs["dialog:open"].push(withProgram);
  dialogs["dialog:message"].push(true);
  await page.click("#importProfileBtn");
  await statusBecomes("Local Universal · ForgeCode · 4 modes");
  // The no made no import of its own: the yes's two follow the refused one.
  assert.deepEqual(callsOf("profile_import").slice(1).map((c) => c.args), [
    { path: withProgram },
    { path: withProgram },
    { path: withProgram, confirmProgram: true },
  ]);
  assert.equal(activeOnDisk().guardrail.executable_or_endpoint, program);

  // The guardrail editor shows it, and saves the choice made there.
  await page.click('[data-settings-tab="security"]');
  assert.equal(await page.inputValue("#guardrailModeSelect"), "external");
  assert.equal(await page.inputValue("#guardrailProviderInput"), "Mon vérificateur");
  assert.equal(await page.inputValue("#guardrailEndpointInput"), program);
  assert.equal(await page.isVisible("#externalGuardrailFields"), true);
  // The program came in by an import the user confirmed, yet it does not exist: nothing runs.
  await guardrailStatusBecomes("Indisponible");
  assert.equal(await page.textContent("#guardrailTechnical"), "UNAVAILABLE\nUNAVAILABLE\nGuardrail launch specification rejected: LauncherMissing");
  await page.selectOption("#guardrailModeSelect", "off");
  assert.equal(await page.isVisible("#externalGuardrailFields"), false);
  assert.equal(await page.isVisible("#saveGuardrailOffBtn"), true);
  await page.click("#saveGuardrailOffBtn");
  await waitFor(() => activeOnDisk().guardrail.mode === "off", 30000, "the guardrail saved");
  assert.deepEqual(activeOnDisk().guardrail, { mode: "off", provider: "Disabled", executable_or_endpoint: null, fail_closed: false });
  await guardrailStatusBecomes("Vérification désactivée — les permissions et les autres protections restent actives.");

  // The user's own checker: a program path, Tester, Enregistrer, then its live status.
  const checker = join(scratch, "vérificateur", "adapter");
  mkdirSync(dirname(checker), { recursive: true });
  symlinkSync(args.adapter, checker);
  writeFileSync(join(dirname(checker), "adapter-mode"), "available");
  await page.selectOption("#guardrailModeSelect", "external");
  // The off entry's provider "Disabled" stays in the name field until the user changes it.
  assert.equal(await page.inputValue("#guardrailProviderInput"), "Disabled");
  assert.equal(await page.isVisible("#guardrailPersonalNote"), false);
  await page.fill("#guardrailProviderInput", "");
  assert.equal(await page.isVisible("#guardrailPersonalNote"), true);
  assert.equal(await page.isVisible("#saveGuardrailOffBtn"), false);
  assert.equal(await page.getAttribute("#guardrailProviderInput", "placeholder"), "Exemple : Mon vérificateur");
  assert.equal(await page.getAttribute("#guardrailEndpointInput", "placeholder"), "Chemin du programme sur cet ordinateur");
  await page.fill("#guardrailProviderInput", "Mon vérificateur");
  await page.fill("#guardrailEndpointInput", `  ${checker} `);
  assert.equal(await page.isVisible("#guardrailPersonalNote"), false);
  await page.click("#testGuardrailBtn");
  await guardrailStatusBecomes("Fichier trouvé. La validation externe n'est pas connectée.");
  assert.deepEqual(callsOf("guardrail_probe_path").at(-1).args, { path: checker });
  await page.click("#saveGuardrailBtn");
  await waitFor(() => activeOnDisk().guardrail.executable_or_endpoint === checker, 30000, "the program saved");
  await page.waitForFunction(
    () => (document.getElementById("guardrailTechnical")?.textContent ?? "").includes("Live capabilities handshake succeeded"),
    null,
    { timeout: 45000 },
  );
  assert.equal(await page.textContent("#guardrailTechnical"), "AVAILABLE\nUNVERIFIED\nLive capabilities handshake succeeded");
  await guardrailStatusBecomes("Désactivé — UNVERIFIED");
  assert.equal(readFileSync(join(dirname(checker), "starts"), "utf8").split("\n").filter(Boolean).length, 1);
  await page.click("#guardrailDetails summary");
  await page.locator("#guardrailModeSelect").locator("xpath=..").screenshot({ path: join(args.artifacts, "guardrail-block.png") });

  // A program written into the profile file by hand never starts.
  const other = join(scratch, "autre", "adapter");
  mkdirSync(dirname(other), { recursive: true });
  symlinkSync(args.adapter, other);
  writeFileSync(activePath, JSON.stringify({ ...activeOnDisk(), guardrail: { ...activeOnDisk().guardrail, executable_or_endpoint: other } }));
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.interactive === "true");
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="security"]');
  await guardrailStatusBecomes("Programme non confirmé : vérifiez le chemin puis cliquez sur Enregistrer.");
  assert.equal(existsSync(join(dirname(other), "starts")), false, "the hand-written program never started");

  await page.selectOption("#guardrailModeSelect", "off");
  await page.click("#saveGuardrailOffBtn");
  await waitFor(() => activeOnDisk().guardrail.mode === "off", 30000, "the guardrail saved");

  // Export through the save dialog, into folders that do not exist yet.
  const exported = join(scratch, "exports", "à jour", "mon-profil.mvdprofile");
  dialogs["dialog:save"].push(exported);
  await showAdvanced();
  await page.click("#exportProfileBtn");
  await statusBecomes(`Local Universal · exporté vers ${exported}`);
  const saved = callsOf("dialog:save")[0].args;
  assert.equal(saved.title, "Exporter le profil Mirvalde");
  assert.equal(saved.defaultPath, "local-universal.mvdprofile");
  assert.deepEqual(saved.filters, [{ name: "Mirvalde Profile", extensions: ["mvdprofile"] }]);
  assert.equal(JSON.parse(readFileSync(exported, "utf8")).guardrail.mode, "off");

  // A cancelled export dialog does nothing.
  await page.click("#exportProfileBtn");
  await waitFor(() => callsOf("dialog:save").length === 2, 30000, "the second save dialog");
  assert.equal(callsOf("profile_export").length, 1);

  // Reset asks first; a no keeps the profile.
  dialogs["dialog:message"].push(false);
  await page.click("#resetProfileBtn");
  await waitFor(() => callsOf("dialog:message").length === 3, 30000, "the reset question");
  assert.equal(callsOf("dialog:message")[2].args.message, RESET_QUESTION);
  assert.equal(callsOf("profile_reset_default").length, 0);
  dialogs["dialog:message"].push(true);
  await page.click("#resetProfileBtn");
  await statusBecomes("Local Universal · ForgeCode · 4 modes");
  assert.equal(activeOnDisk().guardrail.mode, "standard");

  // An import that fails says why.
  const broken = join(scratch, "broken.mvdprofile");
  writeFileSync(broken, "{");
  dialogs["dialog:open"].push(broken);
  await page.click("#importProfileBtn");
  await statusBecomes("Import refusé : .mvdprofile invalide: EOF while parsing an object at line 1 column 1");
  await page.locator('[data-settings-group="advanced"]').first().screenshot({ path: join(args.artifacts, "profile-block-refused.png") });
  assert.ok(existsSync(activePath));

  // An active file that no longer reads is named at start and kept.
  writeFileSync(activePath, "");
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.interactive === "true");
  await showAdvanced();
  // The sentence, its technical details folded beneath it.
  const sentence = `Profil invalide : Profil actif invalide: le profil actif est endommagé. Il est conservé tel quel à sa place : ${activePath}. Rien n’y a été écrit.`;
  const detail = "EOF while parsing a value at line 1 column 0";
  await statusBecomes(`${sentence}Détails techniques${detail}`);
  assert.deepEqual(
    await page.$eval("#activeProfileStatus", (n) => ({ line: n.firstChild?.textContent, details: n.querySelector("details pre")?.textContent, open: n.querySelector("details")?.open })),
    { line: sentence, details: detail, open: false },
  );
  assert.equal(readFileSync(activePath, "utf8"), "");
  assert.deepEqual(problems, [], "no console error");
}

try {
  await run();
  console.log("ok: profile in Chromium");
} catch (error) {
  await page.screenshot({ path: join(args.artifacts, "profile-failure.png") }).catch(() => {});
  console.error(error);
  process.exitCode = 1;
} finally {
  await session.close();
}
