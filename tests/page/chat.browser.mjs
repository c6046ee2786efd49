// The chat view in Chromium over the real dispatcher.
//   1. From a fresh user's files, with a real llama-server serving the tiny
//      model: "Tester le modèle" keeps the model's proof, and a question in
//      "Question" mode starts the model on demand; its answer lands in the
//      thread, in conversations.json, and is still there after a reload.
//   2. With the OpenAI-compatible stand-in (mvd-http-peer): an answer that
//      holds a script, raw HTML, a javascript: link and an image runs and
//      loads nothing; the stop button ends a trickling answer with "Annulé"
//      long before its last piece, after which the request id is no longer
//      registered; a pause asked through the bridge while it runs shows
//      "Pause demandée…" under the thread. How long each took is printed,
//      not asserted: the machine's speed is no verdict.
// Screenshots go to the artifacts folder.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { askLocalModel, bridgeCall, chatReady, openPage, parseArgs, textBecomes, typeAndSend, waitFor, watchIpc } from "./browser.mjs";
import { chooseContext } from "./context-choice.mjs";
import { startOpenAiStandIn } from "./peers.mjs";

const args = parseArgs(process.argv.slice(2));

// The page's mvd-ipc holds the folder: the seed writes beside it on purpose.
function seed(dataDir, runtime, base, model, ...roles) {
  execFileSync(args["capability-seed"], ["--beside-the-program", runtime, base, model, ...roles], {
    env: { ...process.env, MVD_DATA_DIR: dataDir, LOCALAPPDATA: join(dataDir, "..", "localappdata") },
    stdio: ["ignore", "inherit", "inherit"],
  });
}

function assistantTexts(page) {
  return page.$$eval("#messages .chat-message.assistant:not(.pending) .chat-message-body", (nodes) =>
    nodes.map((n) => n.textContent),
  );
}

function storedChats(dataDir) {
  const file = join(dataDir, "conversations.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
}

// --- 1. the real local model, from a fresh user's files ----------------------

// No local-runtime.json, no capability proof prepared, the managed runtime
// package found beside the program: the user binds the model, tests it with
// "Tester le modèle" and asks a question in "Question" mode.
async function localModel() {
  const server = process.env.MVD_LLAMA_SERVER ?? "";
  const runtimeDir = join(dirname(args["mvd-ipc"]), "mvd-local-gguf");
  if (server === "" || !existsSync(server) || !existsSync(join(runtimeDir, "runtime-manifest.json"))) {
    if (process.env.MVD_REQUIRE_DEV_DEPENDENCIES === "1") assert.fail("no llama-server or managed runtime package under CI");
    console.log("local model part skipped: MVD_LLAMA_SERVER or the managed runtime package is missing");
    return;
  }
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
  const { page, address, problems, dataDir } = session;
  try {
    assert.equal(existsSync(join(dataDir, "local-runtime.json")), false);
    const model = join(dataDir, "models", "tiny.gguf");
    mkdirSync(join(dataDir, "models"));
    execFileSync(args["tiny-gguf"], ["--ending", model]);
    // The model the user picked for both roles, as the runtime settings keep it.
    const bound = { runtime_id: "mvd-local-gguf", model_id: model };
    writeFileSync(join(dataDir, "runtime-selection.json"), JSON.stringify({ front_role: bound, agent_role: bound }));

    await page.goto(address);
    await page.evaluate((m) => {
      localStorage.setItem("mvd.frontModel", m);
      localStorage.setItem("mvd.codingModel", m);
    }, model);
    await page.reload();
    await chatReady(page);

    // The probe through the Discussion card's own button. Unseeded sampling
    // sometimes answers nothing: the user tests again.
    await page.click('.nav-btn[data-view="settings"]');
    await page.click('[data-settings-tab="models"]');
    await textBecomes(page, "#frontModelCapability .capability-state", "Non testé");
    let state = "";
    for (let attempt = 0; attempt < 3 && state !== "✓ Compatible"; attempt++) {
      await page.click("#probeFrontBtn");
      await textBecomes(page, "#probeFrontBtn", "Chargement…");
      await textBecomes(page, "#probeFrontBtn", "Tester le modèle", 240000);
      state = await page.textContent("#frontModelCapability .capability-state");
    }
    const detail = await page.textContent("#frontModelCapability").catch(() => "");
    assert.equal(state, "✓ Compatible", `the probe: ${detail}`);
    // The proof is kept: the next look finds it.
    const status = await bridgeCall(page, "model_capability_status", {});
    assert.equal(status.value?.front?.state, "ready", JSON.stringify(status));
    const proofs = await bridgeCall(page, "model_capability_cache_list", {});
    assert.deepEqual(proofs.value?.map((p) => [p.model_id, p.usable_as_front]), [[model, true]], JSON.stringify(proofs));
    await page.screenshot({ path: join(args.artifacts, "chat-local-probed.png") });

    // The byte vocabulary spends about one token per character of the front
    // prompt, past the 4096 a model starts with before its context is planned
    // or calibrated: the user gives it room from the composer.
    await page.click('.nav-btn[data-view="chat"]');
    await chooseContext(page, 16384);

    // "Question" mode, chosen in the composer's menu.
    await page.click("#modeTrigger");
    await page.click('#modeMenu .mode-option[data-mode="ask"]');
    assert.equal(await page.textContent("#modeLabel"), "Question");
    const answer = await askLocalModel(page, "Bonjour");
    assert.equal(answer.notice, false, `the turn failed: ${answer.text}`);
    // The tiny model answers " bonjour" a few times, then ends its text.
    assert.match(answer.text, /^\s*(bonjour\s*)+$/);
    assert.notEqual(await page.textContent("#contextUsagePercent"), "—");
    await page.screenshot({ path: join(args.artifacts, "chat-local-answer.png") });

    const stored = await waitFor(() => {
      const chats = storedChats(dataDir);
      const chat = chats?.conversations?.find((c) => c.id === chats.active_id);
      const messages = chat?.messages ?? [];
      return messages.some((m) => m.role === "assistant" && m.notice !== true) ? messages : null;
    }, 30000, "the answer in conversations.json");
    assert.equal(stored[1].content.trim(), answer.text.trim());
    assert.deepEqual(stored.map((m) => m.role), ["user", "assistant"]);
    assert.equal(stored[0].content, "Bonjour");

    await page.reload();
    await chatReady(page);
    await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message").length === 2);
    assert.equal((await assistantTexts(page)).length, 1);
    assert.deepEqual(problems, []);
    console.log("chat with the local model from a fresh user's files: ok");
  } catch (error) {
    await page.screenshot({ path: join(args.artifacts, "chat-local-failure.png") }).catch(() => {});
    throw error;
  } finally {
    await session.close();
  }
}

// --- 2. the stand-in ---------------------------------------------------------

function completion(content) {
  return JSON.stringify({
    choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }],
    usage: { prompt_tokens: 900, completion_tokens: 100, total_tokens: 1000 },
  });
}

async function standIn() {
  mkdirSync(args.artifacts, { recursive: true });
  const { base, queue, requests, stop } = await startOpenAiStandIn(args["http-peer"], join(args.artifacts, "chat-peer-requests.jsonl"));

  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
  const { page, address, problems, dataDir } = session;
  const calls = await watchIpc(page);
  const prepared = () => calls.filter((c) => c.cmd === "runtime_task_prepare").map((c) => c.args.requestId);
  try {
    const bound = (model) => ({ runtime_id: "openai-compatible", model_id: model });
    writeFileSync(
      join(dataDir, "runtime-selection.json"),
      JSON.stringify({ runtime_id: "openai-compatible", base_url: `${base}/v1`, front_role: bound("front-model"), agent_role: bound("agent-model") }),
    );
    seed(dataDir, "openai-compatible", `${base}/v1`, "front-model", "front");
    await page.goto(address);
    await page.evaluate(() => {
      localStorage.setItem("mvd.interactionMode", "ask");
      localStorage.setItem("mvd.frontModel", "front-model");
    });
    await page.reload();
    await chatReady(page);
    await page.evaluate(() => {
      window.__pwned = [];
    });

    // An answer that tries everything.
    const tracker = `${base}/tracker.png`;
    const hostile = [
      "Voici **du gras** et `du code`.",
      "",
      "<script>window.__pwned.push('script')</script>",
      "",
      `<img src="${tracker}?raw" onerror="window.__pwned.push('img')">`,
      "",
      `![image](${tracker}?md) [clic](javascript:window.__pwned.push('link')) [site](https://example.invalid/page)`,
      "",
      "```html",
      "<b onclick=\"window.__pwned.push('code')\">verbatim</b>",
      "```",
    ].join("\n");
    await queue({ path: "/v1/chat/completions", body: completion(JSON.stringify({ route: "DIRECT_REPLY", reply: hostile, task_drafts: [] })) });
    await typeAndSend(page, "Montre-moi du Markdown");
    await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message.assistant:not(.pending)").length === 1);
    const rendered = await page.evaluate(() => {
      const body = document.querySelector("#messages .chat-message.assistant .chat-message-body");
      return {
        scripts: body.querySelectorAll("script").length,
        images: body.querySelectorAll("img").length,
        hrefs: [...body.querySelectorAll("[href]")].length,
        links: [...body.querySelectorAll("a")].map((a) => a.getAttribute("data-href")),
        bold: body.querySelector("strong")?.textContent ?? null,
        code: body.querySelector("pre code")?.textContent ?? null,
        notice: document.querySelector("#messages .chat-message.assistant").classList.contains("notice"),
      };
    });
    assert.deepEqual(rendered, {
      scripts: 0,
      images: 0,
      hrefs: 0,
      links: [`${tracker}?md`, "https://example.invalid/page"],
      bold: "du gras",
      code: "<b onclick=\"window.__pwned.push('code')\">verbatim</b>\n",
      notice: false,
    }, await page.textContent("#messages .chat-message.assistant"));
    for (const link of await page.$$("#messages .chat-message.assistant a")) await link.click();
    await page.waitForTimeout(500);
    assert.deepEqual(await page.evaluate(() => window.__pwned), []);
    assert.equal(page.url().startsWith(address), true);
    assert.deepEqual(requests().filter((r) => r.path.startsWith("/tracker")), []);
    await page.screenshot({ path: join(args.artifacts, "chat-safe-markdown.png") });
    // Saved, and still there after a reload.
    await waitFor(() => {
      const messages = storedChats(dataDir)?.conversations?.flatMap((c) => c.messages ?? []) ?? [];
      return messages.some((m) => m.role === "assistant" && m.content === hostile);
    }, 30000, "the answer in conversations.json");
    await page.reload();
    await chatReady(page);
    await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message").length === 2);
    assert.equal(await page.$eval("#messages .chat-message.assistant strong", (n) => n.textContent), "du gras");
    assert.equal(await page.$$eval("#messages img, #messages script", (n) => n.length), 0);
    await page.evaluate(() => {
      window.__pwned = [];
    });

    // The stop button against a trickling answer.
    const slow = completion(JSON.stringify({ route: "DIRECT_REPLY", reply: "lent ".repeat(400), task_drafts: [] }));
    await queue({ path: "/v1/chat/completions", body: slow, trickle_ms: 50, piece: 4 });
    const seen = requests().length;
    const preparedBefore = prepared().length;
    await typeAndSend(page, "Réponds lentement");
    await page.waitForFunction(() => document.getElementById("sendBtn")?.textContent === "Arrêter");
    await waitFor(() => requests().length > seen, 30000, "the chat request at the stand-in");
    // A pause asked through the bridge shows under the thread within 2 s:
    // the running request is the one this send prepared, once its chat
    // reached the stand-in.
    await waitFor(() => prepared().length > preparedBefore, 30000, "the send's runtime_task_prepare");
    await waitFor(() => requests().slice(seen).some((r) => r.path === "/v1/chat/completions"), 30000, "the chat completion at the stand-in");
    const running = prepared().at(-1);
    const pauseAsked = Date.now();
    const paused = await bridgeCall(page, "runtime_task_pause", { requestId: running });
    assert.ok(!paused.error && !paused.timeout, JSON.stringify(paused));
    await page.waitForFunction(
      () => {
        const line = document.getElementById("liveActivity");
        return line !== null && !line.hidden && line.textContent === "Pause demandée…";
      },
      null,
      { timeout: 60000 },
    ).catch(async (error) => {
      const line = await page.$eval("#liveActivity", (n) => `${n.hidden ? "hidden" : "shown"}: ${n.textContent}`);
      const log = await bridgeCall(page, "task_activity", { requestId: running });
      throw new Error(`${error.message}; liveActivity ${line}; log ${JSON.stringify(log)}; pause ${JSON.stringify(paused)}`);
    });
    console.log(`pause label shown in ${Date.now() - pauseAsked} ms`);
    await page.waitForTimeout(300);
    const started = Date.now();
    await page.click("#sendBtn");
    await page.waitForFunction(
      () => [...document.querySelectorAll("#messages .chat-message.notice .chat-message-body")].some((n) => n.textContent === "Annulé"),
      null,
      { timeout: 60000 },
    );
    const stoppedMs = Date.now() - started;
    // Stopped, not finished: the stand-in had not sent its whole answer.
    const slowText = JSON.parse(JSON.parse(slow).choices[0].message.content).reply;
    assert.equal((await assistantTexts(page)).includes(slowText), false, "the slow answer ran to its end");
    const requestId = prepared().at(-1);
    await page.waitForFunction(() => {
      const send = document.getElementById("sendBtn");
      return send?.title === "Envoyer" && send.querySelector("svg") !== null && !send.textContent.includes("Arrêter");
    });
    const state = await bridgeCall(page, "runtime_task_pause_state", { requestId });
    assert.equal(state.value ?? state.result ?? state, "none", JSON.stringify(state));
    await page.screenshot({ path: join(args.artifacts, "chat-stopped.png") });
    const stored = await waitFor(() => {
      const messages = storedChats(dataDir)?.conversations?.flatMap((c) => c.messages ?? []) ?? [];
      return messages.some((m) => m.content === "Annulé") ? messages : null;
    }, 30000, "the cancellation in conversations.json");
    assert.equal(stored.filter((m) => m.role === "user").length, 2);
    assert.deepEqual(problems, []);
    console.log(`chat with the stand-in: ok (stopped in ${stoppedMs} ms)`);
  } catch (error) {
    await page.screenshot({ path: join(args.artifacts, "chat-stand-in-failure.png") }).catch(() => {});
    throw error;
  } finally {
    await session.close();
    stop();
  }
}

let failed = false;
try {
  await standIn();
  await localModel();
} catch (error) {
  failed = true;
  console.error(error);
}
process.exit(failed ? 1 : 0);
