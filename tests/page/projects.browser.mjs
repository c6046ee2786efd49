// The projects block of the sidebar in Chromium over the real dispatcher
// (mvd-ipc --serve, whose folder dialog answers the first folder).
//   1. From a fresh user's files: a project made with "Choisir un dossier"
//      switches the workspace to its folder; a new chat's first message
//      files it under the project, out of the general list and with the
//      project mark; "Déplacer ce chat dans le projet" takes it out of the
//      other project in one save; a project with chats keeps its folder;
//      deleting keeps the chats and the folder's files.
//   2. Stored lists: a chat id that is no longer a chat is neither counted
//      nor listed and stays in the file; the selected project comes back
//      after a reload; a file that does not read blocks every change.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chatReady, openPage, parseArgs, turnEnded, typeAndSend, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));

const projectsFile = (dataDir) => join(dataDir, "workspace-projects.json");
const stored = (dataDir) => (existsSync(projectsFile(dataDir)) ? JSON.parse(readFileSync(projectsFile(dataDir), "utf8")) : null);
const row = (id) => `.mvd-project[data-project-id="${id}"]`;

async function openWith(page, address, prefs) {
  await page.goto(address);
  await page.evaluate((entries) => {
    localStorage.clear();
    for (const [key, value] of entries) localStorage.setItem(key, value);
  }, Object.entries(prefs));
  await page.reload();
  await chatReady(page);
}

async function projectMenu(page, id, entry) {
  await page.click(`${row(id)} .mvd-project-more`);
  await page.click(`.mvd-projects-menu .mvd-projects-menu-item:text-is("${entry}")`);
}

async function saveDialog(page) {
  await page.click(".mvd-project-save");
}

async function createAndFile({ page, address, dataDir }, { folder, other }) {
  const calls = await watchIpc(page);
  await openWith(page, address, {});
  await page.waitForSelector(".mvd-projects-add:not([disabled])");
  assert.equal(await page.textContent(".mvd-projects-list"), "Aucun projet pour le moment");

  await page.click(".mvd-projects-add");
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("mvd-project-name-field")), true, "the name takes the focus");
  await page.fill(".mvd-project-name-field", "Mon site");
  await page.click(".mvd-project-choose");
  await waitFor(async () => (await page.inputValue(".mvd-project-folder-field")) === folder, 30000, "the chosen folder in the field");
  const dialogCall = calls.find((c) => c.cmd === "dialog:open");
  assert.deepEqual(dialogCall?.args, { directory: true, multiple: false, title: "Dossier du projet" });
  await saveDialog(page);
  await page.waitForFunction((p) => localStorage.getItem("mvd.workspace") === p, folder);
  const first = stored(dataDir).projects[0];
  assert.match(first.id, /^project-[0-9a-f-]{36}$/);
  assert.deepEqual({ ...first, id: "" }, { id: "", name: "Mon site", workspace: folder, chats: [], notes: "" });
  assert.equal(await page.getAttribute(`${row(first.id)} .mvd-project-open`, "aria-current"), "true");

  // A new chat in the project joins it with its first message.
  await page.click(`${row(first.id)} .mvd-project-new`);
  await typeAndSend(page, "Bonjour le projet");
  const chatId = await waitFor(() => stored(dataDir)?.projects[0]?.chats[0], 60000, "the chat filed under the project");
  await waitFor(
    () => page.evaluate((id) => document.querySelector(`#chatTabs [data-conversation-id="${id}"]`) === null, chatId),
    60000,
    "the chat out of the general list",
  );
  await waitFor(async () => (await page.textContent("#chatHeadingProject")).includes("Projet"), 30000, "the project mark");
  await waitFor(async () => (await page.textContent(`${row(first.id)} .mvd-project-count`)) === "1", 30000, "the count");
  // With no model the chat answers with a notice, drawn before its turn
  // ends; until then the chat is busy and a project does not open.
  await page.waitForSelector("#messages .chat-message.assistant:not(.pending)", { timeout: 60000 });
  await turnEnded(page);

  // A second project, typed; it opens in its own folder.
  await page.click(".mvd-projects-add");
  await page.fill(".mvd-project-name-field", "Autre");
  await page.fill(".mvd-project-folder-field", "Autre");
  await saveDialog(page);
  await waitFor(async () => (await page.textContent(".mvd-project-alert")) === "Indique le chemin complet du dossier.", 30000, "the full-path refusal");
  await page.fill(".mvd-project-folder-field", `${other}/`);
  await saveDialog(page);
  await page
    .waitForFunction((p) => (localStorage.getItem("mvd.workspace") ?? "").replace(/\/+$/, "") === p, other)
    .catch(async () => assert.fail(`the second project not opened; the sidebar says "${await page.textContent(".mvd-projects-error").catch(() => "")}"`));
  const second = stored(dataDir).projects[1];

  const savesBefore = calls.filter((c) => c.cmd === "workspace_projects_save").length;
  await projectMenu(page, second.id, "Déplacer ce chat dans le projet");
  await waitFor(() => stored(dataDir).projects[1].chats[0] === chatId, 30000, "the chat moved");
  assert.deepEqual(stored(dataDir).projects.map((p) => p.chats), [[], [chatId]]);
  assert.equal(calls.filter((c) => c.cmd === "workspace_projects_save").length, savesBefore + 1, "one save");

  // The project with a chat keeps its folder.
  const before = readFileSync(projectsFile(dataDir), "utf8");
  await projectMenu(page, second.id, "Réglages du projet");
  await page.fill(".mvd-project-folder-field", folder);
  await saveDialog(page);
  await waitFor(
    async () => (await page.textContent(".mvd-project-alert")) === "Détache les discussions avant de changer le dossier de ce projet.",
    60000,
    "the refusal to move a project with chats",
  );
  assert.equal(readFileSync(projectsFile(dataDir), "utf8"), before);
  await page.click(".mvd-project-cancel");
  await page.screenshot({ path: join(args.artifacts, "projects.png") });

  // Deleting keeps the chat and the folder's files.
  await projectMenu(page, second.id, "Supprimer le projet");
  await waitFor(() => stored(dataDir).projects.length === 1, 30000, "the project deleted");
  assert.equal(readFileSync(join(other, "notes.txt"), "utf8"), "notes\n");
  await waitFor(
    () => page.evaluate((id) => document.querySelector(`#chatTabs [data-conversation-id="${id}"]`) !== null, chatId),
    60000,
    "the chat back in the general list",
  );
}

async function storedLists({ page, address, dataDir }, { folder }) {
  const list = { schema_version: 1, projects: [{ id: "p1", name: "Site", workspace: folder, chats: ["fantome"], notes: "" }] };
  writeFileSync(projectsFile(dataDir), JSON.stringify(list, null, 2));
  await openWith(page, address, { "mvd.workspace": folder, "mvd.ui.projectSelected": "p1" });
  await page.waitForSelector(`${row("p1")} .mvd-project-open[aria-current="true"]`);
  assert.equal(await page.$eval(`${row("p1")} .mvd-project-count`, (n) => n.hidden), true, "a missing chat is not counted");
  assert.equal(await page.getAttribute(`${row("p1")} .mvd-project-open`, "aria-expanded"), "true");
  assert.equal(await page.$$eval(`${row("p1")} .mvd-project-chat`, (n) => n.length), 0, "nor listed");

  // The menu: 6 px under its button, inside the window, keyboard-driven.
  const more = `${row("p1")} .mvd-project-more`;
  const focused = () => page.evaluate(() => document.activeElement?.textContent);
  await page.click(more);
  const placed = await page.evaluate((selector) => {
    const b = document.querySelector(selector).getBoundingClientRect();
    const m = document.querySelector(".mvd-projects-menu").getBoundingClientRect();
    return { gap: Math.round(m.top - b.bottom), left: m.left, right: innerWidth - m.right };
  }, more);
  assert.equal(placed.gap, 6);
  assert.ok(placed.left >= 8 && placed.right >= 8, JSON.stringify(placed));
  assert.equal(await focused(), "Nouveau chat dans ce projet");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(), "Supprimer le projet");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "Nouveau chat dans ce projet");
  await page.keyboard.press("Escape");
  assert.equal(await page.$(".mvd-projects-menu"), null);
  assert.equal(await page.evaluate((selector) => document.activeElement === document.querySelector(selector), more), true);
  await page.click(more);
  await page.mouse.click(900, 500);
  assert.equal(await page.$(".mvd-projects-menu"), null, "a press outside closes the menu");

  await projectMenu(page, "p1", "Réglages du projet");
  await page.fill(".mvd-project-notes", "Objectif : la page d’accueil");
  await saveDialog(page);
  await waitFor(() => stored(dataDir).projects[0].notes === "Objectif : la page d’accueil", 30000, "the notes saved");
  assert.deepEqual(stored(dataDir).projects[0].chats, ["fantome"], "the missing chat stays in the file");

  await page.reload();
  await chatReady(page);
  await page.waitForSelector(`${row("p1")} .mvd-project-open[aria-current="true"]`);

  writeFileSync(projectsFile(dataDir), "{");
  await page.reload();
  await chatReady(page);
  await waitFor(async () => (await page.textContent(".mvd-projects-list")) === "Les projets sont indisponibles.", 30000, "the unavailable list");
  assert.equal(
    await page.textContent(".mvd-projects-error"),
    `Projets illisibles. Le fichier existant est conservé. Le fichier des projets est endommagé : ${projectsFile(dataDir)}.`,
  );
  assert.equal(await page.$eval(".mvd-projects-add", (n) => n.disabled), true);
  assert.equal(readFileSync(projectsFile(dataDir), "utf8"), "{");
}

const scratch = realpathSync(mkdtempSync(join(tmpdir(), "mvd-projects-page-")));
const folder = join(scratch, "MonSite");
const other = join(scratch, "Autre");
mkdirSync(folder);
mkdirSync(other);
writeFileSync(join(folder, "index.html"), "<h1>Accueil</h1>\n");
writeFileSync(join(other, "notes.txt"), "notes\n");

const SCENARIOS = [
  ["create and file chats", createAndFile],
  ["stored lists", storedLists],
];

let failed = false;
try {
  for (const [name, fn] of SCENARIOS) {
    if (args.scenario !== undefined && args.scenario !== name) continue;
    const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, serveArgs: ["--dialog-answer", folder] });
    try {
      await fn(session, { folder, other });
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
console.log(failed ? "page.ProjectsInChromium: failed" : `page.ProjectsInChromium: passed; screenshots in ${args.artifacts}`);
process.exit(failed ? 1 : 0);
