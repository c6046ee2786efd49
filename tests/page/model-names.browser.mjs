// The names of the installed files in Chromium over the real dispatcher, at
// 1366x768, from a fresh user's files and through the window's controls:
// the hub stand-in serves the built-in catalog's Qwen2.5 0.5B file and a
// mirror repository's file of the same name; both are downloaded from the
// library's form (the mirror's first), the mirror's file given to the
// Discussion role and the catalog's to the Agent from the composer's model
// menu. After a restart of the program, from the first view on, the
// composer's chips, the role cards and the library name each file by its
// own name: the catalog's for its file, the file's words for the mirror's.
// Then the Discussion file is deleted (model_store_delete, as another
// window would): within its poll the Discussion card says the file is gone
// and offers "Télécharger à nouveau" and "Choisir un autre modèle"; the
// download again brings the card back. Installés shows the catalog
// repository's vision projector as a part of its model, and on this machine
// without a GPU no « Profils GPU / RAM ». Then the Agent's file, the
// catalog's, is deleted and downloaded again from its card: the card, the
// composer's chip and Installés give it the catalog's name at every redraw.
// Screenshots go to the artifacts folder.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bridgeCall, chatReady, chooseComposerModel, clickReaching, openPage, parseArgs, runMain, textBecomes, waitFor } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const scratch = mkdtempSync(join(tmpdir(), "mvd-model-names-"));

// The built-in catalog's entry and a repository outside it, same file name.
const CATALOG_REPO = "Qwen/Qwen2.5-0.5B-Instruct-GGUF";
const MIRROR_REPO = "mirror/Qwen2.5-0.5B-Instruct-GGUF";
const FILE = "qwen2.5-0.5b-instruct-q8_0.gguf";
const CATALOG_NAME = "Qwen2.5 0.5B";
const FILE_WORDS = "qwen2.5 0.5b instruct q8 0";

// A vision projector beside the catalog's file, as a model repository
// ships one.
const PROJECTOR = "mmproj-model-f16.gguf";
const repoArgs = [];
for (const repository of [CATALOG_REPO, MIRROR_REPO]) {
  const dir = join(scratch, repository.replace("/", "-"));
  mkdirSync(dir);
  execFileSync(args["tiny-gguf"], ["--ending", join(dir, FILE)]);
  if (repository === CATALOG_REPO) execFileSync(args["tiny-gguf"], ["--ending", join(dir, PROJECTOR)]);
  repoArgs.push("--repo", `${repository}=${dir}`);
}
// A machine without a GPU: no /sys cards, no NVIDIA library.
const machine = join(scratch, "machine");
mkdirSync(join(machine, "sys"), { recursive: true });
const hub = spawn(args["hub-peer"], repoArgs, { stdio: ["pipe", "pipe", "inherit"] });
let hubOut = "";
hub.stdout.on("data", (d) => (hubOut += d));

const dataDir = join(scratch, "data");
const open = () =>
  openPage({
    mvdIpc: args["mvd-ipc"],
    web: args.web,
    artifacts: args.artifacts,
    viewport: { width: 1366, height: 768 },
    dataDir,
    machineArgs: ["--sys-root", join(machine, "sys"), "--nvml-library", join(machine, "no-nvml.so")],
  });
let session = null;
let page = null;
const shot = (name) => page.screenshot({ path: join(args.artifacts, name) });

// The page has run its start to the end (its background reads included).
async function started() {
  await page.goto(session.address);
  await chatReady(page);
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 60000 });
}

async function download(repository, file = FILE) {
  await page.fill("#hfRepoInput", repository);
  await page.fill("#hfFileInput", file);
  await clickReaching(page, "#hfDownloadBtn", "#hfDownloadBtn");
  await waitFor(async () => (await page.textContent("#hfDownloadStatus")).startsWith("Terminé"), 60000, `${repository}'s file downloaded`);
}

async function storedPath(repository) {
  const listed = (await bridgeCall(page, "model_store_list", {})).value ?? [];
  const entry = listed.find((m) => m.repository === repository && m.file === FILE);
  assert.ok(entry !== undefined, `${repository}'s file in the store: ${JSON.stringify(listed)}`);
  return entry;
}

// A card's whole text: its heading, its name, its line and its buttons.
const exactly = (...parts) => parts.join("");

const frontChip = '#composerSecondaryRoles [data-role-menu-open="front"]';
const cardText = (role) => page.evaluate((role) => document.querySelector(`#roleCards [data-role-card="${role}"]`)?.textContent ?? "", role);
async function cardBecomes(role, want, timeout, what) {
  await waitFor(async () => (await cardText(role)) === want, timeout, what).catch(async (e) => assert.fail(`${e.message}: ${await cardText(role)}`));
}

async function openModelsSettings() {
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="models"]');
  await page.waitForFunction(() => document.querySelectorAll("#roleCards [data-role-card]").length === 3);
}

async function run() {
  process.env.MVD_HF_HUB_URL = await waitFor(() => (hubOut.includes("\n") ? hubOut.split("\n")[0].trim() : null), 30000, "mvd-hub-peer");
  session = await open();
  page = session.page;
  await started();

  // The mirror's file first: a name matched by file name alone would give
  // it the catalog's entry.
  await page.click('.nav-btn[data-view="library"]');
  await page.click('[data-library="explore"]');
  await page.click("#hfAdvancedInstall summary");
  await download(MIRROR_REPO);
  await download(CATALOG_REPO);
  await download(CATALOG_REPO, PROJECTOR);
  const mirror = await storedPath(MIRROR_REPO);
  const official = await storedPath(CATALOG_REPO);
  assert.notEqual(mirror.path, official.path);

  await page.click('.nav-btn[data-view="chat"]');
  await chooseComposerModel(page, "ask", mirror.path);
  await chooseComposerModel(page, "agent", official.path);
  const bound = (await bridgeCall(page, "runtime_settings_get", {})).value ?? {};
  assert.equal(bound.front_model, mirror.path);
  assert.equal(bound.coding_model, official.path);
  assert.deepEqual(session.problems, []);

  // --- after a restart of the program, from the first view on -------------
  await session.close();
  session = await open();
  page = session.page;
  await started();
  await textBecomes(page, "#profileModel", CATALOG_NAME, 30000);
  await textBecomes(page, frontChip, `Discussion · ${FILE_WORDS}`, 30000);
  await shot("model-names-1-composer.png");
  await openModelsSettings();
  const ROLE_LINE = "Contexte Auto · Local MVDChangerDésactiver";
  await cardBecomes("agent", exactly("Agent", CATALOG_NAME, ROLE_LINE), 30000, "the Agent card's name");
  await cardBecomes("front", exactly("Discussion", FILE_WORDS, ROLE_LINE), 30000, "the Discussion card's name");
  await shot("model-names-2-cards.png");
  await page.click('.nav-btn[data-view="library"]');
  await page.click('[data-library="installed"]');
  const names = async () =>
    JSON.stringify(
      await page.$$eval("#modelStorage .stored-model", (rows) =>
        rows.map((r) => [r.dataset.path, r.querySelector(".stored-model-name")?.textContent]).sort(),
      ),
    );
  const wantNames = JSON.stringify([[mirror.path, FILE_WORDS], [official.path, CATALOG_NAME]].sort());
  await waitFor(async () => (await names()) === wantNames, 30000, "the installed files' names").catch(async (e) => assert.fail(`${e.message}: ${await names()}`));
  // The projector is a part of the catalog's model, with no model action;
  // without a GPU no row offers « Profils GPU / RAM ».
  const officialRow = page.locator(`#modelStorage > .stored-model[data-path="${official.path}"]`);
  assert.deepEqual(
    await officialRow.evaluate((row) => [...row.querySelectorAll(":scope > button")].map((b) => b.textContent)),
    ["Utiliser", "Calibrer", "Tester", "Optimiser", "Désinstaller"],
  );
  assert.deepEqual(
    await officialRow.locator(".stored-model-part").evaluateAll((parts) => parts.map((p) => [p.querySelector(".stored-model-part-name")?.textContent, p.querySelector(".stored-model-part-name")?.title, [...p.querySelectorAll("button")].map((b) => b.textContent)])),
    [["Composant associé", PROJECTOR, ["Désinstaller"]]],
  );
  assert.equal(await page.$$eval("#modelStorage .offload-open", (n) => n.length), 0);
  await shot("model-names-2b-installed.png");

  // --- the Discussion file deleted while its card is shown ------------------
  await openModelsSettings();
  const removed = await bridgeCall(page, "model_store_delete", { id: mirror.id, path: mirror.path });
  assert.equal(removed.ok, true, JSON.stringify(removed));
  const GONE = exactly("Discussion", FILE_WORDS, "Fichier GGUF introuvable.", "Télécharger à nouveau", "Choisir un autre modèle", "Désactiver");
  await cardBecomes("front", GONE, 20000, "the Discussion card saying its file is gone");
  await cardBecomes("agent", exactly("Agent", CATALOG_NAME, ROLE_LINE), 1000, "the Agent card as it was");
  await page.locator('[data-settings-group="models"]').first().screenshot({ path: join(args.artifacts, "model-names-3-gone.png") });
  // "Choisir un autre modèle" opens the card's picker.
  await page.click('#roleCards [data-role-card="front"] [data-role-action="pick"]');
  await page.waitForSelector("#rolePresetPicker:not([hidden])");
  await page.click("#rolePresetPicker [data-role-picker-close]");
  // "Télécharger à nouveau" brings the file back from where it came.
  await page.click('#roleCards [data-role-card="front"] [data-role-action="download"]');
  await waitFor(async () => (await page.textContent("#hfDownloadStatus")).startsWith("Terminé"), 60000, "the file downloaded again");
  assert.equal((await storedPath(MIRROR_REPO)).path, mirror.path);
  await openModelsSettings();
  await cardBecomes("front", exactly("Discussion", FILE_WORDS, ROLE_LINE), 20000, "the Discussion card back");

  // --- the catalog's file, the Agent's, deleted and downloaded again --------
  // Every name the card, the composer and Installés show of it, at every
  // redraw, is the catalog's.
  await page.evaluate((path) => {
    window.__agentNames = [];
    const look = () => {
      for (const n of document.querySelectorAll(`#roleCards [data-role-card="agent"] .role-card-name, #profileModel, #modelStorage .stored-model[data-path="${path}"] .stored-model-name`))
        window.__agentNames.push(n.textContent);
    };
    new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });
  }, official.path);
  const gone = await bridgeCall(page, "model_store_delete", { id: official.id, path: official.path });
  assert.equal(gone.ok, true, JSON.stringify(gone));
  await cardBecomes("agent", exactly("Agent", CATALOG_NAME, "Fichier GGUF introuvable.", "Télécharger à nouveau", "Choisir un autre modèle", "Désactiver"), 20000, "the Agent card saying its file is gone");
  await page.click('#roleCards [data-role-card="agent"] [data-role-action="download"]');
  await waitFor(async () => (await page.textContent("#hfDownloadStatus")).startsWith("Terminé"), 60000, "the Agent's file downloaded again");
  await openModelsSettings();
  await cardBecomes("agent", exactly("Agent", CATALOG_NAME, ROLE_LINE), 20000, "the Agent card back");
  await page.click('.nav-btn[data-view="library"]');
  await page.click('[data-library="installed"]');
  await waitFor(async () => (await names()) === wantNames, 30000, "the installed files' names after the download").catch(async (e) => assert.fail(`${e.message}: ${await names()}`));
  await page.click('.nav-btn[data-view="chat"]');
  await textBecomes(page, "#profileModel", CATALOG_NAME, 30000);
  const seen = await page.evaluate(() => [...new Set(window.__agentNames)]);
  assert.ok(seen.length > 0 && seen.every((n) => n === CATALOG_NAME), JSON.stringify(seen));
  assert.deepEqual(session.problems, []);
}

async function main() {
  try {
    await run();
  } catch (error) {
    if (page !== null) await page.screenshot({ path: join(args.artifacts, "model-names-failure.png") }).catch(() => {});
    throw error;
  } finally {
    if (session !== null) await session.close();
    hub.stdin.end();
    hub.kill("SIGKILL");
    rmSync(scratch, { recursive: true, force: true });
  }
}

runMain(main, "model names", args.artifacts);
