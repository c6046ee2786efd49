// The page tests' peers as the tests drive them: the OpenAI-compatible
// stand-in (mvd-http-peer) with its queue of replies and its record, and
// the hub stand-in serving the tiny model as owner/tiny, and that model
// installed through the library.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bridgeCall, waitFor } from "./browser.mjs";

// Starts the stand-in recording its requests into `record`; `queue(reply)`
// settles once the stand-in took the reply, `requests()` reads the record.
export async function startOpenAiStandIn(httpPeer, record) {
  writeFileSync(record, "");
  const peer = spawn(httpPeer, ["--stand-in", "openai", "--record", record], { stdio: ["pipe", "pipe", "inherit"] });
  let peerOut = "";
  peer.stdout.on("data", (d) => (peerOut += d));
  const base = await waitFor(() => (peerOut.includes("\n") ? peerOut.split("\n")[0].trim() : null), 30000, "mvd-http-peer");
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
export async function installTinyFromHub(page) {
  await page.click('.nav-btn[data-view="library"]');
  await page.click('[data-library="explore"]');
  await page.fill("#catalogSearch", "tiny");
  await page.click('#hfModelList .hub-row[data-repository="owner/tiny"] .hub-row-files');
  await page.click('#hfModelList .hub-file[data-file="tiny-Q8_0.gguf"] .hub-file-install');
  await waitFor(async () => (await page.textContent('#hfModelList .hub-file[data-file="tiny-Q8_0.gguf"] .hub-file-state')) === "Installé", 60000, "the installed mark");
  const stored = await bridgeCall(page, "model_store_list", {});
  const model = (stored.value ?? []).map((m) => m.path).find((p) => p.endsWith("tiny-Q8_0.gguf"));
  if (!model) throw new Error(`the installed model: ${JSON.stringify(stored)}`);
  return model;
}

// The hub stand-in (mvd-hub-peer) serving tiny-Q8_0.gguf, the tiny model
// whose answers end, as owner/tiny; `url()` settles on its address.
export function startTinyHub(hubPeer, tinyGguf) {
  const scratch = mkdtempSync(join(tmpdir(), "mvd-tiny-hub-"));
  const repo = join(scratch, "tiny");
  mkdirSync(repo);
  execFileSync(tinyGguf, ["--ending", join(repo, "tiny-Q8_0.gguf")]);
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
