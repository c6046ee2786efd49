// The drivers panel in Chromium over the real dispatcher, on a fixture
// machine: the stand-in NVIDIA library (--nvml-library) with three GPUs, an
// AMD card in a fixture DRM tree (--sys-root) and a runtime package with the
// CUDA and Vulkan builds, whose Vulkan build lists one of the NVIDIA GPUs.
// Paramètres → Pilotes shows the driver summary, one card per GPU with its
// status and details, a GPU name holding markup as text, and the failure
// text when the call fails.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { openPage, parseArgs, textBecomes } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const machine = mkdtempSync(join(tmpdir(), "mvd-machine-"));

// The AMD card.
const slot = "0000:03:00.0";
const device = join(machine, "sys/devices/pci0000:00", slot);
mkdirSync(join(device, "drm/card0"), { recursive: true });
mkdirSync(join(machine, "sys/class/drm"), { recursive: true });
writeFileSync(join(device, "vendor"), "0x1002\n");
writeFileSync(join(device, "device"), "0x73bf\n");
writeFileSync(join(device, "revision"), "0xc1\n");
writeFileSync(join(device, "mem_info_vram_total"), `${16 * 1024 ** 3}\n`);
symlinkSync(`../../../${slot}`, join(device, "drm/card0/device"));
symlinkSync(`../../devices/pci0000:00/${slot}/drm/card0`, join(machine, "sys/class/drm/card0"));
mkdirSync(join(machine, "share/libdrm"), { recursive: true });
writeFileSync(join(machine, "share/libdrm/amdgpu.ids"), "1.0.0\n73BF,\tC1,\tAMD Radeon RX 6900 XT\n");

// The NVIDIA library's devices.
const GIB = 1024 ** 3;
const nvml = join(machine, "nvml-script");
writeFileSync(
  nvml,
  [
    "driver 580.97",
    "device NVIDIA <b>RTX</b> 4090",
    `total ${24 * GIB}`,
    `free ${20 * GIB}`,
    "cc 8 9",
    "device Quadro M4000",
    `total ${8 * GIB}`,
    "cc 5 2",
    "device Tesla K80",
    `total ${12 * GIB}`,
    "cc 3 7",
    "",
  ].join("\n"),
);

// The runtime package: every file listed with its digest.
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
add("vulkan/llama-server", "#!/bin/sh\necho 'Available devices:'\necho '  Vulkan0: Quadro M4000 (8192 MiB, 8000 MiB free)'\n");
writeFileSync(
  join(pkg, "runtime-manifest.json"),
  JSON.stringify({
    runtime_id: "mvd-local-gguf",
    version: "3.21.1",
    platform: "linux",
    architecture: "x86_64",
    backend: "cpu",
    variants: ["cpu", "nvidia", "amd"],
    executable: "bin/llama-server",
    companions: [],
    files,
    variant_executables: { nvidia: "cuda/llama-server", amd: "vulkan/llama-server" },
    variant_kinds: { nvidia: "cuda", amd: "vulkan" },
  }),
);
process.env.FAKE_NVML_SCRIPT = nvml;
process.env.MVD_MANAGED_RUNTIME_DIR = pkg;

const session = await openPage({
  mvdIpc: args["mvd-ipc"],
  web: args.web,
  artifacts: args.artifacts,
  machineArgs: ["--nvml-library", args["fake-nvml"], "--sys-root", join(machine, "sys"), "--share-root", join(machine, "share")],
});
const { page, address, problems } = session;

const cardText = (id) => page.locator(`.gpu-card[data-gpu-id="${id}"]`).innerText();

async function run() {
  let failing = false;
  await page.route("**/ipc", async (route) => {
    if (failing && (route.request().postData() ?? "").includes('"cmd":"gpu_inventory"')) {
      await route.fulfill({ status: 200, contentType: "application/json", body: '{"ok":false,"error":"panne"}' });
      return;
    }
    await route.continue();
  });
  await page.goto(address);
  await page.waitForSelector(".app-shell");
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete");
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="drivers"]');
  await textBecomes(page, "#gpuInventory .gpu-summary", "Pilote NVIDIA 580.97");
  assert.equal(await page.locator("#gpuInventory .gpu-card").count(), 4);

  const rtx = await cardText("nvidia-0");
  for (const part of ["NVIDIA <b>RTX</b> 4090", "VRAM : ~25,8 Go", "Pilote : 580.97", "Local MVD : Local MVD NVIDIA"])
    assert.ok(rtx.includes(part), `${part} in ${rtx}`);
  assert.equal(await page.locator('.gpu-card[data-gpu-id="nvidia-0"] .gpu-name b').count(), 0, "the name is text, not markup");
  assert.equal(await page.locator('.gpu-card[data-gpu-id="nvidia-0"] .gpu-name').textContent(), "NVIDIA <b>RTX</b> 4090");
  assert.ok((await cardText("nvidia-1")).includes("Local MVD : Local MVD Vulkan"));
  assert.ok((await cardText("amd-3")).includes("Local MVD : ✓ Compatible"));
  assert.ok((await cardText("amd-3")).includes("Pilote : —"));

  const k80 = page.locator('.gpu-card[data-gpu-id="nvidia-2"]');
  assert.ok((await k80.innerText()).includes("Local MVD : ✗ Non pris en charge"));
  await k80.locator("summary").click();
  const details = await k80.locator(".gpu-details").innerText();
  for (const line of ["Capacité de calcul : 3.7", "Runtime : b10793", "CUDA : 12.4", "Pilote minimum : 580", "Version recommandée non définie", "Non pris en charge par le runtime NVIDIA actuel"])
    assert.ok(details.includes(line), `${line} in ${details}`);

  assert.equal(await page.isHidden("#gpuInventory .gpu-recommended"), true);
  await page.click("#gpuInventory .gpu-recommended-toggle");
  await textBecomes(page, "#gpuInventory .gpu-recommended", "Pilote minimum : 580Version recommandée non définie");
  await page.locator("#gpuInventory").screenshot({ path: join(args.artifacts, "drivers.png") });

  // A failing call, on the next opening of the section.
  failing = true;
  await page.click('[data-settings-tab="runtime"]');
  await page.click('[data-settings-tab="drivers"]');
  await textBecomes(page, "#gpuInventory", "Impossible de lire les cartes graphiques. Rouvrez cette section pour réessayer.");
  failing = false;
  await page.click('[data-settings-tab="runtime"]');
  await page.click('[data-settings-tab="drivers"]');
  await textBecomes(page, "#gpuInventory .gpu-summary", "Pilote NVIDIA 580.97");
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
  console.log("drivers page: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await page.screenshot({ path: join(args.artifacts, "drivers-failure.png") }).catch(() => {});
} finally {
  await session.close();
  rmSync(machine, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
