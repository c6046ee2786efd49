// The page tests' peers as the tests drive them: the OpenAI-compatible
// stand-in (mvd-http-peer) with its queue of replies and its record, the
// hub stand-in serving the tiny model as owner/tiny, and that model
// installed through the library; a signed catalog of the built-in
// catalog's two smallest entries with the hub serving their files.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { bridgeCall, chooseComposerModel, textBecomes, waitFor } from "./browser.mjs";

// A loopback port nothing listens on once it settles.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts the stand-in recording its requests into `record`; `queue(reply)`
// settles once the stand-in took the reply, `requests()` reads the record.
// `models`: the ids its model list names (its own one without).
export async function startOpenAiStandIn(httpPeer, record, models = []) {
  writeFileSync(record, "");
  const routes = [];
  if (models.length > 0) {
    const list = `${record}.models.json`;
    writeFileSync(list, JSON.stringify({ object: "list", data: models.map((id) => ({ id, object: "model" })) }));
    routes.push("--route", "/v1/models", list);
  }
  return startStandIn(httpPeer, record, ["--stand-in", "openai", ...routes]);
}

// The Ollama stand-in at 127.0.0.1:11434 (its tests hold the "ollama-port"
// lock), as startOpenAiStandIn; `routes` ({path: JSON}) answer every
// request of their path.
export async function startOllamaStandIn(httpPeer, record, routes = {}) {
  writeFileSync(record, "");
  const routeArgs = [];
  for (const [path, body] of Object.entries(routes)) {
    const file = `${record}${path.replaceAll("/", "-")}.json`;
    writeFileSync(file, JSON.stringify(body));
    routeArgs.push("--route", path, file);
  }
  // The port waits for another run's tests to let it go.
  return startStandIn(httpPeer, record, ["--stand-in", "ollama", ...routeArgs], 300000);
}

async function startStandIn(httpPeer, record, peerArgs, startLimit = 30000) {
  const peer = spawn(httpPeer, [...peerArgs, "--record", record], { stdio: ["pipe", "pipe", "inherit"] });
  let peerOut = "";
  peer.stdout.on("data", (d) => (peerOut += d));
  const base = await waitFor(() => (peerOut.includes("\n") ? peerOut.split("\n")[0].trim() : null), startLimit, "mvd-http-peer");
  const queue = async (reply) => {
    const before = peerOut.split("queued").length;
    peer.stdin.write(`${JSON.stringify(reply)}\n`);
    await waitFor(() => peerOut.split("queued").length > before, 30000, "queued reply");
  };
  const requests = () =>
    readFileSync(record, "utf8")
      .split("\n")
      .filter((l) => l !== "")
      .map((l) => JSON.parse(l));
  const stop = () => {
    peer.stdin.end();
    peer.kill("SIGKILL");
  };
  return { base, queue, requests, stop };
}

// Bibliothèque › Explorer › Fichiers › Installer of the hub stand-in's
// owner/tiny; gives the installed file's path.
export async function installTinyFromHub(page, file = "tiny-Q8_0.gguf") {
  await page.click('.nav-btn[data-view="library"]');
  await page.click('[data-library="explore"]');
  await page.fill("#catalogSearch", "tiny");
  const row = page.locator(`#hfModelList .hub-file[data-file="${file}"]`);
  const files = page.locator('#hfModelList .hub-row[data-repository="owner/tiny"] .hub-row-files');
  // The search typed above draws its results again, folded, once its delay
  // is over: a file row seen open before that may be gone when clicked.
  await waitFor(async () => {
    if (!(await row.isVisible())) {
      if (await files.isVisible()) await files.click({ timeout: 5000 }).catch(() => {});
      return false;
    }
    return row.locator(".hub-file-install").click({ timeout: 5000 }).then(() => true, () => false);
  }, 60000, `the install button of ${file}`);
  if (file === "tiny-Q8_0.gguf") await waitFor(async () => (await row.locator(".hub-file-state").textContent()) === "Installé", 60000, "the installed mark");
  // The store lists it once installed (the hub's file list may be drawn
  // again, folded, meanwhile).
  let stored = null;
  const model = await waitFor(async () => {
    stored = await bridgeCall(page, "model_store_list", {});
    return (stored.value ?? []).map((m) => m.path).find((p) => p.endsWith(`/${file}`)) ?? null;
  }, 60000, "the installed model").catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(stored)}`);
  });
  return model;
}

// installTinyFromHub, then that model made the Discussion role's from the
// composer's model menu in « Question » mode; gives its path.
export async function installDiscussionModel(page) {
  const model = await installTinyFromHub(page);
  await page.click('.nav-btn[data-view="chat"]');
  await chooseComposerModel(page, "ask", model);
  await textBecomes(page, "#profileModel", "tiny Q8 0");
  return model;
}

// The hub stand-in (mvd-hub-peer) serving tiny-Q8_0.gguf, the tiny model
// whose answers end, as owner/tiny (and copies of it under other names);
// `model` gives mvd-tiny-gguf's arguments before the path (for another
// declared context); `url()` settles on its address.
export function startTinyHub(hubPeer, tinyGguf, files = ["tiny-Q8_0.gguf"], model = ["--ending"]) {
  const scratch = mkdtempSync(join(tmpdir(), "mvd-tiny-hub-"));
  const repo = join(scratch, "tiny");
  mkdirSync(repo);
  for (const file of files) execFileSync(tinyGguf, [...model, join(repo, file)]);
  const hub = spawn(hubPeer, ["--repo", `owner/tiny=${repo}`], { stdio: ["pipe", "pipe", "inherit"] });
  let hubOut = "";
  hub.stdout.on("data", (d) => (hubOut += d));
  const url = () => waitFor(() => (hubOut.includes("\n") ? hubOut.split("\n")[0].trim() : null), 30000, "mvd-hub-peer");
  const stop = () => {
    hub.stdin.end();
    hub.kill("SIGKILL");
    rmSync(scratch, { recursive: true, force: true });
  };
  return { url, stop };
}

// The built-in catalog's two smallest entries: a Discussion model and an
// Agent model.
export const FRONT_ID = "qwen2.5-0.5b-instruct";
export const AGENT_ID = "qwen2.5-coder-0.5b";

// A peer whose first output line is its address; parse reads it.
function startAddressPeer(peers, program, peerArgs, parse) {
  const child = spawn(program, peerArgs, { stdio: ["pipe", "pipe", "inherit"] });
  peers.push(child);
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(parse(out.split("\n")[0].trim()));
    });
    child.on("exit", (code) => reject(new Error(`${program} exited with ${code}`)));
    setTimeout(() => reject(new Error(`${program}: no address within 120 s`)), 120000);
  });
}

// The signed catalog (mvd-catalog-endpoint --payload, version 7) holding
// the FRONT_ID and AGENT_ID entries verbatim, and the hub stand-in
// (mvd-hub-peer) serving a generated model under each of their file names,
// their files in scratch: the tiny model whose answers end, or what
// `model(entry, path)` gives as mvd-tiny-gguf's arguments; `first` (their
// catalog ids) puts other built-in entries before them. Gives the
// entries, the settings file naming the catalog (for --catalog-settings),
// the hub's address, the hub (its standard input takes fault lines) and
// stop().
export async function startSmallCatalog(scratch, { catalogEndpoint, hubPeer, tinyGguf, model = (entry, path) => ["--ending", path], first = [] }) {
  const here = dirname(fileURLToPath(import.meta.url));
  const builtin = JSON.parse(readFileSync(join(here, "..", "..", "src", "models", "catalog", "builtin_catalog.json"), "utf8"));
  const small = builtin.models.filter((m) => m.catalog_id === FRONT_ID || m.catalog_id === AGENT_ID);
  assert.equal(small.length, 2);
  const before = first.map((id) => builtin.models.find((m) => m.catalog_id === id));
  assert.ok(before.every((m) => m !== undefined), `${first.join(", ")} in the built-in catalog`);
  const entries = [...before, ...small];
  const payload = join(scratch, "catalog.json");
  writeFileSync(payload, JSON.stringify({ schema: builtin.schema, catalog_version: 7, source: builtin.source, models: entries }, null, 2));
  // A model under each file name of each entry, in its repository.
  const repoArgs = [];
  for (const entry of entries) {
    const dir = join(scratch, entry.catalog_id);
    mkdirSync(dir);
    for (const file of entry.files) execFileSync(tinyGguf, model(entry, join(dir, file.file)));
    repoArgs.push("--repo", `${entry.repository}=${dir}`);
  }
  const peers = [];
  const stop = () => {
    for (const p of peers) {
      try {
        p.stdin.end();
        p.kill("SIGKILL");
      } catch {}
    }
  };
  try {
    const endpoint = await startAddressPeer(peers, catalogEndpoint, ["--folder", join(scratch, "certs"), "--version", "7", "--payload", payload], JSON.parse);
    const settings = join(scratch, "catalog-settings.json");
    writeFileSync(settings, JSON.stringify(endpoint));
    const hubUrl = await startAddressPeer(peers, hubPeer, repoArgs, (l) => l);
    return { entries, settings, hubUrl, hub: peers[1], stop };
  } catch (error) {
    stop();
    throw error;
  }
}
