// The developer executable of the "Runtime local MVD" card, in Chromium over
// the real dispatcher, on a machine without a managed runtime: the field
// cannot be typed into; "Choisir le programme…" opens the system's file
// chooser (mvd-ipc's --dialog-answer stands for the user's pick there), and
// the picked program is what the program checks and saves: the field shows
// the saved path, local-runtime.json holds it, and a new page reads it back.
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chatReady, openPage, parseArgs, runMain, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));

async function main() {
  const scratch = realpathSync(mkdtempSync(join(tmpdir(), "mvd-developer-exe-")));
  const program = join(scratch, "my builds", "llama-server");
  mkdirSync(join(scratch, "my builds"));
  writeFileSync(program, "#!/bin/sh\nexit 0\n");
  chmodSync(program, 0o755);
  // No managed runtime anywhere: the developer's program is the one that runs.
  const noRuntime = join(scratch, "no-runtime");
  mkdirSync(noRuntime);
  process.env.MVD_MANAGED_RUNTIME_DIR = noRuntime;

  const session = await openPage({
    mvdIpc: args["mvd-ipc"],
    web: args.web,
    artifacts: args.artifacts,
    viewport: { width: 1366, height: 768 },
    serveArgs: ["--dialog-answer", program],
  });
  const { page, address, problems, dataDir, close } = session;
  const config = join(dataDir, "..", "localappdata", "Mirvalde", "local-runtime.json");
  try {
    const calls = await watchIpc(page);
    await page.goto(address);
    await chatReady(page);
    await page.click('.nav-btn[data-view="settings"]');
    await page.click('[data-settings-tab="runtime"]');
    // The card is filled from the program's status first.
    await page.waitForFunction(() => (document.getElementById("localRuntimeStatus")?.textContent ?? "") !== "");
    assert.equal(await page.isVisible("#localExecutableChoose"), false, "no chooser while the override is off");
    await page.check("#localDevOverrideToggle");
    await page.waitForSelector("#localExecutableChoose", { state: "visible" });
    assert.equal(await page.getAttribute("#localExecutableInput", "readonly"), "", "the field takes no typed program");

    await page.click("#localExecutableChoose");
    await waitFor(async () => (await page.inputValue("#localExecutableInput")) === program, 15000, "the picked program in the field");
    const opened = calls.filter((c) => c.cmd === "dialog:open");
    assert.equal(opened.length, 1, JSON.stringify(calls.map((c) => c.cmd)));
    const saved = await waitFor(() => {
      try {
        return JSON.parse(readFileSync(config, "utf8"));
      } catch {
        return null;
      }
    }, 15000, "the saved settings");
    assert.equal(saved.executable, program);
    assert.equal(saved.developer_override, true);
    assert.equal(await page.textContent("#localRuntimeStatus"), "Arrêté", "no refusal");
    assert.equal(await page.isVisible("#localExecutableNote"), false, "no managed runtime stands before it");
    await page.locator("#localExecutableRow").scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(args.artifacts, "developer-executable-chosen.png") });

    // The program's own status fills the card of a new page.
    await page.reload();
    await chatReady(page);
    await page.click('.nav-btn[data-view="settings"]');
    await page.click('[data-settings-tab="runtime"]');
    await waitFor(async () => (await page.inputValue("#localExecutableInput")) === program, 15000, "the saved program read back");
    assert.equal(await page.isChecked("#localDevOverrideToggle"), true);
    assert.deepEqual(problems, []);
  } finally {
    await close();
    rmSync(scratch, { recursive: true, force: true });
  }
}

runMain(main, "page.DeveloperExecutableInChromium", args.artifacts);
