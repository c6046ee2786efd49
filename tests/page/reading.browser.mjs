// The window as a French-speaking user reads it, in Chromium at a laptop
// size (1366x768) and a desktop size (1920x1080), from a fresh user's files
// and from a user with a Discussion and an Agent model (two model files
// installed from the hub stand-in and chosen from the composer's model
// menu): in every view, every settings section and every library tab, no
// figure with a decimal point, no "vous" sentence of ours, no two texts
// drawn as one word, no model file name outside the technical details, no
// switch, box or list drawn but dead, no text drawn over another and no
// word broken inside. Keeps a screenshot of each state.
import assert from "node:assert/strict";
import { join } from "node:path";
import { chatReady, chooseComposerModel, openPage, parseArgs } from "./browser.mjs";
import { LIBRARY_TABS, SECTIONS, SIZES, VIEWS, layoutProblems, readingProblems } from "./page-checks.mjs";
import { installTinyFromHub, startTinyHub } from "./peers.mjs";

// The texts in "vous" that stay as the program's design writes them.
const QUOTED = [
  "Qu’allez-vous créer ?",
  "Les préférences de votre espace de travail.",
  "Consultez les pilotes et la compatibilité de vos cartes.",
  "Retrouvez vos fichiers et gérez leur emplacement.",
  "Configurez vos connexions et espaces de travail distants.",
  "Votre espace de travail, à votre mesure.",
  "Créez un préréglage pour choisir votre modèle et enregistrer ses réglages GPU et RAM.",
  "Ouvrez un fichier ou une page pour commencer.",
  "Choisissez un dossier pour voir ses fichiers.",
  "Que voulez-vous faire ?",
  "Votre espace de travail",
  "Utilisée pour déverrouiller votre clé SSH.",
  "Souvenirs conservés entre les sessions. Vous pouvez aussi dire « retiens que… » dans le chat.",
  "⚠ Limite pour votre PC",
];
// The two models' files and the modes whose roles they are given.
const MODELS = [
  { file: "Qwen2.5-Coder-1.5B-Instruct-Q8_0.gguf", mode: "ask" },
  { file: "Mistral-Small-Instruct-Q4_K_M.gguf", mode: "agent" },
];

const args = parseArgs(process.argv.slice(2));
const hub = startTinyHub(args["hub-peer"], args["tiny-gguf"], MODELS.map((m) => m.file));

// Installs the two files from the library and gives them the Discussion and
// Agent roles from the composer's model menu.
async function twoModels(page) {
  const paths = [];
  for (const { file } of MODELS) paths.push(await installTinyFromHub(page, file));
  await page.click('.nav-btn[data-view="chat"]');
  for (const [i, { mode }] of MODELS.entries()) await chooseComposerModel(page, mode, paths[i]);
}

// Every state is looked at before the verdict, so that one run lists all
// that is wrong.
const found = [];
async function check(page, what, shot) {
  await page.waitForLoadState("networkidle");
  const problems = [...(await page.evaluate(readingProblems, { quoted: QUOTED })), ...(await page.evaluate(layoutProblems))];
  await page.screenshot({ path: join(args.artifacts, `${shot}.png`) });
  for (const problem of problems) found.push(`${what}: ${problem}`);
}

// Beside chosen models the runtime does not say it detects none, and the
// agent engine does not say its model is missing.
async function chosenModelStates(page, section, tag) {
  if (section === "runtime") {
    const line = await page.textContent("#runtimeStatus");
    if (line.includes("Aucun modèle détecté")) found.push(`settings runtime ${tag}: "${line}" beside the chosen models`);
  } else if (section === "security") {
    await page.waitForFunction(() => (document.getElementById("agentProviderStatus")?.textContent ?? "") !== "");
    const line = await page.textContent("#agentProviderStatus");
    if (line !== "Moteur MVD · modèle configuré") found.push(`settings security ${tag}: the agent engine says "${line}"`);
  }
}

async function showView(page, view) {
  await page.click(`.nav-btn[data-view="${view}"]`);
  await page.waitForFunction((v) => document.querySelector(`#view-${v}.active`) !== null, view);
}

async function walk(user, size) {
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, viewport: size });
  const { page, address, problems } = session;
  const tag = `${user}-${size.width}x${size.height}`;
  try {
    await page.goto(address);
    await chatReady(page);
    if (user === "two-models") {
      await twoModels(page);
      await page.reload();
      await chatReady(page);
    }
    for (const view of VIEWS) {
      await showView(page, view);
      if (view === "settings") {
        // Twice through the sections: a row one section hides stays hidden
        // after a change of section.
        for (const round of [1, 2])
          for (const section of SECTIONS) {
            await page.click(`[data-settings-tab="${section}"]`);
            await page.waitForFunction((s) => document.querySelector(`[data-settings-tab="${s}"]`)?.classList.contains("is-on"), section);
            if (round === 1 || section === "hardware") await check(page, `settings ${section} (${round}) ${tag}`, `settings-${section}-${round}-${tag}`);
            if (user === "two-models" && round === 1) await chosenModelStates(page, section, tag);
          }
      } else if (view === "library") {
        for (const tab of LIBRARY_TABS) {
          await page.click(`#libraryTabs [data-library="${tab}"]`);
          await check(page, `library ${tab} ${tag}`, `library-${tab}-${tag}`);
        }
      } else {
        await check(page, `${view} ${tag}`, `${view}-${tag}`);
      }
    }
    if (user === "two-models") {
      // The composer's model menu names the models, not their files.
      await showView(page, "chat");
      await page.click("#profileTrigger");
      await page.waitForSelector("#profileMenu:not([hidden])");
      await check(page, `the model menu ${tag}`, `menu-model-${tag}`);
    }
    assert.deepEqual(problems, []);
  } finally {
    await session.close();
  }
}

let failed = false;
try {
  process.env.MVD_HF_HUB_URL = await hub.url();
  const users = (process.env.MVD_READING_USERS ?? "fresh,two-models").split(",");
  const sizes = SIZES.slice(0, Number(process.env.MVD_READING_SIZES ?? SIZES.length));
  assert.ok(users.length > 0 && sizes.length > 0, "no walk to make");
  for (const user of users) for (const size of sizes) await walk(user, size);
  if (found.length > 0) console.error(found.join("\n"));
  assert.equal(found.length, 0, `${found.length} problems`);
  console.log("reading page: ok");
} catch (error) {
  failed = true;
  console.error(error);
}
hub.stop();
process.exit(failed ? 1 : 0);
