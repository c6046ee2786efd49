// A conversation too long for a model that can take no larger context, in
// Chromium over the real dispatcher at 1366x768, from a fresh user's files:
// the hub stand-in serves a generated model whose own context is 2K (one
// that passes the capability probe at once), the real llama-server runs it
// for the Discussion role (installed, chosen and tested through the
// window). A question longer than its window does not fit; the notice
// under « La conversation ne tient plus dans le contexte du modèle… »
// offers compaction and another model, says why no larger context is
// offered, and offers none.
import assert from "node:assert/strict";
import { join } from "node:path";
import { chatReady, openPage, parseArgs, requireLocalRuntime, runMain, textBecomes, typeAndSend } from "./browser.mjs";
import { installDiscussionModel, startTinyHub } from "./peers.mjs";

const args = parseArgs(process.argv.slice(2));
const OVERFLOW =
  "La conversation ne tient plus dans le contexte du modèle. Compacte le contexte ou choisis un contexte plus grand.";

async function main() {
  requireLocalRuntime(args["mvd-ipc"]);
  delete process.env.MVD_MANAGED_RUNTIME_DIR;
  const hub = startTinyHub(args["hub-peer"], args["tiny-gguf"], ["tiny-Q8_0.gguf"], ["--context", "2048", "--scripted", "Bonjour."]);
  process.env.MVD_HF_HUB_URL = await hub.url();
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, viewport: { width: 1366, height: 768 } });
  const { page, address, problems } = session;
  const shot = (name) => page.screenshot({ path: join(args.artifacts, name) });
  try {
    await page.goto(address);
    await chatReady(page);
    await page.waitForFunction(() => document.documentElement.dataset.interactive === "true");

    // The download, then the model for the Discussion role from the composer.
    await installDiscussionModel(page);

    // "Tester le modèle" of the Discussion card.
    await page.click('.nav-btn[data-view="settings"]');
    await page.click('[data-settings-tab="models"]');
    await page.click("#probeFrontBtn");
    await textBecomes(page, "#frontModelCapability .capability-state", "✓ Compatible", 240000);

    // A question of some 20,000 characters, past any window this model's
    // server can take, does not fit.
    await page.click('.nav-btn[data-view="chat"]');
    await typeAndSend(page, `Relis ce journal et résume-le : ${"le serveur a répondu sans erreur ; ".repeat(560)}`);
    const notice = page.locator("#messages .chat-message.notice");
    await notice.waitFor({ timeout: 240000 });
    assert.equal(await notice.locator(".chat-message-body").textContent(), `Discussion bloqué : ${OVERFLOW}`);
    const offer = notice.locator('.context-overflow-offer[data-settled="true"]');
    await offer.waitFor({ timeout: 60000 });
    // Nothing larger exists for this model: no such offer, but why, and the
    // other ways out.
    assert.deepEqual(await offer.locator("button").allTextContents(), ["Compacter le contexte", "Choisir un autre modèle"]);
    assert.match(await offer.locator(".context-overflow-why").textContent(), /^Ce modèle ne prend pas de contexte plus grand sur cet ordinateur \(\d+K tokens au plus\)\.$/);
    assert.equal(await page.locator("#messages .context-overflow-larger").count(), 0);
    await shot("context-limits-overflow.png");
    await offer.locator(".context-overflow-other").click();
    await page.waitForSelector("#view-library.active", { timeout: 30000 });
    assert.deepEqual(problems, []);
    console.log("a model that takes no larger context is offered none: ok");
  } catch (error) {
    await shot("context-limits-failure.png").catch(() => {});
    throw error;
  } finally {
    await session.close();
    hub.stop();
  }
}

runMain(main);
