// The workbench and its terminal dock in Chromium over the real dispatcher
// (mvd-ipc --serve) with real Bash sessions behind it: without a folder the
// dock says what to do; in a folder "+" opens Bash, which echoes what is
// typed, follows the dock's size, keeps its lost-output notice to one line
// on a reconnect, stops, restarts and closes, and shows its earlier output
// again after a switch to another folder and back. The workbench lists and
// opens files, keeps its split width by keyboard, maximises and restores,
// stays beside the settings and hides the tabs of another folder.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chatReady, openPage, parseArgs, textBecomes, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));

const dockShown = (page) => page.$eval(".mvd-terminal-dock", (n) => !n.hidden);
const footer = (page) => page.textContent(".mvd-terminal-footer");
const tabTexts = (page) => page.$$eval(".mvd-terminal-tab", (tabs) => tabs.map((t) => t.textContent));
// The rows of the selected emulator as text.
const screenRows = (page) =>
  page.$$eval(".mvd-terminal-screen:not([hidden]) .xterm-rows > div", (rows) => rows.map((r) => r.textContent.replace(/\u00a0/g, " ").trimEnd()));

async function openWith(page, address, prefs) {
  await page.goto(address);
  await page.evaluate((entries) => {
    localStorage.clear();
    for (const [key, value] of entries) localStorage.setItem(key, value);
  }, Object.entries(prefs));
  await page.reload();
  await chatReady(page);
}

async function typeLine(page, text) {
  await page.click(".mvd-terminal-screen:not([hidden]) .xterm-screen");
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

async function rowAppears(page, want, what, timeout = 60000) {
  await waitFor(async () => (await screenRows(page)).some((row) => (typeof want === "string" ? row === want : want.test(row))), timeout, what);
}

async function switchFolder(page, path) {
  await page.click(".awb-workspace-btn");
  await page.fill(".awb-workspace-field", path);
  await page.press(".awb-workspace-field", "Enter");
  await page.waitForFunction((p) => localStorage.getItem("mvd.workspace") === p, path);
  await page.waitForSelector(".awb-workspace-btn");
}

async function noFolder({ page, address }) {
  await openWith(page, address, {});
  assert.equal(await dockShown(page), false, "the dock starts hidden");
  await page.click(".awb-terminal-btn");
  assert.equal(await dockShown(page), true);
  await waitFor(async () => (await footer(page)) === "Choisis un dossier local dans MVD.", 30000, "the no-folder footer");
  await page.click("[data-term-new]");
  await waitFor(async () => (await footer(page)) === "Choisis un dossier avant d’ouvrir un terminal.", 30000, "the + footer");
  await textBecomes(page, ".mvd-terminal-empty", "Aucun terminal ouvertUtilise + pour ouvrir une session Bash.");
  await textBecomes(page, ".awb-files-status", "Choisissez un dossier pour voir ses fichiers.");

  await openWith(page, address, { "mvd.workspace": "ssh:serveur" });
  await page.click(".awb-terminal-btn");
  await waitFor(async () => (await footer(page)) === "Choisis un dossier local dans MVD.", 30000, "the ssh footer");
}

async function terminals({ page, address }, { folder, other }) {
  // The first resize after the dock starts growing is held back a while, so
  // a later one could overtake it; answered resizes are counted.
  let holdResize = false;
  const calls = await watchIpc(page, {
    workspace_terminal_resize: async (route) => {
      if (holdResize) {
        holdResize = false;
        await new Promise((resolve) => setTimeout(resolve, 1500));
      }
      return route.continue();
    },
  });
  let resizesAnswered = 0;
  page.on("requestfinished", (request) => {
    if (request.url().endsWith("/ipc") && (request.postData() ?? "").includes('"workspace_terminal_resize"')) resizesAnswered += 1;
  });
  await openWith(page, address, { "mvd.workspace": folder });
  await page.click(".awb-terminal-btn");
  await page.click("[data-term-new]");
  await waitFor(async () => JSON.stringify(await tabTexts(page)) === '["Bash"]', 60000, "one Bash tab");
  await waitFor(async () => (await footer(page)) === `Terminal actif · ${folder}`, 30000, "the running footer");
  await page.waitForSelector(".mvd-terminal-screen:not([hidden]) .xterm-rows");
  await typeLine(page, "echo bonjour");
  await rowAppears(page, "bonjour", "the echoed word");

  // The dock grows by keyboard; once every resize is answered the shell
  // reports the emulator's latest size, not one overtaken on the way.
  await page.focus(".mvd-terminal-resize");
  holdResize = true;
  for (let i = 0; i < 4; i += 1) await page.keyboard.press("ArrowUp");
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.ui.terminalHeight")), "310");
  assert.equal(await page.getAttribute(".mvd-terminal-resize", "aria-valuenow"), "310");
  const resized = await waitFor(async () => {
    const sent = calls.filter((c) => c.cmd === "workspace_terminal_resize");
    const last = sent[sent.length - 1];
    const rows = (await screenRows(page)).length;
    return last !== undefined && resizesAnswered === sent.length && last.args.rows === rows && rows > 10 ? last.args : null;
  }, 30000, "a resize to the emulator's rows");
  await typeLine(page, "stty size");
  await rowAppears(page, `${resized.rows} ${resized.cols}`, `stty size ${resized.rows} ${resized.cols}`);

  // More than the ring holds, in bytes that draw nothing, then a mark: a
  // reconnect at cursor 0 shows the notice once, before the mark.
  await typeLine(page, "head -c 300000 /dev/zero | tr '\\0' '\\a'; echo fin-sortie");
  await rowAppears(page, "fin-sortie", "the mark after the flood");
  await page.reload();
  await chatReady(page);
  await page.click(".awb-terminal-btn");
  await rowAppears(page, "fin-sortie", "the mark after the reconnect");
  const notices = (await screenRows(page)).filter((row) => row.includes("[Une partie de la sortie ancienne a été retirée.]"));
  assert.equal(notices.length, 1, `one notice: ${JSON.stringify(await screenRows(page))}`);
  await page.screenshot({ path: join(args.artifacts, "workbench-terminal.png") });

  // Another folder has no terminal; back again, the earlier one and its output.
  await switchFolder(page, other);
  await waitFor(async () => (await tabTexts(page)).length === 0, 30000, "no tab in the other folder");
  await switchFolder(page, folder);
  await waitFor(async () => JSON.stringify(await tabTexts(page)) === '["Bash"]', 30000, "the tab back");
  await rowAppears(page, "fin-sortie", "the output back");

  await page.click("[data-term-stop]");
  await waitFor(async () => JSON.stringify(await tabTexts(page)) === '["Bash · arrêté"]', 30000, "the stopped tab");
  await waitFor(async () => /^Terminal arrêté · code \d+ · /.test(await footer(page)), 30000, "the stopped footer");
  const before = await page.getAttribute(".mvd-terminal-tab", "data-term-tab");
  await page.click("[data-term-restart]");
  await waitFor(async () => JSON.stringify(await tabTexts(page)) === '["Bash"]', 30000, "the restarted tab");
  assert.notEqual(await page.getAttribute(".mvd-terminal-tab", "data-term-tab"), before, "a new terminal");
  const created = calls.filter((c) => c.cmd === "workspace_terminal_create").map((c) => c.args);
  assert.deepEqual(created[created.length - 1], { workspace: folder, shell: "bash", title: "Bash" });
  await page.click("[data-term-close]");
  await waitFor(async () => (await tabTexts(page)).length === 0, 30000, "no tab after close");
  assert.equal(await page.$eval(".mvd-terminal-empty", (n) => n.hidden), false);
}

async function workbench({ page, address }, { folder, other }) {
  const calls = await watchIpc(page);
  await openWith(page, address, { "mvd.workspace": folder });
  await page.waitForFunction(() => document.querySelector(".awb-files-status")?.textContent === "5 fichiers");
  assert.equal(await page.$eval("#workspaceSplit", (n) => n.classList.contains("awb-visible")), true);
  const rows = () => page.$$eval(".awb-tree > *", (nodes) => nodes.map((n) => n.querySelector(".awb-tree-row")?.textContent ?? n.textContent));
  assert.deepEqual(await rows(), ["▸ docs", "▸ src", "README.md"]);
  await page.click('[data-folder="docs"]');
  assert.deepEqual(
    await page.$$eval('[data-folder="docs"] + .awb-tree-group > .awb-tree-row', (n) => n.map((r) => r.textContent)),
    ["photo9.txt", "photo10.txt"],
  );
  await page.fill(".awb-files-filter", "APP");
  assert.equal(await page.textContent(".awb-files-status"), "1 fichier");
  assert.equal(await page.$eval('[data-folder="src"]', (n) => n.closest(".awb-tree-folder").getAttribute("aria-expanded")), "true");
  await page.fill(".awb-files-filter", "zzz");
  assert.equal(await page.textContent(".awb-files-status"), "Aucun résultat");
  await page.fill(".awb-files-filter", "");

  // The same file twice: one tab, no unsaved mark.
  await page.click('[data-file="README.md"]');
  await page.waitForSelector(".awb-tab");
  await page.click('[data-file="README.md"]');
  await page.waitForFunction(() => document.querySelector(".awb-code")?.value === "# Mon site\n");
  assert.deepEqual(await page.$$eval(".awb-tab .awb-tab-title", (n) => n.map((t) => t.textContent)), ["README.md"]);
  assert.equal(await page.$(".awb-tab-dirty"), null);
  assert.equal(calls.filter((c) => c.cmd === "read_file").length, 1);
  assert.deepEqual(calls.find((c) => c.cmd === "read_file").args, { path: folder, relative: "README.md" });

  // The divider by keyboard: two points a step, stored at once.
  await page.focus(".awb-divider");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.ui.workbenchChatWidth")), "42");
  assert.equal(await page.getAttribute(".awb-divider", "aria-valuenow"), "42");
  assert.equal(await page.$eval("#workspaceSplit", (n) => n.style.getPropertyValue("--awb-chat-width")), "42%");

  await page.click(".awb-maximize-btn");
  assert.equal(await page.$eval(".app-shell", (n) => n.classList.contains("awb-expanded")), true);
  assert.equal(await page.$eval("#view-chat", (n) => n.getBoundingClientRect().width), 0, "the chat steps aside");
  await page.keyboard.press("Escape");
  assert.equal(await page.$eval(".app-shell", (n) => n.classList.contains("awb-expanded")), false);

  // With the settings open it folds where the three columns do not fit,
  // stands beside them where they do, never maximised; "Fermer ×" goes
  // back to the chat.
  await page.click('.awb-sidebar-footer [data-view="settings"]');
  await page.waitForSelector("#view-settings .awb-settings-close");
  assert.equal(await page.$eval("#workspaceSplit", (n) => n.classList.contains("awb-settings") && n.classList.contains("awb-visible")), true);
  assert.equal(await page.isHidden(".mvd-workbench"), true, "folded beside the settings at 1360 px");
  const viewport = page.viewportSize();
  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.click(".awb-maximize-btn");
  assert.equal(await page.$eval(".app-shell", (n) => n.classList.contains("awb-expanded")), false);
  await page.screenshot({ path: join(args.artifacts, "workbench-settings.png") });
  await page.setViewportSize(viewport);
  await page.click("#view-settings .awb-settings-close");
  await page.waitForFunction(() => document.getElementById("view-settings") === null);

  // Another folder hides the tab; back again it is there.
  await switchFolder(page, other);
  await waitFor(async () => (await page.$$(".awb-tab")).length === 0, 30000, "no tab in the other folder");
  await page.waitForFunction(() => document.querySelector(".awb-files-status")?.textContent === "1 fichier");
  await switchFolder(page, folder);
  await waitFor(async () => (await page.$$(".awb-tab")).length === 1, 30000, "the tab back");

  // A refused path keeps the editor open with its message.
  await page.click(".awb-workspace-btn");
  await page.fill(".awb-workspace-field", "relatif/dossier");
  await page.press(".awb-workspace-field", "Enter");
  await page.waitForFunction(() => document.querySelector(".awb-workspace-error")?.textContent !== "");
  assert.match(await page.textContent(".awb-workspace-error"), /^Entre le chemin complet d’un dossier/);
  await page.press(".awb-workspace-field", "Escape");
  await page.waitForSelector(".awb-workspace-btn");

  // "Fermer" hides the workbench and keeps it hidden after a reload.
  await page.click(".awb-close-btn");
  assert.equal(await page.$eval(".mvd-workbench", (n) => n.hidden), true);
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.ui.workbenchVisible")), "false");
  await page.click(".awb-toggle");
  assert.equal(await page.$eval(".mvd-workbench", (n) => n.hidden), false);
  await page.screenshot({ path: join(args.artifacts, "workbench.png") });
}

// Served to a plain browser there is no embedded browser: a browser tab
// says so and asks the native side for nothing but hiding (the page asks
// for the active profile on its own at start, so that is not looked at).
async function browserTab({ page, address }) {
  const calls = await watchIpc(page);
  await openWith(page, address, {});
  await page.waitForSelector(".awb-empty-browser");
  await page.click(".awb-empty-browser");
  await page.waitForSelector(".awb-browser-address");
  assert.deepEqual(await page.$$eval(".awb-tab", (n) => n.map((t) => t.textContent)), ["◎Navigateur×"]);
  assert.equal(await page.getAttribute(".awb-browser-address", "placeholder"), "https://…");
  await textBecomes(page, ".awb-status", "Navigateur embarqué indisponible hors de l’application. Aucune page n’est ouverte.");
  await page.fill(".awb-browser-address", "http://127.0.0.1:9/");
  await page.press(".awb-browser-address", "Enter");
  await page.click(".awb-add-tab");
  await page.click(".awb-add-browser");
  assert.equal((await page.$$(".awb-tab")).length, 2);
  await page.fill(".awb-browser-address", "https://example.com/");
  await page.click(".awb-browser-go");
  await textBecomes(page, ".awb-status", "Navigateur embarqué indisponible hors de l’application. Aucune page n’est ouverte.");
  await page.waitForTimeout(1000);
  await page.click('.awb-tab[aria-selected="true"] .awb-tab-close');
  await page.click('.awb-tab[aria-selected="true"] .awb-tab-close');
  await page.waitForSelector(".awb-empty-browser");
  // The placement's hide comes with its next tick.
  await waitFor(() => calls.some((c) => c.cmd === "browser_hide_all"), 60000, "the placement still hides");
  const asked = calls.map((c) => c.cmd).filter((cmd) => cmd.startsWith("browser_"));
  assert.equal(asked.includes("browser_hide_all"), true, "the placement still hides");
  assert.deepEqual([...new Set(asked)].filter((cmd) => cmd !== "browser_hide_all"), []);
}

const scratch = realpathSync(mkdtempSync(join(tmpdir(), "mvd-workbench-page-")));
const folder = join(scratch, "MonSite");
const other = join(scratch, "Autre");
mkdirSync(join(folder, "src"), { recursive: true });
mkdirSync(join(folder, "docs"), { recursive: true });
mkdirSync(other);
writeFileSync(join(folder, "README.md"), "# Mon site\n");
writeFileSync(join(folder, "src", "app.js"), "export const total = (a, b) => a + b;\n");
writeFileSync(join(folder, "src", "style.css"), "body { margin: 0; }\n");
writeFileSync(join(folder, "docs", "photo10.txt"), "10\n");
writeFileSync(join(folder, "docs", "photo9.txt"), "9\n");
writeFileSync(join(other, "notes.txt"), "notes\n");

const SCENARIOS = [
  ["without a folder", noFolder],
  ["terminals in a folder", terminals],
  ["the workbench", workbench],
  ["a browser tab", browserTab],
];

let failed = false;
try {
  for (const [name, fn] of SCENARIOS) {
    if (args.scenario !== undefined && args.scenario !== name) continue;
    const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, serveArgs: ["--dialog-answer", folder] });
    try {
      await fn(session, { folder, other });
      assert.deepEqual(session.problems, [], `${name}: no console error`);
      console.log(`ok: ${name}`);
    } catch (error) {
      failed = true;
      await session.page.screenshot({ path: join(args.artifacts, `failure-${name.replace(/\W+/g, "-")}.png`) }).catch(() => {});
      console.error(`FAILED: ${name}`);
      console.error(error);
    } finally {
      await session.close();
    }
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
console.log(failed ? "page.WorkbenchInChromium: failed" : `page.WorkbenchInChromium: passed; screenshots in ${args.artifacts}`);
process.exit(failed ? 1 : 0);
