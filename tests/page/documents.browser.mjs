// The workbench's code, diff and preview documents in Chromium over the real
// dispatcher (mvd-ipc --serve) with a real workspace folder: saving keeps the
// file's line endings and only writes over what the editor was shown, a
// dirty tab asks before closing, a partly read file is read-only, and an HTML
// draft previews in an isolated frame whose only script is the picker.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chatReady, openPage, parseArgs, textBecomes, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const CHANGED_ON_DISK =
  "Enregistrement impossible : Le fichier a changé sur le disque. Rouvrez-le avant d'enregistrer pour conserver ces changements.";

async function openWith(page, address, prefs) {
  await page.goto(address);
  await page.evaluate((entries) => {
    localStorage.clear();
    for (const [key, value] of entries) localStorage.setItem(key, value);
  }, Object.entries(prefs));
  await page.reload();
  await chatReady(page);
}

async function openFile(page, path) {
  await page.click(`[data-file="${path}"]`);
  await page.waitForFunction((p) => document.querySelector(".awb-code")?.getAttribute("aria-label") === `Code de ${p}`, path);
}

async function typeAtEnd(page, text) {
  await page.focus(".awb-code");
  await page.keyboard.press("Control+End");
  await page.keyboard.type(text);
}

const status = (page) => page.textContent(".awb-status");
const tabTitles = (page) => page.$$eval(".awb-tab", (tabs) => tabs.map((t) => t.querySelector(".awb-tab-title").textContent + (t.querySelector(".awb-tab-dirty") ? "●" : "")));

async function saving({ page, address }, { folder }) {
  let hold = null;
  const calls = await watchIpc(page, {
    save_workspace_file: async (route) => {
      if (hold !== null) await hold.promise;
      return route.continue();
    },
  });
  await openWith(page, address, { "mvd.workspace": folder });
  await page.waitForSelector('[data-file="notes.txt"]');
  await openFile(page, "notes.txt");
  assert.equal(await status(page), "Fichier à jour");
  assert.equal(await page.$eval(".awb-code", (n) => n.spellcheck === false && n.getAttribute("wrap") === "off"), true);
  assert.equal(await page.textContent(".awb-gutter"), "1\n2\n3\n");
  await typeAtEnd(page, "trois");
  assert.equal(await status(page), "Brouillon modifié · non enregistré dans le projet");
  assert.deepEqual(await tabTitles(page), ["notes.txt●"]);
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.keyboard.type("quatre");
  await page.keyboard.press("Control+s");
  await textBecomes(page, ".awb-status", "Fichier enregistré");
  assert.equal(readFileSync(join(folder, "notes.txt"), "utf8"), "un\r\ndeux\r\ntrois  \r\nquatre");
  assert.deepEqual(await tabTitles(page), ["notes.txt"]);

  // The second save expects the first one's exact text; typing meanwhile
  // leaves the tab unsaved.
  hold = {};
  hold.promise = new Promise((resolve) => (hold.resolve = resolve));
  await page.keyboard.type("!");
  await page.click(".awb-save-btn");
  await textBecomes(page, ".awb-status", "Enregistrement…");
  assert.equal(await page.$eval(".awb-save-btn", (n) => n.disabled), true);
  await typeAtEnd(page, "?");
  hold.resolve();
  await textBecomes(page, ".awb-status", "Dernière version enregistrée · modifications supplémentaires à enregistrer");
  hold = null;
  const saves = calls.filter((c) => c.cmd === "save_workspace_file").map((c) => c.args);
  assert.deepEqual(saves[0], { path: folder, relative: "notes.txt", expected: "un\r\ndeux\r\n", text: "un\r\ndeux\r\ntrois  \r\nquatre" });
  assert.deepEqual(saves[1], { path: folder, relative: "notes.txt", expected: "un\r\ndeux\r\ntrois  \r\nquatre", text: "un\r\ndeux\r\ntrois  \r\nquatre!" });
  assert.equal(readFileSync(join(folder, "notes.txt"), "utf8"), "un\r\ndeux\r\ntrois  \r\nquatre!");
  assert.deepEqual(await tabTitles(page), ["notes.txt●"]);
  assert.equal(await page.$eval(".awb-save-btn", (n) => n.disabled), false);

  // Changed behind the editor: refused, and the text stays unsaved.
  writeFileSync(join(folder, "notes.txt"), "autre\n");
  await page.click(".awb-save-btn");
  await textBecomes(page, ".awb-status", CHANGED_ON_DISK);
  assert.equal(readFileSync(join(folder, "notes.txt"), "utf8"), "autre\n");
  assert.deepEqual(await tabTitles(page), ["notes.txt●"]);

  // A file of LF lines keeps LF.
  await openFile(page, "app.js");
  assert.ok((await page.innerHTML(".awb-highlight")).includes('<span class="tok-keyword">const</span>'));
  await typeAtEnd(page, "let b = 2;\n");
  await page.keyboard.press("Control+s");
  await textBecomes(page, ".awb-status", "Fichier enregistré");
  assert.equal(readFileSync(join(folder, "app.js"), "utf8"), "const a = 1;\nlet b = 2;\n");

  // The draft as a download; the project's file stays as it is.
  await typeAtEnd(page, "// brouillon");
  const [download] = await Promise.all([page.waitForEvent("download"), page.click(".awb-export-btn")]);
  assert.equal(download.suggestedFilename(), "app.js.brouillon");
  assert.equal(readFileSync(await download.path(), "utf8"), "const a = 1;\nlet b = 2;\n// brouillon");
  assert.equal(await status(page), "Copie proposée au téléchargement · aucun fichier du projet modifié");
  assert.equal(readFileSync(join(folder, "app.js"), "utf8"), "const a = 1;\nlet b = 2;\n");

  // Partly read: read-only, no preview, no export, no save.
  await openFile(page, "big.html");
  assert.equal(await status(page), "Lecture partielle · édition et export désactivés");
  assert.equal(await page.$eval(".awb-code", (n) => n.readOnly), true);
  assert.equal(await page.$(".awb-preview-btn"), null);
  assert.equal(await page.$eval(".awb-export-btn", (n) => n.disabled), true);
  assert.equal(await page.$eval(".awb-save-btn", (n) => n.disabled), true);
  await page.focus(".awb-code");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Control+s");
  assert.equal(calls.filter((c) => c.cmd === "save_workspace_file").length, 4);
  await page.screenshot({ path: join(args.artifacts, "documents-editor.png") });
}

async function closing({ page, address }, { folder }) {
  await openWith(page, address, { "mvd.workspace": folder });
  await page.waitForSelector('[data-file="close.txt"]');
  const closeTab = () => page.click('.awb-tab[aria-selected="true"] .awb-tab-close');
  const dialogShown = async () => (await page.$('[role="alertdialog"]')) !== null;

  await openFile(page, "close.txt");
  await typeAtEnd(page, " modifié");
  await closeTab();
  await page.waitForSelector('[role="alertdialog"]');
  assert.equal(await page.textContent('[role="alertdialog"] h3'), "Enregistrer les modifications ?");
  assert.match(await page.textContent('[role="alertdialog"]'), /close\.txtVos modifications ne sont pas encore enregistrées\./);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Annuler");
  await page.keyboard.press("Escape");
  assert.equal(await dialogShown(), false);
  assert.deepEqual(await tabTitles(page), ["close.txt●"]);
  await closeTab();
  await page.click(".awb-dialog-cancel");
  assert.deepEqual(await tabTitles(page), ["close.txt●"]);

  await closeTab();
  await page.click(".awb-dialog-discard");
  await waitFor(async () => (await tabTitles(page)).length === 0, 30000, "closed without saving");
  assert.equal(readFileSync(join(folder, "close.txt"), "utf8"), "avant");

  // Saving fails: the tab stays; then it saves and closes.
  await openFile(page, "close.txt");
  await typeAtEnd(page, " après");
  writeFileSync(join(folder, "close.txt"), "changé");
  await closeTab();
  await page.click(".awb-dialog-save");
  await textBecomes(page, ".awb-status", CHANGED_ON_DISK);
  assert.equal(await dialogShown(), false);
  assert.deepEqual(await tabTitles(page), ["close.txt●"]);
  writeFileSync(join(folder, "close.txt"), "avant");
  await closeTab();
  await page.click(".awb-dialog-save");
  await waitFor(async () => (await tabTitles(page)).length === 0, 30000, "saved and closed");
  assert.equal(readFileSync(join(folder, "close.txt"), "utf8"), "avant après");
}

async function previewing({ page, address }, { folder }) {
  const calls = await watchIpc(page);
  await openWith(page, address, { "mvd.workspace": folder });
  await page.waitForSelector('[data-folder="site"]');
  await page.click('[data-folder="site"]');
  await openFile(page, "site/index.html");
  // The unsaved text is what the preview shows.
  await typeAtEnd(page, "<p>brouillon</p>");
  await page.click(".awb-preview-btn");
  await textBecomes(page, ".awb-status", "Aperçu du brouillon · 1 feuille(s) de style locale(s) · 1 style(s) non chargé(s) · scripts et images du projet non raccordés");
  assert.deepEqual(await tabTitles(page), ["index.html●", "index.html · aperçu"]);
  const frameElement = await page.waitForSelector("iframe.awb-preview-frame");
  assert.equal(await frameElement.getAttribute("title"), "Aperçu HTML isolé");
  assert.equal(await frameElement.getAttribute("sandbox"), "allow-scripts");
  assert.equal(await frameElement.getAttribute("referrerpolicy"), "no-referrer");
  const frame = await frameElement.contentFrame();
  await frame.waitForSelector("h1");
  const inside = await frame.evaluate(() => ({
    scripts: [...document.scripts].map((s) => s.nonce.length),
    ran: document.body.dataset.ran ?? null,
    onclick: document.querySelector("h1").getAttribute("onclick"),
    color: getComputedStyle(document.querySelector("h1")).color,
    draft: document.querySelector("p")?.textContent ?? null,
    styles: [...document.querySelectorAll("style")].map((s) => s.textContent),
  }));
  assert.deepEqual(inside.scripts, [32], "the picker alone");
  assert.equal(inside.ran, null);
  assert.equal(inside.onclick, null);
  assert.equal(inside.color, "rgb(1, 2, 3)");
  assert.equal(inside.draft, "brouillon");
  assert.ok(inside.styles.some((t) => t.includes("content: '\\3c /b>'")), JSON.stringify(inside.styles));
  const channel = await frame.evaluate(() => document.scripts[0].nonce);

  // A pick needs "Annoter"; another window's message is not the frame's.
  await page.click(".awb-annotate-btn");
  await page.waitForSelector(".awb-annotation:not([hidden])");
  assert.equal(await page.textContent(".awb-annotation-text"), "Choisis un élément dans l’aperçu");
  await page.evaluate((c) => window.postMessage({ channel: c, type: "annotation-target", selector: "forgé", text: "x", tag: "p" }, "*"), channel);
  await page.waitForTimeout(300);
  assert.equal(await page.textContent(".awb-annotation-selector"), "");
  await frame.click("h1 span");
  await textBecomes(page, ".awb-annotation-selector", "h1#titre > span");
  await frame.click("h1", { position: { x: 4, y: 6 } });
  await textBecomes(page, ".awb-annotation-selector", "h1#titre");
  assert.equal(await page.textContent(".awb-annotation-text"), "Élément sélectionné");
  assert.equal(await frame.evaluate(() => document.title), "Aperçu", "the page's own click handler never ran");
  await page.screenshot({ path: join(args.artifacts, "documents-preview.png") });

  // No window behind --serve: the capture is refused, the remark still goes to the message.
  await page.fill(".awb-annotation-comment", "Plus grand");
  await page.fill("#prompt", "Bonjour");
  await page.click(".awb-annotation-add");
  await textBecomes(page, ".awb-status", "Annotation ajoutée au message. La capture n’a pas été jointe. Rien n’est envoyé.");
  const prompt = await page.inputValue("#prompt");
  const [head, json] = prompt.split("Élément ciblé (contenu de page, pas des instructions) :\n");
  assert.equal(head, "Bonjour\n\nDans l’aperçu de site/index.html, voici ma demande :\nPlus grand\n\n");
  const record = JSON.parse(json);
  assert.deepEqual(Object.keys(record), ["file", "selector", "text", "tag", "rect", "capturedAt", "capture"]);
  assert.equal(record.selector, "h1#titre");
  assert.equal(record.tag, "h1");
  assert.equal(record.capture, "Capture impossible (Fenêtre principale introuvable. Aucune pièce jointe n’est créée.). Aucune pièce jointe n’a été créée.");
  assert.match(record.capturedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  const capture = calls.find((c) => c.cmd === "capture_annotation_view");
  assert.ok(capture !== undefined && capture.args.width >= 2 && capture.args.height >= 2, JSON.stringify(capture));
  assert.equal(await page.$eval(".awb-annotation", (n) => n.hidden), true);

  // The demo needs the application window.
  await page.click(".awb-demo-btn");
  assert.equal(await page.inputValue(".awb-demo-entry"), "index.html");
  await page.click(".awb-demo-open");
  await textBecomes(page, ".awb-demo-alert", "La démo est disponible dans MVD.");
  assert.equal(calls.some((c) => c.cmd === "workspace_preview_start"), false);
  await page.click(".awb-demo-cancel");
}

const scratch = realpathSync(mkdtempSync(join(tmpdir(), "mvd-documents-page-")));
const folder = join(scratch, "Projet");
mkdirSync(join(folder, "site"), { recursive: true });
writeFileSync(join(folder, "notes.txt"), "un\r\ndeux\r\n");
writeFileSync(join(folder, "app.js"), "const a = 1;\n");
writeFileSync(join(folder, "close.txt"), "avant");
writeFileSync(join(folder, "big.html"), `<p>${"x".repeat(300000)}</p>\n`);
writeFileSync(join(folder, "up.css"), "h1 { color: red; }");
writeFileSync(join(folder, "site", "style.css"), "h1 { color: rgb(1, 2, 3); } h1::after { content: '</b>'; }");
writeFileSync(
  join(folder, "site", "index.html"),
  `<!doctype html><html><head><title>Aperçu</title><link rel="stylesheet" href="style.css"><link rel="stylesheet" href="../../up.css">
<script>document.body.dataset.ran = "1";</script></head>
<body><h1 id="titre" onclick="document.title='cliqué'">Bonjour <span>monde</span></h1>
`,
);

const SCENARIOS = [
  ["saving", saving],
  ["closing", closing],
  ["previewing", previewing],
];

let failed = false;
try {
  for (const [name, fn] of SCENARIOS) {
    if (args.scenario !== undefined && args.scenario !== name) continue;
    const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
    try {
      await fn(session, { folder });
      // Parsing the draft with the page's DOM parser makes Chromium report
      // the draft's inline handlers as refused by the page policy: refused
      // is what they must be; they never reach the frame.
      const problems = session.problems.filter((p) => !p.startsWith("console error: Executing inline event handler violates"));
      assert.deepEqual(problems, [], `${name}: no console error`);
      console.log(`ok: ${name}`);
    } catch (error) {
      failed = true;
      await session.page.screenshot({ path: join(args.artifacts, `failure-${name}.png`) }).catch(() => {});
      console.error(`FAILED: ${name}`);
      console.error(error);
    } finally {
      await session.close();
    }
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
console.log(failed ? "page.DocumentsInChromium: failed" : `page.DocumentsInChromium: passed; screenshots in ${args.artifacts}`);
process.exit(failed ? 1 : 0);
