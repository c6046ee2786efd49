// Change review in Chromium over the real dispatcher: a set applied through
// the served bridge shows in the tasks view with its panel, and in a first
// chat rebuilt from it; "Annuler ce
// fichier" gives the file back on disk; after an edit on disk, "Annuler
// tout" shows the conflict and restores nothing; a task with two applied
// sets is undone whole by "Annuler la tâche", the workspace byte for byte as
// before, and both sets then say "Annulée". Screenshots in both themes.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bridgeCall, openPage, parseArgs, waitFor } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));

function fnv1a64(text) {
  let h = 14695981039346656037n;
  for (const byte of Buffer.from(text)) {
    h ^= BigInt(byte);
    h = (h * 1099511628211n) & 0xffffffffffffffffn;
  }
  return h.toString();
}

function change(path, operation, content, before) {
  return {
    relative_path: path, operation, destination: "", before_hash: before === null ? null : fnv1a64(before), after_hash: null,
    additions: 1, deletions: before === null ? 0 : 1, diff: "",
    lines: [{ kind: "added", text: `+ ${content.trim()}` }], disposition: "retained", previous_content: "", proposed_content: content,
  };
}

async function ready(page) {
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 45000 });
}

async function showTasks(page) {
  await page.click('.nav-btn[data-view="tasks"]');
  await page.selectOption("#taskHistoryScopeSelect", "all");
  await page.waitForSelector("#view-tasks .change-review");
}

async function reviews({ page, address }, workspace) {
  const a = join(workspace, "src", "a.txt");
  const b = join(workspace, "src", "b.txt");
  await page.goto(address);
  await ready(page);

  const active = await bridgeCall(page, "profile_get_active");
  assert.equal(active.ok, true, JSON.stringify(active));
  const profile = active.value.profile;
  profile.guardrail.mode = "off";
  assert.equal((await bridgeCall(page, "profile_save_active", { profile })).ok, true);
  const auth = await bridgeCall(page, "authorize_task", { requestId: "r-7", taskId: "t-7", workspace, structural: false });
  assert.equal(auth.ok, true, JSON.stringify(auth));
  const set = {
    request_id: "r-7", task_id: "t-7", workspace,
    files: [change("src/a.txt", "modify", "two\n", "one\n"), change("src/b.txt", "create", "bee\n", null)],
    closed: false, application_eligible: false, applied: false, cycle: 0, guardrail_verdict: "", guardrail_note: "",
  };
  // A long code line in the review, as an agent's files have them.
  set.files[0].lines.push({ kind: "context", text: `  const message = "${"Une phrase assez longue pour dépasser la largeur du chat. ".repeat(5)}";` });
  const applied = await bridgeCall(page, "apply_task_change_set", { changeSet: set, confirm: false });
  assert.equal(applied.ok, true, JSON.stringify(applied));
  assert.equal(readFileSync(a, "utf8"), "two\n");
  assert.equal(readFileSync(b, "utf8"), "bee\n");

  // The history now holds the set: the tasks view shows it. No chat held a
  // message yet, so a first one shows the kept work, stored with the chats.
  await page.reload();
  await ready(page);
  const rebuilt = () =>
    page.evaluate(() =>
      [...document.querySelectorAll("#messages .chat-message")].map((m) => ({
        text: m.querySelector(".chat-message-body").textContent.trim(),
        panel: m.querySelector(".change-review")?.dataset.reviewKey ?? null,
      })),
    );
  const shown = [{ text: "Travail retrouvé dans l’historique des modifications : src/a.txt, src/b.txt.", panel: "r-7#1" }];
  assert.deepEqual(await rebuilt(), shown);
  await page.reload();
  await ready(page);
  assert.deepEqual(await rebuilt(), shown, "the rebuilt chat is stored, and made once");
  // At 1366x768 the review's code lines wrap inside their box: none is cut
  // at its right edge.
  await page.setViewportSize({ width: 1366, height: 768 });
  const hidden = () =>
    page.evaluate(() =>
      [...document.querySelectorAll("#messages .review-lines, #messages .review-line")]
        .filter((e) => e.scrollWidth > e.clientWidth + 1)
        .map((e) => `${e.className}: ${e.scrollWidth} px of text in ${e.clientWidth} px`),
    );
  assert.deepEqual(await hidden(), []);
  assert.ok((await page.evaluate(() => document.querySelector("#messages .review-line-context").getClientRects().length)) > 0);
  await page.screenshot({ path: join(args.artifacts, "changes-review-chat-1366x768.png") });
  await page.setViewportSize({ width: 1360, height: 840 });
  await showTasks(page);
  const panel = await page.evaluate(() => {
    const p = document.querySelector("#view-tasks .change-review");
    return {
      key: p.dataset.reviewKey,
      status: p.querySelector(".change-status").textContent,
      ops: [...p.querySelectorAll(".change-op")].map((e) => e.textContent),
      paths: [...p.querySelectorAll(".change-path")].map((e) => e.textContent),
      verdict: p.querySelector(".change-verdict")?.textContent ?? null,
    };
  });
  assert.deepEqual(panel, {
    key: "r-7#1",
    status: "Appliqué",
    ops: ["Fichier modifié", "Nouveau fichier"],
    paths: ["src/a.txt", "src/b.txt"],
    verdict: "Non vérifié",
  });
  await page.screenshot({ path: join(args.artifacts, "changes-applied-light.png") });

  // Undo one file: it holds its prior bytes again.
  await page.click('#view-tasks .change-file:has(.change-path:text-is("src/a.txt")) .change-undo-file');
  await waitFor(() => readFileSync(a, "utf8") === "one\n", 30000, "src/a.txt restored");
  await page.waitForSelector('#view-tasks .change-file[data-disposition="reverted"]');

  // An edit on disk: undo all refuses, and nothing is restored.
  writeFileSync(b, "edited by hand\n");
  await page.click("#view-tasks .change-undo-all");
  await page.waitForSelector("#view-tasks .change-notice");
  const notice = await page.textContent("#view-tasks .change-notice");
  assert.equal(
    notice,
    "Conflit détecté : src/b.txt. Ce fichier a été modifié depuis les changements de l’agent. Révision requise avant l’annulation.",
  );
  assert.equal(readFileSync(b, "utf8"), "edited by hand\n");
  assert.equal(readFileSync(a, "utf8"), "one\n");

  await page.evaluate(() => localStorage.setItem("mvd.ui.theme", "dark"));
  await page.reload();
  await ready(page);
  await showTasks(page);
  assert.equal(await page.getAttribute("html", "data-mvd-theme"), "dark");
  await page.screenshot({ path: join(args.artifacts, "changes-applied-dark.png") });
}

// Every entry under a folder: folders as null, files as their bytes.
function tree(root, sub = "") {
  const out = {};
  for (const entry of readdirSync(join(root, sub), { withFileTypes: true })) {
    const path = sub === "" ? entry.name : `${sub}/${entry.name}`;
    if (entry.isDirectory()) Object.assign(out, { [path]: null }, tree(root, path));
    else out[path] = readFileSync(join(root, path)).toString("base64");
  }
  return out;
}

async function applySet(page, set) {
  const auth = await bridgeCall(page, "authorize_task", { requestId: set.request_id, taskId: set.task_id, workspace: set.workspace, structural: false });
  assert.equal(auth.ok, true, JSON.stringify(auth));
  const applied = await bridgeCall(page, "apply_task_change_set", { changeSet: set, confirm: false });
  assert.equal(applied.ok, true, JSON.stringify(applied));
}

// Two applied sets of one task, the second editing the first's file again
// and creating one in a new folder: one click gives the workspace back.
async function undoesTask({ page, address }, workspace) {
  const before = tree(workspace);
  await page.goto(address);
  await ready(page);
  const active = await bridgeCall(page, "profile_get_active");
  const profile = active.value.profile;
  profile.guardrail.mode = "off";
  assert.equal((await bridgeCall(page, "profile_save_active", { profile })).ok, true);
  const base = { request_id: "r-9", task_id: "t-9", workspace, closed: false, application_eligible: false, applied: false, cycle: 0, guardrail_verdict: "", guardrail_note: "" };
  await applySet(page, { ...base, files: [change("notes.md", "modify", "deux\n", "un\n")] });
  await applySet(page, { ...base, files: [change("notes.md", "modify", "trois\n", "deux\n"), change("lib/neuf/c.txt", "create", "cé\n", null)] });
  assert.equal(readFileSync(join(workspace, "notes.md"), "utf8"), "trois\n");
  assert.notDeepEqual(tree(workspace), before);

  await page.reload();
  await ready(page);
  await showTasks(page);
  const task = '[data-review-task="t-9"]';
  assert.equal(await page.locator(`${task} .change-review`).count(), 2, "both sets of the task are shown");
  assert.equal(await page.locator(`${task} .change-undo-task`).count(), 1);
  await page.screenshot({ path: join(args.artifacts, "changes-task-light.png") });
  await page.click(`${task} .change-undo-task`);
  await page.waitForFunction((task) => {
    const group = document.querySelector(task);
    return group !== null && group.querySelectorAll(".change-file").length === 3 && group.querySelectorAll('.change-file[data-disposition="reverted"]').length === 3;
  }, task);
  assert.deepEqual(tree(workspace), before, "the workspace holds what it held before the task");
  assert.equal(await page.locator(`${task} .change-undo-task`).count(), 0, "nothing left to undo");
  assert.equal(await page.locator(`${task} .change-notice`).count(), 0);
  // Each undone set says so in its header, then as the history kept it.
  assert.deepEqual(await page.locator(`${task} .change-status`).allTextContents(), ["Annulée", "Annulée"]);
  await page.reload();
  await ready(page);
  await showTasks(page);
  assert.deepEqual(await page.locator(`${task} .change-status`).allTextContents(), ["Annulée", "Annulée"]);
}

const scratch = mkdtempSync(join(tmpdir(), "mvd-changes-page-"));
const workspace = join(realpathSync(scratch), "Proj");
mkdirSync(join(workspace, "src"), { recursive: true });
writeFileSync(join(workspace, "src", "a.txt"), "one\n");

let failed = false;
try {
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
  try {
    await reviews(session, workspace);
    assert.deepEqual(session.problems, [], "no console error");
    console.log("ok: review, undo and conflict from the tasks view");
    const second = join(realpathSync(scratch), "Tache");
    mkdirSync(join(second, "lib"), { recursive: true });
    writeFileSync(join(second, "notes.md"), "un\n");
    writeFileSync(join(second, "lib", "garde.bin"), Buffer.from([0, 255, 10, 13]));
    await undoesTask(session, second);
    assert.deepEqual(session.problems, [], "no console error");
    console.log("ok: a task with two applied sets undone in one click");
  } catch (error) {
    failed = true;
    await session.page.screenshot({ path: join(args.artifacts, "failure-changes.png") }).catch(() => {});
    console.error("FAILED: change review in the tasks view");
    console.error(error);
  } finally {
    await session.close();
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
console.log(failed ? "page.ChangesInChromium: failed" : `page.ChangesInChromium: passed; screenshots in ${args.artifacts}`);
process.exit(failed ? 1 : 0);
