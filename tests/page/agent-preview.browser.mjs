// A page made by an agent task, in Chromium over the real dispatcher, from
// a fresh user's files; the agent role is the scripted agent stand-in (see
// agent-stand-in.mjs). The task proposes index.html: "Ouvrir l'aperçu"
// appears once the user pressed "Appliquer". "Valider" turns the send
// button into a stop button; pressing it ends the validation, says so,
// closes the preview, and no further preview step is authorised; the stop
// note under the composer is drawn whole at 1366x768 and 1920x1080, and
// the activity line above it names no step any more. "Effacer la mémoire"
// drops the composer's context use, also after a reload.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { agentModelStandIn, codeChangeDraft, frontTask, openAgentChat, patchTurn, taskChats } from "./agent-stand-in.mjs";
import { bridgeCall, chatReady, clickReaching, openPage, parseArgs, runMain, textBecomes, turnEnded, typeAndSend, waitFor, watchIpc } from "./browser.mjs";
import { cutText } from "./page-checks.mjs";

const args = parseArgs(process.argv.slice(2));
const STOPPED = "Validation arrêtée : aucune autre étape de l’aperçu n’est lancée.";

// A notes page that stays busy for a while after each message, so that a
// validation's actions take long: it is still running when the test
// presses stop.
const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Notes</title></head><body>
<h1>Mes notes</h1><input placeholder="Titre"><textarea placeholder="Écrivez une note"></textarea><button>Ajouter</button>
<script>window.addEventListener("message", () => { const t = Date.now(); while (Date.now() - t < 1500) {} });</script>
</body></html>`;

const SCRIPT = [
  frontTask("Je crée la page de notes.", codeChangeDraft("Créer la page de notes index.html", ["index.html"])),
  patchTurn([{ path: "index.html", operation: "create", rationale: "la page de notes demandée", content: PAGE }]),
];

const OPEN = '.task-result-preview button:has-text("Ouvrir l\'aperçu")';

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), "mvd-agent-preview-page-"));
  const { runtimeDir, stop } = await agentModelStandIn(scratch, { httpPeer: args["http-peer"], hubPeer: args["hub-peer"], tinyGguf: args["tiny-gguf"] }, SCRIPT);
  const workspace = join(realpathSync(scratch), "site");
  mkdirSync(workspace);

  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, viewport: { width: 1366, height: 768 }, serveArgs: ["--dialog-answer", workspace] });
  const { page, address, problems, close } = session;
  const calls = await watchIpc(page);
  // The validation's steps still waiting for their answer: the pause check
  // and the authorisation an action makes before it reaches the frame.
  const STEPS = ["runtime_task_pause_state", "browser_authorize"];
  let stepsInFlight = 0;
  const isStep = (request) => {
    try {
      return request.url().endsWith("/ipc") && STEPS.includes(JSON.parse(request.postData() ?? "{}").cmd);
    } catch {
      return false;
    }
  };
  page.on("request", (request) => (stepsInFlight += isStep(request) ? 1 : 0));
  for (const done of ["requestfinished", "requestfailed"]) page.on(done, (request) => (stepsInFlight -= isStep(request) ? 1 : 0));
  try {
    await openAgentChat(page, address, { workspace });

    // --- the proposal, applied by the user -----------------------------------------
    await typeAndSend(page, "Crée une page de notes dans index.html");
    await page.waitForSelector("#messages .task-result .change-apply", { timeout: 90000 });
    await turnEnded(page, 45000);
    assert.equal(taskChats(runtimeDir).length, 2);
    assert.equal(existsSync(join(workspace, "index.html")), false);
    assert.equal(await page.$(OPEN), null, "no preview before the page is applied");
    await page.click("#messages .task-result .change-apply");
    await waitFor(() => existsSync(join(workspace, "index.html")), 15000, "the applied page");
    await page.waitForSelector(OPEN, { timeout: 15000 });
    await page.screenshot({ path: join(args.artifacts, "agent-preview-applied.png") });

    // --- "Valider", stopped from the composer --------------------------------------
    await clickReaching(page, OPEN, ".task-result-preview button");
    await page.waitForSelector("#previewPanel:not([hidden])");
    await page.frameLocator("#previewFrame").locator("h1:has-text('Mes notes')").waitFor();
    const before = calls.length;
    await clickReaching(page, "#previewValidate", "#previewValidate");
    const authorized = () => calls.slice(before).filter((c) => c.cmd === "browser_authorize");
    await waitFor(() => authorized().length >= 1, 30000, "the validation's first action");
    assert.equal(await page.getAttribute("#sendBtn", "class").then((c) => c.includes("stopping")), true, "the send button is a stop button");
    assert.equal(await page.textContent("#sendBtn"), "Arrêter");
    await page.click("#sendBtn");
    await textBecomes(page, "#routingFootnote", STOPPED, 15000);
    // Within 3 s of the stop note the activity line names no running step.
    const activityGone = () => {
      const line = document.getElementById("liveActivity");
      return line === null || line.hidden || (line.textContent ?? "") === "";
    };
    await page.waitForFunction(activityGone, null, { timeout: 3000, polling: 50 }).catch(async () =>
      assert.fail(`the activity line 3 s after the stop: "${await page.textContent("#liveActivity")}"`),
    );
    await page.waitForSelector("#previewPanel[hidden]", { state: "attached" });
    await turnEnded(page, 15000);
    // The step under way when the stop came has its answer, and whatever an
    // answer leads to is asked before the page takes the next call: no step
    // is left that could start another action.
    const settled = async () => {
      await waitFor(() => stepsInFlight === 0, 30000, "the validation's steps answered");
      await bridgeCall(page, "privacy_status");
      return stepsInFlight === 0;
    };
    const stoppedAt = authorized().length;
    await waitFor(settled, 60000, "the validation settled");
    const during = calls.slice(before);
    const actions = JSON.stringify(authorized().map((c) => c.args.action));
    assert.equal(authorized().length, stoppedAt, actions);
    // A whole run takes some 25 actions and ends with the console's.
    assert.ok(stoppedAt < 10 && !actions.includes("browser_console_errors"), actions);
    assert.equal(await page.getAttribute("#previewPanel", "data-status"), null, "no checks were written");
    const requestId = during.find((c) => c.cmd === "runtime_task_prepare").args.requestId;
    assert.ok(during.some((c) => c.cmd === "runtime_task_cancel" && c.args.requestId === requestId));
    assert.ok(during.some((c) => c.cmd === "preview_close"));
    assert.ok(!during.some((c) => c.cmd === "runtime_task_evaluate"), "no failed checks handed to the agent");
    assert.equal(await page.textContent("#routingFootnote"), STOPPED);
    assert.ok(await page.evaluate(activityGone), `the activity line after the stop: "${await page.textContent("#liveActivity")}"`);
    // The chat holds the task's result: the note under the composer is read whole.
    assert.deepEqual(await page.evaluate(cutText, "#routingFootnote"), [], "the stop note at 1366x768");
    await page.screenshot({ path: join(args.artifacts, "agent-preview-stopped.png") });
    await page.setViewportSize({ width: 1920, height: 1080 });
    await page.waitForFunction(() => window.innerWidth === 1920);
    assert.deepEqual(await page.evaluate(cutText, "#routingFootnote"), [], "the stop note at 1920x1080");
    await page.screenshot({ path: join(args.artifacts, "agent-preview-stopped-1920.png") });
    await page.setViewportSize({ width: 1366, height: 768 });

    // --- "Effacer la mémoire" drops the context use --------------------------------
    assert.notEqual(await page.textContent("#contextUsagePercent"), "—", "the turn measured its context use");
    await page.click('.nav-btn[data-view="settings"]');
    await page.click('[data-settings-tab="models"]');
    await page.click("#clearCompactedContextBtn");
    await textBecomes(page, "#contextManagerStatus", "Effacer la mémoire de ce modèle ?");
    await page.click("#clearCompactedContextBtn");
    await textBecomes(page, "#contextManagerStatus", "Mémoire effacée.");
    await page.click('.nav-btn[data-view="chat"]');
    await textBecomes(page, "#contextUsagePercent", "—");
    await page.reload();
    await chatReady(page);
    await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 45000 });
    assert.equal(await page.textContent("#contextUsagePercent"), "—");
    // The applied page is still offered after the reload, in its chat.
    if ((await page.$("#messages .task-result")) === null) await page.click(".chat-tab:not(.active)");
    await page.waitForSelector(OPEN, { timeout: 15000 });

    assert.deepEqual(problems, []);
  } finally {
    await close();
    stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

runMain(main, "page.AgentPreviewInChromium", args.artifacts);
