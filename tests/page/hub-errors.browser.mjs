// The hub's failures as a fresh user meets them, in Chromium over the real
// dispatcher at 1366x768: a signed catalog of the built-in catalog's two
// smallest entries, the hub stand-in serving their files.
//   1. The wizard's installation with the hub answering 503: the issue says
//      the hub failed, the file's row says what the hub did, the program's
//      words stay folded under « Détails techniques », and « Réessayer » and
//      « Changer de profil » stand beside it.
//   2. The hub stopped, « Réessayer »: the same, with the refused
//      connection's sentence, never « le réseau est indisponible ».
//   3. Bibliothèque › Explorer with the hub stopped: the search names the
//      failed connection, its words folded.
//   4. (between 1 and 2) A hub named localhost: the wizard says its address
//      is refused, never « Identifiant de modèle refusé. ».
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openPage, parseArgs, runMain, waitFor } from "./browser.mjs";
import { foldedFailure } from "./page-checks.mjs";
import { freePort, startSmallCatalog } from "./peers.mjs";
import { wizardRoad } from "./wizard-road.mjs";

const args = parseArgs(process.argv.slice(2));
const HUB_FAILED = "Le hub de modèles (Hugging Face) n’a pas fourni les fichiers : les modèles requis ne sont pas tous installés.";
const OFFLINE = "Les modèles requis ne sont pas tous installés et le réseau est indisponible.";

// Matériel → Usage « Assistant » → Profil (the first one) → Installer.
async function toInstall(page) {
  await wizardRoad(page).toProfile({ usages: ["assistant"] });
  await page.locator("#onboarding .onboard-choice input").first().check();
  await page.click("#onboarding .onboard-next");
  await page.waitForSelector('#onboarding .onboard-step.is-current[data-step="install"]');
}

// What the installation step shows once its download failed.
async function installFailure(page) {
  await page.waitForSelector("#onboarding .onboard-issue:not([hidden]) .onboard-issue-text");
  return page.evaluate(() => {
    const issue = document.querySelector("#onboarding .onboard-issue");
    const folded = issue.querySelector("details");
    return {
      issue: issue.querySelector(".onboard-issue-text").textContent,
      row: document.querySelector("#onboarding .onboard-file.is-failed .onboard-file-state")?.textContent ?? "",
      shown: issue.innerText,
      open: folded?.open ?? null,
      summary: folded?.querySelector("summary")?.textContent ?? "",
      details: folded?.querySelector("pre")?.textContent ?? "",
      actions: [...document.querySelectorAll("#onboarding .onboard-inline-actions button")].filter((b) => b.checkVisibility()).map((b) => b.textContent),
    };
  });
}

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), "mvd-hub-errors-page-"));
  const catalog = await startSmallCatalog(scratch, { catalogEndpoint: args["catalog-endpoint"], hubPeer: args["hub-peer"], tinyGguf: args["tiny-gguf"] });
  const sessions = [];
  const open = async (hubUrl) => {
    process.env.MVD_HF_HUB_URL = hubUrl;
    const session = await openPage({
      mvdIpc: args["mvd-ipc"],
      web: args.web,
      artifacts: args.artifacts,
      viewport: { width: 1366, height: 768 },
      machineArgs: ["--catalog-settings", catalog.settings],
      onboarded: false,
    });
    sessions.push(session);
    await session.page.goto(session.address);
    return session;
  };
  try {
    // --- 1. the hub answers 503 -----------------------------------------------------
    catalog.hub.stdin.write("resolve-status * 503 Service Unavailable\n");
    const { page, problems } = await open(catalog.hubUrl);
    const shot = (name) => page.screenshot({ path: join(args.artifacts, name) });
    await toInstall(page);
    const refused = await installFailure(page);
    await shot("hub-503-install.png");
    assert.equal(refused.issue, HUB_FAILED);
    assert.equal(refused.row, "127.0.0.1 a refusé la demande.");
    assert.deepEqual([refused.open, refused.summary, refused.details], [false, "Détails techniques", "HTTP 503 Service Unavailable"]);
    assert.doesNotMatch(refused.shown, /Détails techniques :|HTTP 503/, "the program's words stay folded");
    assert.deepEqual(refused.actions, ["Réessayer", "Changer de profil"]);

    // --- 4. a hub named localhost (while the catalog is still served) ------------------
    const port = await freePort();
    const local = await open(`http://localhost:${port}`);
    await toInstall(local.page);
    const named = await installFailure(local.page);
    await local.page.screenshot({ path: join(args.artifacts, "hub-localhost-install.png") });
    assert.equal(named.issue, HUB_FAILED);
    assert.equal(named.row, `L’adresse du hub de modèles http://localhost:${port} est refusée : seuls Hugging Face en https et un hub local en http://127.0.0.1 sont acceptés.`);
    assert.doesNotMatch(named.shown, /Identifiant de modèle refusé/);
    assert.deepEqual(local.problems, []);

    // --- 2. the hub stopped -----------------------------------------------------------
    catalog.stop();
    await page.click("#onboarding .onboard-retry");
    await waitFor(async () => (await installFailure(page)).row.startsWith("Connexion impossible"), 60000, "the refused connection");
    const down = await installFailure(page);
    await shot("hub-down-install.png");
    assert.equal(down.issue, HUB_FAILED);
    assert.notEqual(down.issue, OFFLINE);
    assert.equal(down.row, "Connexion impossible à 127.0.0.1 : aucun serveur n’accepte la connexion.");
    assert.equal(down.open, false);
    assert.match(down.details, /Failed to connect|Couldn't connect/);
    assert.doesNotMatch(down.shown, /Détails techniques :|Couldn't connect|Failed to connect/);
    assert.deepEqual(down.actions, ["Réessayer", "Changer de profil"]);

    // --- 3. the explorer's search with the hub stopped ---------------------------------
    await page.click("#onboarding .onboard-exit-btn");
    await page.click("#onboarding .onboard-exit-confirm");
    await page.waitForSelector("#onboarding", { state: "detached" });
    await page.click('.nav-btn[data-view="library"]');
    await page.click('[data-library="explore"]');
    await page.fill("#catalogSearch", "qwen");
    await page.waitForSelector("#hfModelList .hub-error");
    const search = await page.$eval("#hfModelList .hub-error", foldedFailure);
    await page.locator("#view-library").screenshot({ path: join(args.artifacts, "hub-down-explore.png") });
    assert.equal(search.sentence, "Recherche indisponible. Connexion impossible à 127.0.0.1 : aucun serveur n’accepte la connexion.");
    assert.equal(search.open, false);
    assert.equal(search.drawn, false);
    assert.match(search.details, /Failed to connect|Couldn't connect/);
    assert.deepEqual(problems, []);
  } finally {
    for (const s of sessions) await s.close();
    catalog.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

runMain(main, "hub errors", args.artifacts);
