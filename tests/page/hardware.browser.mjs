// The live hardware panel in Chromium over the real dispatcher, on a fixture
// machine (coretemp, one NVMe disk; mvd-ipc's --sys-root and --proc-root)
// with the stand-in nvidia-smi on PATH printing one GPU: the side panel's
// CPU, RAM and GPU 0 cards, the green NVIDIA line and the composer
// footnote; the hardware view polls the storage snapshot while it is shown,
// and pinning the disk there keeps the storage polls going elsewhere
// and the Hardware Core calls carry its number; the pins survive a reload.
// Then the same machine without the tool: no NVIDIA line and no GPU card;
// with an NVIDIA card but no tool, the red line.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { openPage, parseArgs, textBecomes, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const machine = mkdtempSync(join(tmpdir(), "mvd-hw-machine-"));
const sys = join(machine, "sys");
const put = (path, text) => {
  mkdirSync(dirname(join(machine, path)), { recursive: true });
  writeFileSync(join(machine, path), text);
};
const link = (target, path) => {
  mkdirSync(dirname(join(sys, path)), { recursive: true });
  symlinkSync(join(sys, target), join(sys, path));
};
put("proc/stat", "cpu  100 0 0 900 0 0 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0 0 0\n");
put("proc/cpuinfo", "processor\t: 0\nmodel name\t: Intel <b>Core</b> i7\ncpu MHz\t\t: 3600.000\n");
put("proc/meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
put("sys/class/hwmon/hwmon0/name", "coretemp\n");
put("sys/class/hwmon/hwmon0/temp1_input", "48000\n");
put("sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
const controller = "devices/pci0000:00/0000:00:01.0/nvme/nvme0";
put(`sys/${controller}/model`, "Fixture NVMe 1TB\n");
put(`sys/${controller}/state`, "live\n");
put(`sys/${controller}/block/nvme0n1/size`, "1953525168\n");
put(`sys/${controller}/block/nvme0n1/stat`, "0 0 0 0 0 0 0 0 0 0 0\n");
put(`sys/${controller}/block/nvme0n1/queue/rotational`, "0\n");
link(controller, `${controller}/block/nvme0n1/device`);
link(`${controller}/block/nvme0n1`, "block/nvme0n1");
put("sys/class/hwmon/hwmon1/name", "nvme\n");
put("sys/class/hwmon/hwmon1/temp1_input", "38850\n");
put("sys/class/hwmon/hwmon1/temp1_label", "Composite\n");
link(controller, "class/hwmon/hwmon1/device");

// The stand-in nvidia-smi on a PATH of its own, printing one GPU.
const tool = join(machine, "bin");
mkdirSync(tool);
symlinkSync(args["fake-nvidia-smi"], join(tool, "nvidia-smi"));
put("smi.json", JSON.stringify({ "*": { out: "0, Fixture GPU, 37, 2, 2048, 8192, 45, 80.5, 30, 1500, 7000, P2\n" } }));
process.env.FAKE_NVIDIA_SMI_SCRIPT = join(machine, "smi.json");
const basePath = process.env.PATH ?? "/usr/bin:/bin";
const machineArgs = ["--sys-root", sys, "--proc-root", join(machine, "proc")];

const cardKeys = (page) => page.$$eval(".awb-cards .awb-card", (cards) => cards.map((c) => c.dataset.cardKey));
const called = (calls, cmd) => calls.filter((c) => c.cmd === cmd);

async function withTool() {
  process.env.PATH = `${tool}:${basePath}`;
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, machineArgs });
  const { page, address, problems } = session;
  try {
    const calls = await watchIpc(page);
    await page.goto(address);
    await page.waitForFunction(() => document.documentElement.dataset.background === "complete");
    await waitFor(async () => (await cardKeys(page)).join(",") === "cpu,memory,gpu:0", 60000, "the CPU, RAM and GPU 0 cards");
    await textBecomes(page, "#nvidiaStatus", "1 GPU NVIDIA");
    assert.equal(await page.getAttribute("#nvidiaDot", "class"), "dot ok");
    await waitFor(async () => /^CPU \d+ % · RAM 50 % · GPU 37 %$/.test(await page.textContent("#composerHardware")), 30000, "the footnote");
    // The cards' bodies: the processor name as text, its temperature, the GPU's figures.
    await page.click('.awb-card[data-card-key="cpu"] .awb-card-summary');
    // The temperature may come with the Hardware Core's own poll, after the card.
    const cpuDetail = () => page.textContent('.awb-card[data-card-key="cpu"] .awb-card-detail');
    await waitFor(async () => (await cpuDetail()).includes("Température48 °C"), 60000, "the processor's temperature")
      .catch(async (e) => assert.fail(`${e.message}: ${await cpuDetail()}`));
    const cpu = await cpuDetail();
    assert.ok(cpu.includes("Intel <b>Core</b> i7"), cpu);
    assert.ok(cpu.includes("Température48 °C"), cpu);
    assert.equal(await page.locator(".awb-cards b b").count(), 0, "the processor name is text");
    assert.equal(await page.textContent('.awb-card[data-card-key="gpu:0"] .awb-card-value'), "2,0 / 8,0 Go");
    assert.equal(await page.textContent('.awb-card[data-card-key="memory"] .awb-card-value'), "8,0 / 16,0 Go");
    assert.equal(called(calls, "storage_snapshot").length, 0, "no storage poll without a disk pin");
    await page.locator("#hardwareLive").screenshot({ path: join(args.artifacts, "hardware-panel.png") });

    // The hardware view lists the disk; pinning it starts the storage polls.
    await page.click('.nav-btn[data-view="hardware"]');
    const diskPin = '#hardwareCards [data-item-key="disk:0"] [data-live-pin]';
    await page.waitForSelector(diskPin);
    // While the view is shown its disk figures are asked again (every 4 s),
    // pin or not.
    const opened = called(calls, "storage_snapshot").length;
    await waitFor(() => called(calls, "storage_snapshot").length >= opened + 2, 60000, "storage polls while the hardware view is shown");
    const before = called(calls, "storage_snapshot").length;
    await page.click('.nav-btn[data-view="chat"]');
    // Six rounds of the one-second hardware poll: a storage poll still
    // going (every 4 s) would have asked meanwhile.
    const rounds = called(calls, "hardware_snapshot").length;
    await waitFor(() => called(calls, "hardware_snapshot").length >= rounds + 6, 60000, "the hardware poll's rounds after the view is left");
    assert.equal(called(calls, "storage_snapshot").length, before, "no storage poll once the view is left without a disk pin");
    await page.click('.nav-btn[data-view="hardware"]');
    await page.click(diskPin);
    await waitFor(() => called(calls, "storage_snapshot").length >= before + 4, 60000, "storage polls after the disk pin");
    const coreCalls = called(calls, "mvd_hardware_core_snapshot");
    await waitFor(() => called(calls, "mvd_hardware_core_snapshot").length > coreCalls.length, 60000, "a Hardware Core call after the pin");
    const next = called(calls, "mvd_hardware_core_snapshot")[coreCalls.length];
    assert.deepEqual(next.args, { diskIndices: [0] });
    // The call above is the request; its reading is drawn once it answers.
    const diskText = () => page.textContent('#hardwareCards [data-item-key="disk:0"]');
    await waitFor(async () => (await diskText()).includes("Température39 °C"), 60000, "the disk's temperature")
      .catch(async (e) => assert.fail(`${e.message}: ${await diskText()}`));
    const disk = await diskText();
    assert.ok(disk.includes("Fixture NVMe 1TB") && disk.includes("Température39 °C"), disk);
    await page.locator("#hardwareCards").screenshot({ path: join(args.artifacts, "hardware-view.png") });

    // A front turn carries the live state: hardware, the pinned disk with
    // the Hardware Core's drive reading, the running models.
    await page.click('.nav-btn[data-view="chat"]');
    await page.fill("#prompt", "Quel matériel ?");
    await page.click("#sendBtn");
    await waitFor(() => called(calls, "front_turn").length > 0, 60000, "the front turn");
    const live = called(calls, "front_turn")[0].args.request.app_context;
    assert.equal(live.hardware.cpu.name, "Intel <b>Core</b> i7");
    assert.equal(live.hardware.cpu.temperature_c, 48);
    assert.deepEqual(live.hardware.gpus.map((g) => [g.index, g.name, g.memory_used_mb, g.memory_total_mb]), [[0, "Fixture GPU", 2048, 8192]]);
    assert.deepEqual(live.hardware.disks.map((d) => [d.id, d.name, d.bus_type, d.temperature_c]), [["0", "Fixture NVMe 1TB", "NVMe", 38.85]]);
    assert.ok(Array.isArray(live.running_models.models), JSON.stringify(live.running_models));
    assert.equal(live.sensor_provider, "MVD Hardware Core");
    assert.equal(live.app.pagefile_ai_policy, "exclude");
    assert.equal(live.app.ram_budget_bytes, 1073741824);

    // The pins survive a reload.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.background === "complete");
    const pins = await page.evaluate(() => JSON.parse(localStorage.getItem("mvd.livePins") ?? "null"));
    assert.deepEqual(pins, ["cpu", "memory", "gpu:0", "gpu:1", "disk:0"]);
    const polled = called(calls, "storage_snapshot").length;
    await waitFor(() => called(calls, "storage_snapshot").length > polled, 60000, "storage polls after the reload");
    await waitFor(async () => (await cardKeys(page)).join(",") === "cpu,memory,gpu:0", 60000, "the cards after the reload");
    assert.deepEqual(problems, []);
  } catch (error) {
    await page.screenshot({ path: join(args.artifacts, "hardware-failure.png") }).catch(() => {});
    throw error;
  } finally {
    await session.close();
  }
}

// Without the tool: a machine with no NVIDIA card has no NVIDIA line at
// all; one whose NVIDIA card's driver does not answer says it is
// unavailable.
async function withoutTool(card) {
  process.env.PATH = basePath;
  if (card) {
    put("sys/devices/pci0000:00/0000:00:02.0/vendor", "0x10de\n");
    put("sys/devices/pci0000:00/0000:00:02.0/device", "0x2684\n");
    link("devices/pci0000:00/0000:00:02.0", "class/drm/card0/device");
  }
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, machineArgs });
  const { page, address, problems } = session;
  try {
    await page.goto(address);
    await page.waitForFunction(() => document.documentElement.dataset.background === "complete");
    const line = page.locator(".status-mini .status-line", { has: page.locator("#nvidiaStatus") });
    if (card) {
      await textBecomes(page, "#nvidiaStatus", "NVIDIA indisponible");
      assert.equal(await page.getAttribute("#nvidiaDot", "class"), "dot bad");
      assert.equal(await line.isVisible(), true);
    } else {
      await page.waitForFunction(() => document.querySelector("#nvidiaStatus")?.closest(".status-line")?.hidden === true, null, { timeout: 60000 });
      assert.equal(await line.isVisible(), false);
      assert.equal(await page.isVisible("#ollamaStatus"), true, "the runtime's line stays");
    }
    await waitFor(async () => (await cardKeys(page)).join(",") === "cpu,memory", 60000, "the CPU and RAM cards alone");
    assert.equal(await page.textContent("#composerHardware").then((t) => t.includes("GPU")), false);
    assert.deepEqual(problems, []);
  } catch (error) {
    await page.screenshot({ path: join(args.artifacts, "hardware-no-gpu-failure.png") }).catch(() => {});
    throw error;
  } finally {
    await session.close();
  }
}

let failed = false;
try {
  await withTool();
  await withoutTool(false);
  await withoutTool(true);
  console.log("hardware page: ok");
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  rmSync(machine, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
