// The local runtime's back end lines in Chromium over the real dispatcher,
// on a fixture machine (mvd-ipc's --sys-root, --proc-root, --share-root):
// an AMD card named by libdrm's list, 16 GiB of memory, beside the
// processor-only package that the build puts next to mvd-ipc. The panel
// says the GPU is there and that the package is CPU only; for a saved model
// that nearly fills the memory of this machine without swap, the verdict
// says so, and names no page file.
import assert from "node:assert/strict";
import { closeSync, ftruncateSync, mkdirSync, mkdtempSync, openSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openPage, parseArgs, textBecomes } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const machine = mkdtempSync(join(tmpdir(), "mvd-machine-"));
const slot = "0000:c4:00.0";
const device = join(machine, "sys/devices/pci0000:00", slot);
mkdirSync(join(device, "drm/card0"), { recursive: true });
mkdirSync(join(machine, "sys/class/drm"), { recursive: true });
writeFileSync(join(device, "vendor"), "0x1002\n");
writeFileSync(join(device, "device"), "0x15bf\n");
writeFileSync(join(device, "revision"), "0xc1\n");
writeFileSync(join(device, "mem_info_vram_total"), `${2 * 1024 ** 3}\n`);
symlinkSync(`../../../${slot}`, join(device, "drm/card0/device"));
symlinkSync(`../../devices/pci0000:00/${slot}/drm/card0`, join(machine, "sys/class/drm/card0"));
mkdirSync(join(machine, "proc"));
writeFileSync(join(machine, "proc/meminfo"), "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
mkdirSync(join(machine, "share/libdrm"), { recursive: true });
writeFileSync(join(machine, "share/libdrm/amdgpu.ids"), "1.0.0\n15BF,\tC1,\tAMD Radeon 780M\n");

// The runtime settings' file, not written yet: a new user's.
const runtimeFile = join(machine, "local-runtime.json");
process.env.MVD_LOCAL_RUNTIME_FILE = runtimeFile;

const session = await openPage({
  mvdIpc: args["mvd-ipc"],
  web: args.web,
  artifacts: args.artifacts,
  machineArgs: ["--sys-root", join(machine, "sys"), "--proc-root", join(machine, "proc"), "--share-root", join(machine, "share")],
});
const { page, address, problems } = session;

async function run() {
  await page.goto(address);
  await page.waitForSelector(".app-shell");
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete");
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="runtime"]');
  await textBecomes(page, "#backendHardware", "Matériel détecté : linux x86_64 · RAM : 8,0 Go / 16,0 Go · GPU / VRAM : AMD Radeon 780M, 2,0 Go");
  await textBecomes(page, "#backendRecommendation", "Backend recommandé : CPU GPU détecté. Le paquet MVD actuel est CPU.");
  await textBecomes(
    page,
    "#backendAvailability",
    "GPU détecté : AMD Radeon 780M · NVIDIA : Non disponible avec cette version · Accélération AMD : Non disponible avec cette version · CPU : Disponible",
  );
  assert.equal(await page.isHidden("#backendLayersLabel"), true);
  await page.locator("#backendHardware").screenshot({ path: join(args.artifacts, "backend.png") });

  // A model of 14.5 GiB (sparse) on 16 GiB and no swap: "slow", memory nearly full.
  const model = join(machine, "big.gguf");
  const fd = openSync(model, "w");
  ftruncateSync(fd, 14848 * 1024 ** 2);
  closeSync(fd);
  // The panel's own model field is not wired yet: the model is one saved
  // before this start.
  writeFileSync(runtimeFile, JSON.stringify({ executable: "", model_file: model, developer_override: false }));
  await page.reload();
  await page.waitForSelector(".app-shell");
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete");
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="runtime"]');
  await textBecomes(
    page,
    "#backendFit",
    "Très lent probable : La mémoire sera presque pleine et ce système n’a pas de mémoire d’échange : le système peut ralentir fortement ou arrêter le modèle.",
  );
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
  console.log("backend page: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await page.screenshot({ path: join(args.artifacts, "backend-failure.png") }).catch(() => {});
} finally {
  await session.close();
  rmSync(machine, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
