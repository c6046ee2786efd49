// The benchmark panel in Chromium over the real dispatcher and the real
// llama-server with the tiny model. Only the GPU is a fixture: the stand-in
// NVIDIA library lists one RTX 3060, and a scratch runtime package lists the
// processor build as its CUDA build too (it takes --n-gpu-layers and ignores
// it), started a little late. The panel is opened the way the hardware view does, from a button
// that names the model file; a standard run is followed to its result and
// the file's capability probe, and the result is applied after the
// confirmation as the model's saved placement.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { bridgeCall, openPage, parseArgs, textBecomes, waitFor } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const server = process.env.MVD_LLAMA_SERVER ?? "";
if (server === "" || !existsSync(server)) {
  console.log("SKIPPED: MVD_LLAMA_SERVER is not set to a llama-server binary (./dev test builds and sets it)");
  process.exit(77);
}

const machine = mkdtempSync(join(tmpdir(), "mvd-bench-machine-"));
mkdirSync(join(machine, "sys"), { recursive: true });
const nvml = join(machine, "nvml-script");
writeFileSync(nvml, ["driver 580.97", "device NVIDIA GeForce RTX 3060", `total ${12 * 2 ** 30}`, `free ${11000 * 2 ** 20}`,
  "cc 8 6", ""].join("\n"));

// The real build copied into a package of its own: the server, its shared
// libraries under their version-one names, and the processor levels beside it.
const pkg = join(machine, "runtime");
const files = [];
const companions = [];
function copy(rel, from) {
  const to = join(pkg, rel);
  mkdirSync(dirname(to), { recursive: true });
  copyFileSync(from, to);
  files.push({ path: rel, sha256: createHash("sha256").update(readFileSync(to)).digest("hex") });
  if (rel !== "bin/llama-server") companions.push(rel);
}
const bin = dirname(realpathSync(server));
copy("bin/llama-server", server);
const lib = join(dirname(bin), "lib");
for (const name of existsSync(lib) ? readdirSync(lib) : []) {
  const path = join(lib, name);
  const link = lstatSync(path).isSymbolicLink();
  if ((link && /\.so\.\d+$/.test(name)) || (!link && name.endsWith(".so"))) copy(`lib/${name}`, realpathSync(path));
}
for (const name of readdirSync(bin)) if (name.startsWith("libggml-cpu-") && name.endsWith(".so")) copy(`bin/${name}`, join(bin, name));
// The CUDA build starts the real server a few seconds late, so that the
// page's once-a-second polls see the start of the configuration.
const slow = "#!/bin/sh\nsleep 3\nexec \"$(dirname \"$0\")/llama-server\" \"$@\"\n";
writeFileSync(join(machine, "slow-server"), slow);
copy("bin/llama-server-slow", join(machine, "slow-server"));
writeFileSync(join(pkg, "runtime-manifest.json"), JSON.stringify({
  runtime_id: "mvd-local-gguf", version: "3.21.1", platform: "linux", architecture: "x86_64", backend: "cpu",
  variants: ["cpu", "nvidia"], executable: "bin/llama-server", companions, files,
  variant_executables: { nvidia: "bin/llama-server-slow" }, variant_kinds: { nvidia: "cuda" },
}));
execFileSync("chmod", ["-R", "u+rwx", pkg]);

const model = join(machine, "models", "tiny.gguf");
mkdirSync(dirname(model), { recursive: true });
execFileSync(args["tiny-gguf"], [model]);
process.env.FAKE_NVML_SCRIPT = nvml;
process.env.MVD_MANAGED_RUNTIME_DIR = pkg;
process.env.LLAMA_ARG_THREADS = "2"; // the machine is shared

const session = await openPage({
  mvdIpc: args["mvd-ipc"],
  web: args.web,
  artifacts: args.artifacts,
  machineArgs: ["--nvml-library", args["fake-nvml"], "--sys-root", join(machine, "sys")],
});
const { page, address, problems, dataDir } = session;
const store = join(dataDir, "model-placement.json");

async function run() {
  await page.goto(address);
  await page.waitForSelector(".app-shell");
  await page.evaluate((model) => {
    const button = document.createElement("button");
    button.type = "button";
    button.dataset.benchModel = model;
    button.textContent = "Optimiser";
    document.body.append(button);
    button.click();
    button.remove();
  }, model);
  await page.waitForSelector(".bench-panel");
  await page.click(".bench-start");
  await textBecomes(page, ".bench-progress", "Configuration 1 / 2", 60000);
  await page
    .waitForFunction(() => document.querySelector(".bench-category-title")?.textContent === "Plus rapide", null, { timeout: 240000 })
    .catch(async (error) => {
      // What the native side holds, to tell a slow run from a record that is no candidate.
      console.error(JSON.stringify(await bridgeCall(page, "model_benchmark_status", { modelFile: model })));
      throw error;
    });
  const record = await page.textContent(".bench-record");
  assert.match(record, /^RTX 3060 · 8K · Stable/);
  assert.equal(await page.textContent(".bench-progress"), "");
  await page.screenshot({ path: join(args.artifacts, "benchmark-panel.png") });

  // The standard run of the file is followed by its capability probe,
  // whose server start may plan the model's instance, never a placement.
  await page.waitForFunction(() => /^Discussion [✓✗] · Agent [✓✗] · Vision [✓✗] · Appels d’outils [✓✗]$/.test(document.querySelector(".bench-probe")?.textContent ?? ""), null, { timeout: 240000 });
  const placements = () => (existsSync(store) ? JSON.parse(readFileSync(store, "utf8")).placements ?? [] : []);
  await page.click('.bench-category[data-category="speed"] .bench-use');
  await textBecomes(page, ".bench-confirm-text", "Backend, GPU et contexte seront appliqués. Le fichier du modèle ne change pas.");
  assert.deepEqual(placements(), [], "nothing is applied before the confirmation");
  await page.click(".bench-confirm-yes");
  await waitFor(() => placements().length > 0, 30000, "the saved placement");
  const saved = JSON.parse(readFileSync(store, "utf8"));
  assert.equal(saved.placements.length, 1);
  const p = saved.placements[0];
  assert.deepEqual([p.model_file, p.mode, p.backend, p.gpu_ids, p.split_mode, p.tensor_split, p.manual],
    [model, "single", "cuda", ["nvidia-0"], "none", [], true]);
  assert.equal(await page.textContent(".bench-error"), "");
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
  console.log("benchmark panel: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await page.screenshot({ path: join(args.artifacts, "benchmark-failure.png") }).catch(() => {});
} finally {
  await session.close();
  rmSync(machine, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
