// The runtime settings panel in Chromium over the real dispatcher, inside a
// real Secret Service (with-secret-service), with the OpenAI-compatible and
// Ollama stand-ins (mvd-http-peer): the user chooses runtimes and models per
// role (checked in runtime-selection.json), sets the API key (the keyring
// holds it, the page shows "Clé enregistrée"), tests the connection (the
// stand-in saw the Bearer key; "Chargement…", then "Disponible"), clears
// the key, picks the residency mode (checked in model-residency.json), and
// sees the Ollama rows with "Ollama · 2"; an Ollama that falls silent, then
// goes, is named with its address, its words folded, with « Réessayer ».
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SKIP, callGate, chooseOption, openPage, parseArgs, textBecomes, waitFor, watchIpc } from "./browser.mjs";
import { foldedFailure } from "./page-checks.mjs";

const args = parseArgs(process.argv.slice(2));
const KEY = "sk-page-test-4711";
const scratch = mkdtempSync(join(tmpdir(), "mvd-runtime-page-"));
const record = join(scratch, "openai.jsonl");
const tags = join(scratch, "tags.json");
writeFileSync(
  tags,
  JSON.stringify({
    models: [
      { name: "qwen3:4b", size: 2497293931, details: { parameter_size: "4.0B", quantization_level: "Q4_K_M" } },
      { model: "llava:7b", size: 4700000000, details: {} },
    ],
  }),
);

const peers = [];
function startPeer(peerArgs) {
  const child = spawn(args["http-peer"], peerArgs, { stdio: ["pipe", "pipe", "pipe"] });
  peers.push(child);
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(out.split("\n")[0].trim());
    });
    child.on("exit", (code) => reject(new Error(`mvd-http-peer exited with ${code}: ${err}`)));
    setTimeout(() => reject(new Error("mvd-http-peer: no address within 120 s")), 120000);
  });
}
function stopPeers() {
  for (const p of peers) {
    try {
      p.stdin.end();
      p.kill("SIGKILL");
    } catch {}
  }
}

function keyring() {
  try {
    return execFileSync("secret-tool", ["lookup", "service", "mirvalde", "account", "qlljyu-psrcijefhy-shn-hvj"], { timeout: 45000 }).toString();
  } catch {
    return "";
  }
}

if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.log("SKIPPED: not inside tests/support/with-secret-service");
  process.exit(SKIP);
}

const openaiBase = await startPeer(["--stand-in", "openai", "--record", record]);
await startPeer(["--stand-in", "ollama", "--route", "/api/tags", tags]);

const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, address, problems, dataDir } = session;
const selectionFile = join(dataDir, "runtime-selection.json");
const readSelection = () => JSON.parse(readFileSync(selectionFile, "utf8"));
const recorded = () =>
  existsSync(record)
    ? readFileSync(record, "utf8")
        .split("\n")
        .filter((l) => l !== "")
        .map((l) => JSON.parse(l))
    : [];

const connectionTest = callGate();
await watchIpc(page, {
  runtime_connection_test: async (route) => {
    await connectionTest.passed();
    return route.continue();
  },
});

async function run() {
  await page.goto(address);
  await page.waitForSelector(".app-shell");
  // The shell is marked interactive before the start has read the runtime
  // settings; that read, landing after a choice made meanwhile, draws the
  // stored runtime over it.
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 60000 });
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="runtime"]');
  assert.equal(await page.isHidden("#openaiRuntimeFields"), true);

  // The front runtime, then the endpoint with blanks around it.
  await chooseOption(page, "#runtimeSelect", "openai-compatible");
  await page.waitForSelector("#openaiRuntimeFields", { state: "visible" });
  await page.fill("#runtimeBaseUrl", `  ${openaiBase}/v1/  `);
  await page.dispatchEvent("#runtimeBaseUrl", "change");
  await waitFor(() => readSelection().base_url === `${openaiBase}/v1`, 30000, "the endpoint saved");
  await textBecomes(page, "#runtimeStatus", "Disponible");
  assert.equal(await page.getAttribute("#runtimeApiKey", "placeholder"), "Clé API facultative");
  assert.equal(await page.isHidden("#runtimeClearKeyBtn"), true);

  // Models per role: the front from the endpoint, the agent from Ollama.
  await page.click('[data-settings-tab="models"]');
  await chooseOption(page, "#frontModelSelect", "stand-in-model");
  await waitFor(() => readSelection().front_role.model_id === "stand-in-model", 30000, "the front model saved");
  await chooseOption(page, "#agentRuntimeSelect", "ollama");
  await chooseOption(page, "#codingModelSelect", "qwen3:4b");
  await waitFor(() => readSelection().agent_role.model_id === "qwen3:4b", 30000, "the agent model saved");
  const saved = readSelection();
  assert.deepEqual(saved.front_role, { runtime_id: "openai-compatible", model_id: "stand-in-model" });
  assert.deepEqual(saved.agent_role, { runtime_id: "ollama", model_id: "qwen3:4b" });
  // The file is written before the save's answer reaches the page, which
  // keeps its own copy only then.
  const pref = (name) => page.evaluate((n) => localStorage.getItem(n), name);
  await waitFor(async () => (await pref("mvd.frontModel")) !== null, 30000, "the front model kept by the page");
  await waitFor(async () => (await pref("mvd.codingModel")) !== null, 30000, "the agent model kept by the page");
  assert.equal(await pref("mvd.frontModel"), "stand-in-model");
  assert.equal(await pref("mvd.codingModel"), "qwen3:4b");

  // The key goes to the Secret Service, never to the file or the field.
  await page.click('[data-settings-tab="runtime"]');
  await page.fill("#runtimeApiKey", `  ${KEY} `);
  await page.dispatchEvent("#runtimeApiKey", "change");
  await page.waitForFunction(() => document.querySelector("#runtimeApiKey")?.placeholder === "Clé enregistrée");
  assert.equal(await page.inputValue("#runtimeApiKey"), "");
  assert.equal(await page.isVisible("#runtimeClearKeyBtn"), true);
  assert.equal(keyring(), KEY);
  assert.equal(readFileSync(selectionFile, "utf8").includes(KEY), false);

  // The connection test waits visibly, then names the state.
  const before = recorded().length;
  connectionTest.hold();
  try {
    await page.click("#runtimeTestBtn");
    await textBecomes(page, "#runtimeStatus", "Chargement…");
  } finally {
    connectionTest.release();
  }
  await textBecomes(page, "#runtimeStatus", "Disponible");
  // The stand-in writes its record after it answered: it may land just after the status.
  await waitFor(() => recorded().slice(before).some((r) => r.path === "/v1/models"), 30000, "the stand-in saw the connection test");
  const test = recorded().slice(before).find((r) => r.path === "/v1/models");
  assert.deepEqual(
    test.headers.filter(([name]) => name.toLowerCase() === "authorization"),
    [["Authorization", `Bearer ${KEY}`]],
  );

  await page.click("#runtimeClearKeyBtn");
  await page.waitForFunction(() => document.querySelector("#runtimeApiKey")?.placeholder === "Clé API facultative");
  assert.equal(await page.isHidden("#runtimeClearKeyBtn"), true);
  assert.equal(keyring(), "");

  // Residency: the roles to keep show only in "keep".
  // Hidden once the residency read at start has been shown.
  await page.waitForSelector("label:has(#keepAgent)", { state: "hidden" });
  await page.selectOption("#residencyModeSelect", "keep");
  await textBecomes(page, "#residencyWarning", "Réglage enregistré.");
  await page.waitForSelector("label:has(#keepAgent)", { state: "visible" });
  await page.check("#keepAgent");
  await waitFor(() => JSON.parse(readFileSync(join(dataDir, "model-residency.json"), "utf8")).keep_agent === true, 30000, "the residency saved");
  assert.deepEqual(JSON.parse(readFileSync(join(dataDir, "model-residency.json"), "utf8")), {
    mode: "keep",
    keep_front: false,
    keep_agent: true,
    keep_vision: false,
    preload: false,
  });

  // Ollama as the front runtime: its rows and status line.
  await chooseOption(page, "#runtimeSelect", "ollama");
  await textBecomes(page, "#ollamaModels .ollama-status", "Ollama · 2");
  // The installed list can show before the running one has come: the rows
  // are read once the running model is marked.
  const readRows = () =>
    page.$$eval("#ollamaModels .ollama-row", (items) => items.map((i) => [i.dataset.model, i.classList.contains("loaded"), i.textContent]));
  await waitFor(async () => (await readRows()).some(([name, loaded]) => name === "qwen3:4b" && loaded), 45000, "the running model marked");
  const rows = await readRows();
  assert.deepEqual(
    rows.map(([name, loaded]) => [name, loaded]),
    [
      ["qwen3:4b", true],
      ["llava:7b", false],
    ],
  );
  assert.equal(rows[0][2], "qwen3:4b · 4,0B · Q4_K_M · 2,3 Go ● 2,9 Go · 4\u00a0096 tokens");
  assert.equal(rows[1][2], "llava:7b · paramètres non annoncés · quantification non annoncée · 4,4 Go");
  await waitFor(() => readSelection().front_role.runtime_id === "ollama", 30000, "the front runtime saved");
  await page.locator('[data-settings-group="runtime"]').first().screenshot({ path: join(args.artifacts, "runtime-panel.png") });
  assert.deepEqual(problems, []);

  // Ollama falls silent: once its list has waited its 20 s, the line names
  // Ollama and its address, the client's words folded beneath, « Réessayer »
  // beside it; the status bar says it and no capability is listed.
  const ollama = peers[1];
  for (let i = 0; i < 8; i++) ollama.stdin.write(`${JSON.stringify({ action: "silence" })}\n`);
  await page.click("#runtimeRefreshBtn");
  const unreachable = "Ollama ne répond pas à l’adresse http://127.0.0.1:11434 : vérifiez qu’Ollama est lancé sur cet ordinateur.";
  const statusLine = () => page.$eval("#runtimeStatus", foldedFailure);
  await waitFor(async () => (await statusLine()).sentence === unreachable, 90000, "the silent Ollama named");
  assert.deepEqual(await statusLine(), { sentence: unreachable, open: false, summary: "Détails techniques", details: "Aucune donnée reçue depuis 20 s.", drawn: false });
  assert.equal(await page.isVisible("#runtimeRetryBtn"), true);
  assert.equal(await page.isHidden("#runtimeCapabilities"), true);
  await textBecomes(page, "#ollamaStatus", "Runtime Ollama indisponible");
  await textBecomes(page, "#ollamaModels .ollama-status", "Runtime Ollama indisponible");
  assert.equal(await page.locator("#ollamaModels .ollama-row, #ollamaModels .empty-state").count(), 0);
  await page.screenshot({ path: join(args.artifacts, "runtime-ollama-silent.png") });
  // Ollama gone: « Réessayer » asks again and the refused connection is
  // said the same way, curl's words folded.
  ollama.kill("SIGKILL");
  await page.click("#runtimeRetryBtn");
  await waitFor(async () => (await statusLine()).details.startsWith("Connexion impossible à 127.0.0.1"), 60000, "the refused connection");
  const refused = await statusLine();
  assert.equal(refused.sentence, unreachable);
  assert.equal(refused.open, false);
  assert.match(refused.details, /Couldn't connect|Failed to connect/);
  assert.doesNotMatch(await page.$eval("#runtimeStatus", (n) => n.innerText), /Couldn't connect|Failed to connect|Détails techniques :/);
  assert.equal(await page.isVisible("#runtimeRetryBtn"), true);
  assert.equal(await page.textContent("#ollamaStatus"), "Runtime Ollama indisponible");
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
  console.log("runtime settings page: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await page.screenshot({ path: join(args.artifacts, "runtime-failure.png") }).catch(() => {});
} finally {
  await session.close();
  stopPeers();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
