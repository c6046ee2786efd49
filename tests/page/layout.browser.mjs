// The window's layout in Chromium at a laptop size (1366x768) and a desktop
// size (1920x1080), from a fresh user's files, the workbench shown: for every
// view, every settings section and every library tab, each visible control
// lies inside its column and the window (or inside a pane that scrolls to
// it) and meets no other column; the settings column is 560 px at least and
// the chat beside it 550 px; no word is broken over two lines or sticks
// out of its box (a path may wrap after its separators); every search field
// shows its whole placeholder. Then the composer's menus: one open at a
// time, closed by Escape, a press outside and a change of view, never over
// the top bar. Keeps a screenshot of each state.
import assert from "node:assert/strict";
import { join } from "node:path";
import { chatReady, openPage, parseArgs, waitFor } from "./browser.mjs";
import { LIBRARY_TABS, SECTIONS, SIZES, VIEWS, layoutProblems } from "./page-checks.mjs";

const args = parseArgs(process.argv.slice(2));

async function checkLayout(page, what, shot) {
  const problems = await page.evaluate(layoutProblems);
  await page.screenshot({ path: join(args.artifacts, `${shot}.png`) });
  assert.deepEqual(problems, [], `${what}: ${problems.length} layout problems`);
}

async function showView(page, view) {
  await page.click(`.nav-btn[data-view="${view}"]`);
  await page.waitForFunction((v) => document.querySelector(`#view-${v}.active`) !== null, view);
}

async function sizeRun(size) {
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, viewport: size });
  const { page, address, problems } = session;
  const tag = `${size.width}x${size.height}`;
  try {
    await page.goto(address);
    await chatReady(page);
    await page.waitForSelector(".mvd-workbench");
    assert.equal(await page.isVisible(".mvd-workbench"), true, "the workbench is shown by default");
    for (const view of VIEWS) {
      await showView(page, view);
      if (view === "settings") {
        // Paramètres take the main area: a column of 560 px at least; the
        // chat keeps 550 px beside them where the workbench stays shown
        // (1920 px), which folds where the three do not fit (1366 px).
        const widths = await page.evaluate(() => {
          const width = (selector) => {
            const el = document.querySelector(selector);
            return el === null || getComputedStyle(el).display === "none" ? null : el.getBoundingClientRect().width;
          };
          return { settings: width("#view-settings"), chat: width("#workspaceSplit > .main"), bench: width("#workspaceSplit > .mvd-workbench") };
        });
        assert.ok(widths.settings >= 560, `the settings column at ${tag}: ${JSON.stringify(widths)}`);
        assert.ok(widths.chat >= 550, `the chat beside the settings at ${tag}: ${JSON.stringify(widths)}`);
        assert.equal(widths.bench !== null, size.width >= 1920, `the workbench beside the settings at ${tag}: ${JSON.stringify(widths)}`);
        for (const section of SECTIONS) {
          await page.click(`[data-settings-tab="${section}"]`);
          await page.waitForFunction((s) => document.querySelector(`[data-settings-tab="${s}"]`)?.classList.contains("is-on"), section);
          // Let the section's own loads (inventories, statuses) land first.
          await page.waitForLoadState("networkidle");
          await checkLayout(page, `settings ${section} at ${tag}`, `settings-${section}-${tag}`);
        }
      } else if (view === "library") {
        for (const tab of LIBRARY_TABS) {
          await page.click(`#libraryTabs [data-library="${tab}"]`);
          await page.waitForLoadState("networkidle");
          const marked = await page.$$eval("#libraryTabs [data-library]", (tabs) =>
            tabs.filter((t) => t.classList.contains("is-on") && t.getAttribute("aria-selected") === "true").map((t) => t.dataset.library),
          );
          assert.deepEqual(marked, [tab], `the ${tab} tab alone is marked`);
          // The tabs' colours ease for a moment after a click: the marked
          // one is told apart once that has ended.
          const apart = await page
            .waitForFunction(
              (selected) => {
                const tabs = [...document.querySelectorAll("#libraryTabs [data-library]")];
                const own = tabs.find((t) => t.dataset.library === selected);
                const colour = own && getComputedStyle(own).backgroundColor;
                return tabs.every((t) => t === own || getComputedStyle(t).backgroundColor !== colour);
              },
              tab,
              { timeout: 10000 },
            )
            .then(() => true, () => false);
          assert.equal(apart, true, "the selected tab looks different");
          await checkLayout(page, `library ${tab} at ${tag}`, `library-${tab}-${tag}`);
        }
      } else {
        await page.waitForLoadState("networkidle");
        await checkLayout(page, `${view} at ${tag}`, `${view}-${tag}`);
      }
    }
    assert.deepEqual(problems, []);
  } finally {
    await session.close();
  }
}

// Each library region shows on its tabs only; the hub's rows on Explorer.
async function libraryTabs(page) {
  const shownRegions = () =>
    page.$$eval("#view-library [data-library-part]", (regions) => regions.filter((r) => r.getClientRects().length > 0).map((r) => r.id || r.className));
  const want = {
    installed: ["modelStorage"],
    configurations: ["savedModelsPanel"],
    foryou: ["library-toolbar", "catalogSearch", "catalogFilters", "modelList"],
    recommended: ["catalogProfiles", "modelsRecommended"],
    explore: ["library-toolbar", "catalogSearch", "librarySearch", "librarySearchResults", "hfModelList", "hfAdvancedInstall"],
  };
  await showView(page, "library");
  for (const tab of LIBRARY_TABS) {
    await page.click(`#libraryTabs [data-library="${tab}"]`);
    const regions = (await shownRegions()).map((r) => (r === "" ? "?" : r));
    // An empty region has no box; the ones shown are all the tab's own.
    for (const region of regions) assert.ok(want[tab].includes(region), `${region} shows on the ${tab} tab`);
  }
}

// The composer's menus, at the laptop size.
async function menus() {
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, viewport: SIZES[0] });
  const { page, address, problems } = session;
  const open = () =>
    page.evaluate(() => {
      const menus = { mode: "#modeMenu", model: "#profileMenu", roles: "#composerRoleMenus", context: "#contextUsagePopover" };
      return Object.entries(menus)
        .filter(([, s]) => {
          const el = document.querySelector(s);
          return el !== null && !el.hidden && el.getClientRects().length > 0 && el.getBoundingClientRect().height > 0;
        })
        .map(([name]) => name);
    });
  const triggers = { mode: "#modeTrigger", model: "#profileTrigger", roles: "[data-role-add]", context: "#contextUsageBtn" };
  try {
    await page.goto(address);
    await chatReady(page);
    await page.waitForSelector("[data-role-add]");
    // A tall prompt pushes the composer up: the menus still stay below the top bar.
    await page.fill("#prompt", Array.from({ length: 30 }, (_, i) => `ligne ${i}`).join("\n"));
    const barBottom = await page.$eval(".topbar", (bar) => bar.getBoundingClientRect().bottom);
    for (const [name, trigger] of Object.entries(triggers)) {
      await page.click(trigger);
      await waitFor(async () => (await open()).join() === name, 30000, `${name} alone open`);
      const box = await page.$eval(
        { mode: "#modeMenu", model: "#profileMenu", roles: "#composerRoleMenus", context: "#contextUsagePopover" }[name],
        (el) => {
          const r = el.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(10, r.height / 2));
          return { top: r.top, bottom: r.bottom, onTop: el.contains(hit), hit: `${hit === null ? "nothing" : `${hit.tagName} ${hit.id} ${hit.className}`} at ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)} ${el.getAttribute("style")}` };
        },
      );
      assert.ok(box.top >= barBottom, `the ${name} menu stays below the top bar (${box.top} < ${barBottom})`);
      assert.ok(box.bottom <= SIZES[0].height, `the ${name} menu stays in the window`);
      assert.ok(box.onTop, `the ${name} menu floats above the page (${box.hit} is on top)`);
      await page.screenshot({ path: join(args.artifacts, `menu-${name}.png`) });
    }
    // Escape closes the open menu and stays in the chat.
    await page.keyboard.press("Escape");
    await waitFor(async () => (await open()).length === 0, 30000, "Escape closes the menu");
    // A press outside closes it.
    for (const name of ["mode", "model", "roles", "context"]) {
      await page.click(triggers[name]);
      await waitFor(async () => (await open()).join() === name, 30000, `${name} open again`);
      await page.mouse.click(700, 300);
      await waitFor(async () => (await open()).length === 0, 30000, `a press outside closes the ${name} menu`);
    }
    // A change of view closes it.
    for (const name of ["mode", "model", "roles", "context"]) {
      await page.click(triggers[name]);
      await waitFor(async () => (await open()).join() === name, 30000, `${name} open before the view changes`);
      // By the keyboard, so that no press outside closes it first.
      await page.focus('.nav-btn[data-view="tasks"]');
      await page.keyboard.press("Enter");
      await page.waitForSelector("#view-tasks.active");
      await showView(page, "chat");
      assert.deepEqual(await open(), [], `the ${name} menu closed with the view change`);
    }
    await libraryTabs(page);
    assert.deepEqual(problems, []);
  } finally {
    await session.close();
  }
}

let failed = false;
try {
  for (const size of SIZES) await sizeRun(size);
  await menus();
  console.log("layout page: ok");
} catch (error) {
  failed = true;
  console.error(error);
}
process.exit(failed ? 1 : 0);
