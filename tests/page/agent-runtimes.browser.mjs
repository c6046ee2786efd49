// The agent's whole road on the runtimes the window offers it, in Chromium
// over the real dispatcher at 1366x768, from a fresh user's files, driven
// by the window's own controls: Paramètres binds the Agent role to the
// runtime's model, « Tester le modèle » proves it (« ✓ Compatible »), the
// mode menu chooses « Agent » and « Changer » the workspace; the question
// reads src/app.js and proposes a patch, which the review applies and
// « Annuler tout » takes back. The context gauge says where the window
// comes from, a new chat's gauge starts empty, and the agent engine's row
// in Paramètres counts the proved model as its own.
//   --scenario endpoint: a real llama-server on loopback, started by the
//     test with a generated model that plays the agent's turns
//     (mvd-tiny-gguf --scripted … --then …), added as an OpenAI-compatible
//     endpoint: its /props gives the window.
//   --scenario forwarding: the same server behind a forwarding peer that
//     answers only /v1/* and lists its models by id alone (no /props, no
//     sizes, as gateways list them): the first question is refused for
//     want of a window, with its size to set; set through that button, the
//     question goes again by itself and is answered.
//   --scenario ollama: the Ollama stand-in with a model that is not the
//     built-in coding model, its /api/show giving a trained context of
//     24,576 tokens: every chat of the task sends the num_ctx the program
//     chose, the one the gauge counts against.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { FIX_TOTAL, TOTAL_AFTER, TOTAL_BEFORE, taskRoute } from "./agent-stand-in.mjs";
import { SKIP, chatReady, chooseMode, chooseOption, closeContextUsage, openContextUsage, openPage, parseArgs, runMain, textBecomes, turnEnded, typeAndSend, waitFor } from "./browser.mjs";
import { freePort, startOllamaStandIn } from "./peers.mjs";

const args = parseArgs(process.argv.slice(2));
const scenario = args.scenario;
assert.ok(["endpoint", "forwarding", "ollama"].includes(scenario), `unknown scenario ${scenario}`);
const VIEWPORT = { width: 1366, height: 768 };
const QUESTION = "Corrige le calcul dans src/app.js";
const FRONT_REPLY = "Je prépare la correction de src/app.js.";
const PATCH_EDITS = [
  {
    operation: "modify",
    path: "src/app.js",
    rationale: "total additionne ses deux termes",
    replacements: [{ new_text: "return a + b;", old_text: "return a - b;" }],
  },
];
// The window the test's llama-server serves.
const SERVED = 32768;
// What the Ollama stand-in's /api/show says: trained at 24,576 tokens.
const TRAINED = 24576;
const OLLAMA_MODEL = "qwen3:4b";

// Words of the program that a user must not read in the chat.
const INTERNAL = /\b(BLOCKED|READY|UNAVAILABLE|CODE_CHANGE|CONTEXT|context_unmeasured|window_unknown|ConfigNotFound|CapabilityUnavailable|RequestedComponentUnavailable|cancelled)\b/;

// The capability probe's chats, by the first words of their first user
// message.
const PROBE_OPENINGS = ["Reply with OK", "You must call the provided tool", "What is the color of the square?"];
function isProbeChat(body) {
  const first = body.messages?.find((m) => m.role === "user")?.content;
  const text = typeof first === "string" ? first : Array.isArray(first) ? (first.find((p) => p.type === "text")?.text ?? "") : "";
  return PROBE_OPENINGS.some((opening) => text.startsWith(opening));
}

// The tool call of one turn, as the model's chat template writes it.
function xmlCall(name, parameters) {
  const params = Object.entries(parameters)
    .map(([key, value]) => `<parameter=${key}>\n${typeof value === "string" ? value : JSON.stringify(value)}\n</parameter>\n`)
    .join("");
  return `<tool_call>\n<function=${name}>\n${params}</function>\n</tool_call>`;
}

// A real llama-server with the generated agent model; gives its base URL
// and stop().
async function startLlamaServer(scratch) {
  const server = process.env.MVD_LLAMA_SERVER ?? "";
  if (server === "" || !existsSync(server)) {
    if (process.env.MVD_REQUIRE_DEV_DEPENDENCIES === "1") assert.fail("no llama-server under CI");
    console.log("skipped: MVD_LLAMA_SERVER names no llama-server (./dev test builds and sets it)");
    process.exit(SKIP);
  }
  const model = join(scratch, "agent-model.gguf");
  execFileSync(args["tiny-gguf"], [
    "--scripted", taskRoute(FRONT_REPLY, FIX_TOTAL),
    "--then", xmlCall("read_file", { path: "src/app.js" }),
    "--then", xmlCall("propose_patch", { edits: PATCH_EDITS }),
    "--then", "La fonction total additionne maintenant ses deux termes.",
    model,
  ]);
  const port = await freePort();
  const child = spawn(server, ["-m", model, "--alias", "agent-model", "--host", "127.0.0.1", "--port", String(port), "-c", String(SERVED), "-np", "1", "--jinja", "--no-webui"], {
    stdio: ["ignore", "ignore", "pipe"],
    detached: true,
  });
  let log = "";
  child.stderr.on("data", (d) => (log = (log + d).slice(-4000)));
  const base = `http://127.0.0.1:${port}`;
  const stop = () => {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  };
  try {
    await waitFor(async () => (await fetch(`${base}/health`).then((r) => r.ok, () => false)) || null, 120000, `llama-server (${log})`);
  } catch (error) {
    stop();
    throw error;
  }
  return { base, stop };
}

// A peer in front of `target`, as a gateway that serves models of several
// servers is: it forwards the chats, lists its models by id alone and
// answers every other path 404 (no /props), recording what it was asked; a
// server that says nothing of its window.
async function startForwarding(target) {
  const seen = [];
  const peer = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      seen.push({ method: req.method, path: req.url, body: body.toString("utf8") });
      if (req.url === "/v1/models") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ object: "list", data: [{ id: "agent-model", object: "model", owned_by: "gateway" }] }));
        return;
      }
      if (req.url !== "/v1/chat/completions") {
        res.writeHead(404, { "Content-Type": "application/json" });
        res.end('{"error":"not found"}');
        return;
      }
      const headers = { ...req.headers, host: new URL(target).host, "content-length": String(body.length) };
      const out = httpRequest(`${target}${req.url}`, { method: req.method, headers }, (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.headers);
        answer.pipe(res);
      });
      out.on("error", () => {
        res.writeHead(502);
        res.end();
      });
      out.end(body);
    });
  });
  await new Promise((resolve) => peer.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${peer.address().port}`;
  return { base, seen, stop: () => peer.close() };
}

// The Ollama stand-in's chat answers, in Ollama's shape.
const ollamaSays = (message) => JSON.stringify({ model: OLLAMA_MODEL, message: { role: "assistant", content: "", ...message }, done: true, done_reason: "stop" });
const ollamaCalls = (name, argumentsValue) => ollamaSays({ tool_calls: [{ function: { name, arguments: argumentsValue } }] });
const OLLAMA_PROBE = [
  ollamaSays({ content: "OK" }),
  ollamaCalls("mvd_capability_probe", { token: "probe" }),
  ollamaCalls("mvd_capability_probe", { token: "probe" }),
  ollamaSays({ content: "done" }),
  ollamaSays({ content: "Red." }),
];
const OLLAMA_TASK = [
  ollamaSays({ content: taskRoute(FRONT_REPLY, FIX_TOTAL) }),
  ollamaCalls("read_file", { path: "src/app.js" }),
  ollamaCalls("propose_patch", { edits: PATCH_EDITS }),
];
const OLLAMA_SHOW = {
  details: { family: "qwen3", parameter_size: "4.0B", quantization_level: "Q4_K_M" },
  model_info: {
    "general.architecture": "qwen3",
    "general.parameter_count": 4022468096,
    "qwen3.context_length": TRAINED,
    "qwen3.block_count": 36,
    "qwen3.attention.head_count": 32,
    "qwen3.attention.head_count_kv": 8,
    "qwen3.attention.key_length": 128,
    "qwen3.attention.value_length": 128,
    "qwen3.embedding_length": 2560,
  },
};

async function main() {
  mkdirSync(args.artifacts, { recursive: true });
  const scratch = mkdtempSync(join(tmpdir(), `mvd-agent-runtimes-${scenario}-`));
  const workspace = join(scratch, "projet");
  mkdirSync(join(workspace, "src"), { recursive: true });
  const app = join(workspace, "src", "app.js");
  writeFileSync(app, TOTAL_BEFORE);
  const stops = [];
  const shot = (page, name) => page.screenshot({ path: join(args.artifacts, `agent-runtimes-${scenario}-${name}.png`) });

  // The runtime and what it recorded of the model's chats.
  let endpoint = "";
  let ollama = null;
  let forwarding = null;
  if (scenario === "ollama") {
    ollama = await startOllamaStandIn(args["http-peer"], join(args.artifacts, "agent-runtimes-ollama.jsonl"), { "/api/show": OLLAMA_SHOW });
    stops.push(ollama.stop);
  } else {
    const server = await startLlamaServer(scratch);
    stops.push(server.stop);
    endpoint = server.base;
    if (scenario === "forwarding") {
      forwarding = await startForwarding(server.base);
      stops.push(forwarding.stop);
      endpoint = forwarding.base;
    }
  }
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, viewport: VIEWPORT, serveArgs: ["--dialog-answer", workspace] });
  const { page, address, problems, dataDir } = session;
  const selection = () => {
    try {
      return JSON.parse(readFileSync(join(dataDir, "runtime-selection.json"), "utf8"));
    } catch {
      return {};
    }
  };
  try {
    await page.goto(address);
    await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 60000 });

    // --- the Agent role on the runtime, proven ------------------------------------
    await page.click('.nav-btn[data-view="settings"]');
    const model = scenario === "ollama" ? OLLAMA_MODEL : "agent-model";
    if (scenario !== "ollama") {
      await page.click('[data-settings-tab="runtime"]');
      await chooseOption(page, "#runtimeSelect", "openai-compatible");
      await page.waitForSelector("#openaiRuntimeFields", { state: "visible" });
      await page.fill("#runtimeBaseUrl", `${endpoint}/v1`);
      await page.dispatchEvent("#runtimeBaseUrl", "change");
      await textBecomes(page, "#runtimeStatus", "Disponible", 60000);
    }
    await page.click('[data-settings-tab="models"]');
    await chooseOption(page, "#agentRuntimeSelect", scenario === "ollama" ? "ollama" : "openai-compatible");
    await chooseOption(page, "#codingModelSelect", model);
    await waitFor(() => selection().agent_role?.model_id === model, 30000, "the Agent model saved");
    if (ollama !== null) for (const body of OLLAMA_PROBE) await ollama.queue({ path: "/api/chat", body });
    await page.click("#probeCodingBtn");
    await textBecomes(page, "#codingModelCapability .capability-state", "✓ Compatible", 120000);

    // --- the chat in « Agent » mode on the workspace -----------------------------
    await page.click('.nav-btn[data-view="chat"]');
    await chatReady(page);
    await chooseMode(page, "agent");
    await page.click("#changeWorkspace");
    await page.waitForFunction((name) => document.getElementById("workspaceName")?.textContent === name, "projet");
    const workbenchClose = page.locator(".mvd-workbench .awb-close-btn");
    if (await workbenchClose.isVisible()) await workbenchClose.click();
    if (ollama !== null) for (const body of OLLAMA_TASK) await ollama.queue({ path: "/api/chat", body });
    await typeAndSend(page, QUESTION);

    if (scenario === "forwarding") {
      // Nothing tells the window: refused before the model is asked, with
      // what to do and the two ways out.
      const help = page.locator("#messages .chat-message.notice .context-unknown-help");
      await help.waitFor({ timeout: 90000 });
      await turnEnded(page);
      const notice = page.locator("#messages .chat-message.notice");
      assert.equal(
        await notice.locator(".chat-message-body").textContent(),
        "Agent bloqué : Le runtime ne fournit pas la fenêtre de contexte effective. Le tour Agent n'est pas envoyé.",
      );
      assert.deepEqual(await notice.locator(".context-overflow-offer button").allTextContents(), ["Indiquer la taille du contexte", "Choisir un autre modèle"]);
      assert.equal(INTERNAL.exec(await notice.textContent()), null);
      const taskChats = forwarding.seen.filter((r) => r.path === "/v1/chat/completions" && !isProbeChat(JSON.parse(r.body)));
      assert.equal(taskChats.length, 0, "no task chat was sent");
      await shot(page, "refused");
      // Its size, through the notice's own button: the question goes again.
      await notice.locator(".context-unknown-size").click();
      const size = page.locator(`#contextUsagePopover .context-choice-step[data-context-size="${SERVED}"]`);
      await size.waitFor({ timeout: 30000 });
      await shot(page, "size-choice");
      await size.click();
      await textBecomes(page, "#contextUsagePopover .context-choice-status", "Taille enregistrée : 32K tokens. Elle vaut dès la prochaine question.", 30000);
      await closeContextUsage(page);
    }

    // --- the patch, its review, apply and undo ---------------------------------
    await page.waitForSelector("#messages .task-result .change-review", { timeout: 180000 });
    await turnEnded(page, 120000);
    const result = await page.$eval("#messages .task-result", (n) => ({ state: n.dataset.state, stopped: n.dataset.stopped, text: n.textContent }));
    assert.equal(result.stopped, "candidate", JSON.stringify(result));
    assert.equal(readFileSync(app, "utf8"), TOTAL_BEFORE);

    // The gauge counts against the window and says where it comes from.
    await openContextUsage(page);
    const head = await page.textContent("#contextUsagePopover .context-usage-head");
    const source = await page.textContent("#contextUsagePopover .context-usage-source");
    const limit = Number((/^[\d\u00a0]+ \/ ([\d\u00a0]+) tokens/.exec(head)?.[1] ?? "0").replace(/\u00a0/g, ""));
    const wanted = { endpoint: "fenêtre annoncée par le serveur", forwarding: "fenêtre configurée", ollama: "fenêtre choisie par Mirvalde" }[scenario];
    assert.equal(source, wanted, head);
    if (scenario !== "ollama") assert.equal(limit, SERVED, head);
    await shot(page, "review");
    await closeContextUsage(page);

    if (ollama !== null) {
      // Every chat of the turn and the task sent the window the program
      // chose, within the model's trained context, the one the gauge shows.
      const chats = ollama
        .requests()
        .filter((r) => r.path === "/api/chat")
        .map((r) => JSON.parse(r.body))
        .filter((b) => !isProbeChat(b));
      assert.equal(chats.length, OLLAMA_TASK.length, JSON.stringify(chats.map((c) => c.options)));
      const sent = chats.map((c) => c.options?.num_ctx);
      assert.ok(limit >= 4096 && limit <= TRAINED, head);
      assert.deepEqual(sent, sent.map(() => limit));
      assert.ok(ollama.requests().some((r) => r.path === "/api/show"), "the model's facts were read");
    }

    await page.click("#messages .task-result .change-apply");
    await waitFor(() => readFileSync(app, "utf8") === TOTAL_AFTER, 30000, "the applied file");
    await page.waitForSelector("#messages .task-result .change-undo-all", { timeout: 45000 });
    await shot(page, "applied");
    await page.click("#messages .task-result .change-undo-all");
    await waitFor(() => readFileSync(app, "utf8") === TOTAL_BEFORE, 30000, "the undone file");

    // A new chat's gauge starts empty; the first chat's figure is its own.
    const figure = await page.textContent("#contextUsagePercent");
    assert.match(figure, /^\d+ %$/);
    await page.click("#newChatBtn");
    await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message").length === 0);
    await textBecomes(page, "#contextUsagePercent", "—");
    await page.click(".chat-tab:not(.active)");
    await textBecomes(page, "#contextUsagePercent", figure);

    // The agent engine's row counts the proved model as its own.
    await page.click('.nav-btn[data-view="settings"]');
    await page.click('[data-settings-tab="security"]');
    await page.waitForFunction(() => document.getElementById("agentProviderStatus")?.title === "mvd-native · DETECTED", null, { timeout: 45000 });
    assert.equal(await page.textContent("#agentProviderStatus"), "Moteur MVD · modèle configuré");
    assert.deepEqual(problems, []);
    console.log(`the agent's patch on ${scenario}: ok`);
  } catch (error) {
    await shot(page, "failure").catch(() => {});
    throw error;
  } finally {
    await session.close();
    for (const stop of stops) stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

runMain(main);
