// The advanced sensors block of Paramètres → Matériel in Chromium over the
// real dispatcher, on this system where the sensor driver does not exist:
// the block starts "Non installés"; "Installer" ends in "Installation
// impossible" with the reason and "Réessayer"; a choice recorded in the data
// folder shows as "Installés", and "Désinstaller" removes it.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { openPage, parseArgs, textBecomes } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, address, problems, dataDir: data } = session;
const marker = join(data, "sensor-provider", "advanced-sensors.enabled");
const visible = (id) => page.isVisible(`#${id}`);

async function run() {
  await page.goto(address);
  await page.waitForSelector(".app-shell");
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete");
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="hardware"]');
  await textBecomes(page, "#sensorInstallState", "Non installés");
  assert.equal(await visible("sensorInstallBtn"), true);
  for (const id of ["sensorRepairBtn", "sensorRemoveBtn", "sensorRetryBtn", "sensorInstallDetail"]) assert.equal(await visible(id), false, id);

  await page.click("#sensorInstallBtn");
  await textBecomes(page, "#sensorInstallState", "Installation impossible");
  await textBecomes(page, "#sensorInstallDetail", "Impossible de lancer l'installation PawnIO: PawnIO n'est pas disponible sur ce système.");
  assert.equal(await visible("sensorRetryBtn"), true);
  assert.equal(existsSync(marker), false, "a failed setup records no choice");
  await page.click("#sensorRetryBtn");
  await textBecomes(page, "#sensorInstallState", "Installation impossible");
  await page.locator('[data-settings-group="hardware"][data-feature="sensors"]').screenshot({ path: join(args.artifacts, "sensors.png") });

  // A choice recorded earlier (a data folder shared with another system).
  mkdirSync(join(data, "sensor-provider"), { recursive: true });
  writeFileSync(marker, "1");
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete");
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="hardware"]');
  await textBecomes(page, "#sensorInstallState", "Installés");
  assert.equal(await visible("sensorInstallBtn"), false);
  assert.equal(await visible("sensorRepairBtn"), true);
  assert.equal(await visible("sensorRetryBtn"), false);
  await page.click("#sensorRemoveBtn");
  await textBecomes(page, "#sensorInstallState", "Non installés");
  assert.equal(existsSync(marker), false);
  assert.equal(await visible("sensorInstallBtn"), true);
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
  console.log("sensors page: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await page.screenshot({ path: join(args.artifacts, "sensors-failure.png") }).catch(() => {});
} finally {
  await session.close();
}
process.exit(failed ? 1 : 0);
