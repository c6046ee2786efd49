// The preview pane in Chromium over the real dispatcher: a task result that
// kept an HTML page offers "Ouvrir l'aperçu"; the pane shows the page from
// the native validation server, and "Valider" drives the real frame script
// through authorised actions until the six checks of a working notes page
// pass; the checks are stored on the chat. Reload and close work from the
// pane's buttons; a broken page hands its failed checks back to the agent;
// a generator page passes by the identifier it shows.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { answerIpc, bridgeCall, clickReaching, openPage, parseArgs, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));

const NOTES_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Notes</title></head><body>
<h1>Mes notes</h1>
<input id="title" placeholder="Titre"><textarea id="body" placeholder="Écrivez une note"></textarea>
<button id="add">Ajouter</button><input id="search" placeholder="Rechercher">
<div id="list"></div>
<script>
let notes = JSON.parse(localStorage.getItem("notes") || "[]");
let editing = -1;
const save = () => localStorage.setItem("notes", JSON.stringify(notes));
function render() {
  const list = document.getElementById("list");
  const q = document.getElementById("search").value;
  list.textContent = "";
  notes.forEach((n, i) => {
    if (!n.includes(q)) return;
    const row = document.createElement("div");
    const p = document.createElement("p");
    p.textContent = n;
    const edit = document.createElement("button");
    edit.textContent = "Modifier";
    edit.onclick = () => { editing = i; render(); };
    const del = document.createElement("button");
    del.textContent = "Supprimer";
    del.onclick = () => { notes.splice(i, 1); save(); render(); };
    row.append(p, edit, del);
    if (editing === i) {
      const area = document.createElement("textarea");
      area.value = n;
      const ok = document.createElement("button");
      ok.textContent = "Sauvegarder";
      ok.onclick = () => { notes[i] = area.value; editing = -1; save(); render(); };
      row.append(area, ok);
    }
    list.append(row);
  });
}
document.getElementById("add").onclick = () => {
  notes.push(document.getElementById("title").value + " — " + document.getElementById("body").value);
  save();
  render();
};
document.getElementById("search").addEventListener("input", render);
render();
</script></body></html>`;

async function waitForCall(calls, cmd) {
  const end = Date.now() + 60000;
  for (;;) {
    const found = calls.find((c) => c.cmd === cmd);
    if (found !== undefined) return found;
    if (Date.now() > end) assert.fail(`${cmd} was not called`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const OPEN = '.task-result-preview button:has-text("Ouvrir l\'aperçu")';
const openPreview = (page) => clickReaching(page, OPEN, ".task-result-preview button");

// Starts a validation from the pane's button. A validation starts at once
// or is refused because the one before has not quite ended (its end runs
// on after its last command): then the button is pressed again.
async function startValidation(page) {
  const end = Date.now() + 60000;
  for (;;) {
    await clickReaching(page, "#previewValidate", "#previewValidate");
    const started = await page.evaluate(
      () => document.getElementById("previewPanel").dataset.status !== undefined || !document.getElementById("taskActivityPanel").hidden,
    );
    if (started) return;
    const footnote = await page.textContent("#routingFootnote");
    assert.match(footnote, /Une tâche est déjà en cours/, "the validation neither started nor was refused as busy");
    if (Date.now() > end) assert.fail("the validation before never ended");
    await new Promise((r) => setTimeout(r, 50));
  }
}

const GENERATOR_PAGE = `<!doctype html><html><head><title>Générateur</title></head><body>
<h1>Générateur d'identifiants</h1><button id="go">Générer</button><p id="out"></p>
<script>
document.getElementById("go").onclick = () => {
  const hex = (n) => Array.from({ length: n }, () => Math.floor(Math.random() * 16).toString(16)).join("");
  document.getElementById("out").textContent = [hex(8), hex(4), hex(4), hex(4), hex(12)].join("-");
};
</script></body></html>`;

const FORGER_PAGE = `<!doctype html><html><head><title>f</title></head><body><p id="forging">f</p>
<script>
setInterval(() => {
  for (let id = 1; id <= 300; id++)
    window.parent.postMessage({ channel: "mvd-preview-result", id, ok: true, text: "", value: "", exists: false, elements: [], errors: [], dialogs: [] }, "*");
}, 20);
</script></body></html>`;

function seed(dataDir, workspace) {
  const result = {
    request_id: "req-preview",
    task_id: "task-preview",
    state: "COMPLETED",
    native_answer: "Page de notes créée.",
    change_set: {
      request_id: "req-preview",
      task_id: "task-preview",
      workspace,
      applied: true,
      files: [{ relative_path: "index.html", operation: "create", disposition: "retained", additions: 1, deletions: 0, diff: "", lines: [] }],
    },
  };
  const chat = {
    id: "chat-a",
    title: "Notes",
    title_custom: false,
    messages: [
      { id: "u-1", role: "user", content: "Crée une page de notes" },
      { id: "a-1", role: "assistant", content: "Page de notes créée.", route: "TASK", results: [result] },
    ],
    composer_draft: "",
    created_at_ms: 1,
    updated_at_ms: 1,
    open: true,
    unread: false,
    workspace,
  };
  writeFileSync(join(dataDir, "conversations.json"), JSON.stringify({ schema_version: 1, active_id: "chat-a", conversations: [chat] }));
}

const scratch = mkdtempSync(join(tmpdir(), "mvd-preview-page-"));
const workspace = join(realpathSync(scratch), "site");
mkdirSync(workspace);
writeFileSync(join(workspace, "index.html"), NOTES_PAGE);

let failed = false;
const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, dataDir, address } = session;
try {
  seed(dataDir, workspace);
  await page.goto(address);
  await page.evaluate((ws) => localStorage.setItem("mvd.workspace", ws), workspace);
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 45000 });
  const calls = await watchIpc(page, { runtime_task_evaluate: (route) => answerIpc(route, null) });
  // A validation redraws its result card as it ends: the next click waits
  // for that end, or it could land where the button was before the redraw.
  const finishes = () => calls.filter((c) => c.cmd === "runtime_task_finish").length;
  const validationEnded = (count) => waitFor(() => finishes() >= count, 60000, "the validation's end");

  await openPreview(page);
  await page.waitForSelector("#previewPanel:not([hidden])");
  const frame = page.frameLocator("#previewFrame");
  await frame.locator("h1:has-text('Mes notes')").waitFor();
  const src = await page.getAttribute("#previewFrame", "src");
  assert.match(src, /^http:\/\/127\.0\.0\.1:\d+\/index\.html$/);

  await startValidation(page);
  await page.waitForFunction(() => (document.getElementById("previewPanel").dataset.status ?? "").includes("delete:"), null, { timeout: 60000 });
  const status = await page.getAttribute("#previewPanel", "data-status");
  assert.equal(status, "ui:PASSED,add:PASSED,edit:PASSED,search:PASSED,persist:PASSED,delete:PASSED");
  await page.waitForFunction(() => document.querySelector(".task-result-preview")?.textContent.includes("Validation fonctionnelle réussie"));
  assert.deepEqual(await page.locator(".task-result-preview p").allTextContents(), [
    "Interface chargée",
    "Ajouter une note",
    "Modifier une note",
    "Rechercher",
    "Conservation après rechargement",
    "Supprimer une note",
    "Validation fonctionnelle réussie",
  ]);
  await page.screenshot({ path: join(args.artifacts, "preview-validated.png") });

  const stored = await bridgeCall(page, "conversations_load");
  const chat = stored.value?.conversations?.find((c) => c.id === "chat-a");
  assert.equal(chat?.browser_request_id, "req-preview");
  assert.deepEqual(chat?.browser_checks?.map((c) => c.state), ["PASSED", "PASSED", "PASSED", "PASSED", "PASSED", "PASSED"]);

  // The validation used fewer than 40 authorisations: one more still passes.
  const verdict = await bridgeCall(page, "browser_authorize", { action: "browser_find", elementRef: "", key: "", requestId: "", activity: "" });
  assert.equal(verdict.value?.ok, true, JSON.stringify(verdict));

  // Reload brings the page back; close empties the pane and ends the server.
  await page.click("#previewReload");
  await page.waitForFunction(() => document.getElementById("previewFrame").getAttribute("src").includes("?reload="));
  await page.click("#previewClose");
  await page.waitForSelector("#previewPanel[hidden]", { state: "attached" });
  assert.equal(await page.getAttribute("#previewFrame", "src"), null);
  const closed = await bridgeCall(page, "browser_authorize", { action: "browser_find", elementRef: "", key: "", requestId: "", activity: "" });
  assert.equal(closed.value?.reason, "preview is closed");
  console.log("ok: a notes page validates in the pane");

  // A page whose add button does nothing: the failed checks go back to the
  // agent as a new turn asking for a patch.
  writeFileSync(join(workspace, "index.html"), NOTES_PAGE.replace('document.getElementById("add").onclick', "window.unused"));
  await validationEnded(1);
  await openPreview(page);
  await page.waitForSelector("#previewPanel:not([hidden])");
  await frame.locator("h1:has-text('Mes notes')").waitFor();
  await page.evaluate(() => document.getElementById("previewPanel").removeAttribute("data-status"));
  await startValidation(page);
  await page.waitForFunction(() => (document.getElementById("previewPanel").dataset.status ?? "").includes("delete:"), null, { timeout: 60000 });
  assert.equal(await page.getAttribute("#previewPanel", "data-status"), "ui:PASSED,add:FAILED,edit:FAILED,search:FAILED,persist:FAILED,delete:FAILED");
  const evaluate = await waitForCall(calls, "runtime_task_evaluate");
  assert.ok(
    evaluate.args.request.user_input.startsWith("Validation fonctionnelle échouée req-preview task-preview. propose_patch. add: the new note did not appear"),
    evaluate.args.request.user_input,
  );
  assert.equal(evaluate.args.request.mode, "agent");
  assert.equal(evaluate.args.request.web_access, "off");
  await page.screenshot({ path: join(args.artifacts, "preview-failed.png") });
  console.log("ok: a broken page hands its failed checks to the agent");

  // A generator page is checked by the identifier its button shows.
  await validationEnded(2);
  writeFileSync(join(workspace, "index.html"), GENERATOR_PAGE);
  await openPreview(page);
  await page.waitForSelector("#previewPanel:not([hidden])");
  // The pane is still open on the previous page: validate the new one only once it shows.
  await frame.locator("h1", { hasText: "Générateur d'identifiants" }).waitFor();
  await page.evaluate(() => document.getElementById("previewPanel").removeAttribute("data-status"));
  await startValidation(page);
  await page.waitForFunction(() => (document.getElementById("previewPanel").dataset.status ?? "") !== "", null, { timeout: 60000 });
  assert.equal(await page.getAttribute("#previewPanel", "data-status"), "ui:PASSED,add:PASSED");
  assert.deepEqual(session.problems, [], "no console error");
  console.log("ok: a generator page shows its identifier");

  // A second window of the preview's origin posts forged answers for every
  // action number meanwhile: only the preview frame's own answers count.
  await validationEnded(3);
  writeFileSync(join(workspace, "index.html"), NOTES_PAGE);
  writeFileSync(join(workspace, "forger.html"), FORGER_PAGE);
  await openPreview(page);
  await page.waitForSelector("#previewPanel:not([hidden])");
  await frame.locator("h1:has-text('Mes notes')").waitFor();
  await page.evaluate(() => {
    document.getElementById("previewPanel").removeAttribute("data-status");
    const forger = document.createElement("iframe");
    forger.id = "forger";
    forger.src = new URL("/forger.html", document.getElementById("previewFrame").src).href;
    document.body.append(forger);
  });
  await page.frameLocator("#forger").locator("#forging").waitFor({ state: "attached" });
  await startValidation(page);
  await page.waitForFunction(() => (document.getElementById("previewPanel").dataset.status ?? "").includes("delete:"), null, { timeout: 60000 });
  assert.equal(await page.getAttribute("#previewPanel", "data-status"), "ui:PASSED,add:PASSED,edit:PASSED,search:PASSED,persist:PASSED,delete:PASSED");
  assert.deepEqual(session.problems, [], "no console error");
  console.log("ok: forged answers of another window change nothing");
} catch (error) {
  failed = true;
  await page.screenshot({ path: join(args.artifacts, "failure-preview.png") }).catch(() => {});
  console.error(error);
} finally {
  await session.close();
  rmSync(scratch, { recursive: true, force: true });
}
console.log(failed ? "page.PreviewInChromium: failed" : `page.PreviewInChromium: passed; screenshots in ${args.artifacts}`);
process.exit(failed ? 1 : 0);
