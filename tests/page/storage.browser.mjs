// The storage section in Chromium over the real dispatcher: six cards; the
// models moved to the folder the open dialog answers, with the room they
// need, the progress line and the card's new place; a large move cancelled
// with the source file left whole; the model file analysis with an import,
// a part removal and an uninstall, each checked on disk; and the folder
// handed to a stand-in xdg-open found on PATH.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, closeSync, rmSync, statSync, truncateSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { answerIpc, bridgeCall, openPage, parseArgs, textBecomes, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const MIB = 1024 * 1024;

const work = mkdtempSync(join(tmpdir(), "mvd-storage-page-"));
const dest = join(work, "dest");
const other = join(work, "other");
const bin = join(work, "bin");
const opened = join(work, "opened.txt");
for (const dir of [dest, other, bin]) mkdirSync(dir);
writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
chmodSync(join(bin, "xdg-open"), 0o755);
process.env.PATH = `${bin}:${process.env.PATH}`;

// A GGUF header (version 3, one tensor, no metadata) followed by zeros up
// to `bytes`; the zeros are a hole, so writing the fixture costs nothing.
function writeModel(path, bytes) {
  const header = Buffer.alloc(24);
  header.write("GGUF", 0, "latin1");
  header.writeUInt32LE(3, 4);
  header.writeBigUInt64LE(1n, 8);
  const fd = openSync(path, "w");
  writeSync(fd, header);
  closeSync(fd);
  truncateSync(path, bytes);
}

let session = null;
let openAnswer = null;

async function run() {
  session = await openPage({
    mvdIpc: args["mvd-ipc"],
    web: args.web,
    artifacts: args.artifacts,
    viewport: { width: 1920, height: 1080 },
    serveArgs: ["--dialog-answer", dest],
    // The 1 GiB move below lasts at least half a minute: time enough for its
    // cancel on a loaded machine.
    machineArgs: ["--store-move-pause-ms", "2"],
  });
  const { page, address, problems, dataDir } = session;
  const dialogs = [];
  await watchIpc(page, {
    "dialog:message": (route, body) => {
      dialogs.push(body.args);
      return answerIpc(route, true);
    },
    "dialog:open": (route) => (openAnswer === null ? route.continue() : answerIpc(route, openAnswer)),
  });
  await page.goto(address);
  await page.waitForSelector(".app-shell");
  const oldRoot = join(dataDir, "models");
  mkdirSync(oldRoot, { recursive: true });
  writeModel(join(oldRoot, "m.gguf"), 256 * MIB);
  const imported = await bridgeCall(page, "model_store_import", { path: join(oldRoot, "m.gguf") });
  assert.equal(imported.ok, true, JSON.stringify(imported));
  const oldRootBytes = statSync(join(oldRoot, "m.gguf")).size + statSync(join(oldRoot, "index.json")).size;

  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="storage"]');
  await waitFor(async () => (await page.locator("#storageCategories .storage-card").count()) === 6, 60000, "six storage cards");
  const card = (name) => page.locator(`.storage-card[data-category="${name}"]`);
  assert.equal(await card("models").locator(".storage-card-place").textContent(), oldRoot);
  assert.equal(await card("vision").locator(".storage-card-place").textContent(), "Même emplacement que les modèles");
  assert.equal(await card("configurations").locator(".storage-card-title").textContent(), "Configurations et sauvegardes");

  // The folder goes to xdg-open.
  await card("models").getByRole("button", { name: "Ouvrir le dossier", exact: true }).click();
  await waitFor(() => existsSync(opened) && readFileSync(opened, "utf8") === `${oldRoot}\n`, 30000, "xdg-open called with the models folder");
  await waitFor(async () => (await page.textContent("#storageMessage")) === "Dossier ouvert dans l’explorateur de fichiers.", 30000, "the opening message");

  // The move to the answered folder, with the room it needs and its progress.
  await card("models").getByRole("button", { name: "Changer l’emplacement" }).click();
  const choice = page.locator(".storage-choice");
  await choice.waitFor();
  assert.ok(oldRootBytes > 256 * MIB && oldRootBytes < 256.5 * MIB, String(oldRootBytes));
  assert.equal(await choice.locator(".storage-metric").first().textContent(), "Espace requis~256 Mo");
  await page.locator("#view-settings").screenshot({ path: join(args.artifacts, "storage-choice.png") });
  await choice.getByRole("button", { name: "Déplacer les fichiers existants" }).click();
  // A move this small can end before the page's first poll: its progress is
  // checked on the large move below.
  const managed = join(dest, "Models");
  await waitFor(async () => (await card("models").locator(".storage-card-place").textContent()) === managed,
    120000, "the models card at the new place");
  assert.equal(statSync(join(managed, "m.gguf")).size, 256 * MIB);
  assert.equal(existsSync(join(oldRoot, "m.gguf")), false);
  assert.equal(await page.textContent("#storageMessage"), "");

  // A large move cancelled: its file stays whole where it was, and the
  // models keep their place (a file moved before the cancel is not).
  writeModel(join(managed, "big.gguf"), 1024 * MIB);
  assert.equal((await bridgeCall(page, "model_store_import", { path: join(managed, "big.gguf") })).ok, true);
  openAnswer = other;
  await card("models").getByRole("button", { name: "Changer l’emplacement" }).click();
  await choice.waitFor();
  await choice.getByRole("button", { name: "Déplacer les fichiers existants" }).click();
  await page.locator("#storageCancelMove").waitFor({ state: "visible", timeout: 60000 });
  // The poll that showed the cancel button drew the progress line with it.
  assert.ok(await page.locator("#storageProgress").isVisible(), "the progress line is shown during the move");
  assert.ok((await page.textContent("#storageProgress")).startsWith("Déplacement des modèles "), await page.textContent("#storageProgress"));
  await page.click("#storageCancelMove");
  await textBecomes(page, "#storageMessage", "Le déplacement a été interrompu. Les fichiers d’origine sont conservés.", 120000);
  assert.equal(statSync(join(managed, "big.gguf")).size, 1024 * MIB);
  assert.equal(await card("models").locator(".storage-card-place").textContent(), managed);
  openAnswer = null;

  // The analysis and its actions.
  writeModel(join(managed, "orphan.gguf"), 4096);
  writeFileSync(join(managed, "half.gguf.part"), "partial");
  // The cancel may come before or after the first file was moved away.
  const expected = [
    ...(existsSync(join(managed, "m.gguf")) ? [["m.gguf", "Installé"]] : []),
    ["big.gguf", "Installé"],
    ["orphan.gguf", "À ajouter"],
    ["half.gguf.part", "Téléchargement interrompu"],
  ];
  await page.click(".storage-audit-scan");
  const row = (name) => page.locator(`.storage-audit-row[data-path="${join(managed, name)}"]`);
  await waitFor(async () => (await page.locator(".storage-audit-row").count()) === expected.length, 30000, "one analysis row per file");
  assert.equal(await page.textContent(".storage-audit-scan"), "Actualiser l’analyse");
  assert.deepEqual(
    await Promise.all(expected.map(([n]) => row(n).locator(".storage-audit-label").textContent())),
    expected.map(([, label]) => label),
  );
  await page.locator("#view-settings").screenshot({ path: join(args.artifacts, "storage-audit.png"), fullPage: true });

  await row("orphan.gguf").getByRole("button", { name: "Ajouter à la bibliothèque" }).click();
  await waitFor(
    async () => (await page.textContent("#storageMessage")) === "Modèle ajouté à la bibliothèque. Le fichier reste dans son dossier actuel.",
    30000,
    "the import's message",
  );
  const index = JSON.parse(readFileSync(join(managed, "index.json"), "utf8"));
  assert.ok(JSON.stringify(index).includes("orphan.gguf"), JSON.stringify(index));
  assert.equal(await row("orphan.gguf").locator(".storage-audit-label").textContent(), "Installé");

  await row("half.gguf.part").getByRole("button", { name: "Supprimer le téléchargement interrompu" }).click();
  await waitFor(async () => (await page.textContent("#storageMessage")) === "Téléchargement interrompu supprimé.", 30000, "the part's removal");
  assert.equal(existsSync(join(managed, "half.gguf.part")), false);
  assert.ok(dialogs.some((d) => d.message.endsWith(`\n\n${join(managed, "half.gguf.part")}`)), JSON.stringify(dialogs));

  await row("big.gguf").getByRole("button", { name: "Désinstaller" }).click();
  const confirm = row("big.gguf").locator(".storage-audit-confirm");
  assert.match(await confirm.locator("p").textContent(), /^Supprimer ce fichier du disque \? /);
  await confirm.getByRole("button", { name: "Désinstaller" }).click();
  await waitFor(async () => (await page.textContent("#storageMessage")) === "Modèle désinstallé : ~1,0 Go libérés.", 30000, "the uninstall's message");
  assert.equal(existsSync(join(managed, "big.gguf")), false);
  assert.equal(existsSync(join(managed, "orphan.gguf")), true);
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
  console.log("storage page: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await session?.page.screenshot({ path: join(args.artifacts, "storage-failure.png"), fullPage: true }).catch(() => {});
} finally {
  await session?.close();
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
