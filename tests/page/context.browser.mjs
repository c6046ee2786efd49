// The context of a model in Chromium over the real dispatcher, at 1366x768.
//   1. From a fresh user's files, the hub stand-in serving the tiny model and
//      the real llama-server running it: the downloaded model starts with a
//      4096-token context; its first question, whose front prompt the byte
//      vocabulary counts past 4096, is refused by the server and the thread
//      says so in French with its two ways out; "Choisir un contexte plus
//      grand" opens the composer's choice, 16K saves the size on the role's
//      instance and reloads the model, whose server then reports 16384 (its
//      /props and its command line); the next question is answered and the
//      composer's context use counts against 16384.
//   2. With the OpenAI-compatible stand-in: a first answer that fills 92 %
//      of the window passes the 90 % threshold; the next question is
//      compacted by itself (context_compact at the stand-in), the counts
//      before and after are shown, and the turn goes out with the summary in
//      place of the compacted messages and is answered.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { askLocalModel, chatReady, closeContextUsage, openContextUsage, openPage, parseArgs, requireLocalRuntime, textBecomes, turnEnded, typeAndSend, waitFor } from "./browser.mjs";
import { installDiscussionModel, startOpenAiStandIn, startTinyHub } from "./peers.mjs";

const args = parseArgs(process.argv.slice(2));
const VIEWPORT = { width: 1366, height: 768 };
const OVERFLOW =
  "La conversation ne tient plus dans le contexte du modèle. Compacte le contexte ou choisis un contexte plus grand.";

// The llama-server processes serving the model: their port and context size
// as their command line gives them.
function servers(model) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    let argv;
    try {
      argv = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
    } catch {
      continue;
    }
    if (!argv.includes(model) || !argv.includes("--port")) continue;
    const value = (flag) => argv[argv.indexOf(flag) + 1];
    found.push({ pid, port: Number(value("--port")), ctx: argv.includes("--ctx-size") ? Number(value("--ctx-size")) : null });
  }
  return found;
}

async function servedContext(model) {
  const [server] = servers(model);
  if (server === undefined) return null;
  const props = await fetch(`http://127.0.0.1:${server.port}/props`).then((r) => r.text());
  const match = /"n_ctx":\s*(\d+)/.exec(props);
  return { props: match === null ? null : Number(match[1]), commandLine: server.ctx };
}

function lastAssistant(page) {
  return page.evaluate(() => {
    const nodes = document.querySelectorAll("#messages .chat-message.assistant:not(.pending)");
    const node = nodes[nodes.length - 1];
    return { count: nodes.length, text: node?.querySelector(".chat-message-body")?.textContent ?? "", notice: node?.classList.contains("notice") ?? true };
  });
}

// --- 1. the local model ----------------------------------------------------------

async function localModel() {
  requireLocalRuntime(args["mvd-ipc"]);
  delete process.env.MVD_MANAGED_RUNTIME_DIR;
  const hub = startTinyHub(args["hub-peer"], args["tiny-gguf"]);
  process.env.MVD_HF_HUB_URL = await hub.url();
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, viewport: VIEWPORT });
  const { page, address, problems } = session;
  const shot = (name) => page.screenshot({ path: join(args.artifacts, name) });
  try {
    await page.goto(address);
    await chatReady(page);
    await page.waitForFunction(() => document.documentElement.dataset.interactive === "true");

    // The download, then the model for the Discussion role from the composer.
    const model = await installDiscussionModel(page);

    // "Tester le modèle" of the Discussion card; unseeded sampling sometimes
    // answers nothing, so the user tests again.
    await page.click('.nav-btn[data-view="settings"]');
    await page.click('[data-settings-tab="models"]');
    let state = "";
    for (let attempt = 0; attempt < 3 && state !== "✓ Compatible"; attempt++) {
      await page.click("#probeFrontBtn");
      await textBecomes(page, "#probeFrontBtn", "Tester le modèle", 240000);
      state = await page.textContent("#frontModelCapability .capability-state");
    }
    assert.equal(state, "✓ Compatible");

    // The first question meets the 4096 tokens the model starts with.
    await page.click('.nav-btn[data-view="chat"]');
    await typeAndSend(page, "Bonjour");
    await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message.assistant:not(.pending)").length === 1, null, { timeout: 240000 });
    const refused = await lastAssistant(page);
    assert.equal(refused.text, `Discussion bloqué : ${OVERFLOW}`, refused.text);
    // A model without a planned size starts with the server's own default.
    const first = await servedContext(model);
    assert.equal(first?.props, 4096, JSON.stringify(first));
    assert.ok(first.commandLine === null || first.commandLine === 4096, JSON.stringify(first));
    const offer = page.locator('#messages .chat-message.notice .context-overflow-offer[data-settled="true"]');
    await offer.waitFor({ timeout: 60000 });
    assert.deepEqual(await offer.locator("button").allTextContents(), ["Compacter le contexte", "Choisir un contexte plus grand"]);
    await shot("context-overflow.png");

    // The larger context, from the notice's own button.
    await offer.locator(".context-overflow-larger").click();
    await openContextUsage(page, ".context-choice");
    await textBecomes(page, "#contextUsagePopover .context-choice-served", "Le serveur du modèle tourne avec 4\u00a0096 tokens.", 30000);
    const sizes = page.locator('#contextUsagePopover .context-choice-step[data-context-size="16384"]');
    await sizes.waitFor();
    assert.deepEqual(
      await page.$$eval("#contextUsagePopover .context-choice-step", (b) => b.map((x) => x.dataset.contextSize)),
      ["0", "8192", "16384", "32768"],
    );
    await shot("context-choice.png");
    await sizes.click();
    await textBecomes(page, "#contextUsagePopover .context-choice-status", "Modèle rechargé. La conversation et sa mémoire sont conservées.", 240000);
    assert.equal(await sizes.getAttribute("aria-pressed"), "true");
    await textBecomes(page, "#contextUsagePopover .context-choice-served", "Le serveur du modèle tourne avec 16\u00a0384 tokens.", 30000);
    assert.deepEqual(await servedContext(model), { props: 16384, commandLine: 16384 });
    await shot("context-reloaded.png");
    await closeContextUsage(page);

    // The next question is answered, its use counted against 16384.
    await page.click("#newChatBtn");
    await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message").length === 0);
    const answer = await askLocalModel(page, "Bonjour");
    assert.equal(answer.notice, false, `the turn failed: ${answer.text}`);
    assert.match(answer.text, /^\s*(bonjour\s*)+$/);
    await openContextUsage(page, ".context-choice");
    const head = await page.textContent("#contextUsagePopover .context-usage-head");
    assert.match(head, /^[\d\u00a0]+ \/ 16\u00a0384 tokens · \d+ %/, head);
    await shot("context-answer.png");
    assert.deepEqual(problems, []);
    console.log("a model moved from 4096 to 16384 tokens from the composer: ok");
  } catch (error) {
    await shot("context-local-failure.png").catch(() => {});
    throw error;
  } finally {
    await session.close();
    hub.stop();
  }
}

// --- 2. the compaction past the threshold ------------------------------------------

function completion(content, promptTokens) {
  return JSON.stringify({
    choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }],
    usage: { prompt_tokens: promptTokens, completion_tokens: 100, total_tokens: promptTokens + 100 },
  });
}

async function compaction() {
  mkdirSync(args.artifacts, { recursive: true });
  const { base, queue, requests, stop } = await startOpenAiStandIn(args["http-peer"], join(args.artifacts, "context-peer-requests.jsonl"));
  const chats = () =>
    requests()
      .filter((r) => r.path === "/v1/chat/completions")
      .map((r) => (typeof r.body === "string" ? JSON.parse(r.body) : r.body));

  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, viewport: VIEWPORT });
  const { page, address, problems, dataDir } = session;
  try {
    // The endpoint and its proven model, as the chat test binds them.
    const bound = { runtime_id: "openai-compatible", model_id: "front-model" };
    writeFileSync(join(dataDir, "runtime-selection.json"), JSON.stringify({ runtime_id: "openai-compatible", base_url: `${base}/v1`, front_role: bound, agent_role: { runtime_id: "openai-compatible", model_id: "agent-model" } }));
    // The page's mvd-ipc holds the folder: the seed writes beside it on purpose.
    execFileSync(args["capability-seed"], ["--beside-the-program", "openai-compatible", `${base}/v1`, "front-model", "front"], {
      env: { ...process.env, MVD_DATA_DIR: dataDir, LOCALAPPDATA: join(dataDir, "..", "localappdata") },
      stdio: ["ignore", "inherit", "inherit"],
    });
    await page.goto(address);
    await page.evaluate(() => {
      localStorage.setItem("mvd.interactionMode", "ask");
      localStorage.setItem("mvd.frontModel", "front-model");
    });
    await page.reload();
    await chatReady(page);

    // A first answer that fills 30100 of the 32768 tokens.
    const long = "Voici une longue explication. ".repeat(30);
    await queue({ path: "/v1/chat/completions", body: completion(JSON.stringify({ route: "DIRECT_REPLY", reply: long, task_drafts: [] }), 30000) });
    await typeAndSend(page, "Première question sur le projet");
    await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message.assistant:not(.pending)").length === 1);
    await textBecomes(page, "#contextUsagePercent", "92 %");
    await turnEnded(page);

    // The next question: compacted first, then sent with the summary.
    const summary = { summary: "L’utilisateur a posé une question sur le projet.", key_facts: ["Projet à expliquer"], open_threads: [] };
    await queue({ path: "/v1/chat/completions", body: completion(JSON.stringify(summary), 900) });
    await queue({ path: "/v1/chat/completions", body: completion(JSON.stringify({ route: "DIRECT_REPLY", reply: "Deuxième réponse", task_drafts: [] }), 800) });
    const seen = chats().length;
    await typeAndSend(page, "Deuxième question");
    await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message.assistant:not(.pending)").length === 2, null, { timeout: 60000 });
    const answer = await lastAssistant(page);
    assert.deepEqual({ ...answer, text: answer.text.trim() }, { count: 2, text: "Deuxième réponse", notice: false });
    const [compact, turn] = chats().slice(seen);
    const compactText = JSON.stringify(compact.messages);
    assert.match(compactText, /Context Compactor/);
    assert.match(compactText, /USER: Première question sur le projet/);
    assert.doesNotMatch(compactText, /Deuxième question/);
    const turnText = JSON.stringify(turn.messages);
    assert.match(turnText, /L’utilisateur a posé une question sur le projet\./);
    assert.match(turnText, /Deuxième question/);
    assert.doesNotMatch(turnText, /Première question sur le projet/);
    assert.doesNotMatch(turnText, /Voici une longue explication/);

    // The counts before and after, in the composer's line and the settings.
    const footnote = await page.textContent("#routingFootnote");
    const counts = /^Contexte compacté : (\d+) → (\d+) tokens\. \(estimation\)$/.exec(footnote);
    assert.ok(counts, footnote);
    assert.ok(Number(counts[1]) > Number(counts[2]), footnote);
    await page.screenshot({ path: join(args.artifacts, "context-compacted-chat.png") });
    await page.click('.nav-btn[data-view="settings"]');
    await page.click('[data-settings-tab="models"]');
    assert.equal(await page.textContent("#contextManagerStatus"), footnote);
    assert.equal(await page.inputValue("#contextModeSelect"), "auto");
    await page.locator("#contextManagerStatus").scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(args.artifacts, "context-manager.png") });
    assert.deepEqual(problems, []);
    console.log(`a chat past the threshold compacted by itself: ok (${counts[1]} → ${counts[2]} tokens)`);
  } catch (error) {
    await page.screenshot({ path: join(args.artifacts, "context-compaction-failure.png") }).catch(() => {});
    throw error;
  } finally {
    await session.close();
    stop();
  }
}

let failed = false;
try {
  await compaction();
  await localModel();
} catch (error) {
  failed = true;
  console.error(error);
}
process.exit(failed ? 1 : 0);
