// Undoing an agent task in Chromium over the real dispatcher, from a fresh
// user's files; the agent role is the scripted agent stand-in (see
// agent-stand-in.mjs). Every place reads an applied set from the change
// history, so each one says the same at once, after a reload and after a
// restart:
//   1. a proposal applied with « Appliquer » in the chat, then undone from
//      Tâches: the chat's card says « Annulée » at once and after a restart,
//      and offers neither « Appliquer » nor an undo again;
//   2. a task that applies its two change sets by itself, listed in Tâches
//      as soon as it ends with the cycles its card shows, undone with
//      « Annuler la tâche » on its card: Tâches says « Annulée » at once;
//      after a reload the card still says so and offers no undo.
// Each undo gives the workspace back as it was, a folder that was there
// before kept, even empty. Under a task's answer the lists match what was
// done: « Terminé » once, the proposal's note gone once it is applied, the
// workspace's files listed again after each write, the new chat in « Chats ».
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { agentModelStandIn, codeChangeDraft, frontTask, openAgentChat, patchTurn, readTurn, TOTAL_AFTER, TOTAL_BEFORE } from "./agent-stand-in.mjs";
import { chatReady, chooseMode, openPage, parseArgs, runMain, turnEnded, typeAndSend, waitFor } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const NOTE = "Proposition enregistrée, non appliquée. Aucun test n'a été lancé.";

function patch(id, edits) {
  const turn = patchTurn(edits);
  return { ...turn, tool_calls: [{ ...turn.tool_calls[0], id }] };
}

const FIRST = codeChangeDraft("Corriger total dans src/app.js et ajouter lib/total.test.js", ["src/app.js", "lib/total.test.js"]);
const SECOND = codeChangeDraft("Corriger total dans src/app.js puis ajouter assets/notes.txt et lib/util.js", [
  "src/app.js",
  "assets/notes.txt",
  "lib/util.js",
]);

const SCRIPT = [
  // 1. a proposal, left for the user.
  frontTask("Je prépare la correction.", FIRST),
  readTurn("call_r1"),
  patch("call_p1", [
    { path: "src/app.js", operation: "modify", rationale: "total additionne", replacements: [{ old_text: "return a - b;", new_text: "return a + b;" }] },
    { path: "lib/total.test.js", operation: "create", rationale: "un test", content: "// total\n" },
  ]),
  // 2. two sets the task applies by itself, then its answer.
  frontTask("Je corrige et j’ajoute les fichiers.", SECOND),
  readTurn("call_r2"),
  patch("call_p2", [
    { path: "src/app.js", operation: "modify", rationale: "total additionne", replacements: [{ old_text: "return a - b;", new_text: "return a + b;" }] },
  ]),
  patch("call_p3", [
    { path: "assets/notes.txt", operation: "create", rationale: "les notes", content: "notes\n" },
    { path: "lib/util.js", operation: "create", rationale: "l’utilitaire", content: "export const one = 1;\n" },
  ]),
  { content: "J’ai corrigé total et ajouté les deux fichiers." },
];

// Every entry under a folder: a folder as null, a file as its text.
function tree(root, sub = "") {
  const out = {};
  for (const entry of readdirSync(join(root, sub), { withFileTypes: true })) {
    const path = sub === "" ? entry.name : `${sub}/${entry.name}`;
    if (entry.isDirectory()) Object.assign(out, { [path]: null }, tree(root, path));
    else out[path] = readFileSync(join(root, path), "utf8");
  }
  return out;
}

async function ready(page) {
  await chatReady(page);
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 60000 });
}

async function showTasks(page) {
  await page.click('.nav-btn[data-view="tasks"]');
  await page.waitForFunction(() => document.getElementById("view-tasks")?.classList.contains("active"));
}

// Back to a chat through its entry in « Chats ».
async function showChat(page, title) {
  await page.click(`#chatTabs .chat-tab:has(.chat-tab-title:text-is("${title}"))`);
  await page.waitForFunction(() => document.getElementById("view-chat")?.classList.contains("active"));
}

const shownTitle = (page) => page.textContent("#chatTabs .chat-tab.active .chat-tab-title");

// What a place shows of the sets: each panel's key, status and cycle, and
// the buttons it offers.
function panels(page, scope) {
  return page.$$eval(`${scope} .change-review`, (nodes) =>
    nodes.map((p) => ({
      key: p.dataset.reviewKey,
      status: p.querySelector(".change-status")?.textContent ?? "",
      cycle: p.querySelector(".change-cycle")?.textContent ?? "",
      buttons: [...p.querySelectorAll("button")].map((b) => b.textContent),
    })),
  );
}

const taskButtons = (page, scope) => page.$$eval(`${scope} .change-undo-task`, (b) => b.length);

// The entries Tâches lists, of every workspace.
async function entries(page) {
  await page.selectOption("#taskHistoryScopeSelect", "all");
  await page.click('[data-task-filter="all"]');
  return page.$$eval("#taskHistoryList .task-entry", (nodes) => nodes.map((e) => e.querySelector(".task-status").textContent));
}

// The last task card of the chat.
const lastCard = "#messages .chat-message:last-of-type .task-result";

const filesLine = (page) => page.textContent(".mvd-workbench .awb-files-status").catch(() => "");

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), "mvd-undo-page-"));
  const { stop } = await agentModelStandIn(scratch, { httpPeer: args["http-peer"], hubPeer: args["hub-peer"], tinyGguf: args["tiny-gguf"] }, SCRIPT);
  const workspace = join(realpathSync(scratch), "Proj");
  mkdirSync(join(workspace, "src"), { recursive: true });
  mkdirSync(join(workspace, "assets"));
  writeFileSync(join(workspace, "src", "app.js"), TOTAL_BEFORE);
  writeFileSync(join(workspace, "README.md"), "# Proj\n");
  const before = tree(workspace);
  const dataDir = join(scratch, "data");
  mkdirSync(dataDir);
  const sessionArgs = { mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, viewport: { width: 1366, height: 768 }, serveArgs: ["--dialog-answer", workspace], dataDir };

  let session = await openPage(sessionArgs);
  try {
    // --- 1. « Appliquer » in the chat, undone from Tâches, then a restart ----
    {
      const { page, address } = session;
      await openAgentChat(page, address, { workspace });
      await typeAndSend(page, "Corrige total dans src/app.js et ajoute lib/total.test.js");
      await page.waitForSelector(`${lastCard}[data-stopped="candidate"]`, { timeout: 90000 });
      await turnEnded(page);
      // A new Agent chat is listed as soon as it holds a message.
      assert.deepEqual(await page.$$eval("#chatTabs .chat-tab-title", (t) => t.length), 1, "the new chat is listed in Chats");
      assert.ok((await page.textContent(`${lastCard} .task-result-answer`)).includes(NOTE));
      await page.click(`${lastCard} .change-apply`);
      await waitFor(() => readFileSync(join(workspace, "src", "app.js"), "utf8") === TOTAL_AFTER, 30000, "the applied file");
      await page.waitForFunction((card) => document.querySelector(`${card} .change-status`)?.textContent === "Appliqué", lastCard);
      // The note said the proposal waited: applied, it is gone.
      assert.ok(!(await page.textContent(`${lastCard} .task-result-answer`)).includes(NOTE), "the note goes once applied");
      await page.screenshot({ path: join(args.artifacts, "undo-applied-in-chat.png") });
      const chat = await shownTitle(page);

      await showTasks(page);
      await page.waitForSelector("#view-tasks .change-review");
      await page.click("#view-tasks .change-undo-all");
      await page.waitForFunction(() => document.querySelector("#view-tasks .change-status")?.textContent === "Annulée");
      assert.deepEqual(tree(workspace), before, "the workspace as before the task");
      assert.deepEqual(await entries(page), ["Annulée"]);
      // The chat's card says so at once, and offers nothing more.
      await showChat(page, chat);
      assert.deepEqual(
        (await panels(page, lastCard)).map((p) => [p.status, p.cycle, p.buttons]),
        [["Annulée", "Cycle 1", []]],
        JSON.stringify(await panels(page, "#messages")),
      );
      await session.close();
    }
    session = await openPage(sessionArgs);
    {
      const { page, address } = session;
      await page.goto(address);
      await ready(page);
      await page.waitForSelector(`${lastCard} .change-review`);
      const shown = await panels(page, lastCard);
      assert.equal(shown.length, 1);
      assert.equal(shown[0].status, "Annulée", "after a restart the card says the set was undone");
      assert.deepEqual(shown[0].buttons, [], "no apply and no undo for an undone set");
      assert.equal(await taskButtons(page, lastCard), 0);
      await showTasks(page);
      assert.deepEqual(await entries(page), ["Annulée"]);
      await page.screenshot({ path: join(args.artifacts, "undo-after-restart.png") });
    }

    // --- 2. a task that applies its sets by itself, undone from its card ------
    {
      const { page, address } = session;
      await openAgentChat(page, address, { workspace, autonomy: "safe_auto", model: false });
      await page.click("#newChatBtn");
      await chooseMode(page, "agent");
      await page.click("#changeWorkspace");
      await page.waitForFunction((name) => document.getElementById("workspaceName")?.textContent === name, basename(workspace));
      await typeAndSend(page, "Corrige total dans src/app.js puis ajoute assets/notes.txt et lib/util.js");
      await page.waitForSelector(lastCard, { timeout: 90000 });
      await turnEnded(page);
      assert.equal(await page.getAttribute(lastCard, "data-stopped"), "completed", await page.textContent(lastCard));
      assert.equal(readFileSync(join(workspace, "lib", "util.js"), "utf8"), "export const one = 1;\n");
      assert.deepEqual(await page.$$eval("#chatTabs .chat-tab-title", (t) => t.length), 2, "both chats are listed in Chats");
      // The answer's lists match what was done: both sets, their cycles, and
      // « Terminé » once (the activity line went with the task).
      const card = await panels(page, lastCard);
      assert.deepEqual(card.map((p) => [p.status, p.cycle]), [["Appliqué", "Cycle 1"], ["Appliqué", "Cycle 2"]]);
      // The guardrail's note of a set names each file it wrote.
      const note = await page.textContent(`${lastCard} .change-review[data-review-key="${card[1].key}"] .change-note`);
      assert.deepEqual(note.split("\n").filter((l) => l.startsWith("Fichiers : ")), ["Fichiers : assets/notes.txt", "Fichiers : lib/util.js"]);
      assert.equal(await page.isVisible("#liveActivity"), false, "no activity line once the task ended");
      assert.equal(await page.textContent(`${lastCard} .task-result-state`), "Terminé");
      await waitFor(async () => (await filesLine(page)).startsWith("4 fichiers"), 30000, "the workspace's files listed again");
      await page.screenshot({ path: join(args.artifacts, "undo-auto-applied.png") });
      const chat = await shownTitle(page);
      // Tâches lists the task's sets at once, with the same cycles.
      await showTasks(page);
      await entries(page);
      await page.waitForFunction(() => document.querySelectorAll("#view-tasks .change-review").length === 3);
      const listed = (await panels(page, "#view-tasks")).filter((p) => card.some((c) => c.key === p.key));
      assert.deepEqual(listed.map((p) => [p.status, p.cycle]), [["Appliqué", "Cycle 2"], ["Appliqué", "Cycle 1"]]);
      await showChat(page, chat);
      await page.click(`${lastCard} .change-undo-task`);
      await page.waitForFunction((c) => [...document.querySelectorAll(`${c} .change-status`)].every((s) => s.textContent === "Annulée"), lastCard);
      assert.deepEqual(tree(workspace), before, "the workspace as before the task, its empty folder kept");
      await waitFor(async () => (await filesLine(page)).startsWith("2 fichiers"), 30000, "the workspace's files listed again");
      await showTasks(page);
      assert.deepEqual(await entries(page), ["Annulée", "Annulée"]);

      await page.reload();
      await ready(page);
      await page.waitForSelector(`${lastCard} .change-review`);
      const after = await panels(page, lastCard);
      assert.deepEqual(after.map((p) => [p.status, p.buttons]), [["Annulée", []], ["Annulée", []]]);
      assert.equal(await taskButtons(page, lastCard), 0, "no undo offered again");
      await showTasks(page);
      assert.deepEqual(await entries(page), ["Annulée", "Annulée"]);
      // A new empty chat shows no activity.
      await showChat(page, chat);
      await page.click("#newChatBtn");
      assert.equal(await page.isVisible("#liveActivity"), false);
      assert.deepEqual(session.problems, []);
    }
  } catch (error) {
    await session.page.screenshot({ path: join(args.artifacts, "failure-undo.png") }).catch(() => {});
    throw error;
  } finally {
    await session.close();
    stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

runMain(main, "page.UndoInChromium", args.artifacts);
