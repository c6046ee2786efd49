// Saved memories and saved tasks in Chromium over the real dispatcher, with
// no model configured (a turn that reached a model would fail visibly):
//   1. « Retiens que … » writes saved-memories.json without any model and
//      shows the assistant's text; undo in its receipt removes the entry.
//   2. The settings block: filter, search and an edit.
//   3. Editing only "Reste" of a stored card keeps its 300-character title
//      and its item "a;b" in saved-tasks.json.
//   4. In a prepared conversation whose assistant proposed a numbered plan,
//      with a folder open: « mets à jour la tâche mémorisée » updates the
//      conversation's personal card and keeps it personal; « retiens ce
//      plan » then writes a project card.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { bridgeCall, chatReady, openPage, parseArgs, waitFor } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));

const TITLE = "T".repeat(300);
const storedCard = {
  id: "task-kept",
  scope: "personal",
  workspace: "",
  conversationId: "chat-1",
  title: TITLE,
  objective: "Garder le titre",
  constraints: ["a;b", "c"],
  decisions: [],
  completed: [],
  remaining: ["un"],
  blockers: [],
};

function stored(dataDir, name) {
  const file = join(dataDir, name);
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
}

async function openModelsSettings(page) {
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="models"]');
  await page.waitForSelector("#savedMemoryList", { state: "visible" });
}

async function run() {
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
  const { page, address, problems, dataDir } = session;
  try {
    writeFileSync(join(dataDir, "saved-tasks.json"), JSON.stringify({ entries: [storedCard] }, null, 2));
    await page.goto(address);
    await chatReady(page);

    // 1. The chat save and its undo.
    await page.fill("#prompt", "Retiens que je préfère les tabulations");
    await page.press("#prompt", "Enter");
    const saved = await waitFor(() => stored(dataDir, "saved-memories.json")?.entries, 30000, "saved-memories.json");
    assert.equal(saved.length, 1);
    assert.equal(saved[0].text, "je préfère les tabulations");
    assert.equal(saved[0].scope, "personal");
    await page.waitForSelector("text=Information mémorisée dans votre mémoire personnelle.");
    const notices = await page.$$eval("#messages .chat-message.notice", (n) => n.map((x) => x.textContent));
    assert.deepEqual(notices, [], "no turn reached a model");
    await page.click(".memory-receipt >> text=Annuler l’enregistrement");
    await waitFor(() => stored(dataDir, "saved-memories.json")?.entries?.length === 0, 30000, "the undo in saved-memories.json");
    await page.waitForSelector(".memory-receipt >> text=Enregistrement annulé.");

    // 2. Filter, search and edit in the settings.
    for (const text of ["Le port est 8080", "Répondre en français"]) {
      const reply = await bridgeCall(page, "saved_memory_save", { id: null, scope: "personal", workspace: "", text });
      assert.ok(!reply.error, JSON.stringify(reply));
    }
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.conversationsReady === "true", null, { timeout: 45000 });
    await openModelsSettings(page);
    const rows = () => page.$$eval("#savedMemoryList .saved-memory-text", (n) => n.map((x) => x.textContent));
    // The list is read at start, apart from the conversations.
    const both = ["Le port est 8080", "Répondre en français"];
    await waitFor(async () => JSON.stringify(await rows()) === JSON.stringify(both), 60000, "the saved memories listed")
      .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await rows())}`));
    assert.deepEqual(await rows(), both);
    await page.fill("#savedMemorySearch", "PORT");
    assert.deepEqual(await rows(), ["Le port est 8080"]);
    await page.fill("#savedMemorySearch", "");
    await page.selectOption("#savedMemoryFilter", "project");
    assert.equal(await page.textContent("#savedMemoryList"), "Aucun souvenir ne correspond à ce filtre.");
    await page.selectOption("#savedMemoryFilter", "all");
    await page.click('#savedMemoryList .saved-memory:has-text("Le port") >> text=Modifier');
    assert.equal(await page.inputValue("#savedMemoryInput"), "Le port est 8080");
    assert.equal(await page.textContent("#savedMemorySaveBtn"), "Enregistrer la modification");
    await page.fill("#savedMemoryInput", "Le port est 9090");
    await page.click("#savedMemorySaveBtn");
    await page.waitForSelector("#savedMemoryNotice >> text=Information mémorisée.");
    const edited = stored(dataDir, "saved-memories.json").entries;
    assert.deepEqual(edited.map((e) => e.text), ["Le port est 9090", "Répondre en français"]);

    // 3. The card edit keeps what was left alone.
    await page.click('#savedTaskList .saved-task >> text=Modifier');
    const form = await page.inputValue("#savedTaskEditor");
    assert.ok(form.startsWith(`${TITLE}\n`), form);
    await page.fill("#savedTaskEditor", form.replace("Reste : un", "Reste : un ; deux"));
    await page.click("#savedTaskSaveBtn");
    await page.waitForSelector("#savedTaskNotice >> text=Tâche mise à jour.");
    const card = stored(dataDir, "saved-tasks.json").entries[0];
    assert.equal(card.title, TITLE);
    assert.deepEqual(card.constraints, ["a;b", "c"]);
    assert.deepEqual(card.remaining, ["un", "deux"]);
    assert.equal(card.id, "task-kept");
    assert.equal(card.scope, "personal");

    assert.deepEqual(problems, []);
    console.log("memories and saved tasks in the page: ok");
  } catch (error) {
    await page.screenshot({ path: join(args.artifacts, "memories-failure.png") }).catch(() => {});
    throw error;
  } finally {
    await session.close();
  }
}

const PLAN = "Voici le plan proposé\n1. Modifier app.js\n2. Ajouter le test\n3. Mettre à jour la doc";

async function planRequests() {
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
  const { page, address, problems, dataDir } = session;
  try {
    const chat = {
      id: "chat-plan",
      title: "Plan",
      title_custom: false,
      messages: [
        { id: "u1", role: "user", content: "Ajoute un export CSV" },
        { id: "a1", role: "assistant", content: PLAN },
      ],
      composer_draft: "",
      created_at_ms: 1,
      updated_at_ms: 1,
      open: true,
      unread: false,
      workspace: dataDir,
    };
    writeFileSync(join(dataDir, "conversations.json"), JSON.stringify({ schema_version: 1, active_id: "chat-plan", conversations: [chat] }));
    const personal = { ...storedCard, id: "task-personal", conversationId: "chat-plan", title: "Voici le plan proposé", remaining: ["ancien"] };
    writeFileSync(join(dataDir, "saved-tasks.json"), JSON.stringify({ entries: [personal] }, null, 2));
    await page.goto(address);
    await chatReady(page);
    await page.waitForSelector("#messages >> text=Voici le plan proposé");

    await page.fill("#prompt", "mets à jour la tâche mémorisée");
    await page.press("#prompt", "Enter");
    await page.waitForSelector("#messages >> text=Tâche mémorisée.");
    const updated = await waitFor(() => {
      const entries = stored(dataDir, "saved-tasks.json")?.entries;
      return entries?.[0]?.remaining?.[0] === "Modifier app.js" ? entries : null;
    }, 30000, "the update in saved-tasks.json");
    assert.equal(updated.length, 1);
    assert.equal(updated[0].id, "task-personal");
    assert.equal(updated[0].scope, "personal");
    assert.equal(updated[0].workspace, "");
    assert.deepEqual(updated[0].remaining, ["Modifier app.js", "Ajouter le test", "Mettre à jour la doc"]);

    await page.fill("#prompt", "retiens ce plan");
    await page.press("#prompt", "Enter");
    const both = await waitFor(() => {
      const entries = stored(dataDir, "saved-tasks.json")?.entries;
      return entries?.length === 2 ? entries : null;
    }, 30000, "the new card in saved-tasks.json");
    assert.equal(both[1].scope, "project");
    assert.equal(both[1].workspace, dataDir.replace(/\/+$/, ""));
    assert.equal(both[1].title, "Voici le plan proposé");
    assert.equal(both[1].objective, "Ajoute un export CSV");
    assert.equal(both[1].conversationId, "chat-plan");
    const notices = await page.$$eval("#messages .chat-message.notice", (n) => n.map((x) => x.textContent));
    assert.deepEqual(notices, [], "no turn reached a model");
    // Its receipt: the badge, then undo removes the card.
    await page.waitForFunction(() => document.querySelectorAll(".task-receipt").length === 2);
    const receipt = page.locator(".task-receipt").last();
    assert.equal(await receipt.locator(".badge").textContent(), "Ce projet");
    await receipt.locator("text=Annuler l’enregistrement").click();
    await waitFor(() => stored(dataDir, "saved-tasks.json")?.entries?.length === 1, 30000, "the undo in saved-tasks.json");
    await page.waitForSelector(".task-receipt >> text=Enregistrement annulé.");
    assert.equal(stored(dataDir, "saved-tasks.json").entries[0].id, "task-personal");

    // « reprends la tâche » goes to the model with the resume prompt; with
    // no model the turn fails visibly and the card is left as it was.
    const before = readFileSync(join(dataDir, "saved-tasks.json"), "utf8");
    await page.fill("#prompt", "reprends la tâche");
    await page.press("#prompt", "Enter");
    await page.waitForSelector("#messages .chat-message.notice", { timeout: 45000 });
    const users = await page.$$eval("#messages .chat-message.user .chat-message-body", (n) => n.map((x) => x.textContent));
    assert.equal(users[users.length - 1], "reprends la tâche");
    const sent = await waitFor(() => {
      const messages = stored(dataDir, "conversations.json")?.conversations?.flatMap((c) => c.messages ?? []) ?? [];
      return messages.find((m) => m.content === "reprends la tâche");
    }, 30000, "the resumed message in conversations.json");
    assert.ok(sent.sent_content.startsWith("Reprends uniquement les étapes restantes de « Voici le plan proposé ».\n"), sent.sent_content);
    assert.equal(readFileSync(join(dataDir, "saved-tasks.json"), "utf8"), before);
    assert.deepEqual(problems, []);
    console.log("saved-task requests in the page: ok");
  } catch (error) {
    await page.screenshot({ path: join(args.artifacts, "plan-requests-failure.png") }).catch(() => {});
    throw error;
  } finally {
    await session.close();
  }
}

let failed = false;
try {
  await run();
  await planRequests();
} catch (error) {
  failed = true;
  console.error(error);
}
process.exit(failed ? 1 : 0);
