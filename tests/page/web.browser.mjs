// The "Internet" settings row in Chromium over the real dispatcher, with the
// SearXNG stand-in (mvd-searxng-peer) as the local instance: a stored
// "readonly" mode reads both services available, then page reading only
// once the settings file is gone, then none in local-only mode; with the
// mode "off" and no model validated for tools, the switch stays off and the
// box says why; a task sent while "readonly" is stored but cannot be offered
// carries "off".
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { answerIpc, chatReady, openPage, parseArgs, textBecomes, typeAndSend, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const peer = spawn(args["searxng-peer"], [], { stdio: ["pipe", "pipe", "inherit"] });
const base = await new Promise((resolve, reject) => {
  let out = "";
  peer.stdout.on("data", (d) => {
    out += d;
    if (out.includes("\n")) resolve(out.split("\n")[0].trim());
  });
  peer.on("exit", (code) => reject(new Error(`mvd-searxng-peer exited with ${code}`)));
  setTimeout(() => reject(new Error("mvd-searxng-peer: no address within 120 s")), 120000);
});

const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, address, problems, dataDir } = session;

const tooltip = (search, provider, state, fetch) =>
  `État : Lecture Web · Recherche Web : ${search} · Fournisseur de recherche : ${provider} · ` +
  `État de l’accès Internet : ${state} · Lecture de pages : ${fetch}`;

async function openRow(mode) {
  await page.evaluate((m) => localStorage.setItem("mvd.webAccess", m), mode);
  await page.reload();
  await page.waitForSelector(".app-shell");
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 60000 });
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="security"]');
}

async function shows(text, title) {
  await textBecomes(page, "#webAccessStatus", text);
  assert.equal(await page.getAttribute("#webAccessStatus", "title"), title);
}

async function run() {
  writeFileSync(join(dataDir, "web-search.json"), JSON.stringify({ provider_id: "searxng", endpoint: base }));
  await page.goto(address);
  await openRow("readonly");
  await shows("Services de recherche Web et de lecture de pages disponibles.", tooltip("Disponible", "SearXNG local", "Disponible", "Disponible"));
  assert.equal(await page.getAttribute("#webAccessToggle", "aria-checked"), "true");
  await page.locator("#webAccessStatus").screenshot({ path: join(args.artifacts, "web-access.png") });

  rmSync(join(dataDir, "web-search.json"));
  await openRow("readonly");
  await shows(
    "Lecture de pages disponible. Un service de recherche reste à configurer pour chercher sur le Web.",
    tooltip("Indisponible", "Aucun", "Fournisseur requis", "Disponible"),
  );

  writeFileSync(join(dataDir, "web-search.json"), JSON.stringify({ provider_id: "searxng", endpoint: base }));
  writeFileSync(join(dataDir, "privacy.json"), JSON.stringify({ local_only: true }));
  await openRow("readonly");
  await shows("Aucun service Web disponible pour le moment.", tooltip("Indisponible", "SearXNG local", "Indisponible", "Indisponible"));

  writeFileSync(join(dataDir, "privacy.json"), JSON.stringify({ local_only: false }));
  await openRow("off");
  await textBecomes(page, "#webAccessStatus", "Accès Internet désactivé.");
  await page.click("#webAccessToggle");
  await textBecomes(page, "#webAccessStatus", "Outils Internet non validés pour ce modèle.");
  assert.equal(await page.getAttribute("#webAccessToggle", "aria-checked"), "false");
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.webAccess")), "off");

  // The front turn routes the message as a task; its evaluation request is
  // what the page sends with the mode.
  const calls = await watchIpc(page, {
    front_turn: (route) =>
      answerIpc(route, { reply: "Je m’en occupe.", route: "TASK", contracts: [{ objective: "Lire la page" }], events: [] }),
    runtime_task_evaluate: (route) => answerIpc(route, null),
  });
  await page.evaluate(() => {
    localStorage.setItem("mvd.webAccess", "readonly");
    localStorage.setItem("mvd.frontModel", "front.gguf");
    localStorage.setItem("mvd.codingModel", "agent.gguf");
  });
  await page.reload();
  await chatReady(page);
  await typeAndSend(page, "Lis https://example.org et résume");
  await waitFor(async () => calls.some((c) => c.cmd === "runtime_task_evaluate"), 60000, "runtime_task_evaluate");
  const evaluate = calls.find((c) => c.cmd === "runtime_task_evaluate");
  assert.equal(evaluate.args.request.web_access, "off");
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.webAccess")), "readonly");
}

let failed = false;
try {
  await run();
  console.log("web access page: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await page.screenshot({ path: join(args.artifacts, "web-access-failure.png") }).catch(() => {});
} finally {
  await session.close();
  peer.stdin.end();
  peer.kill("SIGKILL");
}
process.exit(failed ? 1 : 0);
