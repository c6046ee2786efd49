// The hub stand-in serving the tiny model as "owner/tiny", and its download
// through Bibliothèque › Explorer › Fichiers › Installer as a user does it.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { bridgeCall, waitFor } from "./browser.mjs";

// Writes the tiny model under `scratch` and starts the stand-in; url() gives
// its address once it listens (for MVD_HF_HUB_URL), stop() ends it.
export function startTinyHub(hubPeer, tinyGguf, scratch) {
  const repo = join(scratch, "tiny");
  mkdirSync(repo);
  execFileSync(tinyGguf, ["--ending", join(repo, "tiny-Q8_0.gguf")]);
  const hub = spawn(hubPeer, ["--repo", `owner/tiny=${repo}`], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  hub.stdout.on("data", (d) => (out += d));
  return {
    url: () => waitFor(() => (out.includes("\n") ? out.split("\n")[0].trim() : null), 10000, "mvd-hub-peer"),
    stop: () => {
      hub.stdin.end();
      hub.kill("SIGKILL");
    },
  };
}

// Downloads the tiny model from the library and gives its stored path.
export async function installTinyFromHub(page) {
  await page.click('.nav-btn[data-view="library"]');
  await page.click('[data-library="explore"]');
  await page.fill("#catalogSearch", "tiny");
  await page.click('#hfModelList .hub-row[data-repository="owner/tiny"] .hub-row-files');
  await page.click('#hfModelList .hub-file[data-file="tiny-Q8_0.gguf"] .hub-file-install');
  await waitFor(async () => (await page.textContent('#hfModelList .hub-file[data-file="tiny-Q8_0.gguf"] .hub-file-state')) === "Installé", 60000, "the installed mark");
  const stored = await bridgeCall(page, "model_store_list", {});
  const model = (stored.value ?? []).map((m) => m.path).find((p) => p.endsWith("tiny-Q8_0.gguf"));
  assert.ok(model, JSON.stringify(stored));
  return model;
}
