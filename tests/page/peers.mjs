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
export async function installTinyFromHub(page, file = "tiny-Q8_0.gguf") {
  await page.click('.nav-btn[data-view="library"]');
  await page.click('[data-library="explore"]');
  await page.fill("#catalogSearch", "tiny");
  const row = page.locator(`#hfModelList .hub-file[data-file="${file}"]`);
  if (!(await row.isVisible())) await page.click('#hfModelList .hub-row[data-repository="owner/tiny"] .hub-row-files');
  await row.locator(".hub-file-install").click();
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

// The hub stand-in (mvd-hub-peer) serving tiny-Q8_0.gguf, the tiny model
// whose answers end, as owner/tiny (and copies of it under other names);
// `url()` settles on its address.
export function startTinyHub(hubPeer, tinyGguf, files = ["tiny-Q8_0.gguf"]) {
  const scratch = mkdtempSync(join(tmpdir(), "mvd-tiny-hub-"));
  const repo = join(scratch, "tiny");
  mkdirSync(repo);
  for (const file of files) execFileSync(tinyGguf, ["--ending", join(repo, file)]);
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
