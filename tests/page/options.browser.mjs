// The composer's options menu in Chromium over the real dispatcher, at
// 1366×768, from a fresh user's files, with the scripted agent stand-in
// (mvd-http-peer --stand-in agent) as the OpenAI-compatible endpoint. The
// user sets the endpoint and the role models in Paramètres, the Internet row
// of the menu says why it cannot be switched on, "Tester le modèle" makes the
// agent model tools-capable (the stand-in answers the probe's tool turns),
// and then: web access is switched on from the menu, the page asks
// web_access_status again and Paramètres › Agent › Internet shows the same
// state (and its switch turns it off for the menu too); autonomy, efforts,
// reasoning and the resource policy changed in the window outlive a reload
// and go with the next question, as does the fast switch once the fast role
// has a model; the menu stays inside the window, Escape closes it and only
// one menu is open at a time.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { answerIpc, openPage, parseArgs, textBecomes, typeAndSend, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const peer = spawn(args["http-peer"], ["--stand-in", "agent"], { stdio: ["pipe", "pipe", "inherit"] });
const base = await new Promise((resolve, reject) => {
  let out = "";
  const onData = (d) => {
    out += d;
    if (out.includes("\n")) {
      peer.stdout.off("data", onData);
      resolve(out.split("\n")[0].trim());
    }
  };
  peer.stdout.on("data", onData);
  peer.on("exit", (code) => reject(new Error(`mvd-http-peer exited with ${code}`)));
  setTimeout(() => reject(new Error("mvd-http-peer: no address within 120 s")), 120000);
});
// One more turn of the stand-in per line.
const queue = (turn) => peer.stdin.write(`${JSON.stringify(turn)}\n`);

const WIDTH = 1366;
const HEIGHT = 768;
const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, viewport: { width: WIDTH, height: HEIGHT } });
const { page, address, problems } = session;
// The front turn is answered here: what matters is what the page sends.
const calls = await watchIpc(page, {
  front_turn: (route) => answerIpc(route, { reply: "D’accord.", route: "DIRECT_REPLY", contracts: [], events: [] }),
});

async function choose(selector, value) {
  await page.waitForFunction(
    ({ selector, value }) => [...(document.querySelector(selector)?.options ?? [])].some((o) => o.value === value),
    { selector, value },
  );
  await page.selectOption(selector, value);
}

const row = (key) => `#optionsMenu [data-option="${key}"]`;
const pref = (name) => page.evaluate((n) => localStorage.getItem(n), name);

async function openMenu() {
  await page.click("#optionsTrigger");
  await page.waitForSelector("#optionsMenu", { state: "visible" });
}

async function settings(tab) {
  await page.click('.nav-btn[data-view="settings"]');
  await page.click(`[data-settings-tab="${tab}"]`);
}

async function chat() {
  await page.click('.nav-btn[data-view="chat"]');
  await page.waitForSelector("#optionsTrigger", { state: "visible" });
}

// Picks a choice on the second page of a row.
async function pick(key, value) {
  await page.click(row(key));
  await page.click(`#optionsMenu [data-choice="${value}"]`);
  await page.waitForSelector(row(key));
}

async function run() {
  await page.goto(address);
  await page.waitForSelector(".app-shell");
  // The shell is marked interactive before the start has read the runtime
  // settings; that read, landing after a choice made meanwhile, draws the
  // stored runtime over it.
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 60000 });

  // The endpoint and the two roles, as the user sets them.
  await settings("runtime");
  await choose("#runtimeSelect", "openai-compatible");
  await page.waitForSelector("#openaiRuntimeFields", { state: "visible" });
  await page.fill("#runtimeBaseUrl", `${base}/v1`);
  await page.dispatchEvent("#runtimeBaseUrl", "change");
  await textBecomes(page, "#runtimeStatus", "Disponible");
  await page.click('[data-settings-tab="models"]');
  await choose("#frontModelSelect", "stand-in-model");
  await choose("#agentRuntimeSelect", "openai-compatible");
  await choose("#codingModelSelect", "stand-in-model");
  await waitFor(async () => (await pref("mvd.codingModel")) === "stand-in-model", 60000, "the agent model kept by the page");

  // No model is validated for tools yet: the row stays off and says why.
  await chat();
  await openMenu();
  await textBecomes(page, '#optionsMenu [data-option-note="web"]', "Outils Internet non validés pour ce modèle.");
  assert.equal(await page.isDisabled(row("web")), true);
  assert.equal(await page.getAttribute(row("web"), "aria-checked"), "false");
  assert.equal(await page.textContent(`${row("model")} .options-value`), "stand-in-model");
  await textBecomes(page, '#optionsMenu [data-option-note="rapide"]', "Rapide indisponible");
  assert.equal(await page.isDisabled(row("rapide")), true);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#optionsMenu", { state: "hidden" });
  assert.equal(await page.getAttribute(".nav-btn[data-view=chat]", "aria-current"), "page", "Escape closed the menu only");

  // The probe: a plain answer, two tool calls, the closing word.
  queue({ content: "OK" });
  queue({ tool_calls: [{ id: "probe-1", name: "mvd_capability_probe", arguments: { token: "probe" } }] });
  queue({ tool_calls: [{ id: "probe-2", name: "mvd_capability_probe", arguments: { token: "probe" } }] });
  queue({ content: "done" });
  queue({ content: "red" });
  await settings("models");
  await choose("#fastModelSelect", "stand-in-model");
  await page.click("#probeCodingBtn");
  await textBecomes(page, "#codingModelCapability .capability-state", "✓ Compatible", 60000);

  // Switched on from the menu: the status is asked again, the row, the pref
  // and the settings row all say so.
  await chat();
  await openMenu();
  await page.waitForSelector(`${row("web")}:not([disabled])`);
  assert.equal(await page.getAttribute(row("web"), "title"), null);
  const asked = calls.filter((c) => c.cmd === "web_access_status").length;
  await page.click(row("web"));
  await page.waitForSelector(`${row("web")}[aria-checked="true"]`);
  assert.equal(await page.textContent(`${row("web")} .options-value`), "Lecture Web");
  await waitFor(() => calls.filter((c) => c.cmd === "web_access_status").length > asked, 60000, "web_access_status asked again");
  assert.equal(await pref("mvd.webAccess"), "readonly");
  await page.screenshot({ path: join(args.artifacts, "options-menu.png") });

  // Inside the window, clear of its edges.
  const box = await page.locator("#optionsMenu").boundingBox();
  assert.ok(box !== null && box.x >= 0 && box.y >= 0 && box.x + box.width <= WIDTH && box.y + box.height <= HEIGHT, JSON.stringify(box));
  const overflow = await page.$eval("#optionsMenu", (m) => m.scrollHeight - m.clientHeight);
  assert.equal(overflow, 0, "every row shows without scrolling");

  await settings("security");
  assert.equal(await page.getAttribute("#webAccessToggle", "aria-checked"), "true");
  await textBecomes(page, "#webAccessStatus", "Lecture de pages disponible. Un service de recherche reste à configurer pour chercher sur le Web.");
  // Off from the settings: the menu shows it off.
  await page.click("#webAccessToggle");
  await textBecomes(page, "#webAccessStatus", "Accès Internet désactivé.");
  await chat();
  await openMenu();
  assert.equal(await page.getAttribute(row("web"), "aria-checked"), "false");
  assert.equal(await page.textContent(`${row("web")} .options-value`), "Désactivé");

  // One menu at a time: the model menu takes the options menu's place.
  await page.click("#profileTrigger");
  await page.waitForSelector("#profileMenu", { state: "visible" });
  assert.equal(await page.isHidden("#optionsMenu"), true);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#profileMenu", { state: "hidden" });
  // The model row opens the same model menu.
  await openMenu();
  await page.click(row("model"));
  await page.waitForSelector("#profileMenu", { state: "visible" });
  assert.equal(await page.isHidden("#optionsMenu"), true);
  await page.keyboard.press("Escape");

  // Autonomy, efforts and reasoning from the menu; the resource policy from
  // Paramètres; all of it after a reload.
  await openMenu();
  await pick("autonomy", "safe_auto");
  await pick("front_effort", "high");
  await pick("work_effort", "thorough");
  await pick("reasoning", "off");
  await page.click(row("rapide"));
  await page.waitForSelector(`${row("rapide")}[aria-checked="true"]`);
  assert.equal(await page.textContent(`${row("autonomy")} .options-value`), "Automatique — changements sûrs");
  await page.keyboard.press("Escape");
  await settings("runtime");
  await page.selectOption("#resourcePolicySelect", "min_memory");
  await page.click('[data-settings-tab="security"]');
  assert.equal(await page.inputValue("#autonomySelect"), "safe_auto");
  await page.selectOption("#autonomySelect", "approve_task");

  await page.reload();
  await page.waitForSelector(".app-shell");
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete");
  await openMenu();
  assert.equal(await page.getAttribute(row("rapide"), "aria-checked"), "true");
  const values = await page.$$eval("#optionsMenu [data-option] .options-value", (nodes) =>
    Object.fromEntries(nodes.map((n) => [n.closest("[data-option]").dataset.option, n.textContent])),
  );
  assert.equal(values.autonomy, "Autoriser une fois par tâche");
  assert.equal(values.front_effort, "Élevé");
  assert.equal(values.work_effort, "Approfondi");
  assert.equal(values.reasoning, "Désactivé");
  await page.keyboard.press("Escape");
  await settings("runtime");
  assert.equal(await page.inputValue("#resourcePolicySelect"), "min_memory");
  await page.click('[data-settings-tab="models"]');
  assert.equal(await page.inputValue("#frontEffortSelect"), "high");
  await page.click('[data-settings-tab="security"]');
  assert.equal(await page.inputValue("#autonomySelect"), "approve_task");
  assert.equal(await page.isEnabled("#autonomySelect"), true);
  assert.equal(await page.$$eval('[data-feature="autonomy"].feature-pending', (n) => n.length), 0);

  // The next question carries them, in the mode that answers with the fast role.
  await chat();
  await page.click("#modeTrigger");
  await page.click('#modeMenu [data-mode="ask"]');
  await typeAndSend(page, "Bonjour");
  const turn = await waitFor(() => calls.find((c) => c.cmd === "front_turn"), 60000, "front_turn");
  const sent = turn.args.request;
  assert.deepEqual(
    [sent.mode, sent.rapide, sent.front_effort, sent.work_effort, sent.native_reasoning, sent.resource_policy],
    ["ask", true, "high", "thorough", "off", "min_memory"],
  );
  await page.waitForSelector("#messages .chat-message.assistant:not(.pending)");
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
  console.log("options menu page: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await page.screenshot({ path: join(args.artifacts, "options-menu-failure.png") }).catch(() => {});
} finally {
  await session.close();
  peer.stdin.end();
  peer.kill("SIGKILL");
}
process.exit(failed ? 1 : 0);
