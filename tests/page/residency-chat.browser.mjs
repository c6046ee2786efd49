// A second local model asked for from the chat, in Chromium over the real
// dispatcher, on a machine without a GPU estimate whose free memory does
// not show that two models fit (the program reads a meminfo of 1 GiB free
// out of 16 GiB), with the fresh user's residency ("Automatique"), the hub
// stand-in serving three copies of the tiny model, installed through the
// library, and the real llama-server running them:
//   1. The installed model serves from the "Runtime local MVD" card.
//   2. In "Agent" mode, a question readies the agent model (not the
//      Discussion one): the program refuses it beside the loaded one, and
//      the chat's notice keeps the program's own words with two buttons;
//      "Charger quand même" loads it beside the first, and the question
//      comes back to the composer.
//   3. A third agent model, refused the same way: "Arrêter l’autre modèle,
//      puis charger" stops the two loaded models and starts it.
//   4. In "Question" mode, the untested Discussion model hands the turn to
//      the agent model: the page starts nothing else.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { bridgeCall, chatReady, openPage, parseArgs, requireLocalRuntime, textBecomes, turnEnded, typeAndSend, waitFor, watchIpc } from "./browser.mjs";
import { installTinyFromHub, startTinyHub } from "./peers.mjs";

const args = parseArgs(process.argv.slice(2));
requireLocalRuntime(args["mvd-ipc"]);
delete process.env.MVD_MANAGED_RUNTIME_DIR;

const hub = startTinyHub(args["hub-peer"], args["tiny-gguf"], ["tiny-Q8_0.gguf", "agent-Q8_0.gguf", "troisieme-Q8_0.gguf"]);
const REFUSAL = "Une autre instance est déjà chargée. L'estimation ne dit pas si ce chargement supplémentaire tient. Il n'est pas lancé tant qu'il n'est pas confirmé.";

async function serving(page) {
  const rows = await bridgeCall(page, "local_role_phases", {});
  return (rows.value ?? []).filter((r) => r.phase === "available").map((r) => r.model_file).sort();
}

// The composer's menu gives `model` to the role of the current mode.
async function chooseInMenu(page, model, name) {
  await page.click("#profileTrigger");
  const row = page.locator(`#profileMenu [data-choose-model="${model}"]`);
  await row.waitFor();
  await row.click();
  await textBecomes(page, "#profileModel", name);
}

// Sends in a new chat and waits for the refusal's notice; its node.
async function refusedQuestion(page) {
  await page.click("#newChatBtn");
  await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message").length === 0);
  await typeAndSend(page, "Bonjour");
  const notice = page.locator("#messages .chat-message.notice").last();
  await notice.waitFor({ timeout: 120000 });
  await turnEnded(page);
  return notice;
}

async function run() {
  process.env.MVD_HF_HUB_URL = await hub.url();
  const proc = join(process.env.TMPDIR ?? "/tmp", `mvd-residency-proc-${process.pid}`);
  mkdirSync(proc, { recursive: true });
  writeFileSync(join(proc, "meminfo"), "MemTotal:       16777216 kB\nMemFree:         1048576 kB\nMemAvailable:    1048576 kB\nSwapTotal:             0 kB\nSwapFree:              0 kB\n");
  writeFileSync(join(proc, "cpuinfo"), "processor\t: 0\nmodel name\t: test\n");
  const session = await openPage({
    mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, viewport: { width: 1366, height: 768 }, machineArgs: ["--proc-root", proc],
  });
  const { page, address, problems, dataDir } = session;
  const shot = (name) => page.screenshot({ path: join(args.artifacts, name) });
  try {
    const calls = await watchIpc(page);
    await page.goto(address);
    await chatReady(page);
    await textBecomes(page, "#ollamaStatus", "Runtime local prêt");
    const first = await installTinyFromHub(page);
    const agent = await installTinyFromHub(page, "agent-Q8_0.gguf");
    const third = await installTinyFromHub(page, "troisieme-Q8_0.gguf");

    // The roles from the composer's menu: the first file for Discussion, the
    // second for Agent (a model no role keeps is stopped at each save).
    await page.click('.nav-btn[data-view="chat"]');
    await page.click("#modeTrigger");
    await page.click('#modeMenu .mode-option[data-mode="ask"]');
    await chooseInMenu(page, first, "tiny-Q8_0.gguf");
    await page.click("#modeTrigger");
    await page.click('#modeMenu .mode-option[data-mode="agent"]');
    await chooseInMenu(page, agent, "agent-Q8_0.gguf");
    const selection = await waitFor(() => {
      try {
        const read = JSON.parse(readFileSync(join(dataDir, "runtime-selection.json"), "utf8"));
        return read.agent_role?.model_id === agent && read.front_role?.model_id === first ? read : null;
      } catch {
        return null;
      }
    }, 60000, "the roles saved");
    assert.equal(selection.agent_role.runtime_id, "mvd-local-gguf");

    // 1. The first model serves from the runtime card.
    await page.click('.nav-btn[data-view="library"]');
    await page.click('[data-library="installed"]');
    await page.locator("#modelStorage .stored-model", { hasText: "tiny-Q8_0.gguf" }).locator(".use-local-model").click();
    await page.click('.nav-btn[data-view="settings"]');
    await page.click('[data-settings-tab="runtime"]');
    await page.waitForFunction(() => (document.querySelector("#localRuntimeStatus")?.textContent ?? "").startsWith("Disponible — http://127.0.0.1:"), null, { timeout: 240000 });
    assert.deepEqual(await serving(page), [first]);

    // 2. A question in "Agent" mode readies the agent model.
    await page.click('.nav-btn[data-view="chat"]');
    const startsBefore = calls.filter((c) => c.cmd === "local_model_start").length;
    let notice = await refusedQuestion(page);
    const starts = calls.filter((c) => c.cmd === "local_model_start").slice(startsBefore);
    assert.deepEqual(starts.map((c) => c.args?.modelFile), [agent], JSON.stringify(starts));
    assert.equal(await notice.locator(".chat-message-body").textContent(), `Agent bloqué : ${REFUSAL}`);
    assert.equal(await notice.locator(".chat-start-anyway").textContent(), "Charger quand même");
    assert.equal(await notice.locator(".chat-start-swap").textContent(), "Arrêter l’autre modèle, puis charger");
    await shot("residency-refusal.png");
    await notice.locator(".chat-start-anyway").click();
    await textBecomes(page, "#messages .chat-message.notice .chat-start-result", "Modèle prêt.", 240000);
    assert.deepEqual(await serving(page), [agent, first].sort());
    assert.equal(await page.inputValue("#prompt"), "Bonjour");
    const anyway = calls.filter((c) => c.cmd === "local_model_start").pop();
    assert.equal(anyway.args?.tryAnyway, true);
    await shot("residency-loaded-anyway.png");

    // 3. A third model: the other two make way.
    await page.fill("#prompt", "");
    await chooseInMenu(page, third, "troisieme-Q8_0.gguf");
    notice = await refusedQuestion(page);
    assert.equal(await notice.locator(".chat-message-body").textContent(), `Agent bloqué : ${REFUSAL}`);
    await notice.locator(".chat-start-swap").click();
    await textBecomes(page, "#messages .chat-message.notice .chat-start-result", "Modèle prêt.", 240000);
    assert.deepEqual(await serving(page), [third]);
    await shot("residency-swapped.png");

    // 4. In "Question" mode the untested Discussion model hands the turn to
    // the agent model, which serves: nothing else is started.
    await page.fill("#prompt", "");
    await page.click("#modeTrigger");
    await page.click('#modeMenu .mode-option[data-mode="ask"]');
    const askedBefore = calls.filter((c) => c.cmd === "local_model_start").length;
    await page.click("#newChatBtn");
    await typeAndSend(page, "Bonjour");
    await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message.assistant:not(.pending)").length > 0, null, { timeout: 120000 });
    await turnEnded(page);
    assert.deepEqual(calls.filter((c) => c.cmd === "local_model_start").slice(askedBefore), []);
    assert.deepEqual(await serving(page), [third]);
    assert.deepEqual(problems, []);
    console.log("a second model from the chat, confirmed or swapped: ok");
  } catch (error) {
    await shot("residency-chat-failure.png").catch(() => {});
    throw error;
  } finally {
    await session.close();
    rmSync(proc, { recursive: true, force: true });
  }
}

try {
  await run();
} finally {
  hub.stop();
}
