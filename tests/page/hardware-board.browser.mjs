// The models panel and the hardware board in Chromium over the real
// dispatcher: each opening of Paramètres → IA & Modèles asks for the board
// once, and an answer that arrives after a newer one is dropped.
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, parseArgs, waitFor } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, address, problems } = session;

async function run() {
  let boardCalls = 0;
  let hold = null;
  let release = () => {};
  await page.route("**/ipc", async (route) => {
    const body = route.request().postData() ?? "";
    if (!body.includes('"cmd":"hardware_board"')) return route.continue();
    boardCalls += 1;
    if (hold !== null) {
      const held = hold;
      hold = null;
      await new Promise((resolve) => (release = resolve));
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, value: held }) });
    }
    return route.continue();
  });
  await page.addInitScript(() => {
    window.__boards = [];
    document.addEventListener("mvd:hardware-board", (event) => window.__boards.push(event.detail.plans.map((p) => p.instance_id)));
  });
  await page.goto(address);
  await page.waitForSelector(".app-shell");
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete");
  const before = boardCalls;
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="models"]');
  await page.waitForFunction(() => window.__boards.length === 1);
  assert.equal(boardCalls - before, 1, "one board call per opening");
  assert.deepEqual(await page.evaluate(() => window.__boards), [[]]);
  assert.equal(await page.locator("#hardwareBoard").count(), 1);
  assert.equal(await page.isHidden("#hardwareBoard"), true);

  // An older answer held back until a newer opening was answered.
  hold = { plans: [{ instance_id: "stale", model_file: "/m/old.gguf", roles: ["front"] }], devices: [] };
  await page.click('[data-settings-tab="runtime"]');
  await page.click('[data-settings-tab="models"]');
  await waitFor(() => boardCalls - before === 2, 30000, "the held call");
  await page.click('[data-settings-tab="runtime"]');
  await page.click('[data-settings-tab="models"]');
  await page.waitForFunction(() => window.__boards.length === 2);
  release();
  await page.waitForTimeout(500);
  assert.equal(boardCalls - before, 3);
  assert.deepEqual(await page.evaluate(() => window.__boards), [[], []], "the stale answer is dropped");
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
  console.log("hardware board page: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await page.screenshot({ path: join(args.artifacts, "hardware-board-failure.png") }).catch(() => {});
} finally {
  await session.close();
}
process.exit(failed ? 1 : 0);
