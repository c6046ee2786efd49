// The page's safety nets in Chromium over the real dispatcher, each on a
// fresh data folder: the recovery banner for conversations left unsaved
// (export, "Plus tard", "Récupérer", kept after a reload), and the files a
// damaged history and an earlier copy left aside, named where the user
// sees them; the first-run wizard's storage step naming a damaged storage
// locations file; the problem
// reports' consent control and dialog, with no request leaving the machine;
// the ask trace that a question leaves in ask-trace.log; local-only mode held
// on by an unreadable privacy file says why.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { answerIpc, bridgeCall, chatReady, openPage, parseArgs, turnEnded, typeAndSend, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const READABLE =
  "Des échanges n'ont pas été enregistrés dans l'historique principal. Vous pouvez les récupérer ou exporter la copie.";

// A chat as earlier versions of the page wrote it: its id under "id" only.
function chat(id, title, texts) {
  return {
    id,
    title,
    title_custom: false,
    messages: texts.map((content, i) => ({ id: `${id}-${i}`, role: i % 2 === 0 ? "user" : "assistant", content })),
    composer_draft: "",
    created_at_ms: 1,
    updated_at_ms: 1,
    open: true,
    unread: false,
    workspace: "",
  };
}

const garden = () => chat("chat-a", "Jardin", ["Comment tailler les rosiers ?", "En mars."]);
const bike = (...more) => chat("chat-b", "Vélo", ["Régler un dérailleur", "Avec la vis H.", ...more]);

async function ready(page) {
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 60000 });
}

// Loads the page and waits until it has its answer to the recovery status.
async function startAndAskRecovery(page, go) {
  const answered = page.waitForResponse((r) => r.url().endsWith("/ipc") && (r.request().postData() ?? "").includes('"conversations_recovery_status"'));
  await go();
  await chatReady(page);
  await answered;
  await page.waitForTimeout(100);
}

const tabTitles = (page) => page.$$eval(".chat-tab .chat-tab-title", (t) => t.map((x) => x.textContent));

async function recovery({ page, address, dataDir }, exportPath) {
  const calls = await watchIpc(page, { "window:destroy": (route) => answerIpc(route, null) });
  writeFileSync(join(dataDir, "conversations.json"), JSON.stringify({ schema_version: 1, active_id: "chat-a", conversations: [garden(), bike()] }));
  await startAndAskRecovery(page, () => page.goto(address));
  assert.equal(await page.isVisible("#conversationRecovery"), false, "no banner without a copy");

  // What a close that could not save leaves: the page's whole store, one
  // chat as saved, one with an exchange more and one new.
  const unsaved = { schema_version: 1, active_id: "chat-c", conversations: [garden(), bike("Et la vis L ?"), chat("chat-c", "Potager", ["Quand semer ?"])] };
  const stash = await bridgeCall(page, "conversations_stash_unsaved", { store: unsaved });
  assert.equal(stash.ok, true, JSON.stringify(stash));
  const copyPath = join(dataDir, "conversations.unsaved.json");
  const copyBytes = readFileSync(copyPath);

  await startAndAskRecovery(page, () => page.reload());
  await page.waitForSelector("#conversationRecovery", { state: "visible" });
  assert.equal(await page.textContent("#conversationRecoveryText"), READABLE);
  assert.equal(await page.isEnabled("#conversationRecover"), true);

  // "Plus tard" hides it and leaves the copy; the next start offers it again.
  await page.click("#conversationRecoveryLater");
  assert.equal(await page.isVisible("#conversationRecovery"), false);
  assert.deepEqual(readFileSync(copyPath), copyBytes);
  await startAndAskRecovery(page, () => page.reload());
  await page.waitForSelector("#conversationRecovery", { state: "visible" });

  // Export writes the copy's bytes where the save dialog chose, and keeps it.
  await page.click("#conversationRecoveryExport");
  await page.waitForFunction(() => document.getElementById("conversationRecoveryNotice")?.textContent !== "");
  assert.equal(await page.textContent("#conversationRecoveryNotice"), "Copie exportée. L'original de récupération est conservé.");
  assert.deepEqual(readFileSync(exportPath), copyBytes);
  assert.deepEqual(readFileSync(copyPath), copyBytes);
  await page.screenshot({ path: join(args.artifacts, "recovery-banner.png") });

  // "Récupérer" merges the copy into the history and the list shows it.
  await page.click("#conversationRecover");
  await page.waitForSelector("#conversationRecovery", { state: "hidden" });
  const want = ["Jardin", "Vélo", "Vélo (récupéré)", "Potager"];
  await waitFor(async () => JSON.stringify(await tabTitles(page)) === JSON.stringify(want), 30000, "the recovered chats in the list");
  assert.equal(existsSync(copyPath), false, "the copy is gone once merged");
  const history = JSON.parse(readFileSync(join(dataDir, "conversations.json"), "utf8"));
  assert.deepEqual(
    history.conversations.map((c) => [c.conversation_id ?? c.id, c.messages.length]),
    [["chat-a", 2], ["chat-b", 2], ["chat-b-recupere", 3], ["chat-c", 1]],
  );

  // A reload keeps them, and the banner does not come back.
  await startAndAskRecovery(page, () => page.reload());
  assert.deepEqual(await tabTitles(page), want);
  assert.equal(await page.isVisible("#conversationRecovery"), false);
  // Closing saves the store, with both ids of every chat.
  await page.fill("#prompt", "brouillon");
  await page.evaluate(() => {
    document.dispatchEvent(new CustomEvent("mvd-bridge-event", { detail: JSON.stringify({ event: "close-requested", payload: null }), cancelable: true }));
  });
  await waitFor(() => calls.some((c) => c.cmd === "window:destroy"), 30000, "the close saved and destroyed the window");
  const saved = JSON.parse(readFileSync(join(dataDir, "conversations.json"), "utf8"));
  assert.deepEqual(saved.conversations.map((c) => [c.id, c.conversation_id]), [["chat-a", "chat-a"], ["chat-b", "chat-b"], ["chat-b-recupere", "chat-b-recupere"], ["chat-c", "chat-c"]]);
  assert.equal(saved.conversations.find((c) => c.id === saved.active_id).composer_draft, "brouillon");
}

// A history that does not load and two closes that could not save: the
// first close's copy holds a chat the second cannot take in, so it is set
// aside whole. The banner names it; "Récupérer" sets the damaged history
// aside too, and the chat's notice names both files, which keep their bytes.
async function damagedHistory({ page, address, dataDir }) {
  const history = join(dataDir, "conversations.json");
  writeFileSync(history, "{ pas du json");
  await startAndAskRecovery(page, () => page.goto(address));
  assert.equal(await page.isVisible("#conversationRecovery"), false, "no banner without a copy");
  const first = { schema_version: 1, active_id: "", conversations: [{ title: "Sans identifiant", messages: [] }] };
  assert.equal((await bridgeCall(page, "conversations_stash_unsaved", { store: first })).ok, true);
  const firstBytes = readFileSync(join(dataDir, "conversations.unsaved.json"));
  const second = { schema_version: 1, active_id: "chat-a", conversations: [garden()] };
  assert.equal((await bridgeCall(page, "conversations_stash_unsaved", { store: second })).ok, true);
  const keptCopy = join(dataDir, "conversations.unsaved-1.json");
  assert.deepEqual(readFileSync(keptCopy), firstBytes);

  await startAndAskRecovery(page, () => page.reload());
  await page.waitForSelector("#conversationRecovery", { state: "visible" });
  assert.equal(await page.textContent("#conversationRecoveryText"), READABLE);
  assert.equal(await page.isVisible("#conversationRecoveryKept"), true);
  assert.equal(await page.textContent("#conversationRecoveryKept"), `Tes anciennes données mises de côté sont conservées telles quelles : ${keptCopy}.`);
  await page.screenshot({ path: join(args.artifacts, "recovery-kept-banner.png") });

  await page.click("#conversationRecover");
  await page.waitForSelector("#conversationRecovery", { state: "hidden" });
  const keptHistory = join(dataDir, "conversations-1.json");
  await page.waitForFunction(() => (document.getElementById("conversationStorageError")?.textContent ?? "").startsWith("Tes anciennes"));
  assert.equal(await page.isVisible("#conversationStorageError"), true);
  assert.equal(
    await page.textContent("#conversationStorageError"),
    `Tes anciennes données mises de côté sont conservées telles quelles : ${keptHistory}, ${keptCopy}.`,
  );
  assert.equal(readFileSync(keptHistory, "utf8"), "{ pas du json");
  assert.deepEqual(readFileSync(keptCopy), firstBytes);
  assert.deepEqual(await tabTitles(page), ["Jardin"]);
  await page.screenshot({ path: join(args.artifacts, "recovery-kept-notice.png") });
}

// A fresh user whose storage locations file is damaged: the wizard's first
// step, where the storage and the models' folder show, says so.
async function wizardStorageNotice({ page, address, dataDir }) {
  await page.goto(address);
  await page.waitForSelector('#onboarding .onboard-step.is-current[data-step="hardware"]', { timeout: 60000 });
  const notice = page.locator("#onboarding .onboard-storage-notice");
  await notice.waitFor({ state: "visible" });
  assert.equal(
    await notice.textContent(),
    `Le fichier des emplacements de stockage est endommagé. Il est conservé tel quel à sa place : ${join(dataDir, "storage-locations.json")}. Rien n’y a été écrit.`,
  );
  assert.equal(readFileSync(join(dataDir, "storage-locations.json"), "utf8"), "{ endommagé");
  await page.locator("#onboarding").screenshot({ path: join(args.artifacts, "wizard-storage-notice.png") });
}

async function reports({ page, address }) {
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  await page.goto(address);
  await ready(page);
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="privacy"]');
  const block = page.locator('[data-feature="reports"]');
  assert.equal(await block.evaluate((e) => e.classList.contains("feature-pending")), false);
  assert.doesNotMatch(await block.innerText(), /Pas encore disponible/);
  // No collector in this build: off, and not to be switched on.
  assert.equal(await page.textContent("#diagnosticsConsentLabel"), "Désactivés");
  assert.equal(await page.isChecked("#diagnosticsConsent"), false);
  assert.equal(await page.isDisabled("#diagnosticsConsent"), true);

  await page.click("#reportPreview");
  await page.waitForSelector("#reportDialog[open]");
  const report = JSON.parse(await page.textContent("#reportDialogContent"));
  assert.deepEqual(Object.keys(report), ["kind", "app_version", "created_at", "window", "local_only"]);
  assert.equal(report.kind, "manual");
  assert.match(report.app_version, /^\d+\.\d+\.\d+/);
  assert.ok(Math.abs(Date.parse(report.created_at) - Date.now()) < 600000, report.created_at);
  assert.equal(report.window, "1366×768");
  assert.equal(report.local_only, false);
  assert.equal(await page.textContent("#reportDialogStatus"), "Désactivés : Aucun rapport n’est envoyé.");
  assert.equal(await page.isDisabled("#reportDialogSend"), true);
  await page.screenshot({ path: join(args.artifacts, "report-dialog.png") });
  await page.click("#reportDialogClose");
  await page.waitForSelector("#reportDialog", { state: "hidden" });

  // Local-only blocks them, and says so; switched off again, they are off.
  await page.check("#localOnlyToggle");
  await page.waitForFunction(() => document.getElementById("localOnlyStatus").textContent === "Mode local activé.");
  assert.equal(await page.textContent("#diagnosticsConsentLabel"), "Bloqués en mode local");
  assert.equal(await page.textContent("#diagnosticsStatus"), "Mode Local uniquement : aucun envoi.");
  await page.reload();
  await ready(page);
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="privacy"]');
  assert.equal(await page.textContent("#diagnosticsConsentLabel"), "Bloqués en mode local");
  await page.uncheck("#localOnlyToggle");
  await page.waitForFunction(() => document.getElementById("localOnlyStatus").textContent === "Mode local désactivé.");
  assert.equal(await page.textContent("#diagnosticsConsentLabel"), "Désactivés");
  assert.equal(await page.textContent("#diagnosticsStatus"), "Aucun rapport n’est envoyé.");

  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.reports.queue")), "[]");
  const origin = new URL(address).origin;
  const outside = requests.filter((url) => !url.startsWith(origin) && !url.startsWith("data:") && !url.startsWith("blob:"));
  assert.deepEqual(outside, [], "no request leaves the machine");
}

// A folder where privacy.json is expected: the mode stays on, and the
// settings say why rather than showing a ticked box alone.
async function unreadablePrivacy({ page, address }) {
  await page.goto(address);
  await ready(page);
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="privacy"]');
  await page.waitForFunction(() => document.getElementById("localOnlyStatus")?.textContent !== "");
  assert.equal(await page.isChecked("#localOnlyToggle"), true);
  const reason = await page.textContent("#localOnlyStatus");
  assert.ok(
    reason.startsWith("Le réglage de confidentialité est illisible : le mode local uniquement reste actif par sécurité. Enregistre à nouveau le mode pour le corriger. ("),
    reason,
  );
  assert.ok(reason.includes("privacy.json"), reason);
  await page.locator("#view-settings").screenshot({ path: join(args.artifacts, "privacy-unreadable.png") });
}

const traceSteps = (dataDir) =>
  existsSync(join(dataDir, "ask-trace.log")) ? readFileSync(join(dataDir, "ask-trace.log"), "utf8").split("\n").filter((l) => l !== "") : [];

// The model's turn is a stand-in answer; the trace goes to the real log.
async function askTrace({ page, address, dataDir }) {
  let route = "CHAT";
  await watchIpc(page, {
    runtime_task_prepare: (r) => answerIpc(r, { signaled: true }),
    front_turn: (r) =>
      answerIpc(r, {
        reply: route === "TASK" ? "Je m’en occupe." : "Il est midi.",
        route,
        contracts: route === "TASK" ? [{ task_id: "t-trace", task_type: "CODE", objective: "Ranger" }] : [],
        events: [],
        execution_note: null,
        context_usage: null,
      }),
    runtime_task_evaluate: (r) => answerIpc(r, { state: "COMPLETED", native_answer: "Rangé.", stopped: "", tool_activity: "NONE", reason: "" }),
  });
  await page.goto(address);
  await ready(page);
  await typeAndSend(page, "Quelle heure est-il ?");
  await waitFor(() => traceSteps(dataDir).some((l) => l.startsWith("agent-skipped")), 60000, "the chat turn traced");
  const chatLines = traceSteps(dataDir);
  assert.deepEqual(chatLines.map((l) => l.split(" ")[0]), ["question-received", "model", "route", "display", "agent-skipped"]);
  assert.match(chatLines[0], /^question-received chars=21 mode=\w+ request=\S+$/);
  assert.equal(chatLines[2], "route route=CHAT");
  assert.equal(chatLines[3], "display chars=12");

  route = "TASK";
  await page.waitForFunction(() => !document.querySelector(".chat-message.pending"));
  await turnEnded(page);
  await typeAndSend(page, "Range le dossier");
  await waitFor(() => traceSteps(dataDir).some((l) => l.startsWith("tool-call")), 60000, "the task turn traced");
  const taskLines = traceSteps(dataDir).slice(chatLines.length);
  assert.deepEqual(taskLines.map((l) => l.split(" ")[0]), ["question-received", "model", "route", "display", "agent-started", "tool-call"]);
  assert.equal(taskLines[4], "agent-started contracts=1");
  assert.equal(taskLines[5], "tool-call task=t-trace type=CODE");
}

const SCENARIOS = [
  ["recovery banner", recovery],
  ["damaged history set aside", damagedHistory],
  ["wizard storage notice", wizardStorageNotice, (dataDir) => writeFileSync(join(dataDir, "storage-locations.json"), "{ endommagé"), { onboarded: false }],
  ["problem reports", reports],
  ["ask trace", askTrace],
  ["unreadable privacy file", unreadablePrivacy, (dataDir) => mkdirSync(join(dataDir, "privacy.json"))],
];

const only = args.scenario ?? process.env.MVD_PAGE_SCENARIO;
let failed = false;
for (const [name, fn, prepare, options] of SCENARIOS.filter(([n, f]) => !only || f.name === only || n.includes(only))) {
  const exportPath = join(args.artifacts, `export-${process.pid}.json`);
  const session = await openPage({
    mvdIpc: args["mvd-ipc"],
    web: args.web,
    artifacts: args.artifacts,
    viewport: { width: 1366, height: 768 },
    serveArgs: ["--dialog-answer", exportPath],
    prepare: prepare ?? (() => {}),
    ...options,
  });
  try {
    await fn(session, exportPath);
    assert.deepEqual(session.problems, [], `${name}: no console error`);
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
console.log(failed ? "page.SafetyInChromium: failed" : `page.SafetyInChromium: passed; screenshots in ${args.artifacts}`);
process.exit(failed ? 1 : 0);
