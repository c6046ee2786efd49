// Resuming an interrupted task in Chromium over the real dispatcher: a
// prepared checkpoint and task-history entry show "Reprendre" in the tasks
// view; pressing it puts the resume message in the composer and shows the
// chat; once a file the task wrote has changed, the note gives the
// conflict sentence and the composer is left alone.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openPage, parseArgs } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const CONFLICT = "Les fichiers ne correspondent plus au checkpoint. Reprise bloquée, rien n'a été réécrit.";

function fnv1a64(text) {
  let h = 14695981039346656037n;
  for (const byte of Buffer.from(text)) {
    h ^= BigInt(byte);
    h = (h * 1099511628211n) & 0xffffffffffffffffn;
  }
  return h;
}

async function ready(page) {
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 45000 });
}

async function resumes({ page, dataDir, address }, workspace) {
  const file = join(workspace, "src", "main.ts");
  const checkpoint = `{"request_id":"r1","task_id":"t-42","workspace":"${workspace}","objective":"Corrige le test","model":"m",` +
    `"provider":"agent","stopped":"cancelled","completed_tools":["read_file"],` +
    `"applied_files":[{"path":"${file}","checksum":${fnv1a64("export {};\n")}}],"validations":[],"status":"interrupted"}`;
  mkdirSync(join(dataDir, "checkpoints"), { recursive: true });
  writeFileSync(join(dataDir, "checkpoints", "t-42.json"), checkpoint);

  await page.goto(address);
  await page.evaluate(() => {
    const entry = { task_id: "t-42", title: "Corrige le test", status: "INTERRUPTED", workspace: "", created_at: 1 };
    localStorage.setItem("mvd.taskHistory.v1", JSON.stringify([entry]));
  });
  await page.reload();
  await ready(page);

  await page.click('.nav-btn[data-view="tasks"]');
  await page.waitForSelector('[data-task-resume="t-42"]');
  assert.equal(await page.textContent("#taskHistoryCount"), "1");
  await page.screenshot({ path: join(args.artifacts, "tasks-resume-offered.png") });
  await page.evaluate(() => {
    window.__inputs = 0;
    document.getElementById("prompt").addEventListener("input", () => (window.__inputs += 1));
  });
  await page.click('[data-task-resume="t-42"]');
  await page.waitForFunction(() => document.getElementById("prompt").value.startsWith("MVD-REPRISE: t-42"));
  const composer = await page.evaluate(() => ({
    text: document.getElementById("prompt").value,
    inputs: window.__inputs,
    chatShown: document.getElementById("view-chat").classList.contains("active"),
    note: document.querySelector('[data-resume-note="t-42"]')?.textContent ?? null,
  }));
  assert.deepEqual(composer, {
    text: [
      "MVD-REPRISE: t-42",
      "Objectif : Corrige le test",
      "Outils déjà terminés : read_file",
      "Fichiers déjà appliqués : src/main.ts",
      "Ne relance pas une commande déjà réussie.",
      "Ne répète aucune modification déjà exécutée. Une suppression, un déplacement ou un renommage exige toujours une autorisation.",
    ].join("\n"),
    inputs: 1,
    chatShown: true,
    note: "Reprise prête dans le message. L’état sauvegardé est conservé.",
  });

  // The resumable checkpoint is still offered; a changed file now blocks it.
  writeFileSync(file, "export const changed = 1;\n");
  await page.evaluate(() => (document.getElementById("prompt").value = "brouillon"));
  await page.click('.nav-btn[data-view="tasks"]');
  await page.waitForSelector('[data-task-resume="t-42"]');
  await page.click('[data-task-resume="t-42"]');
  await page.waitForFunction((text) => document.querySelector('[data-resume-note="t-42"]')?.textContent === text, CONFLICT);
  assert.equal(await page.evaluate(() => document.getElementById("prompt").value), "brouillon");
  await page.screenshot({ path: join(args.artifacts, "tasks-resume-conflict.png") });
}

const scratch = mkdtempSync(join(tmpdir(), "mvd-tasks-page-"));
const workspace = join(realpathSync(scratch), "Proj");
mkdirSync(join(workspace, "src"), { recursive: true });
writeFileSync(join(workspace, "src", "main.ts"), "export {};\n");

let failed = false;
try {
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
  try {
    await resumes(session, workspace);
    assert.deepEqual(session.problems, [], "no console error");
    console.log("ok: resume from the tasks view");
  } catch (error) {
    failed = true;
    await session.page.screenshot({ path: join(args.artifacts, "failure-tasks.png") }).catch(() => {});
    console.error("FAILED: resume from the tasks view");
    console.error(error);
  } finally {
    await session.close();
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
console.log(failed ? "page.TasksInChromium: failed" : `page.TasksInChromium: passed; screenshots in ${args.artifacts}`);
process.exit(failed ? 1 : 0);
