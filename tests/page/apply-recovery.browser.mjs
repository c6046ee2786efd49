// An apply cut short, then taken up again, in Chromium over the real
// dispatcher (mvd-ipc --serve), from a fresh user's files, with no apply
// sandbox folder (the folder the task was authorized for only):
//   1. an agent task (the scripted agent stand-in as the managed runtime's
//      llama-server) proposes a fix of src/app.js; "Appliquer" writes it
//      and the program dies there (--kill-during-apply written), before the
//      history is saved;
//   2. the next start on the same data folder puts the file back and says
//      so above the chat;
//   3. in the review panel of the same message: "Appliquer" after an edit
//      of the file on disk is refused in French, "Appliquer" once the file
//      is as proposed again writes it, "Annuler tout" gives it back. No
//      English or internal word shows in the panel on the way (the
//      program's own words only after "Détails techniques : ").
// Screenshots go to the artifacts folder.
import assert from "node:assert/strict";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { agentModelStandIn, FIX_TOTAL_PATCH, frontTask, openAgentChat, readTurn, TOTAL_AFTER, TOTAL_BEFORE } from "./agent-stand-in.mjs";
import { openPage, parseArgs, runMain, turnEnded, typeAndSend, waitFor } from "./browser.mjs";
import { foldedFailure } from "./page-checks.mjs";

const args = parseArgs(process.argv.slice(2));

const SCRIPT = [frontTask("Je prépare la correction de src/app.js."), readTurn("call_1"), FIX_TOTAL_PATCH];

// Words of the program that a user must not read in the panel.
const INTERNAL = /\b(UNVERIFIED|STANDARD|BASIC|BLOCKED|READY|CODE_CHANGE|APPLY_\w+|RECOVERY_REQUIRED|CONFLICT|before hash|does not match|already exists|undo failed|cancelled|proposal|workspace is)\b/;

// The panel's text, each notice without its folded technical details. The
// guardrail's report (.change-note) is left out: its words, "Pourquoi
// UNVERIFIED : …" included, are the report's own fixed text.
async function panelWords(page) {
  return page.$eval("#messages .task-result .change-review", (panel) => {
    const parts = [];
    for (const n of panel.querySelectorAll("h4, .change-status, .change-op, .change-path, .change-state, button, .change-verdict, .change-notice")) {
      const shown = n.cloneNode(true);
      for (const folded of shown.querySelectorAll("details")) folded.remove();
      parts.push(shown.textContent ?? "");
    }
    return parts.join(" | ");
  });
}

async function panelSettled(page) {
  await page.waitForFunction(() => {
    const panel = document.querySelector("#messages .task-result .change-review");
    return panel !== null && [...panel.querySelectorAll("button")].every((b) => !b.disabled);
  }, null, { timeout: 45000 });
}

// A file's text, or every file's text below a folder.
function textOf(path) {
  if (!existsSync(path)) return "";
  if (!statSync(path).isDirectory()) return readFileSync(path, "utf8");
  return readdirSync(path).map((f) => textOf(join(path, f))).join("\n");
}

function assertFrench(words, when) {
  const found = INTERNAL.exec(words);
  assert.equal(found, null, `${when}: "${found?.[0]}" in ${words}`);
}

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), "mvd-apply-recovery-"));
  const { stop } = await agentModelStandIn(scratch, { httpPeer: args["http-peer"], hubPeer: args["hub-peer"], tinyGguf: args["tiny-gguf"] }, SCRIPT);
  delete process.env.MVD_APPLY_SANDBOX;
  const workspace = join(scratch, "projet");
  const app = join(workspace, "src", "app.js");
  mkdirSync(join(workspace, "src"), { recursive: true });
  writeFileSync(app, TOTAL_BEFORE);
  const kept = join(scratch, "data-kept");

  // --- 1. the apply dies half way -------------------------------------------------
  {
    const session = await openPage({
      mvdIpc: args["mvd-ipc"],
      web: args.web,
      artifacts: args.artifacts,
      machineArgs: ["--kill-during-apply", "written"],
      serveArgs: ["--dialog-answer", workspace],
    });
    const { page, address, dataDir, close, serverPid } = session;
    try {
      assert.equal(existsSync(join(dataDir, "apply-sandbox.txt")), false);
      await openAgentChat(page, address, { workspace });
      await typeAndSend(page, "Corrige le calcul dans src/app.js");
      await page.waitForSelector("#messages .task-result .change-apply", { timeout: 90000 });
      await turnEnded(page, 30000);
      // The chat, with the proposal, is stored before the apply.
      await waitFor(() => textOf(join(dataDir, "conversations.json")).includes("return a + b;"), 30000, "the stored chat with its proposal");
      assert.equal(readFileSync(app, "utf8"), TOTAL_BEFORE);
      await page.click("#messages .task-result .change-apply");
      await waitFor(() => readFileSync(app, "utf8") === TOTAL_AFTER, 30000, "the written file");
      await waitFor(
        () => fetch(address).then(() => false, () => true),
        30000,
        "the program's end",
      );
      const journals = readdirSync(join(dataDir, "apply-journal")).filter((f) => f.endsWith(".json"));
      assert.equal(journals.length, 1, `the apply journal stayed: ${journals}`);
      cpSync(dataDir, kept, { recursive: true });
    } finally {
      // What the dead program started (the model server) goes with its group.
      try {
        process.kill(-serverPid, "SIGKILL");
      } catch {}
      await close();
    }
  }
  assert.equal(readFileSync(app, "utf8"), TOTAL_AFTER, "the kill left the file written");

  // --- 2. the next start puts it back and says so --------------------------------
  const session = await openPage({
    mvdIpc: args["mvd-ipc"],
    web: args.web,
    artifacts: args.artifacts,
    serveArgs: ["--dialog-answer", workspace],
    prepare: (dataDir) => cpSync(kept, dataDir, { recursive: true }),
  });
  const { page, address, problems, dataDir, close } = session;
  try {
    // The agent's model is the one the first session chose.
    await openAgentChat(page, address, { workspace, model: false });
    const notice = page.locator("#startNotice");
    await notice.waitFor({ state: "visible", timeout: 30000 });
    assert.equal(
      await notice.locator("p").first().textContent(),
      "Une application de modifications interrompue a été annulée au démarrage. Fichiers remis dans leur état d’avant : src/app.js.",
    );
    assert.equal(readFileSync(app, "utf8"), TOTAL_BEFORE);
    assert.deepEqual(readdirSync(join(dataDir, "apply-journal")).filter((f) => f.endsWith(".json")), []);
    assert.deepEqual(readdirSync(join(workspace, "src")), ["app.js"], "no temporary file is left");
    await page.screenshot({ path: join(args.artifacts, "apply-recovery-notice.png") });
    await notice.getByRole("button", { name: "Compris" }).click();

    // --- 3. refused, applied, undone, in French ----------------------------------
    await page.waitForSelector("#messages .task-result .change-apply", { timeout: 30000 });
    assertFrench(await panelWords(page), "the restored proposal");
    // The agent's answer names the task's type and its state in French.
    assert.deepEqual(
      await page.$eval("#messages", (m) => ({
        type: m.querySelector(".task-contract-type")?.textContent ?? "",
        state: m.querySelector(".task-result-state")?.textContent ?? "",
      })),
      { type: "Modification de code", state: "Terminé" },
    );
    writeFileSync(app, "function total(a, b) {\n  return b - a;\n}\n");
    await page.click("#messages .task-result .change-apply");
    await page.waitForSelector("#messages .task-result .change-notice", { timeout: 45000 });
    await panelSettled(page);
    // The sentence, and the program's words folded beneath it.
    const refused = await page.$eval("#messages .task-result .change-notice", foldedFailure);
    assert.deepEqual(refused, {
      sentence: "Ce fichier a changé depuis la proposition : rien n’a été écrit. Relance la tâche pour obtenir une proposition à jour.",
      open: false,
      summary: "Détails techniques",
      details: "before hash does not match",
      drawn: false,
    });
    assertFrench(await panelWords(page), "the refused apply");
    assert.equal(readFileSync(app, "utf8"), "function total(a, b) {\n  return b - a;\n}\n");
    await page.screenshot({ path: join(args.artifacts, "apply-recovery-refused.png") });

    writeFileSync(app, TOTAL_BEFORE);
    await page.click("#messages .task-result .change-apply");
    await waitFor(() => readFileSync(app, "utf8") === TOTAL_AFTER, 30000, "the applied file");
    await page.waitForSelector("#messages .task-result .change-undo-all", { timeout: 45000 });
    await panelSettled(page);
    const applied = await panelWords(page);
    assertFrench(applied, "the applied set");
    assert.ok(applied.includes("Appliqué"), applied);
    await page.screenshot({ path: join(args.artifacts, "apply-recovery-applied.png") });

    await page.click("#messages .task-result .change-undo-all");
    await waitFor(() => readFileSync(app, "utf8") === TOTAL_BEFORE, 30000, "the undone file");
    await panelSettled(page);
    assertFrench(await panelWords(page), "the undone set");
    await page.screenshot({ path: join(args.artifacts, "apply-recovery-undone.png") });
    assert.deepEqual(problems, []);
  } finally {
    await close();
    stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

runMain(main);
