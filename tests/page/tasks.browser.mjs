// The tasks view in Chromium over the real dispatcher, from a fresh user's
// files: the agent role is the scripted agent stand-in (see
// agent-stand-in.mjs). An agent task applies its change by itself, then the
// user stops it while its next model turn hangs: "Tâches" lists the task
// with "Reprendre". Once a file the task wrote has changed, "Reprendre"
// gives the conflict sentence and leaves the composer alone; with the file
// as the task left it, "Reprendre" puts the resume message in the composer,
// and sending it runs the task again. The resumed run ends: both tasks are
// listed and the stopped one is no longer offered, also after a reload.
// After a restart no folder is chosen: « Espace de travail actuel » is the
// chat's own folder, where its tasks ran, and a new chat without a folder
// lists none of them there, all of them under « Tous les espaces ».
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { agentModelStandIn, FIX_TOTAL, FIX_TOTAL_PATCH, frontTask, openAgentChat, readTurn, taskChats, TOTAL_AFTER, TOTAL_BEFORE } from "./agent-stand-in.mjs";
import { bridgeCall, chatReady, openPage, parseArgs, runMain, turnEnded, typeAndSend, waitFor } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const CONFLICT = "Les fichiers ne correspondent plus au checkpoint. Reprise bloquée, rien n'a été réécrit.";
const OBJECTIVE = FIX_TOTAL.objective;

// The stopped task: a read, its patch (applied by itself), then a turn that
// hangs until the stop. The resumed task: a read and its answer.
const SCRIPT = [
  frontTask("Je corrige src/app.js."),
  readTurn("call_1"),
  FIX_TOTAL_PATCH,
  { hold: true },
  frontTask("Je reprends la tâche."),
  readTurn("call_2"),
  { content: "La fonction total additionne maintenant ses deux termes." },
];

async function showTasks(page) {
  await page.click('.nav-btn[data-view="tasks"]');
  await page.waitForFunction(() => document.getElementById("view-tasks")?.classList.contains("active"));
}

// The entries the tasks view lists under a filter.
async function listed(page, filter) {
  await page.click(`[data-task-filter="${filter}"]`);
  return page.evaluate(() => ({
    count: document.getElementById("taskHistoryCount").textContent,
    entries: [...document.querySelectorAll("#taskHistoryList .task-entry")].map((e) => ({
      title: e.querySelector("h3").textContent,
      status: e.querySelector(".task-status").dataset.status,
      resume: e.querySelector("[data-task-resume]") !== null,
    })),
  }));
}

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), "mvd-tasks-page-"));
  const { runtimeDir, stop } = await agentModelStandIn(scratch, { httpPeer: args["http-peer"], hubPeer: args["hub-peer"], tinyGguf: args["tiny-gguf"] }, SCRIPT);
  const workspace = join(realpathSync(scratch), "Proj");
  mkdirSync(join(workspace, "src"), { recursive: true });
  const file = join(workspace, "src", "app.js");
  writeFileSync(file, TOTAL_BEFORE);

  const dataDir = join(scratch, "data");
  const sessionArgs = { mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, serveArgs: ["--dialog-answer", workspace], dataDir };
  let session = await openPage(sessionArgs);
  const { page, address, problems } = session;
  try {
    // The agent may apply its own changes in the open workspace.
    await openAgentChat(page, address, { workspace, autonomy: "safe_auto" });

    // --- a task that applied its change, stopped by the user --------------------
    await typeAndSend(page, "Corrige le calcul dans src/app.js");
    await waitFor(() => taskChats(runtimeDir).length >= 4, 90000, "the hanging agent turn");
    assert.equal(readFileSync(file, "utf8"), TOTAL_AFTER, "the task applied its change");
    await page.click("#sendBtn");
    await page.waitForSelector('#messages .task-result[data-stopped="cancelled"]', { timeout: 45000 });
    await turnEnded(page, 45000);

    await showTasks(page);
    await page.waitForSelector("[data-task-resume]", { timeout: 30000 });
    assert.deepEqual(await listed(page, "all"), {
      count: "1 tâche",
      entries: [{ title: OBJECTIVE, status: "CANCELLED", resume: true }],
    });
    assert.deepEqual((await listed(page, "resume")).count, "1 tâche");
    assert.deepEqual((await listed(page, "done")).count, "0 tâche");
    assert.equal(await page.textContent("#taskHistoryList .task-history-empty"), "Aucune tâche dans cet affichage. Les tâches menées en mode Agent s’affichent ici.");
    await listed(page, "all");
    const taskId = await page.getAttribute("[data-task-resume]", "data-task-resume");
    await page.screenshot({ path: join(args.artifacts, "tasks-resume-offered.png") });

    // --- a changed file blocks the resume ----------------------------------------
    writeFileSync(file, "export const changed = 1;\n");
    await page.evaluate(() => (document.getElementById("prompt").value = "brouillon"));
    await page.click(`[data-task-resume="${taskId}"]`);
    await page.waitForFunction(
      ({ id, text }) => document.querySelector(`[data-resume-note="${id}"]`)?.textContent === text,
      { id: taskId, text: CONFLICT },
    );
    assert.equal(await page.evaluate(() => document.getElementById("prompt").value), "brouillon");
    await page.screenshot({ path: join(args.artifacts, "tasks-resume-conflict.png") });

    // --- the file as the task left it: the resume message, sent, runs ----------
    writeFileSync(file, TOTAL_AFTER);
    await page.evaluate(() => {
      window.__inputs = 0;
      document.getElementById("prompt").addEventListener("input", () => (window.__inputs += 1));
    });
    await page.click(`[data-task-resume="${taskId}"]`);
    await page.waitForFunction((id) => document.getElementById("prompt").value.startsWith(`MVD-REPRISE: ${id}`), taskId);
    const composer = await page.evaluate(() => ({
      text: document.getElementById("prompt").value,
      inputs: window.__inputs,
      chatShown: document.getElementById("view-chat").classList.contains("active"),
    }));
    assert.deepEqual(composer, {
      text: [
        `MVD-REPRISE: ${taskId}`,
        "Objectif : Corrige le calcul dans src/app.js",
        "Outils déjà terminés : read_file, propose_patch",
        "Fichiers déjà appliqués : src/app.js",
        "Ne relance pas une commande déjà réussie.",
        "Ne répète aucune modification déjà exécutée. Une suppression, un déplacement ou un renommage exige toujours une autorisation.",
      ].join("\n"),
      inputs: 1,
      chatShown: true,
    });
    await page.press("#prompt", "Enter");
    await page.waitForSelector('#messages .task-result[data-stopped="completed"]', { timeout: 90000 });
    await turnEnded(page, 45000);
    const resumed = taskChats(runtimeDir).slice(4);
    assert.equal(resumed.length, 3, "the resumed task ran its front turn and two agent turns");
    assert.ok(JSON.stringify(resumed[1].body).includes(`MVD-REPRISE: ${taskId}`), "the resumed run got the resume message");

    // --- both tasks listed; the stopped one is not offered again ---------------
    const after = async () => {
      await showTasks(page);
      await page.waitForFunction(() => document.getElementById("taskHistoryCount").textContent === "2 tâches", null, { timeout: 30000 });
      return listed(page, "all");
    };
    const expected = {
      count: "2 tâches",
      entries: [
        { title: OBJECTIVE, status: "CANCELLED", resume: false },
        { title: OBJECTIVE, status: "COMPLETED", resume: false },
      ],
    };
    assert.deepEqual(await after(), expected);
    assert.deepEqual((await listed(page, "done")).entries.map((e) => e.status), ["COMPLETED"]);
    await listed(page, "all");
    await page.screenshot({ path: join(args.artifacts, "tasks-resumed.png") });
    const waiting = await bridgeCall(page, "interrupted_agent_tasks");
    assert.deepEqual(waiting.value, [], JSON.stringify(waiting));

    const sets = () => page.$$eval("#view-tasks .change-review", (nodes) => nodes.map((n) => n.dataset.reviewKey));
    const shownSets = await sets();
    assert.ok(shownSets.length > 0, "the applied set is shown under the tasks");

    await page.reload();
    await chatReady(page);
    await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 45000 });
    assert.deepEqual(await after(), expected);
    assert.deepEqual(problems, []);
    await session.close();
    session = null;

    // --- a restart: no folder chosen, the chat's own is the current one --------
    session = await openPage(sessionArgs);
    const next = session.page;
    await next.goto(session.address);
    await chatReady(next);
    await next.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 45000 });
    assert.equal(await next.textContent("#workspaceName"), "Aucun workspace", "the new profile keeps no chosen folder");
    const current = async (scope) => {
      await next.click('.nav-btn[data-view="tasks"]');
      await next.waitForFunction(() => document.getElementById("view-tasks")?.classList.contains("active"));
      await next.selectOption("#taskHistoryScopeSelect", scope);
      await next.click('[data-task-filter="all"]');
      return next.evaluate(() => ({
        count: document.getElementById("taskHistoryCount").textContent,
        statuses: [...document.querySelectorAll("#taskHistoryList .task-entry .task-status")].map((e) => e.dataset.status),
        sets: [...document.querySelectorAll("#view-tasks .change-review")].map((n) => n.dataset.reviewKey),
      }));
    };
    await next.click('.nav-btn[data-view="tasks"]');
    assert.equal(await next.inputValue("#taskHistoryScopeSelect"), "workspace", "the default scope");
    // Every space's tasks and sets, once the history is read again.
    await next.selectOption("#taskHistoryScopeSelect", "all");
    await next.waitForFunction(
      (n) => document.getElementById("taskHistoryCount").textContent === "2 tâches" && document.querySelectorAll("#view-tasks .change-review").length === n,
      shownSets.length,
      { timeout: 30000 },
    );
    const all = { count: "2 tâches", statuses: ["CANCELLED", "COMPLETED"], sets: shownSets };
    assert.deepEqual(await current("workspace"), all);
    await next.screenshot({ path: join(args.artifacts, "tasks-no-folder-chosen.png") });
    assert.deepEqual(await current("all"), all);
    // A new chat without a folder: none of those tasks is of its workspace.
    await next.click('.nav-btn[data-view="chat"]');
    await next.click("#newChatBtn");
    assert.deepEqual(await current("workspace"), { count: "0 tâche", statuses: [], sets: [] });
    assert.deepEqual(await current("all"), all);
    assert.deepEqual(session.problems, []);
  } finally {
    await session?.close();
    stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

runMain(main, "page.TasksInChromium", args.artifacts);
