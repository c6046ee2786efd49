// The shell in Chromium over the real dispatcher: every view and settings
// section switched, the settings view out of the document while hidden,
// Escape, prompt sizing, image paste, theme, the bridge's token, and no
// console error on the way. Keeps a screenshot at 1360x840.
import assert from "node:assert/strict";
import { join } from "node:path";
import { bridgeCall, openPage, parseArgs, textBecomes } from "./browser.mjs";

const VIEWS = ["chat", "hardware", "tasks", "library", "updates", "settings"];
const SECTIONS = {
  general: "Les préférences de votre espace de travail.",
  models: "Rôles, contexte et souvenirs.",
  runtime: "Démarrage, mémoire et service d’exécution.",
  hardware: "Mesures et budget mémoire.",
  drivers: "Consultez les pilotes et la compatibilité de vos cartes.",
  storage: "Retrouvez vos fichiers et gérez leur emplacement.",
  privacy: "Travail local et rapports facultatifs.",
  security: "Autonomie, accès Web et vérification.",
  server: "Configurez vos connexions et espaces de travail distants.",
  advanced: "Sauvegardes et origine du catalogue.",
};

const args = parseArgs(process.argv.slice(2));
const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, address, problems } = session;
const origin = new URL(address).origin;

const callThroughPage = (cmd, callArgs = {}) => bridgeCall(page, cmd, callArgs);

const activeViews = () => page.$$eval("section.view.active", (views) => views.map((v) => v.id));

async function showsView(view) {
  assert.deepEqual(await activeViews(), [`view-${view}`], `only view-${view} is active`);
  assert.equal(await page.isVisible(`#view-${view}`), true, `view-${view} is shown`);
  const nav = await page.$$eval(".nav-btn", (buttons) =>
    buttons.filter((b) => b.classList.contains("active")).map((b) => [b.dataset.view, b.getAttribute("aria-current")]),
  );
  assert.deepEqual(nav, [[view, "page"]], `the ${view} entry alone is marked`);
  const settingsAttached = await page.evaluate(() => document.getElementById("view-settings") !== null);
  assert.equal(settingsAttached, view === "settings", `settings view in the document only while shown (${view})`);
}

async function run() {
  await page.goto(address);
  await page.waitForSelector(".app-shell");

  // The bridge: the page calls the real dispatcher with the token, and the
  // server refuses calls without it.
  assert.equal(await page.getAttribute("html", "data-mvd-bridge"), "loopback");
  await page.waitForFunction(() => document.getElementById("appVersionLabel")?.textContent.includes("0.3.10"));
  const privacy = await callThroughPage("privacy_status");
  assert.equal(privacy.ok, true);
  assert.deepEqual(privacy.value, { local_only: false });
  const unknown = await callThroughPage("no_such_command");
  assert.equal(unknown.ok, false);
  assert.equal(unknown.error, "Command no_such_command not found");
  for (const headers of [{}, { "X-Mvd-Token": "0".repeat(64) }]) {
    const response = await fetch(`${origin}/ipc`, {
      method: "POST",
      headers: { "Content-Type": "application/json", ...headers },
      body: JSON.stringify({ cmd: "privacy_set", args: { enabled: true } }),
    });
    assert.equal(response.status, 403, "a call without the right token is refused");
  }
  assert.deepEqual((await callThroughPage("privacy_status")).value, { local_only: false }, "the refused calls ran nothing");
  const token = new URLSearchParams(new URL(address).hash.slice(1)).get("mvd-bridge");
  const malformed = await fetch(`${origin}/ipc`, { method: "POST", headers: { "X-Mvd-Token": token }, body: "[1]" });
  assert.equal(malformed.status, 400);
  assert.equal((await malformed.json()).ok, false);
  // The page comes with the window's policy, its own origin reachable.
  const policy = (await fetch(`${origin}/`)).headers.get("content-security-policy") ?? "";
  assert.match(policy, /connect-src 'self'/);
  assert.match(policy, /script-src 'self' 'sha256-/);

  // Start state: chat view, settings view out of the document, every
  // registry element present in the template.
  await showsView("chat");
  await page.screenshot({ path: join(args.artifacts, "shell-1360x840.png") });

  // A built feature's region is not marked pending.
  assert.doesNotMatch(await page.textContent("#hardwareCards"), /Pas encore disponible/);
  assert.equal(await page.isDisabled("#voiceBtn"), false, "the dictation feature is built");
  assert.equal(await page.isDisabled("#sendBtn"), false, "the chat feature is built");
  // The runtime line is the local runtime's, once its state is read.
  await textBecomes(page, "#ollamaStatus", "Runtime local prêt");

  // Every view, by its navigation button, each switch announced.
  await page.evaluate(() => {
    window.__viewChanges = 0;
    document.addEventListener("mvd:view-changed", () => window.__viewChanges++);
  });
  for (const view of [...VIEWS.slice(1), "chat"]) {
    await page.click(`.nav-btn[data-view="${view}"]`);
    await showsView(view);
  }
  assert.equal(await page.evaluate(() => window.__viewChanges), VIEWS.length);

  // Every settings section: its blocks alone, its tab marked, its title and
  // description, the choice stored.
  await page.click('.nav-btn[data-view="settings"]');
  // The context manager is built: its block has no pending text and its
  // pinned text can be typed. (A feature that is not built shows its
  // pending text; web/test/shell/pending-features.test.ts holds that mark
  // on the template, since every region of it is built now.)
  assert.equal(await page.$('[data-feature="context"].feature-pending'), null);
  assert.equal(await page.$eval('[data-feature="context"] .empty-state', () => true).catch(() => false), false);
  assert.equal(await page.$eval("#pinnedContextInput", (t) => t.disabled), false);
  for (const [section, description] of Object.entries(SECTIONS)) {
    await page.click(`[data-settings-tab="${section}"]`);
    const state = await page.evaluate((section) => {
      const groups = [...document.querySelectorAll("[data-settings-group]")];
      const tab = document.querySelector(`[data-settings-tab="${section}"]`);
      return {
        shown: groups.filter((g) => !g.hidden).map((g) => g.dataset.settingsGroup),
        visible: groups.filter((g) => g.dataset.settingsGroup === section).some((g) => g.getClientRects().length > 0),
        onTabs: [...document.querySelectorAll("[data-settings-tab].is-on")].map((t) => t.dataset.settingsTab),
        current: tab.getAttribute("aria-current"),
        title: document.getElementById("settingsSectionTitle").textContent,
        tabText: tab.textContent.trim(),
        description: document.getElementById("settingsSectionDescription").textContent,
        stored: localStorage.getItem("mvd.settingsSection"),
      };
    }, section);
    assert.ok(state.shown.length > 0 && state.shown.every((g) => g === section), `only ${section} blocks shown: ${state.shown}`);
    assert.ok(state.visible, `a ${section} block is laid out`);
    assert.deepEqual(state.onTabs, [section]);
    assert.equal(state.current, "page");
    assert.equal(state.title, state.tabText);
    assert.equal(state.description, description);
    assert.equal(state.stored, section);
  }
  // The advanced section asks the catalog's status: the built-in catalog
  // with the shipped settings.
  await page.click('[data-settings-tab="advanced"]');
  await textBecomes(page, "#catalogTrustSettings", "Source : Catalogue intégré · Version : 2");
  await textBecomes(page, "#catalogTrustTechnical", "Origine : bundled Schéma : 1 Version : 2 Signature vérifiée");
  await page.screenshot({ path: join(args.artifacts, "settings-1360x840.png") });

  // While detached, the settings elements keep their identity and content.
  await page.evaluate(() => {
    window.__status = document.getElementById("localOnlyStatus");
    window.__status.textContent = "écrit avant le détachement";
  });
  await page.click('.nav-btn[data-view="tasks"]');
  await showsView("tasks");
  assert.equal(await page.evaluate(() => window.__status.isConnected), false);
  await page.evaluate(() => (window.__status.textContent = "écrit pendant le détachement"));
  await page.click('.nav-btn[data-view="settings"]');
  assert.equal(await page.evaluate(() => document.getElementById("localOnlyStatus") === window.__status), true);
  assert.equal(await page.textContent("#localOnlyStatus"), "écrit pendant le détachement");
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.settingsSection")), "advanced", "the stored section comes back");
  assert.equal(await page.isVisible("#catalogTrustSettings"), true);

  // Escape: back to the chat with the prompt focused; with a dialog open it
  // leaves the view alone.
  await page.click('.nav-btn[data-view="tasks"]');
  await page.evaluate(() => document.getElementById("presetDialog").showModal());
  await page.keyboard.press("Escape");
  await showsView("tasks");
  await page.keyboard.press("Escape");
  await showsView("chat");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "prompt");

  // The prompt grows with its text up to 45% of the chat view, then scrolls.
  const empty = await page.$eval("#prompt", (p) => [p.clientHeight, getComputedStyle(p).overflowY]);
  assert.deepEqual(empty, [52, "hidden"]);
  await page.fill("#prompt", Array.from({ length: 60 }, (_, i) => `ligne ${i}`).join("\n"));
  const full = await page.evaluate(() => {
    const p = document.getElementById("prompt");
    return { height: p.getBoundingClientRect().height, overflow: getComputedStyle(p).overflowY, chat: document.getElementById("view-chat").clientHeight };
  });
  assert.equal(full.height, Math.max(52, Math.min(320, Math.floor(0.45 * full.chat))));
  assert.equal(full.overflow, "auto");
  // A 400-pixel-high chat view holds the prompt to 180 pixels.
  await page.setViewportSize({ width: 1360, height: 492 });
  await page.waitForFunction(() => document.getElementById("view-chat").clientHeight === 400);
  await page.waitForFunction(() => document.getElementById("prompt").getBoundingClientRect().height === 180);
  await page.setViewportSize({ width: 1360, height: 840 });
  await page.fill("#prompt", "");

  // Pasting a PNG is taken over by the page; a GIF is left to the browser.
  const pasted = await page.evaluate(async () => {
    const png = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="), (c) => c.charCodeAt(0));
    const paste = (type) => {
      const data = new DataTransfer();
      data.items.add(new File([png], "x", { type }));
      const event = new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
      document.getElementById("prompt").dispatchEvent(event);
      return event.defaultPrevented;
    };
    return { png: paste("image/png"), gif: paste("image/gif") };
  });
  assert.deepEqual(pasted, { png: true, gif: false });

  // The right bar's handle: dragged left it stops at 560 px, right at
  // 220 px, and the width is kept for the next start.
  // The style sheet keeps the live panel out of the split (the workbench's
  // mount places it in the sidebar), so the test lays the two out itself.
  await page.evaluate(() => {
    const split = document.getElementById("workspaceSplit");
    split.classList.remove("awb-visible");
    split.append(document.getElementById("hardwareLive"));
  });
  await page.addStyleTag({
    content: ".app-shell.mvd-panorama .workspace-split > #chatSplit { display: block; width: 6px; flex: none; } .app-shell.mvd-panorama .workspace-split > #hardwareLive { display: block; flex: none; width: var(--hardware-width); }",
  });
  const dragHandle = async (dx) => {
    const box = await page.locator("#chatSplit").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x + dx, box.y + 200, { steps: 8 });
    await page.mouse.up();
    return page.evaluate(() => [
      document.documentElement.style.getPropertyValue("--hardware-width"),
      document.getElementById("hardwareLive").getBoundingClientRect().width,
      localStorage.getItem("mvd.ui.hardwareWidth"),
    ]);
  };
  assert.deepEqual(await dragHandle(-1000), ["560px", 560, "560"]);
  assert.deepEqual(await dragHandle(1000), ["220px", 220, "220"]);

  // A feature view asks for the chat through the page event.
  await page.click('.nav-btn[data-view="updates"]');
  await page.evaluate(() => window.dispatchEvent(new Event("mvd:show-chat")));
  await showsView("chat");

  // Controls the shell owns store their preference when they change.
  await page.click('.nav-btn[data-view="updates"]');
  await page.uncheck("#autoUpdateToggle");
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.autoUpdate")), "off");
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="security"]');
  // The start reads the web access status once and draws its line then: a
  // click before that answer would have its reason drawn over.
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 60000 });
  await page.click("#webAccessToggle");
  assert.equal(await page.textContent("#webAccessStatus"), "Outils Internet non validés pour ce modèle.");
  assert.equal(await page.getAttribute("#webAccessToggle", "aria-checked"), "false");
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.webAccess")), null, "web access stays off while unchecked");
  await page.click('[data-settings-tab="models"]');
  await page.evaluate(() => localStorage.setItem("mvd.contextUsage", JSON.stringify({ used_tokens: 5, parts: [] })));
  await page.selectOption("#contextModeSelect", "manual");
  await page.selectOption("#contextThresholdSelect", "0.70");
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("mvd.contextManager.settings.v1"))), { mode: "manual", threshold: 0.7 });
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.contextUsage")), null, "a mode change drops the measured usage");
  await page.click('.nav-btn[data-view="chat"]');

  // The menu toggle collapses the sidebar and remembers it.
  await page.click("#navToggleBtn");
  assert.equal(await page.evaluate(() => document.querySelector(".app-shell").classList.contains("nav-collapsed")), true);
  assert.equal(await page.getAttribute("#navToggleBtn", "aria-label"), "Afficher le menu");
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.ui.navCollapsed")), "1");
  await page.click("#navToggleBtn");

  // Theme: the stored choice, "system" following the scheme live, and an
  // unknown value read as light.
  await page.evaluate(() => localStorage.setItem("mvd.ui.theme", "dark"));
  await page.reload();
  await page.waitForSelector(".app-shell");
  assert.equal(await page.getAttribute("html", "data-mvd-theme"), "dark");
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--hardware-width")), "220px", "the dragged width survives a restart");
  await page.emulateMedia({ colorScheme: "dark" });
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="general"]');
  await page.selectOption("#appearanceTheme", "system");
  assert.equal(await page.getAttribute("html", "data-mvd-theme"), "dark");
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => document.documentElement.dataset.mvdTheme === "light");
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.ui.theme")), "system");
  await page.evaluate(() => localStorage.setItem("mvd.ui.theme", "sepia"));
  await page.emulateMedia({ colorScheme: "dark" });
  await page.reload();
  await page.waitForSelector(".app-shell");
  assert.equal(await page.getAttribute("html", "data-mvd-theme"), "light");

  // The stored section is shown when the settings view comes back; an
  // unknown one opens "general".
  await page.evaluate(() => localStorage.setItem("mvd.settingsSection", "nowhere"));
  await page.reload();
  await page.waitForSelector(".app-shell");
  await page.click('.nav-btn[data-view="settings"]');
  assert.deepEqual(await page.$$eval("[data-settings-tab].is-on", (tabs) => tabs.map((t) => t.dataset.settingsTab)), ["general"]);

  assert.deepEqual(problems, [], "no console error");
}

let failed = false;
try {
  await run();
  console.log(`page.ShellInChromium: passed; screenshots in ${args.artifacts}`);
} catch (error) {
  failed = true;
  console.error(error);
  if (problems.length > 0) console.error(problems.join("\n"));
  await page.screenshot({ path: join(args.artifacts, "failure.png") }).catch(() => {});
} finally {
  await session.close();
}
process.exit(failed ? 1 : 0);
