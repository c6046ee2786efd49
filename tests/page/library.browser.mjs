// The model library in Chromium over the real dispatcher in a scratch data
// folder: opening it shows one card per model of the built-in catalog and
// the three profiles, a search by a word of a French description narrows
// the cards, and the catalog button's refresh loads the view again.
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, parseArgs, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, address, problems } = session;

const cardCount = () => page.locator("#modelList .catalog-card").count();

async function run() {
  const calls = await watchIpc(page);
  const viewCalls = () => calls.filter((c) => c.cmd === "model_catalog_view").length;
  await page.goto(address);
  await page.waitForSelector(".app-shell");
  await page.click('.nav-btn[data-view="library"]');
  await waitFor(async () => (await cardCount()) === 139, 60000, "139 catalog cards");
  assert.deepEqual(await page.locator("#catalogProfiles .catalog-profile h3").allTextContents(), [
    "Rapide",
    "Équilibré",
    "Maximum",
  ]);
  const first = page.locator("#modelList .catalog-card").first();
  assert.equal(await first.locator(".catalog-card-name").textContent(), "Qwen2.5 0.5B");
  assert.equal(await first.locator(".catalog-card-desc").textContent(), "Très petit modèle pour des réponses courtes.");
  assert.match(await first.locator(".catalog-card-badges .catalog-fit").textContent(), /^(✓|⚠|✗) /);
  // The catalog's cards and their search are the "Pour toi" tab's.
  await page.click('[data-library="foryou"]');
  await page.locator("#view-library").screenshot({ path: join(args.artifacts, "library.png") });

  await page.fill("#catalogSearch", "RÉPONSES COURTES");
  await waitFor(async () => (await cardCount()) < 139, 30000, "the search narrows the cards");
  const names = await page.locator("#modelList .catalog-card .catalog-card-name").allTextContents();
  assert.ok(names.includes("Qwen2.5 0.5B"), names.join(", "));
  for (const card of await page.locator("#modelList .catalog-card").all()) {
    const text = ((await card.locator(".catalog-card-name").textContent()) + " " + (await card.locator(".catalog-card-desc").textContent().catch(() => ""))).toLocaleLowerCase("fr");
    assert.ok(text.includes("réponses courtes"), text);
  }
  const narrowed = await cardCount();

  // The refresh reloads the view; the search still applies to it.
  await page.evaluate(() => document.querySelector("#modelList .catalog-card")?.setAttribute("data-old", "1"));
  const before = viewCalls();
  await page.click("#catalogTrustCheck");
  await waitFor(async () => viewCalls() > before && (await page.locator("#modelList [data-old]").count()) === 0, 60000, "the view reloaded");
  assert.equal(await cardCount(), narrowed);
  await page.fill("#catalogSearch", "");
  await waitFor(async () => (await cardCount()) === 139, 30000, "every card back");
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
  console.log("library page: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await page.screenshot({ path: join(args.artifacts, "library-failure.png") }).catch(() => {});
} finally {
  await session.close();
}
process.exit(failed ? 1 : 0);
