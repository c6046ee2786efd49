// An agent task in Chromium over the real dispatcher (mvd-ipc --serve).
// The agent role is the managed runtime with the tiny GGUF, whose
// llama-server is the scripted agent stand-in (mvd-http-peer --stand-in
// agent, started by the real launcher with the port and context it is
// given). In agent mode the front turn is answered by the agent role's
// model, so the script first routes each message as a TASK with one draft,
// then plays the task's turns. One script serves three sends in turn:
//   1. a send in agent mode: the task panel's labels move, the agent reads
//      src/app.js and answers; the answer shows as plain text inside the
//      front turn's message, with the change set's review panel when the
//      run proposed one, whose "Appliquer" writes the file;
//   2. a pause while the model's turn is held: the panel shows "En pause"
//      and the model gets no new request until "Reprendre";
//   3. the stop button while a turn hangs: the result says the task was stopped and
//      no request id stays registered after the send.
// Screenshots go to the artifacts folder.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { agentModelStandIn, FIX_TOTAL_PATCH, frontTask, openAgentChat, readTurn, taskChats, TOTAL_AFTER, TOTAL_BEFORE } from "./agent-stand-in.mjs";
import { bridgeCall, openPage, parseArgs, runMain, turnEnded, typeAndSend, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));

// The model's turns for the three sends, in order: each send's front turn,
// then its task.
const FRONT_TASK = frontTask("Je prépare la correction de src/app.js.");
const AGENT_SCRIPT = [
  FRONT_TASK,
  readTurn("call_1", 2500),
  FIX_TOTAL_PATCH,
  FRONT_TASK,
  readTurn("call_2", 8000),
  { content: "La fonction total soustrait au lieu d’additionner : <b>à corriger</b>." },
  FRONT_TASK,
  { hold: true },
];

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), "mvd-agent-page-"));
  const { runtimeDir, stop } = await agentModelStandIn(scratch, { httpPeer: args["http-peer"], hubPeer: args["hub-peer"], tinyGguf: args["tiny-gguf"] }, AGENT_SCRIPT);

  const workspace = join(scratch, "projet");
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, serveArgs: ["--dialog-answer", workspace] });
  const { page, address, problems, close } = session;
  const calls = await watchIpc(page);
  try {
    mkdirSync(join(workspace, "src"), { recursive: true });
    writeFileSync(join(workspace, "src", "app.js"), TOTAL_BEFORE);
    await openAgentChat(page, address, { workspace });

    // --- 1. one task, end to end -------------------------------------------------
    const labels = new Set();
    const watchLabels = setInterval(() => {
      page
        .$eval("#taskActivityPanel", (n) => (n.hidden ? "" : (n.querySelector(".task-activity-label")?.textContent ?? "")))
        .then((l) => l && labels.add(l))
        .catch(() => {});
    }, 100);
    await typeAndSend(page, "Corrige le calcul dans src/app.js");
    await page.waitForSelector("#messages .task-result", { timeout: 90000 });
    await turnEnded(page, 30000);
    clearInterval(watchLabels);
    const first = await page.$eval("#messages .task-result", (n) => ({
      state: n.dataset.state,
      stopped: n.dataset.stopped,
      answer: n.querySelector(".task-result-answer")?.textContent ?? "",
      html: n.querySelector(".task-result-answer")?.innerHTML ?? "",
      review: n.querySelector(".change-review") !== null,
    }));
    assert.equal(first.stopped, "candidate", JSON.stringify(first));
    assert.equal(first.state, "READY");
    assert.ok(first.review, "the change set's review panel is in the message");
    // While the model's turn is held the panel shows the task's own label.
    assert.ok(labels.has("Réflexion"), `the panel's labels: ${[...labels].join(" | ")}`);
    const evaluate = calls.find((c) => c.cmd === "runtime_task_evaluate");
    assert.ok(evaluate, "runtime_task_evaluate was called");
    assert.deepEqual(Object.keys(evaluate.args.request), [
      "request_id", "task_id", "user_input", "mode", "workspace", "web_access", "autonomy", "live_facts", "conversation",
      "pinned_context", "compacted_context", "covered_message_count", "prior_reads", "work_effort", "native_reasoning",
    ]);
    assert.equal(evaluate.args.request.user_input, "Corrige le calcul dans src/app.js");
    assert.equal(evaluate.args.request.workspace, workspace);
    assert.equal(readFileSync(join(workspace, "src", "app.js"), "utf8"), TOTAL_BEFORE);
    await page.screenshot({ path: join(args.artifacts, "agent-task-result.png") });
    await page.click("#messages .task-result .change-apply");
    await waitFor(() => readFileSync(join(workspace, "src", "app.js"), "utf8") === TOTAL_AFTER, 15000, "the applied file");
    await page.waitForFunction(() => document.querySelector("#messages .task-result .change-status")?.textContent !== "", null);
    await page.screenshot({ path: join(args.artifacts, "agent-task-applied.png") });
    assert.equal(taskChats(runtimeDir).length, 3);

    // --- 2. pause while the model's turn is held ---------------------------------
    await typeAndSend(page, "Corrige encore le calcul dans src/app.js");
    await waitFor(() => taskChats(runtimeDir).length >= 5, 60000, "the held agent turn");
    await page.waitForFunction(
      () => document.querySelector("#taskActivityPanel .task-activity-label")?.textContent === "Réflexion",
      null,
      { timeout: 45000 },
    );
    await page.click("#taskActivityPanel [data-task-pause='pause']");
    await page.waitForFunction(
      () => document.querySelector("#taskActivityPanel .task-activity-label")?.textContent === "En pause",
      null,
      { timeout: 45000 },
    );
    // The label moved from the task's own to the pause's.
    await page.screenshot({ path: join(args.artifacts, "agent-task-paused.png") });
    // The held turn's answer comes meanwhile; the task then waits at its
    // pause before its next model turn.
    const whilePaused = taskChats(runtimeDir).length;
    const pausedId = calls.filter((c) => c.cmd === "runtime_task_prepare").at(-1).args.requestId;
    const pauseState = async () => {
      const state = await bridgeCall(page, "runtime_task_pause_state", { requestId: pausedId });
      return state.value ?? state.result ?? state;
    };
    await waitFor(async () => (await pauseState()) === "paused", 60000, "the task waiting at its pause");
    assert.equal(taskChats(runtimeDir).length, whilePaused, "no model request while paused");
    await page.click("#taskActivityPanel [data-task-pause='resume']");
    await page.waitForFunction(() => document.querySelectorAll("#messages .task-result").length === 2, null, { timeout: 30000 });
    const second = await page.$$eval("#messages .task-result", (n) => ({
      stopped: n[1].dataset.stopped,
      answer: n[1].querySelector(".task-result-answer")?.textContent ?? "",
      html: n[1].querySelector(".task-result-answer")?.innerHTML ?? "",
    }));
    assert.equal(second.stopped, "completed", JSON.stringify(second));
    assert.equal(second.answer, "La fonction total soustrait au lieu d’additionner : <b>à corriger</b>.");
    assert.ok(!second.html.includes("<b>"), "the answer is text, never HTML");
    assert.equal(taskChats(runtimeDir).length, whilePaused + 1);
    const pausedEvents = calls.filter((c) => c.cmd === "runtime_task_pause" || c.cmd === "runtime_task_resume").map((c) => c.cmd);
    assert.deepEqual(pausedEvents, ["runtime_task_pause", "runtime_task_resume"]);

    // --- 3. stop -----------------------------------------------------------------
    // The second task's result can show before the chat is done with it.
    await turnEnded(page);
    const before = calls.length;
    await typeAndSend(page, "Corrige le calcul une dernière fois dans src/app.js");
    await waitFor(() => taskChats(runtimeDir).length >= whilePaused + 3, 60000, "the hanging agent turn");
    await page.click("#sendBtn");
    await page.waitForFunction(() => document.querySelectorAll("#messages .task-result").length === 3, null, { timeout: 30000 });
    const third = await page.$$eval("#messages .task-result", (n) => ({
      stopped: n[2].dataset.stopped,
      line: n[2].querySelector(".task-result-state")?.textContent ?? "",
    }));
    assert.equal(third.stopped, "cancelled", JSON.stringify(third));
    assert.ok(third.line.includes("Tâche arrêtée."), third.line);
    assert.ok(!third.line.includes("cancelled"), third.line);
    await turnEnded(page, 45000);
    const stopped = calls.slice(before);
    const requestId = stopped.find((c) => c.cmd === "runtime_task_prepare").args.requestId;
    assert.ok(stopped.some((c) => c.cmd === "runtime_task_cancel" && c.args.requestId === requestId));
    assert.ok(stopped.some((c) => c.cmd === "runtime_task_finish" && c.args.requestId === requestId));
    const state = await bridgeCall(page, "runtime_task_pause_state", { requestId });
    assert.equal(state.value ?? state.result ?? state, "none", JSON.stringify(state));
    await page.screenshot({ path: join(args.artifacts, "agent-task-cancelled.png") });

    // The security settings' agent engine row: the native engine with its
    // local model, then Forge, whose adapter is not connected.
    await page.click('.nav-btn[data-view="settings"]');
    await page.click('[data-settings-tab="security"]');
    const engineRow = async () => page.$eval("#agentProviderStatus", (n) => ({ text: n.textContent, title: n.title }));
    // The line drawn at the start, before the model was chosen, stays until
    // the section's own read of it comes back.
    await page
      .waitForFunction(() => document.getElementById("agentProviderStatus")?.title === "mvd-native · DETECTED", null, { timeout: 45000 })
      .catch(() => undefined);
    assert.deepEqual(await engineRow(), { text: "Moteur MVD · modèle configuré", title: "mvd-native · DETECTED" });
    await page.selectOption("#agentEngineSelect", "external");
    await page.waitForFunction(() => document.getElementById("agentProviderStatus")?.title.startsWith("forgecode"), null, {
      timeout: 45000,
    });
    assert.deepEqual(await engineRow(), {
      text: "Adapter non connecté : aucune exécution de code depuis Mirvalde 0.2.3.",
      title: "forgecode · EXTERNAL_PROVIDER_UNAVAILABLE",
    });
    await page.locator("#agentProviderStatus").screenshot({ path: join(args.artifacts, "agent-engine-row.png") });
    await page.selectOption("#agentEngineSelect", "native");
    await page.waitForFunction(() => document.getElementById("agentProviderStatus")?.title === "mvd-native · DETECTED", null, {
      timeout: 45000,
    });

    assert.deepEqual(problems, []);
  } finally {
    await close();
    stop();
  }
}

runMain(main);
