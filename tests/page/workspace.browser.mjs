// Choosing the workspace folder in Chromium over the real dispatcher: the
// chat menu's "Dossier de travail…" opens the folder dialog (mvd-ipc
// answers it with the folder named on its command line), the folder is
// adopted once workspace_overview accepts it and the pill names it, also
// after a restart; another chat only records it; a file or a missing
// folder is refused with its message and nothing changes.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { bridgeCall, openPage, parseArgs } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));

function chat(id, title) {
  return {
    id,
    title,
    title_custom: false,
    messages: [
      { id: `u-${id}`, role: "user", content: `Question ${title}` },
      { id: `a-${id}`, role: "assistant", content: `Réponse ${title}` },
    ],
    composer_draft: "",
    created_at_ms: 1,
    updated_at_ms: 1,
    open: true,
    unread: false,
    workspace: "",
  };
}

function seed(dataDir) {
  const store = { schema_version: 1, active_id: "chat-a", conversations: [chat("chat-a", "Site"), chat("chat-b", "Notes")] };
  writeFileSync(join(dataDir, "conversations.json"), JSON.stringify(store));
}

async function ready(page) {
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 45000 });
}

async function pickFromMenu(page, id) {
  await page.click(`[data-chat-menu="${id}"]`);
  await page.waitForSelector(".mvd-chat-actions-menu");
  await page.click('.mvd-chat-actions-menu > button:has-text("Dossier de travail…")');
}

const pill = (page) =>
  page.evaluate(() => ({
    name: document.getElementById("workspaceName").textContent,
    detail: document.getElementById("workspacePath").textContent,
    stored: localStorage.getItem("mvd.workspace"),
    visible: !document.getElementById("chatWorkspaceZone").hidden,
  }));

async function storedWorkspace(page, id, want) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const reply = await bridgeCall(page, "conversations_load");
    const found = reply.value?.conversations?.find((c) => c.id === id)?.workspace;
    if (found === want) return;
    if (Date.now() > deadline) assert.fail(`chat ${id} keeps workspace ${JSON.stringify(found)}, wanted ${JSON.stringify(want)}`);
    await page.waitForTimeout(100);
  }
}

async function adoptsAFolder({ page, dataDir, address }, folder) {
  seed(dataDir);
  await page.goto(address);
  await ready(page);
  assert.deepEqual(await pill(page), { name: "Aucun workspace", detail: "Choisis un dossier de travail", stored: null, visible: true });

  // Another chat only records the folder.
  await pickFromMenu(page, "chat-b");
  await storedWorkspace(page, "chat-b", folder);
  assert.equal((await pill(page)).stored, null);

  await pickFromMenu(page, "chat-a");
  await page.waitForFunction((name) => document.getElementById("workspaceName").textContent === name, basename(folder));
  assert.deepEqual(await pill(page), { name: basename(folder), detail: `Local · ${folder}`, stored: folder, visible: true });
  await storedWorkspace(page, "chat-a", folder);
  assert.equal(await page.textContent("#routingFootnote"), "");
  await page.screenshot({ path: join(args.artifacts, "workspace-adopted.png") });

  await page.reload();
  await ready(page);
  assert.deepEqual(await pill(page), { name: basename(folder), detail: `Local · ${folder}`, stored: folder, visible: true }, "after a restart");
  assert.equal(await page.getAttribute("#chatWorkspaceZone", "title"), `${folder} — Cliquer pour modifier le chemin`);
}

function refuses(expected) {
  return async ({ page, dataDir, address }) => {
    seed(dataDir);
    await page.goto(address);
    await ready(page);
    // "Changer" opens the same dialog for the active chat.
    await page.click("#changeWorkspace");
    await page.waitForFunction((text) => document.getElementById("routingFootnote").textContent === text, `Dossier inchangé : ${expected}`);
    assert.deepEqual(await pill(page), { name: "Aucun workspace", detail: "Choisis un dossier de travail", stored: null, visible: true });
    await page.screenshot({ path: join(args.artifacts, `workspace-refused-${expected.length}.png`) });
    await storedWorkspace(page, "chat-a", "");
  };
}

const scratch = mkdtempSync(join(tmpdir(), "mvd-workspace-page-"));
const folder = join(realpathSync(scratch), "MonSite");
mkdirSync(folder);
writeFileSync(join(folder, "README.md"), "# Mon site\n");
const file = join(folder, "README.md");

const SCENARIOS = [
  ["a folder is adopted and kept", folder, (s) => adoptsAFolder(s, folder)],
  ["a file is refused", file, refuses("Le workspace sélectionné n'est pas un dossier.")],
  ["a missing folder is refused", join(scratch, "absent"), refuses("Workspace inaccessible: No such file or directory")],
];

let failed = false;
try {
  for (const [name, answer, fn] of SCENARIOS) {
    const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, serveArgs: ["--dialog-answer", answer] });
    try {
      await fn(session);
      assert.deepEqual(session.problems, [], `${name}: no console error`);
      console.log(`ok: ${name}`);
    } catch (error) {
      failed = true;
      await session.page.screenshot({ path: join(args.artifacts, `failure-${name.replace(/\W+/g, "-")}.png`) }).catch(() => {});
      console.error(`FAILED: ${name}`);
      console.error(error);
    } finally {
      await session.close();
    }
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
console.log(failed ? "page.WorkspaceInChromium: failed" : `page.WorkspaceInChromium: passed; screenshots in ${args.artifacts}`);
process.exit(failed ? 1 : 0);
