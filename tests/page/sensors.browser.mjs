// The advanced sensors block of Paramètres → Matériel in Chromium over the
// real dispatcher, on this system where the sensor driver does not exist:
// the block shows that status alone, with no "Installer", "Réparer" or
// "Réessayer"; a choice recorded in the data folder (another system's) says
// the same and can be removed with "Désinstaller".
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { openPage, parseArgs, textBecomes, waitFor } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, address, problems, dataDir: data } = session;
const marker = join(data, "sensor-provider", "advanced-sensors.enabled");
const visible = (id) => page.isVisible(`#${id}`);

async function run() {
  const unavailable = "Non disponibles sur ce système : les températures viennent des capteurs du noyau.";
  const buttons = ["sensorInstallBtn", "sensorRepairBtn", "sensorRemoveBtn", "sensorRetryBtn", "sensorInstallDetail"];
  await page.goto(address);
  await page.waitForSelector(".app-shell");
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete");
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="hardware"]');
  await textBecomes(page, "#sensorInstallState", unavailable);
  for (const id of buttons) assert.equal(await visible(id), false, id);
  await page.locator('[data-settings-group="hardware"][data-feature="sensors"]').screenshot({ path: join(args.artifacts, "sensors.png") });

  // A choice recorded earlier (a data folder shared with another system).
  mkdirSync(join(data, "sensor-provider"), { recursive: true });
  writeFileSync(marker, "1");
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete");
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="hardware"]');
  await waitFor(() => visible("sensorRemoveBtn"), 60000, "Désinstaller for the recorded choice");
  assert.equal(await page.textContent("#sensorInstallState"), unavailable);
  for (const id of ["sensorInstallBtn", "sensorRepairBtn", "sensorRetryBtn"]) assert.equal(await visible(id), false, id);
  await page.click("#sensorRemoveBtn");
  await waitFor(async () => !(await visible("sensorRemoveBtn")), 60000, "the choice removed");
  assert.equal(existsSync(marker), false);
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
