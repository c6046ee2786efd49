// The multi-GPU choice from the page in Chromium over the real dispatcher,
// on a fixture machine with two CUDA GPUs (the stand-in NVIDIA library and a
// runtime package with the CUDA build). The library view draws no choice
// control, so the test puts one in: the page's one click handler sends
// model_gpu_select for it, a refused choice shows its text in the library's
// download status line and writes nothing, an accepted one saves the
// two-GPU placement.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { bridgeCall, openPage, parseArgs, textBecomes, waitFor } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const machine = mkdtempSync(join(tmpdir(), "mvd-machine-"));
mkdirSync(join(machine, "sys"), { recursive: true });

const nvml = join(machine, "nvml-script");
writeFileSync(nvml, ["driver 580.97", "device NVIDIA GeForce RTX 4090", "total 1000", "cc 8 9",
  "device NVIDIA GeForce RTX 3090", "total 1000", "cc 8 6", ""].join("\n"));

const pkg = join(machine, "runtime");
const files = [];
function add(rel, content) {
  const p = join(pkg, rel);
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(p, content);
  chmodSync(p, 0o750);
  files.push({ path: rel, sha256: createHash("sha256").update(content).digest("hex") });
}
add("bin/llama-server", "#!/bin/sh\nexit 0\n");
add("cuda/llama-server", "#!/bin/sh\nexit 0\n");
writeFileSync(join(pkg, "runtime-manifest.json"), JSON.stringify({
  runtime_id: "mvd-local-gguf", version: "3.21.1", platform: "linux", architecture: "x86_64", backend: "cpu",
  variants: ["cpu", "nvidia"], executable: "bin/llama-server", companions: [], files,
  variant_executables: { nvidia: "cuda/llama-server" }, variant_kinds: { nvidia: "cuda" },
}));
const model = join(machine, "models", "agent.gguf");
mkdirSync(dirname(model), { recursive: true });
writeFileSync(model, "gguf");
process.env.FAKE_NVML_SCRIPT = nvml;
process.env.MVD_MANAGED_RUNTIME_DIR = pkg;

const session = await openPage({
  mvdIpc: args["mvd-ipc"],
  web: args.web,
  artifacts: args.artifacts,
  machineArgs: ["--nvml-library", args["fake-nvml"], "--sys-root", join(machine, "sys")],
});
const { page, address, problems, dataDir } = session;
const store = join(dataDir, "model-placement.json");

// A choice control as a view would draw it, clicked the way a user would.
async function choose(mode) {
  await page.evaluate(({ mode, model }) => {
    const button = document.createElement("button");
    button.type = "button";
    button.dataset.gpuMode = mode;
    button.dataset.gpuModel = model;
    const label = document.createElement("span");
    label.textContent = mode;
    button.append(label);
    document.getElementById("view-library").append(button);
    label.click();
    button.remove();
  }, { mode, model });
}

async function run() {
  await page.goto(address);
  await page.waitForSelector(".app-shell");
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete");

  await choose("Multi");
  await textBecomes(page, "#hfDownloadStatus", "Configuration multi-GPU indisponible");
  assert.equal(existsSync(store), false, "a refused choice writes nothing");

  await choose("multi");
  await waitFor(() => existsSync(store), 30000, "the saved placement");
  const saved = JSON.parse(readFileSync(store, "utf8"));
  assert.equal(saved.placements.length, 1);
  assert.deepEqual(saved.placements[0].gpu_ids, ["nvidia-0", "nvidia-1"]);
  assert.equal(saved.instances.length, 1);
  const reply = await bridgeCall(page, "model_gpu_options", { modelFile: model });
  assert.equal(reply.ok, true);
  assert.equal(reply.value.mode, "multi");
  assert.equal(reply.value.single_action, "Utiliser la RTX 4090 uniquement");
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
  console.log("multi-gpu page: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await page.screenshot({ path: join(args.artifacts, "multigpu-failure.png") }).catch(() => {});
} finally {
  await session.close();
  rmSync(machine, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
