// A command the agent proposes, in Chromium over the real dispatcher: the
// agent role is the scripted stand-in behind the real launcher (as in
// agent.browser.mjs), whose task calls terminal_request. With the
// workbench and the dock hidden, both open by themselves on the proposal;
// the card shows the command as text; "Refuser" drops it and nothing runs;
// on a second task "Autoriser et lancer" opens and selects a new terminal
// that runs it; an unchanged pending list dispatches no second event.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { agentModelTurns, openAgentChat, standInPackage, startAgentModelHub, taskChats } from "./agent-stand-in.mjs";
import { openPage, parseArgs, turnEnded, typeAndSend, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));

const DRAFT = {
  task_type: "CODE_CHANGE",
  objective: "Créer le fichier ran",
  preserve: [],
  scope_hints: [],
  validation_intent: [],
  subtasks: [],
  clarification_needed: false,
  clarification_question: null,
};
const FRONT_TASK = { content: JSON.stringify({ route: "TASK", reply: "Je prépare la commande.", task_drafts: [DRAFT] }) };
const request = (id, command) => ({
  content: null,
  tool_calls: [{ id, name: "terminal_request", arguments: JSON.stringify({ command, title: "Terminal" }) }],
  finish_reason: "tool_calls",
});
const MARKED = "touch ran # <b>x</b>";
const SCRIPT = [FRONT_TASK, request("call_1", MARKED), FRONT_TASK, request("call_2", "touch ran")];

const cards = (page) => page.$$eval(".mvd-terminal-approval", (n) => n.map((c) => ({ command: c.querySelector("pre").textContent, tags: c.querySelectorAll("pre *").length })));

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), "mvd-approval-page-"));
  const runtimeDir = join(scratch, "runtime");
  standInPackage(runtimeDir, args["http-peer"], [], agentModelTurns(SCRIPT));
  process.env.MVD_MANAGED_RUNTIME_DIR = runtimeDir;
  process.env.MVD_LOCAL_RUNTIME_FILE = join(scratch, "local-runtime.json");
  writeFileSync(process.env.MVD_LOCAL_RUNTIME_FILE, JSON.stringify({ backend: "cpu" }));
  const stopHub = await startAgentModelHub(args["hub-peer"], args["tiny-gguf"]);
  mkdirSync(args.artifacts, { recursive: true });
  const workspace = join(scratch, "projet");
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, serveArgs: ["--dialog-answer", workspace] });
  const { page, address, problems, close } = session;
  const calls = await watchIpc(page);
  // Waits until the dock has asked for the pending list `n` more times: its
  // poll never overlaps itself, so all but the last were answered and drawn.
  const pendingPolls = async (n) => {
    const asked = () => calls.filter((c) => c.cmd === "workspace_terminal_pending").length;
    const before = asked();
    await waitFor(() => asked() >= before + n + 1, 60000, `${n} polls of the pending list`);
  };
  try {
    mkdirSync(workspace);
    writeFileSync(join(workspace, "README.md"), "# Projet\n");
    await openAgentChat(page, address, { workspace, workbench: false });
    await page.evaluate(() => {
      window.approvalEvents = 0;
      document.addEventListener("mvd:terminal-approval", () => (window.approvalEvents += 1));
    });
    assert.equal(await page.$eval(".mvd-workbench", (n) => n.hidden), true, "the workbench starts hidden");
    assert.equal(await page.$eval(".mvd-terminal-dock", (n) => n.hidden), true, "the dock starts hidden");

    // 1. The proposal opens the workbench and the dock; refused, nothing runs.
    await typeAndSend(page, "Crée le fichier ran");
    await page.waitForSelector(".mvd-terminal-approval", { timeout: 90000 });
    assert.equal(await page.$eval(".mvd-workbench", (n) => n.hidden), false, "the workbench opened");
    assert.equal(await page.$eval(".mvd-terminal-dock", (n) => n.hidden), false, "the dock opened");
    assert.equal(await page.evaluate(() => localStorage.getItem("mvd.ui.workbenchVisible")), "true");
    assert.deepEqual(await cards(page), [{ command: MARKED, tags: 0 }]);
    assert.equal(await page.textContent(".mvd-terminal-approval strong"), "Commande proposée par l’IA");
    await pendingPolls(2);
    assert.equal(await page.evaluate(() => window.approvalEvents), 1, "one event for one pending list");
    await page.screenshot({ path: join(args.artifacts, "workbench-proposal.png") });
    await page.click(".mvd-terminal-approval .mvd-terminal-refuse");
    await waitFor(async () => (await cards(page)).length === 0, 30000, "the card gone");
    await turnEnded(page, 30000);
    // A command that ran would have its terminal listed by now.
    await pendingPolls(2);
    assert.equal(existsSync(join(workspace, "ran")), false, "a refused command does not run");
    assert.equal(await page.$$eval(".mvd-terminal-tab", (n) => n.length), 0);

    // 2. Allowed: a new terminal, selected, runs it.
    await typeAndSend(page, "Crée vraiment le fichier ran");
    await waitFor(async () => (await cards(page)).length === 1, 90000, "the second card");
    assert.deepEqual(await cards(page), [{ command: "touch ran", tags: 0 }]);
    await pendingPolls(2);
    assert.equal(await page.evaluate(() => window.approvalEvents), 2, "one more event for the new list");
    await page.click(".mvd-terminal-approval .mvd-terminal-allow");
    await waitFor(() => existsSync(join(workspace, "ran")), 60000, "the file the allowed command makes");
    await waitFor(async () => (await cards(page)).length === 0, 30000, "the card gone after allowing");
    // The file can exist before the page has drawn the command's terminal.
    const tabs = () => page.$$eval(".mvd-terminal-tab", (n) => n.map((t) => ({ text: t.textContent, selected: t.getAttribute("aria-selected") })));
    await waitFor(async () => (await tabs()).length > 0, 30000, "the new terminal's tab");
    assert.deepEqual(await tabs(), [{ text: "Terminal", selected: "true" }]);
    await waitFor(() => taskChats(runtimeDir).length === 4, 30000, "the turn after the allowed command");
    await page.screenshot({ path: join(args.artifacts, "workbench-allowed.png") });
    // Leave no shell behind.
    await page.click("[data-term-close]");
    await waitFor(async () => (await page.$$(".mvd-terminal-tab")).length === 0, 30000, "the terminal closed");
    assert.deepEqual(problems, [], "no console error");
    console.log("page.TerminalApprovalInChromium: passed");
  } catch (error) {
    await page.screenshot({ path: join(args.artifacts, "failure-approval.png") }).catch(() => {});
    throw error;
  } finally {
    await close();
    stopHub();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
