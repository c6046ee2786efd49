// A new user's first road in Chromium over the real dispatcher, at
// 1366x768, from a fresh user's files and through the window's own controls
// only: the first-run wizard runs to its end with a Discussion model and an
// Agent model that are two files, then a question in "Question" mode gets
// the Discussion model's answer and the same question in "Agent" mode the
// Agent model's, with no click on the sidebar's model card; after a restart
// the first question in "Agent" mode readies the Agent model.
// The signed catalog (mvd-catalog-endpoint --payload) holds the built-in
// catalog's two smallest entries verbatim; the hub stand-in serves the tiny
// model under their file names. The managed runtime's llama-server is the
// scripted agent stand-in (agent-stand-in.mjs), one script per model file,
// so that the record of each file's servers tells which model answered;
// each script opens with the five turns a capable model gives the
// program's real capability probe. The memory check is the program's own.
// Screenshots of each step and of the answers go to the artifacts folder.
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { PROBE_TURNS, agentChats, useStandInRuntime } from "./agent-stand-in.mjs";
import { askLocalModel, chatReady, openPage, parseArgs, runMain, wizardControlsOutside } from "./browser.mjs";
import { AGENT_ID, FRONT_ID, startSmallCatalog } from "./peers.mjs";
import { wizardRoad } from "./wizard-road.mjs";

const args = parseArgs(process.argv.slice(2));
const scratch = mkdtempSync(join(tmpdir(), "mvd-first-road-"));
const catalog = await startSmallCatalog(scratch, { catalogEndpoint: args["catalog-endpoint"], hubPeer: args["hub-peer"], tinyGguf: args["tiny-gguf"] });
const { entries, settings } = catalog;
process.env.MVD_HF_HUB_URL = catalog.hubUrl;

const FRONT_ANSWER = "Bonjour, ici le modèle de discussion.";
const AGENT_ANSWER = "Bonjour, ici le modèle agent.";
// The five probe turns a capable model answers, then the model's answers,
// one per later question, enough for every check and calibration that
// asks it something.
const turns = (answer) => [...PROBE_TURNS, ...Array.from({ length: 40 }, () => ({ content: answer }))];
// The files the wizard's profile installed, once its roles are bound.
let frontFile = "";
let agentFile = "";
const byModel = {};
for (const entry of entries) for (const file of entry.files) byModel[file.file] = turns(entry.catalog_id === FRONT_ID ? FRONT_ANSWER : AGENT_ANSWER);
const runtimeDir = useStandInRuntime(scratch, args["http-peer"], [], byModel);

const dataDir = join(scratch, "data");
const open = () =>
  openPage({
    mvdIpc: args["mvd-ipc"],
    web: args.web,
    artifacts: args.artifacts,
    viewport: { width: 1366, height: 768 },
    machineArgs: ["--catalog-settings", settings],
    onboarded: false,
    dataDir,
  });

let session = await open();
let page = session.page;
const shot = (name) => page.screenshot({ path: join(args.artifacts, name) });
const frontChats = () => agentChats(runtimeDir, frontFile);
const agentModelChats = () => agentChats(runtimeDir, agentFile);
// The servers started for a model file: each start writes its own script.
const serverStarts = (file) => readdirSync(join(runtimeDir, "bin")).filter((n) => n.startsWith(`script-${file}-`)).length;
const lastUserText = (chats) => {
  const body = JSON.parse(chats[chats.length - 1]?.body ?? "{}");
  const users = (body.messages ?? []).filter((m) => m.role === "user");
  return String(users[users.length - 1]?.content ?? "");
};

// Every shown control of the wizard lies inside the window, and no other
// dialog is drawn over it.
async function wizardReadable(what) {
  assert.deepEqual(await wizardControlsOutside(page), [], `${what}: controls outside the window`);
  const over = await page.evaluate(() => {
    const panel = document.querySelector("#onboarding .onboard-panel")?.getBoundingClientRect();
    if (panel === undefined) return "no panel";
    const hit = document.elementFromPoint(panel.left + panel.width / 2, panel.top + panel.height / 2);
    return hit?.closest("#onboarding") !== null ? "" : (hit?.id || hit?.className || "something");
  });
  assert.equal(over, "", `${what}: drawn over the wizard`);
}

async function chooseMode(mode) {
  await page.click("#modeTrigger");
  await page.click(`#modeMenu .mode-option[data-mode="${mode}"]`);
}

// Watches the line of the running turn ("Démarrage de …", "Réponse en
// cours · N s"): each time it changes, whether it is drawn whole inside the
// chat's visible area, above the composer.
async function watchPendingLine() {
  await page.evaluate(() => {
    window.mvdPendingSeen = [];
    const look = () => {
      const node = document.querySelector("#messages .chat-message.pending");
      if (node === null) return;
      const r = node.getBoundingClientRect();
      const box = document.getElementById("messages").getBoundingClientRect();
      const composer = document.querySelector(".composer, #prompt")?.getBoundingClientRect();
      const bottom = Math.min(box.bottom, composer?.top ?? box.bottom);
      window.mvdPendingSeen.push({ text: node.textContent, shown: r.height > 0 && r.top >= box.top - 1 && r.bottom <= bottom + 1 });
    };
    window.mvdPendingWatch?.disconnect();
    window.mvdPendingWatch = new MutationObserver(look);
    window.mvdPendingWatch.observe(document.getElementById("messages"), { subtree: true, childList: true, characterData: true });
  });
}

async function pendingLineShown(what) {
  const seen = await page.evaluate(() => window.mvdPendingSeen);
  assert.ok(seen.length > 0, `${what}: the running turn's line was drawn`);
  assert.deepEqual(seen.filter((s) => !s.shown), [], `${what}: the running turn's line out of view`);
}

// The sidebar's card of the serving model: its buttons' text stands out
// from their background, and the navigation under it stays whole inside
// the sidebar, in the window.
async function sidebarCardReadable() {
  await page.waitForSelector(".sidebar .live-models-mini .live-card .live-actions button", { timeout: 30000 });
  const seen = await page.evaluate(() => {
    const rgb = (c) => (c.match(/[\d.]+/g) ?? []).slice(0, 4).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    // The first opaque background from the node up.
    const back = (node) => {
      for (let n = node; n !== null; n = n.parentElement) {
        const c = rgb(getComputedStyle(n).backgroundColor);
        if (c.length === 3 || (c.length === 4 && c[3] > 0.5)) return c;
      }
      return [255, 255, 255];
    };
    const contrast = (node) => {
      const a = lum(rgb(getComputedStyle(node).color));
      const b = lum(back(node));
      return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    };
    const buttons = [...document.querySelectorAll(".sidebar .live-models-mini .live-card .live-actions button")];
    const nav = [...document.querySelectorAll(".sidebar .nav-btn")].filter((n) => n.getClientRects().length > 0);
    return {
      buttons: buttons.map((b) => [b.textContent, Math.round(contrast(b) * 10) / 10]),
      navBelow: nav.filter((n) => n.getBoundingClientRect().bottom > document.querySelector(".sidebar").getBoundingClientRect().bottom + 1).map((n) => n.textContent.trim()),
    };
  });
  assert.ok(seen.buttons.length > 0);
  assert.deepEqual(seen.buttons.filter(([, ratio]) => ratio < 4.5), [], `the card's buttons: ${JSON.stringify(seen.buttons)}`);
  assert.deepEqual(seen.navBelow, [], "the navigation below the window");
  await shot("first-road-8b-sidebar-card.png");
}

async function newChat() {
  await page.click("#newChatBtn");
  await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message").length === 0);
}

async function run() {
  // --- the wizard (wizard-road.mjs drives its steps) -------------------------------
  await page.goto(session.address);
  const SHOTS = { hardware: "1-hardware", usage: "2-usage", profile: "3-profile", install: "4-install", verify: "5-verify", optimize: "6-optimize", ready: "7-ready" };
  let asked = 0;
  const road = wizardRoad(page, {
    look: async (step) => {
      await wizardReadable(`the ${step} step`);
      await shot(`first-road-${SHOTS[step]}.png`);
      // The last step asks the chat's model before it says "prêt".
      if (step === "optimize") asked = frontChats().length;
      if (step === "ready") assert.ok(frontChats().length > asked, "the wizard's question went to the Discussion model");
    },
  });
  const bound = await road.throughInstall({ frontName: "Qwen2.5 0.5B", agentName: "Qwen2.5-Coder 0.5B" });
  frontFile = basename(bound.front);
  agentFile = basename(bound.agent);
  const fileOf = (id) => entries.find((e) => e.catalog_id === id).files.map((f) => f.file);
  assert.ok(fileOf(FRONT_ID).includes(frontFile) && fileOf(AGENT_ID).includes(agentFile), JSON.stringify(bound.bound));
  // The real capability probe of both roles, then each file's calibration.
  await road.throughReady();
  await chatReady(page);

  // --- a question in each mode -------------------------------------------------------
  await chooseMode("ask");
  const beforeAsk = frontChats().length;
  await watchPendingLine();
  const answer = await askLocalModel(page, "Bonjour");
  await pendingLineShown("the question");
  assert.equal(answer.notice, false, `the question failed: ${answer.text}`);
  assert.match(answer.text, /ici le modèle de discussion/);
  assert.ok(frontChats().length > beforeAsk && lastUserText(frontChats()).includes("Bonjour"), "the Discussion model got the question");
  await shot("first-road-8-answer.png");
  await sidebarCardReadable();

  await newChat();
  await chooseMode("agent");
  const beforeAgent = agentModelChats().length;
  await watchPendingLine();
  const agentAnswer = await askLocalModel(page, "Bonjour");
  await pendingLineShown("the agent question");
  assert.equal(agentAnswer.notice, false, `the agent question failed: ${agentAnswer.text}`);
  assert.match(agentAnswer.text, /ici le modèle agent/);
  assert.ok(agentModelChats().length > beforeAgent && lastUserText(agentModelChats()).includes("Bonjour"), "the Agent model got the question");
  await shot("first-road-9-agent-answer.png");
  assert.deepEqual(session.problems, []);

  // --- after a restart -------------------------------------------------------------------
  await session.close();
  session = await open();
  page = session.page;
  await page.goto(session.address);
  await chatReady(page);
  assert.equal(await page.$("#onboarding"), null, "the wizard stays closed");
  await chooseMode("agent");
  const beforeRestart = agentModelChats().length;
  const startsBefore = serverStarts(agentFile);
  const again = await askLocalModel(page, "Bonjour");
  assert.ok(serverStarts(agentFile) > startsBefore, "a server of the Agent model was started for the question");
  assert.equal(again.notice, false, `the first agent question after the restart failed: ${again.text}`);
  assert.match(again.text, /ici le modèle agent/);
  assert.ok(agentModelChats().length > beforeRestart, "the Agent model was readied and answered");
  await shot("first-road-10-restart-agent.png");
  assert.deepEqual(session.problems, []);
}

async function main() {
  try {
    await run();
  } catch (error) {
    for (const [name, chats] of [[frontFile, frontChats()], [agentFile, agentModelChats()]])
      console.error(`${name}: ${chats.length} chats`, chats.map((c) => JSON.stringify(JSON.parse(c.body).messages?.slice(-1)).slice(0, 160)).join("\n  "));
    await page.screenshot({ path: join(args.artifacts, "first-road-failure.png") }).catch(() => {});
    throw error;
  } finally {
    await session.close();
    catalog.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

runMain(main, "first road", args.artifacts);
