// The manual backups panel in Chromium over the real dispatcher, drawn into
// the storage view's configurations card:
// create, the list, a preview naming a missing model, and a restore after
// the question (answered through dialog:message) that brings the stores'
// bytes back. A screenshot of the panel is kept in the artifacts folder.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { answerIpc, chatReady, openPage, parseArgs, textBecomes, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const CONFIRM = "Une copie de l’état actuel sera créée avant la restauration. Une sauvegarde invalide n’écrase rien. Continuer ?";
const MISSING_MODEL = "/nonexistent/models/absent.gguf";

const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, address, problems, dataDir } = session;
const tasksFile = join(dataDir, "saved-tasks.json");
const placementFile = join(dataDir, "model-placement.json");
const tasksBytes = JSON.stringify({ entries: [] }, null, 2);
const placementBytes = JSON.stringify({ placements: [{ model_file: MISSING_MODEL }] });
writeFileSync(tasksFile, tasksBytes);
writeFileSync(placementFile, placementBytes);

const calls = await watchIpc(page, { "dialog:message": (route) => answerIpc(route, true) });
const texts = (selector) => page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));

async function run() {
  await page.goto(address);
  await chatReady(page);
  // The panel's host is the configurations card of the storage settings.
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="storage"]');
  await page.waitForSelector('.storage-card[data-category="configurations"] #manualBackups');
  await textBecomes(page, "#manualBackups .backup-empty", "Aucune sauvegarde disponible.");
  await textBecomes(page, "#manualBackups .backup-last", "Aucune sauvegarde réussie enregistrée.");
  assert.equal(await page.textContent("#manualBackups .backup-title"), "Sauvegardes manuelles");

  await page.click("#manualBackups .backup-create");
  await page.waitForSelector("#manualBackups .backup-row");
  const notice = await page.textContent("#manualBackups .backup-notice");
  assert.match(notice, /^Sauvegarde réussie · \d/);
  const last = await page.textContent("#manualBackups .backup-last");
  assert.match(last, /^Dernière sauvegarde réussie : .+ · réussi$/);
  const ids = await page.$$eval("#manualBackups .backup-row", (rows) => rows.map((r) => r.dataset.id));
  assert.equal(ids.length, 1);
  const id = ids[0];
  const manifest = JSON.parse(readFileSync(join(dataDir, "Sauvegardes manuelles", id, "manifest.json"), "utf8"));
  assert.ok(manifest.files.some((f) => f.name === "saved-tasks.json" && f.bytes === Buffer.byteLength(tasksBytes)));

  await page.click("#manualBackups .backup-preview-button");
  await page.waitForSelector("#manualBackups .backup-preview");
  const files = await texts("#manualBackups .backup-preview-files li");
  assert.ok(files.includes(`saved-tasks.json · ${Buffer.byteLength(tasksBytes)} octets`), files.join("\n"));
  assert.deepEqual(await texts("#manualBackups .backup-preview-models li"), [`${MISSING_MODEL} · fichier manquant`]);
  assert.equal(
    await page.textContent("#manualBackups .backup-preview-secrets"),
    "Identifiants et jeton de recherche non copiés. Les poids ne sont pas copiés.",
  );
  await page.screenshot({ path: join(args.artifacts, "backups-panel.png") });

  writeFileSync(tasksFile, JSON.stringify({ entries: [], changed: true }));
  writeFileSync(placementFile, "{}");
  await page.click("#manualBackups .backup-restore-button");
  await waitFor(async () => (await page.textContent("#manualBackups .backup-notice")).startsWith("Restauration"), 60000, "the restore's outcome");
  const restored = await page.textContent("#manualBackups .backup-notice");
  assert.match(restored, new RegExp(`^Restauration terminée\\. État précédent conservé : avant-restauration-${id}-\\d+$`));
  const asked = calls.filter((c) => c.cmd === "dialog:message");
  assert.equal(asked.length, 1);
  assert.equal(asked[0].args.message, CONFIRM);
  assert.equal(readFileSync(tasksFile, "utf8"), tasksBytes);
  assert.equal(readFileSync(placementFile, "utf8"), placementBytes);
  // The list was read again after the restore.
  const lists = calls.filter((c) => c.cmd === "manual_backup_list").length;
  assert.ok(lists >= 3, `list read ${lists} times`);
  await page.screenshot({ path: join(args.artifacts, "backups-restored.png") });
  assert.deepEqual(problems, []);
}

try {
  await run();
  console.log("backups panel: ok");
} finally {
  await session.close();
}
