// The page's start, polls, close flow, chat actions menu and layout in
// Chromium over the real dispatcher, each scenario on its own data folder:
// the three start phases and their markers, a slow poll that never
// overlaps itself, closing with a save, a stash and a save that times out,
// each chat menu action kept by the real conversation store, the grid at
// the window breakpoints on computed sizes, and the time to interactive
// with 1,000 conversations (20 MB) in the store (reported, not asserted).
// Screenshots in light and dark are kept in the artifacts folder.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { answerIpc, bridgeCall, callGate, openPage, parseArgs, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const STASHED = "Les conversations n’ont pas pu être enregistrées. Une copie de récupération a été gardée ; elle sera proposée au prochain démarrage.";

function chat(id, title, text, extra = {}) {
  return {
    id,
    title,
    title_custom: false,
    messages: [
      { id: `u-${id}`, role: "user", content: text },
      { id: `a-${id}`, role: "assistant", content: `Réponse à ${title}` },
    ],
    composer_draft: "",
    created_at_ms: 1,
    updated_at_ms: 1,
    open: true,
    unread: false,
    workspace: "",
    ...extra,
  };
}

function seedStore(dataDir, store) {
  writeFileSync(join(dataDir, "conversations.json"), typeof store === "string" ? store : JSON.stringify(store));
}

const twoChats = () => ({
  schema_version: 1,
  active_id: "chat-a",
  conversations: [chat("chat-a", "Jardin", "Comment tailler les rosiers ?"), chat("chat-b", "Vélo", "Régler un dérailleur")],
});

// Records every change of the root's data attributes with its time since
// navigation, from before the page's script runs.
const MARKER_SCRIPT = () => {
  window.__markers = [];
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.target === document.documentElement && r.attributeName?.startsWith("data-") && r.attributeName !== "data-mvd-theme" && r.attributeName !== "data-mvd-bridge") {
        window.__markers.push([r.attributeName, document.documentElement.getAttribute(r.attributeName), performance.now()]);
      }
    }
  }).observe(document, { attributes: true, subtree: true });
};

async function storedStore(page) {
  const reply = await bridgeCall(page, "conversations_load");
  assert.equal(reply.ok, true, `conversations_load: ${JSON.stringify(reply)}`);
  return reply.value;
}

// Waits until the stored store satisfies check (the bound only guards
// against a hang: the save is a request of its own).
async function storeWhere(page, check, what) {
  const deadline = Date.now() + 60000;
  let last;
  while (Date.now() < deadline) {
    last = await storedStore(page);
    if (check(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`${what}; the store holds ${JSON.stringify(last).slice(0, 400)}`);
}

const byId = (store, id) => store.conversations.find((c) => c.id === id);


async function ready(page) {
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 45000 });
}

function requestClose(page) {
  return page.evaluate(() => {
    const event = new CustomEvent("mvd-bridge-event", { detail: JSON.stringify({ event: "close-requested", payload: null }), cancelable: true });
    document.dispatchEvent(event);
    return event.defaultPrevented;
  });
}

const traceSteps = (calls) => calls.filter((c) => c.cmd === "close_trace_append").map((c) => c.args.step);

async function scenario(name, fn, options = {}) {
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, ...options });
  try {
    await session.page.addInitScript(MARKER_SCRIPT);
    await fn(session);
    assert.deepEqual(session.problems, [], `${name}: no console error`);
    console.log(`ok: ${name}`);
  } catch (error) {
    await session.page.screenshot({ path: join(args.artifacts, `failure-${name.replace(/\W+/g, "-")}.png`) }).catch(() => {});
    console.error(`FAILED: ${name}`);
    throw error;
  } finally {
    await session.close();
  }
}

// The start phases in order, a stored chat on screen once loaded, and the
// polls: a slow one never has two calls in flight, one whose command the
// dispatcher lacks stops asking.
async function startAndPolls({ page, dataDir }) {
  seedStore(dataDir, twoChats());
  let inFlight = 0;
  let most = 0;
  const slowStarts = [];
  const calls = await watchIpc(page, {
    // The dispatcher's own answer for a command it lacks, given to the
    // fast hardware poll.
    hardware_snapshot: (route, body) => route.continue({ postData: JSON.stringify({ ...body, cmd: "not_bound_here" }) }),
    local_role_phases: async (route) => {
      slowStarts.push(Date.now());
      inFlight++;
      most = Math.max(most, inFlight);
      await new Promise((r) => setTimeout(r, 2500));
      inFlight--;
      await answerIpc(route, [{ model_file: "/m/a.gguf", phase: "ready", detail: "" }]);
    },
  });
  await page.goto(page.__address);
  await ready(page);
  const markers = await page.evaluate(() => window.__markers.map(([k, v]) => `${k}=${v}`));
  assert.deepEqual(markers, [
    "data-conversations-ready=pending",
    "data-shell-ready=true",
    "data-interactive=true",
    "data-background=pending",
    "data-conversations-ready=true",
    "data-interactive=true",
    "data-background=complete",
  ]);
  assert.deepEqual(
    await page.$$eval("#chatTabs [data-conversation-id]", (tabs) => tabs.map((t) => [t.dataset.conversationId, t.getAttribute("aria-selected")])),
    [["chat-a", "true"], ["chat-b", "false"]],
  );
  assert.equal(await page.textContent("#chatHeadingTitle"), "Jardin");
  assert.equal(await page.textContent("#appVersionLabel"), "BETA · v0.3.10");
  assert.equal(await page.title(), "Mirvalde 0.3.10");

  const count = (cmd) => calls.filter((c) => c.cmd === cmd).length;
  // The slow poll goes on, and never more than three calls start in any
  // 6.5 s (each holds 2.5 s): counted on the calls' own times, over four
  // of its calls, as a loaded machine may take seconds to reach the
  // complete start above.
  await waitFor(() => slowStarts.length >= 4, 90000, "four calls of the slow poll");
  assert.equal(most, 1, "the slow poll never has two calls in flight");
  for (let i = 3; i < slowStarts.length; i++) {
    assert.ok(slowStarts[i] - slowStarts[i - 3] > 6500, `slow poll calls: four within 6.5 s (${slowStarts.join(", ")})`);
  }
  assert.equal(count("hardware_snapshot"), 1, "a poll whose command is missing asks once");
  assert.equal(count("storage_snapshot"), 0, "no storage poll with the hardware view hidden and no disk pinned");
  assert.equal(count("ollama_models"), 0, "no Ollama poll for another runtime");
  // Start calls that the dispatcher does not have did not stop the start.
  for (const cmd of ["storage_migration_paths", "updater_boot_started", "updater_boot_ready", "privacy_status", "onboarding_status", "conversations_load"]) {
    assert.ok(count(cmd) >= 1, `${cmd} was called at start`);
  }
  // The local-only switch is live and saves through privacy_set.
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="privacy"]');
  await page.check("#localOnlyToggle");
  await page.waitForFunction(() => document.getElementById("localOnlyStatus").textContent === "Mode local activé.");
  assert.equal(await page.isDisabled("#localOnlyToggle"), false);
  assert.deepEqual((await bridgeCall(page, "privacy_status")).value, { local_only: true });
}


// Closing with a store that saves: the draft reaches the store, then the
// page destroys the window itself.
async function closeSaves({ page }) {
  const calls = await watchIpc(page, { "window:destroy": (route) => answerIpc(route, null) });
  await page.goto(page.__address);
  await ready(page);
  await page.fill("#prompt", "brouillon à garder");
  assert.equal(await requestClose(page), true, "the page takes the request");
  // The trace's steps are requests of their own, answered in any order
  // beside the destroy.
  await waitFor(() => calls.some((c) => c.cmd === "window:destroy") && traceSteps(calls).length >= 4, 60000, "the window's destroy");
  assert.deepEqual(traceSteps(calls), ["close-received", "close-prevented", "save-ok", "destroy-requested"]);
  const store = await storedStore(page);
  assert.equal(byId(store, store.active_id).composer_draft, "brouillon à garder");
  assert.equal(await page.isVisible("#conversationCloseDecision"), false);
  // The next request passes without another save.
  const saves = calls.filter((c) => c.cmd === "conversations_save").length;
  assert.equal(await requestClose(page), true);
  await waitFor(
    () => traceSteps(calls).length >= 6 && calls.filter((c) => c.cmd === "window:destroy").length >= 2,
    60000,
    "the second request's trace and destroy",
  );
  assert.deepEqual(traceSteps(calls).slice(-2), ["close-received", "close-allowed"]);
  assert.equal(calls.filter((c) => c.cmd === "conversations_save").length, saves);
  assert.equal(calls.filter((c) => c.cmd === "window:destroy").length, 2);
}

// A history that exists but does not load is never overwritten: closing
// stashes a recovery copy and asks the user.
async function closeStashes({ page, dataDir }) {
  seedStore(dataDir, "{ pas du json");
  const calls = await watchIpc(page, { "window:destroy": (route) => answerIpc(route, null) });
  await page.goto(page.__address);
  await ready(page);
  assert.match(await page.textContent("#conversationStorageError"), /^Historique des conversations indisponible : /);
  await page.fill("#prompt", "texte du moment");
  await requestClose(page);
  await page.waitForSelector("#conversationCloseDecision", { state: "visible" });
  assert.equal(await page.textContent("#conversationCloseText"), STASHED);
  assert.deepEqual(traceSteps(calls), ["close-received", "close-prevented", "save-error", "stash-ok", "banner-shown"]);
  assert.equal(calls.filter((c) => c.cmd === "conversations_save").length, 0, "no save over an unreadable history");
  assert.equal(readFileSync(join(dataDir, "conversations.json"), "utf8"), "{ pas du json");
  const recovery = await bridgeCall(page, "conversations_recovery_status");
  assert.equal(recovery.ok, true);
  assert.equal(recovery.value.present, true);
  assert.equal(recovery.value.readable, true);
  assert.equal(recovery.value.conversations, 1);
  // "Rester" hides the banner; a new request shows it again; leaving destroys.
  await page.click("#conversationStay");
  assert.equal(await page.isVisible("#conversationCloseDecision"), false);
  await requestClose(page);
  await page.waitForSelector("#conversationCloseDecision", { state: "visible" });
  const steps = traceSteps(calls).length;
  await page.click("#conversationLeave");
  await waitFor(
    () => traceSteps(calls).length >= steps + 2 && calls.some((c) => c.cmd === "window:destroy"),
    60000,
    "the leave's trace and destroy",
  );
  assert.deepEqual(traceSteps(calls).slice(-3), ["banner-shown", "choice-leave", "destroy-requested"]);
  assert.equal(calls.filter((c) => c.cmd === "window:destroy").length, 1);
}

// A save that does not answer within 4 s gives way to the stash.
async function closeSaveTimesOut({ page }) {
  const calls = await watchIpc(page, { conversations_save: () => new Promise(() => {}) });
  await page.goto(page.__address);
  await ready(page);
  const started = Date.now();
  await requestClose(page);
  await page.waitForSelector("#conversationCloseDecision", { state: "visible", timeout: 45000 });
  const waited = Date.now() - started;
  assert.ok(waited >= 3900, `the save had its 4 s (${waited} ms)`);
  assert.deepEqual(traceSteps(calls), ["close-received", "close-prevented", "save-timeout", "stash-ok", "banner-shown"]);
  assert.equal((await bridgeCall(page, "conversations_recovery_status")).value.present, true);
}

async function openMenu(page, id) {
  await page.click(`[data-chat-menu="${id}"]`);
  await page.waitForSelector(".mvd-chat-actions-menu");
  return page.$$eval(".mvd-chat-actions-menu > button", (b) => b.map((x) => x.textContent.trim()));
}

const menuClick = (page, label) => page.click(`.mvd-chat-actions-menu > button:has-text("${label}")`);

async function menuRename({ page, dataDir }) {
  seedStore(dataDir, twoChats());
  await page.goto(page.__address);
  await ready(page);
  await openMenu(page, "chat-b");
  await menuClick(page, "Renommer");
  assert.equal(await page.isVisible(".mvd-chat-actions-menu"), false, "the menu closes");
  await page.fill("#chatRenameInput", "  Plan   du jardin ");
  await page.click('#chatRenameDialog button[value="save"]');
  const store = await storeWhere(page, (s) => byId(s, "chat-b").title === "Plan du jardin", "the new title is stored");
  assert.equal(byId(store, "chat-b").title_custom, true);
  assert.equal(byId(store, "chat-a").title, "Jardin");
  await page.reload();
  await ready(page);
  assert.equal(await page.textContent('[data-conversation-id="chat-b"] .chat-tab-title'), "Plan du jardin");
}

async function menuPin({ page, dataDir }) {
  seedStore(dataDir, twoChats());
  await page.goto(page.__address);
  await ready(page);
  const labels = await openMenu(page, "chat-b");
  assert.deepEqual(labels, [
    "Renommer",
    "Épingler",
    "Marquer comme non lu",
    "Dossier de travail…",
    "Déplacer dans un projet›",
    "Copier la conversation",
    "Fermer le chat",
  ]);
  await menuClick(page, "Épingler");
  const order = () => page.$$eval("#chatTabs [data-conversation-id]", (t) => t.map((x) => x.dataset.conversationId));
  assert.deepEqual(await order(), ["chat-b", "chat-a"]);
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.ui.pinnedChats")), '["chat-b"]');
  await page.reload();
  await ready(page);
  assert.deepEqual(await order(), ["chat-b", "chat-a"], "the pin survives a restart");
  await openMenu(page, "chat-b");
  await menuClick(page, "Désépingler");
  assert.deepEqual(await order(), ["chat-a", "chat-b"]);
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.ui.pinnedChats")), "[]");
}

// Marking unread saves the store, and the switch before it captured the
// draft typed in the chat that was left.
async function menuUnreadAndCapture({ page, dataDir }) {
  seedStore(dataDir, twoChats());
  await page.goto(page.__address);
  await ready(page);
  await page.fill("#prompt", "brouillon du jardin");
  await page.click('[data-conversation-id="chat-b"] .chat-tab-title');
  assert.equal(await page.inputValue("#prompt"), "");
  assert.equal(await page.getAttribute('[data-conversation-id="chat-b"]', "aria-selected"), "true");
  await openMenu(page, "chat-a");
  await menuClick(page, "Marquer comme non lu");
  let store = await storeWhere(page, (s) => byId(s, "chat-a").unread === true, "chat-a is stored unread");
  assert.equal(byId(store, "chat-a").composer_draft, "brouillon du jardin");
  assert.equal(store.active_id, "chat-b");
  assert.equal(await page.isVisible('[data-conversation-id="chat-a"] .chat-tab-unread'), true);
  const labels = await openMenu(page, "chat-a");
  assert.ok(labels.includes("Marquer comme lu"));
  await menuClick(page, "Marquer comme lu");
  store = await storeWhere(page, (s) => byId(s, "chat-a").unread === false, "chat-a is stored read again");
}

async function menuClose({ page, dataDir }) {
  seedStore(dataDir, twoChats());
  await page.goto(page.__address);
  await ready(page);
  await openMenu(page, "chat-a");
  await menuClick(page, "Fermer le chat");
  const store = await storeWhere(page, (s) => byId(s, "chat-a").open === false, "chat-a is stored closed");
  assert.equal(store.active_id, "chat-b", "the next open chat becomes active");
  assert.deepEqual(await page.$$eval("#chatTabs [data-conversation-id]", (t) => t.map((x) => x.dataset.conversationId)), ["chat-b"]);
  // A new chat is stored as the active one, the draft of the chat it
  // replaces captured first; an empty active chat is reused.
  await page.fill("#prompt", "suite du vélo");
  await page.click("#newChatBtn");
  let after = await storeWhere(page, (s) => s.conversations.length === 3, "the new chat is stored");
  const fresh = after.active_id;
  assert.ok(!["chat-a", "chat-b"].includes(fresh));
  assert.equal(byId(after, "chat-b").composer_draft, "suite du vélo");
  assert.equal(await page.inputValue("#prompt"), "");
  await page.click("#newChatBtn");
  await page.waitForTimeout(300);
  assert.equal((await storedStore(page)).conversations.length, 3);
  // Closing all leaves one fresh chat open.
  await page.click("#closeAllChatsBtn");
  after = await storeWhere(page, (s) => s.conversations.filter((c) => c.open).length === 1 && s.conversations.length === 4, "all chats are stored closed");
  assert.equal(byId(after, after.active_id).open, true);
  assert.equal(byId(after, "chat-b").open, false);
  assert.equal(await page.isDisabled("#closeAllChatsBtn"), true);
}

// Copy as text, the keyboard, the projects page without projects, and the
// placement near the window's edges.
async function menuCopyAndKeys({ page, context, dataDir }) {
  seedStore(dataDir, twoChats());
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(page.__address).origin });
  await page.goto(page.__address);
  await ready(page);
  await openMenu(page, "chat-a");
  await menuClick(page, "Copier la conversation");
  await page.waitForFunction(async () => (await navigator.clipboard.readText()) !== "");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "Vous : Comment tailler les rosiers ?\n\nAssistant : Réponse à Jardin");

  await openMenu(page, "chat-a");
  const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim());
  assert.equal(await focused(), "Renommer");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(), "Fermer le chat", "ArrowUp wraps to the last entry");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(), "Déplacer dans un projet›");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(), "Dossier de travail…");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(), "Marquer comme non lu");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "Déplacer dans un projet›");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "Fermer le chat");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "Renommer", "ArrowDown wraps to the first entry");
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible(".mvd-chat-actions-menu"), false);
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.chatMenu), "chat-a");
  assert.equal(await page.getAttribute('[data-chat-menu="chat-a"]', "aria-expanded"), "false");

  await openMenu(page, "chat-a");
  await menuClick(page, "Déplacer dans un projet");
  assert.deepEqual(await page.$$eval(".mvd-chat-actions-menu > button", (b) => b.map((x) => x.textContent.trim())), ["Retour"]);
  assert.equal(await page.textContent(".mvd-chat-menu-hint"), "Créez d’abord un projet avec le + du menu.");
  await menuClick(page, "Retour");
  assert.equal((await page.$$(".mvd-chat-actions-menu > button")).length, 7);
  await page.mouse.click(5, 400);
  assert.equal(await page.isVisible(".mvd-chat-actions-menu"), false, "a press outside closes the menu");

  // Near the right and bottom edges the menu stays 8 px inside.
  const box = await page.evaluate(() => {
    const anchor = document.querySelector('[data-chat-menu="chat-b"]');
    anchor.style.position = "fixed";
    anchor.style.left = `${innerWidth - 24}px`;
    anchor.style.top = `${innerHeight - 24}px`;
    anchor.click();
    const r = document.querySelector(".mvd-chat-actions-menu").getBoundingClientRect();
    return { right: innerWidth - r.right, bottom: innerHeight - r.bottom, left: r.left, top: r.top };
  });
  assert.ok(Math.abs(box.right - 8) < 1 && Math.abs(box.bottom - 8) < 1, `menu inside the window: ${JSON.stringify(box)}`);
  // A chat the store no longer holds opens nothing.
  assert.equal(
    await page.evaluate(() => {
      const b = document.createElement("button");
      b.dataset.chatMenu = "gone";
      document.getElementById("chatTabs").append(b);
      b.click();
      return document.querySelectorAll(".mvd-chat-actions-menu").length;
    }),
    0,
  );
}

// The grid on computed sizes at the window breakpoints, with the workbench
// shown (its mount's elements stand in the split as the sheet expects them).
async function layout({ page, dataDir }) {
  seedStore(dataDir, twoChats());
  await page.goto(page.__address);
  await ready(page);
  // Shots wait out the controls' 0.12 s transitions.
  const shots = async (theme) => {
    await page.waitForTimeout(250);
    await page.screenshot({ path: join(args.artifacts, `start-${theme}-1360x840.png`) });
    await openMenu(page, "chat-b");
    await page.screenshot({ path: join(args.artifacts, `chat-menu-${theme}-1360x840.png`) });
    await page.keyboard.press("Escape");
    await page.click('.nav-btn[data-view="settings"]');
    await page.waitForTimeout(250);
    await page.screenshot({ path: join(args.artifacts, `settings-${theme}-1360x840.png`) });
    await page.click('.nav-btn[data-view="chat"]');
  };
  await shots("light");
  await page.evaluate(() => localStorage.setItem("mvd.ui.theme", "dark"));
  await page.reload();
  await ready(page);
  await shots("dark");
  const colours = () =>
    page.evaluate(() => ({
      paper: getComputedStyle(document.getElementById("workspaceSplit")).backgroundColor,
      chrome: getComputedStyle(document.querySelector(".topbar")).backgroundColor,
      ink: getComputedStyle(document.getElementById("workspaceSplit")).color,
      scheme: getComputedStyle(document.documentElement).colorScheme,
    }));
  assert.deepEqual(await colours(), { paper: "rgb(28, 31, 30)", chrome: "rgb(20, 21, 22)", ink: "rgb(235, 238, 234)", scheme: "dark" });
  await page.evaluate(() => localStorage.setItem("mvd.ui.theme", "light"));
  await page.reload();
  await ready(page);
  assert.deepEqual(await colours(), { paper: "rgb(238, 239, 237)", chrome: "rgb(20, 21, 22)", ink: "rgb(23, 24, 25)", scheme: "light" });

  const measure = (shell = [], split = []) =>
    page.evaluate(
      ({ shell, split }) => {
        const app = document.querySelector(".app-shell");
        const ws = document.getElementById("workspaceSplit");
        for (const c of ["nav-collapsed", "awb-expanded"]) app.classList.toggle(c, shell.includes(c));
        for (const c of ["awb-visible", "awb-maximized", "awb-settings"]) ws.classList.toggle(c, split.includes(c));
        if (document.querySelector(".mvd-workbench") === null) {
          const divider = document.createElement("div");
          divider.className = "awb-divider";
          const bench = document.createElement("section");
          bench.className = "mvd-workbench";
          ws.append(divider, bench);
        }
        const rect = (el) => {
          if (el === null || getComputedStyle(el).display === "none") return null;
          const r = el.getBoundingClientRect();
          return { x: Math.round(r.x * 10) / 10, y: Math.round(r.y * 10) / 10, w: Math.round(r.width * 10) / 10, h: Math.round(r.height * 10) / 10 };
        };
        return {
          sidebar: rect(document.querySelector(".sidebar")),
          split: rect(ws),
          main: rect(ws.querySelector(":scope > .main")),
          divider: rect(ws.querySelector(".awb-divider")),
          bench: rect(ws.querySelector(".mvd-workbench")),
          label: rect(document.querySelector(".sidebar .nav-btn .nav-label")),
          dividerCursor: getComputedStyle(ws.querySelector(".awb-divider")).cursor,
          rightbar: rect(ws.querySelector(":scope > #hardwareLive")),
        };
      },
      { shell, split },
    );

  const height = 840;
  const content = height - 64 - 28;
  for (const [width, sidebar, stacked] of [
    [1101, 196, false],
    [1100, 182, false],
    [851, 182, false],
    [850, 182, true],
    [650, 64, true],
  ]) {
    await page.setViewportSize({ width, height });
    const m = await measure([], ["awb-visible"]);
    const splitWidth = width - sidebar;
    assert.equal(m.sidebar.w, sidebar, `sidebar at ${width}px`);
    assert.equal(m.split.w, splitWidth, `split at ${width}px`);
    assert.equal(m.split.h, content, `content row at ${width}px`);
    assert.equal(m.rightbar, null, "the split never shows the live panel as a column");
    if (!stacked) {
      const chat = Math.max(width > 1100 ? 300 : 260, 0.4 * splitWidth);
      assert.ok(Math.abs(m.main.w - chat) < 0.6, `chat column at ${width}px: ${m.main.w} vs ${chat}`);
      assert.equal(m.divider.w, 6);
      assert.ok(Math.abs(m.bench.w - (splitWidth - chat - 6)) < 0.6);
      assert.equal(m.main.y, m.bench.y, "side by side");
      assert.equal(m.dividerCursor, "col-resize");
    } else {
      assert.equal(m.main.w, splitWidth, `one column at ${width}px`);
      assert.ok(Math.abs(m.main.h - Math.max(230, 0.45 * content)) < 0.6, `chat row at ${width}px: ${m.main.h}`);
      assert.equal(m.divider.h, 5);
      assert.equal(m.dividerCursor, "default");
      assert.ok(Math.abs(m.bench.y - (m.main.y + m.main.h + 5)) < 0.6, "workbench under the divider");
    }
    assert.equal(m.label === null, width <= 650, `labels at ${width}px`);
  }

  await page.setViewportSize({ width: 1360, height });
  // A stored chat width below the minimum never makes the column narrower.
  await page.evaluate(() => document.getElementById("workspaceSplit").style.setProperty("--awb-chat-width", "10%"));
  assert.equal((await measure([], ["awb-visible"])).main.w, 300);
  await page.evaluate(() => document.getElementById("workspaceSplit").style.removeProperty("--awb-chat-width"));
  // Collapsed: 52 px at any width, icons only.
  for (const width of [1360, 900, 600]) {
    await page.setViewportSize({ width, height });
    const m = await measure(["nav-collapsed"]);
    assert.equal(m.sidebar.w, 52, `collapsed sidebar at ${width}px`);
    assert.equal(m.label, null);
  }
  await page.setViewportSize({ width: 1360, height });
  // Maximised: the workbench alone fills the content row.
  let m = await measure(["awb-expanded"], ["awb-visible", "awb-maximized"]);
  assert.equal(m.sidebar, null);
  assert.equal(m.main, null);
  assert.equal(m.divider, null);
  assert.deepEqual([m.bench.x, m.bench.w, m.bench.h], [0, 1360, content]);
  // Settings take the main area: never narrower than 560 px, 42% and the
  // chat the rest; with the workbench 38%, 32% (the chat at least 550 px),
  // 6 px and the rest where the three fit (1920 px), else the workbench
  // folds while they are open; under 1050 px the chat folds too.
  await measure([], []);
  await page.click('.nav-btn[data-view="settings"]');
  const settingsWidth = () => page.evaluate(() => document.getElementById("view-settings").getBoundingClientRect().width);
  const near = (a, b) => Math.abs(a - b) < 0.6;
  for (const [width, sidebar, visible, want] of [
    [1360, 196, false, { settings: 560, chat: 1360 - 196 - 560, bench: false }],
    [1360, 196, true, { settings: 560, chat: 1360 - 196 - 560, bench: false }],
    [1920, 196, false, { settings: 0.42 * (1920 - 196), chat: 0.58 * (1920 - 196), bench: false }],
    [1920, 196, true, { settings: 0.38 * (1920 - 196), chat: 0.32 * (1920 - 196), bench: true }],
    [1100, 182, true, { settings: 560, chat: 1100 - 182 - 560, bench: false }],
    [1000, 182, true, { settings: 1000 - 182, chat: null, bench: false }],
  ]) {
    await page.setViewportSize({ width, height });
    m = await measure([], visible ? ["awb-settings", "awb-visible"] : ["awb-settings"]);
    const got = await settingsWidth();
    const what = `${width} px${visible ? " with the workbench" : ""}: ${got} ${JSON.stringify(m)}`;
    assert.ok(near(got, want.settings), `settings column at ${what}`);
    assert.ok(want.chat === null ? m.main === null : near(m.main.w, want.chat) && near(m.main.x, sidebar + got), `chat at ${what}`);
    if (visible) assert.equal(m.bench !== null, want.bench, `workbench at ${what}`);
    if (want.bench) assert.ok(m.main.w >= 550 && got >= 560, what);
  }
  await page.setViewportSize({ width: 1360, height });
  await measure([], []);
  await page.click('.nav-btn[data-view="chat"]');

  // The hidden attribute wins over a more specific display rule.
  assert.equal(
    await page.evaluate(() => {
      const tab = document.querySelector(".chat-tab") ?? document.getElementById("newChatBtn");
      tab.hidden = true;
      const shown = getComputedStyle(tab).display;
      tab.hidden = false;
      return shown;
    }),
    "none",
  );
  // Reduced motion: buttons lose their transitions.
  await page.emulateMedia({ reducedMotion: "reduce" });
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("newChatBtn")).transitionDuration), "0s");
  await page.emulateMedia({ reducedMotion: "no-preference" });
  assert.notEqual(await page.evaluate(() => getComputedStyle(document.getElementById("newChatBtn")).transitionDuration), "0s");
}

// 1,000 conversations, 20 MB: time from navigation to each marker.
async function largeStore({ page, dataDir }) {
  const filler = "Texte de conversation assez long pour peser. ".repeat(440);
  const conversations = Array.from({ length: 1000 }, (_, i) =>
    chat(`c${i}`, `Chat ${i}`, `Question ${i} ${filler}`, { open: i < 40 }),
  );
  const text = JSON.stringify({ schema_version: 1, active_id: "c0", conversations });
  seedStore(dataDir, text);
  await page.goto(page.__address);
  await ready(page);
  const markers = await page.evaluate(() => window.__markers);
  const at = (name, value, nth = 0) => markers.filter(([k, v]) => k === name && v === value)[nth]?.[2];
  const report = {
    storeMegabytes: Math.round((text.length / 1e6) * 10) / 10,
    firstInteractiveMs: Math.round(at("data-interactive", "true", 0)),
    conversationsReadyMs: Math.round(at("data-conversations-ready", "true")),
    interactiveWithStoreMs: Math.round(at("data-interactive", "true", 1)),
    backgroundCompleteMs: Math.round(at("data-background", "complete")),
  };
  assert.ok(report.storeMegabytes >= 20);
  assert.equal(await page.$$eval("#chatTabs [data-conversation-id]", (t) => t.length), 40);
  console.log(`start with a large store: ${JSON.stringify(report)}`);
  writeFileSync(join(args.artifacts, "start-timing.json"), JSON.stringify(report, null, 2));
}

// A preset-change journal left in the data folder that names a file outside
// it: the start touches nothing, keeps the journal and says so above the chat.
async function refusedJournal({ page, dataDir }) {
  const outside = join(dataDir, "..", "outside.txt");
  await page.goto(page.__address);
  await ready(page);
  const notice = page.locator("#startNotice");
  await notice.waitFor({ state: "visible", timeout: 30000 });
  const text = await notice.locator("p").first().textContent();
  assert.match(text, /^Un changement de préréglage interrompu n’a pas été annulé : son journal nomme des fichiers qui ne sont pas ceux des préréglages\. Rien n’a été modifié ; le journal reste en place : /);
  assert.ok(text.endsWith(join(dataDir, "preset-change-journal.json")), text);
  assert.equal(readFileSync(outside, "utf8"), "the user's own\n");
  assert.ok(existsSync(join(dataDir, "preset-change-journal.json")));
  await notice.getByRole("button", { name: "Compris" }).click();
  assert.equal(await notice.isHidden(), true);
}
refusedJournal.prepare = (dataDir) => {
  const outside = join(dataDir, "..", "outside.txt");
  writeFileSync(outside, "the user's own\n");
  const entries = [{ path: outside, bytes: Buffer.from("written by the journal\n").toString("base64") }];
  writeFileSync(join(dataDir, "preset-change-journal.json"), JSON.stringify({ entries }));
};

// The composer's mode menu, opened while the start still reads the change
// history, the profile, the runtime settings and the models' proofs (each
// held until the menu is seen open), opens at once and stays open when they
// come and the polls begin; its « Question » row then chooses that mode.
async function modeMenuDuringStart({ page }) {
  const gate = callGate();
  gate.hold();
  const held = ["task_history_list", "profile_get_active", "runtime_settings_get", "model_capability_status", "residency_restore"];
  const waiting = new Set();
  const hold = async (route, body) => {
    waiting.add(body.cmd);
    await gate.passed();
    await route.continue();
  };
  const calls = await watchIpc(page, Object.fromEntries(held.map((cmd) => [cmd, hold])));
  await page.goto(page.__address);
  await page.waitForFunction(() => document.documentElement.dataset.conversationsReady === "true");
  await waitFor(() => waiting.size > 0, 45000, "a start step held");
  assert.notEqual(await page.getAttribute("html", "data-background"), "complete");
  await page.click("#modeTrigger");
  const option = (mode) => page.locator(`#modeMenu .mode-option[data-mode="${mode}"]`);
  // A click lost in the start would leave the menu hidden whatever the wait.
  await option("agent").waitFor({ state: "visible", timeout: 10000 });
  gate.release();
  await ready(page);
  assert.deepEqual(held.filter((cmd) => !calls.some((c) => c.cmd === cmd)), [], "every held step was asked and answered");
  // Two rounds of the role phases' poll after the start: the menu is still open.
  const polled = calls.filter((c) => c.cmd === "local_role_phases").length;
  await waitFor(() => calls.filter((c) => c.cmd === "local_role_phases").length >= polled + 2, 45000, "two rounds of the polls");
  assert.equal(await page.isVisible("#modeMenu"), true, "the menu stays open through the start");
  assert.equal(await option("agent").isEnabled(), true);
  await option("ask").click();
  await page.waitForFunction(() => document.getElementById("modeLabel")?.textContent === "Question");
  assert.equal(await page.isVisible("#modeMenu"), false);
}

// Saved tasks whose newest file a crash cut short, its backup whole: the
// start says which copy stands in, above the chat; the tasks view lists the
// older card; saving through the window keeps the cut file aside, and the
// answer says where.
function taskCard(id, title) {
  return { id, scope: "personal", workspace: "", conversationId: "", title, objective: "", constraints: [], decisions: [], completed: [], remaining: [], blockers: [] };
}

async function damagedNewestStore({ page, dataDir }) {
  const file = join(dataDir, "saved-tasks.json");
  const cut = readFileSync(file);
  await page.goto(page.__address);
  await ready(page);
  const notice = page.locator("#startNotice");
  await notice.waitFor({ state: "visible", timeout: 30000 });
  const said = () => notice.locator("p").evaluateAll((ps) => ps.map((p) => p.dataset.notice));
  assert.deepEqual(await said(), [
    `Le fichier des tâches mémorisées est endommagé : ${file}. Sa copie de secours la plus récente a été chargée à sa place : ${file}.bak. Le prochain enregistrement le mettra de côté sous un nom à lui, sans l’effacer.`,
  ]);
  await page.screenshot({ path: join(args.artifacts, "damaged-store-notice.png") });

  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="models"]');
  const titles = () => page.$$eval("#savedTaskList .saved-task", (n) => n.map((x) => x.textContent));
  await waitFor(async () => (await titles()).some((t) => t.includes("Ancienne")), 30000, "the older card listed");
  assert.ok(!(await titles()).some((t) => t.includes("Récente")), "the cut file's card is not listed");
  await page.click('#savedTaskList .saved-task >> text=Modifier');
  const form = await page.inputValue("#savedTaskEditor");
  await page.fill("#savedTaskEditor", form.replace("Ancienne", "Ancienne revue"));
  await page.click("#savedTaskSaveBtn");
  const aside = join(dataDir, "saved-tasks-1.json");
  await waitFor(async () => (await said()).length === 2, 30000, "the notice of the save");
  assert.equal(
    (await said())[1],
    `Le fichier des tâches mémorisées est endommagé : il a été mis de côté sous ${aside}, sans être effacé, et l’enregistrement est reparti de sa copie de secours ${file}.bak.`,
  );
  assert.deepEqual(readFileSync(aside), cut, "the cut file is kept whole");
  assert.deepEqual(JSON.parse(readFileSync(file, "utf8")).entries.map((e) => e.title), ["Ancienne revue"]);
}
damagedNewestStore.prepare = (dataDir) => {
  // The two saves a previous run made, through the tool itself; then the
  // newest file is cut short, as a crash of the disk would leave it.
  const lines = [taskCard("t-old", "Ancienne"), taskCard("t-new", "Récente")]
    .map((task, i) => JSON.stringify({ id: i + 1, cmd: "saved_task_save", args: { task } }))
    .join("\n");
  const run = spawnSync(args["mvd-ipc"], [], {
    input: `${lines}\n`,
    env: { ...process.env, MVD_DATA_DIR: dataDir, LOCALAPPDATA: join(dataDir, "..", "localappdata") },
    timeout: 60000,
  });
  assert.equal(run.status, 0, String(run.stderr));
  assert.equal((String(run.stdout).match(/"ok":true/g) ?? []).length, 2, String(run.stdout));
  const file = join(dataDir, "saved-tasks.json");
  truncateSync(file, Math.floor(readFileSync(file).length / 2));
};

const SCENARIOS = [
  ["start phases and polls", startAndPolls],
  ["close saves", closeSaves],
  ["close stashes over an unreadable history", closeStashes],
  ["close stashes when the save times out", closeSaveTimesOut],
  ["menu rename", menuRename],
  ["menu pin", menuPin],
  ["menu unread and capture", menuUnreadAndCapture],
  ["menu close", menuClose],
  ["menu copy, keys and projects", menuCopyAndKeys],
  ["layout and themes", layout],
  ["large store timing", largeStore],
  ["a refused journal is told at start", refusedJournal],
  ["the mode menu opened during the start", modeMenuDuringStart],
  ["a damaged newest store is told at start and after a save", damagedNewestStore],
];

// --scenario <functionName> runs that one scenario (CTest runs each as a
// test of its own); without it, every scenario runs in turn.
const only = args.scenario ?? process.env.MVD_PAGE_SCENARIO;
const chosen = SCENARIOS.filter(([name, fn]) => !only || fn.name === only || name.includes(only));
if (chosen.length === 0) {
  console.error(`FAILED: no scenario named ${only}`);
  process.exit(1);
}
let failed = false;
for (const [name, fn] of chosen) {
  try {
    await scenario(
      name,
      async (session) => {
        session.page.__address = session.address;
        await fn(session);
      },
      { prepare: fn.prepare },
    );
  } catch (error) {
    failed = true;
    console.error(error);
  }
}
const title = only ? `page.StartInChromium.${only}` : "page.StartInChromium";
console.log(failed ? `${title}: failed` : `${title}: passed; screenshots in ${args.artifacts}`);
process.exit(failed ? 1 : 0);
