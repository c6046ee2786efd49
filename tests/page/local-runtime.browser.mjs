// From a downloaded model to a model that answers, in Chromium over the real
// dispatcher, from a fresh user's files (no runtime selection, no
// local-runtime.json, no proof, no preset; the managed runtime package found
// beside the program), with the hub stand-in serving the tiny model and the
// real llama-server running it:
//   1. Bibliothèque › Explorer › Fichiers › Installer downloads the model;
//      the composer's "Choisir un modèle" lists it (no preset exists) and
//      makes it the Discussion model; a question in "Question" mode starts
//      it ("Démarrage de …") and is refused as not yet tested; the notice's
//      own "Tester le modèle" passes, the question comes back to the
//      composer and the model answers.
//   2. The installed row's "Utiliser" gives the model to the "Runtime local
//      MVD" card: "Disponible" with its endpoint; "Arrêter" gives "Arrêté".
//   3. A question to the stopped model shows "Démarrage de …" again, then
//      the answer.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { bridgeCall, chatReady, openPage, parseArgs, requireLocalRuntime, textBecomes, turnEnded, typeAndSend, waitFor, watchIpc } from "./browser.mjs";
import { chooseContext } from "./context-choice.mjs";
import { installTinyFromHub, startTinyHub } from "./peers.mjs";

const args = parseArgs(process.argv.slice(2));
requireLocalRuntime(args["mvd-ipc"]);
delete process.env.MVD_MANAGED_RUNTIME_DIR;

const hub = startTinyHub(args["hub-peer"], args["tiny-gguf"]);

function lastAssistant(page) {
  return page.evaluate(() => {
    const nodes = document.querySelectorAll("#messages .chat-message.assistant:not(.pending)");
    const node = nodes[nodes.length - 1];
    return { count: nodes.length, text: node?.querySelector(".chat-message-body")?.textContent ?? "", notice: node?.classList.contains("notice") ?? true };
  });
}

async function answerAfter(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll("#messages .chat-message.assistant:not(.pending)").length > n, count, {
    timeout: 240000,
  });
  // The next question (asked again after an empty sample) must not meet
  // the turn that drew this answer.
  await turnEnded(page);
  return lastAssistant(page);
}

// Sends and waits for the answer; an empty sample of the unseeded model is
// asked again in a new chat.
async function ask(page, text) {
  let answer = null;
  for (let attempt = 0; attempt < 3; attempt++) {
    if (attempt > 0) {
      await page.click("#newChatBtn");
      await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message").length === 0);
    }
    const before = (await lastAssistant(page)).count;
    await typeAndSend(page, text);
    answer = await answerAfter(page, before);
    if (!(answer.notice && /vide/i.test(answer.text))) break;
  }
  return answer;
}

// The pending answer's line says the model starts.
function startLineSeen(page, name) {
  return page.waitForFunction(
    (want) => (document.querySelector("#messages .chat-message.pending")?.textContent ?? "").includes(want),
    `Démarrage de ${name}…`,
    { timeout: 30000, polling: 50 },
  );
}

async function run() {
  process.env.MVD_HF_HUB_URL = await hub.url();
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, viewport: { width: 1366, height: 768 } });
  const { page, address, problems, dataDir } = session;
  const shot = (name) => page.screenshot({ path: join(args.artifacts, name) });
  try {
    for (const file of ["runtime-selection.json", "local-runtime.json", "agent-presets.json"]) {
      assert.equal(existsSync(join(dataDir, file)), false, file);
    }
    const calls = await watchIpc(page);
    await page.goto(address);
    await chatReady(page);
    await page.waitForFunction(() => document.documentElement.dataset.interactive === "true");
    // Nothing of the card or the sidebar line waits for a later version.
    // The line is drawn once the runtime's state is read.
    await textBecomes(page, "#ollamaStatus", "Runtime local prêt");

    // 1. The download.
    const model = await installTinyFromHub(page);

    // The composer's menu lists the installed file; choosing it binds the
    // Discussion role in the runtime selection, with no preset made.
    await page.click('.nav-btn[data-view="chat"]');
    await page.click("#modeTrigger");
    await page.click('#modeMenu .mode-option[data-mode="ask"]');
    await page.click("#profileTrigger");
    const row = page.locator(`#profileMenu [data-choose-model="${model}"]`);
    await row.waitFor();
    // The menu and the composer name the model, not its file.
    assert.equal(await row.textContent(), "tiny Q8 0");
    await row.click();
    await textBecomes(page, "#profileModel", "tiny Q8 0");
    // The label can be drawn from the chosen model before its save is written.
    const selection = await waitFor(() => {
      try {
        const read = JSON.parse(readFileSync(join(dataDir, "runtime-selection.json"), "utf8"));
        return read.front_role?.model_id === model ? read : null;
      } catch {
        return null;
      }
    }, 60000, "the Discussion role saved");
    assert.deepEqual(selection.front_role, { runtime_id: "mvd-local-gguf", model_id: model });
    // Only reads of the presets: none was made, duplicated or switched to.
    const presetCalls = calls.filter((c) => /preset/.test(c.cmd ?? "") && !/_get$/.test(c.cmd)).map((c) => c.cmd);
    assert.deepEqual(presetCalls, []);

    // The question starts the stopped model, then meets the untested model.
    const starting = startLineSeen(page, "tiny Q8 0");
    await typeAndSend(page, "Bonjour");
    await starting;
    const refused = await answerAfter(page, 0);
    assert.equal(refused.text, "Discussion bloqué : Non certifié pour Discussion");
    await shot("local-untested.png");
    // The fixture's byte vocabulary spends about one token per character of
    // the prompts, past the 4096 a model starts with before its context is
    // planned or calibrated: the user gives it room from the composer.
    await chooseContext(page, 16384);

    // The notice's own test; unseeded sampling sometimes answers nothing.
    const notice = page.locator("#messages .chat-message.notice").last();
    let line = "";
    for (let attempt = 0; attempt < 3 && line !== "✓ Compatible"; attempt++) {
      await notice.locator(".chat-probe-btn").click();
      await textBecomes(page, "#messages .chat-message.notice .chat-probe-btn", "Tester le modèle", 240000);
      line = (await notice.locator(".chat-probe-result").textContent()) ?? "";
      console.log(`test ${attempt + 1}: ${line}`);
    }
    assert.equal(line, "✓ Compatible");
    assert.equal(await page.inputValue("#prompt"), "Bonjour");
    await page.press("#prompt", "Enter");
    let answer = await answerAfter(page, 1);
    if (answer.notice && /vide/i.test(answer.text)) answer = await ask(page, "Bonjour");
    assert.equal(answer.notice, false, `the turn failed: ${answer.text}`);
    assert.match(answer.text, /^\s*(bonjour\s*)+$/);
    await shot("local-answer.png");

    // 2. The installed row gives the model to the runtime card, which starts it.
    await page.click('.nav-btn[data-view="library"]');
    await page.click('[data-library="installed"]');
    await page.locator("#modelStorage .stored-model", { hasText: "tiny-Q8_0.gguf" }).locator(".use-local-model").click();
    await page.click('.nav-btn[data-view="settings"]');
    await page.click('[data-settings-tab="runtime"]');
    // The card takes the file once the running model it replaces has stopped.
    await waitFor(async () => (await page.inputValue("#localModelInput")) === model, 120000, "the file in the runtime card")
      .catch(async (e) => assert.fail(`${e.message}: ${await page.inputValue("#localModelInput")}`));
    await page.waitForFunction(() => (document.querySelector("#localRuntimeStatus")?.textContent ?? "").startsWith("Disponible — http://127.0.0.1:"), null, {
      timeout: 240000,
    });
    assert.equal(await page.textContent("#localComponentStatus"), "Composant : Disponible");
    assert.equal(await page.textContent("#localPipelineStatus"), "Compatible rôle Discussion");
    assert.equal(await page.isDisabled("#localStartBtn"), true);
    await page.locator("#localStartBtn").scrollIntoViewIfNeeded();
    await shot("local-card-available.png");
    await page.click("#localStopBtn");
    await textBecomes(page, "#localRuntimeStatus", "Arrêté", 30000);
    assert.equal(await page.isDisabled("#localStartBtn"), false);
    assert.equal(await page.textContent("#localPipelineStatus"), "Prêt");
    const phases = await bridgeCall(page, "local_role_phases", {});
    assert.deepEqual(phases.value, [], JSON.stringify(phases));

    // 3. A question to the stopped model.
    await page.click('.nav-btn[data-view="chat"]');
    await page.click("#newChatBtn");
    await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message").length === 0);
    const again = startLineSeen(page, "tiny Q8 0");
    await typeAndSend(page, "Bonjour");
    await again;
    answer = await answerAfter(page, 0);
    if (answer.notice && /vide/i.test(answer.text)) answer = await ask(page, "Bonjour");
    assert.equal(answer.notice, false, `the turn failed: ${answer.text}`);
    assert.match(answer.text, /^\s*(bonjour\s*)+$/);
    await shot("local-restarted-answer.png");
    assert.deepEqual(problems, []);
    console.log("from a downloaded model to its answer: ok");
  } catch (error) {
    await shot("local-runtime-failure.png").catch(() => {});
    throw error;
  } finally {
    await session.close();
  }
}

try {
  await run();
} finally {
  hub.stop();
}
