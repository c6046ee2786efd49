// The catalog's trust lines in Chromium over the real dispatcher, with the
// catalog endpoint stand-in (mvd-catalog-endpoint) named by
// --catalog-settings: the library head starts on the built-in catalog (the
// start-up call finds the last check recent), its button fetches the signed
// catalog and the line turns to "Catalogue
// distant vérifié"; the advanced settings show the technical line of the
// catalog now in force.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openPage, parseArgs, textBecomes } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const scratch = mkdtempSync(join(tmpdir(), "mvd-catalog-page-"));
const peer = spawn(args["catalog-endpoint"], ["--folder", join(scratch, "certs"), "--version", "4"], {
  stdio: ["pipe", "pipe", "inherit"],
});
const endpoint = await new Promise((resolve, reject) => {
  let out = "";
  peer.stdout.on("data", (d) => {
    out += d;
    if (out.includes("\n")) resolve(JSON.parse(out.split("\n")[0]));
  });
  peer.on("exit", (code) => reject(new Error(`mvd-catalog-endpoint exited with ${code}`)));
  setTimeout(() => reject(new Error("mvd-catalog-endpoint: no address within 120 s")), 120000);
});
const settings = join(scratch, "catalog-settings.json");
writeFileSync(settings, JSON.stringify(endpoint));

const session = await openPage({
  mvdIpc: args["mvd-ipc"],
  web: args.web,
  artifacts: args.artifacts,
  machineArgs: ["--catalog-settings", settings],
});
const { page, address, problems, dataDir } = session;

async function run() {
  // Checked a moment ago: the start-up call, not forced, fetches nothing.
  mkdirSync(join(dataDir, "catalog"), { recursive: true });
  const now = Math.floor(Date.now() / 1000);
  writeFileSync(join(dataDir, "catalog", "catalog-meta.json"), JSON.stringify({ accepted_version: 0, last_check_unix: now }));
  await page.goto(address);
  await page.waitForSelector(".app-shell");
  await page.click('.nav-btn[data-view="library"]');
  await textBecomes(page, "#catalogTrust", "Source : Catalogue intégré · Version : 2");
  const button = page.locator("#catalogTrustCheck");
  assert.equal((await button.textContent()).trim(), "Rechercher une mise à jour");
  await button.click();
  await textBecomes(page, "#catalogTrust", "Source : Catalogue distant vérifié · Version : 4");
  await page.locator(".view-head:has(#catalogTrustCheck)").screenshot({ path: join(args.artifacts, "catalog-trust.png") });

  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="advanced"]');
  await textBecomes(page, "#catalogTrustTechnical", "Origine : lkg Schéma : 1 Version : 4 Signature vérifiée");
  await textBecomes(page, "#catalogTrustSettings", "Source : Dernière version vérifiée · Version : 4");
  await page.locator(".settings-block:has(#catalogTrustTechnical)").screenshot({ path: join(args.artifacts, "catalog-trust-settings.png") });
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
  console.log("catalog trust page: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await page.screenshot({ path: join(args.artifacts, "catalog-trust-failure.png") }).catch(() => {});
} finally {
  await session.close();
  peer.stdin.end();
  peer.kill("SIGKILL");
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
