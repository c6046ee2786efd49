// Shared set-up of the page's browser tests: a scratch data folder, mvd-ipc
// --serve in its own process group, and Debian's Chromium through
// playwright-core with a fresh profile. Everything started here is stopped
// by close(), on every path.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

export const SKIP = 77;
export const CHROMIUM = "/usr/bin/chromium";
export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--no-first-run",
  "--disable-sync",
  "--disable-quic",
];

export function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) args[argv[i].replace(/^--/, "")] = argv[i + 1];
  return args;
}

// Under CI (./dev test with CI=true) whatever ./dev installs must be there.
function skip(reason) {
  if (process.env.MVD_REQUIRE_DEV_DEPENDENCIES === "1") {
    console.log(`FAILED: ${reason}; it is missing under CI, where ./dev installs it`);
    process.exit(1);
  }
  console.log(`SKIPPED: ${reason}`);
  process.exit(SKIP);
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

function startServer(mvdIpc, dataDir, serveArgs, machineArgs, onboardingState) {
  // The capability probe's limits stretched: the tests' real llama-server
  // shares the machine with the rest of the suite (and, under --load, the
  // load), and a slow answer must not decide a test.
  const child = spawn(mvdIpc, ["--probe-time-scale", "8", ...machineArgs, "--serve", ...serveArgs], {
    // The runner (mvd-scratch-run) gave this process scratch folders; each
    // session's files beside the data folder stay its own as well.
    env: {
      ...process.env,
      MVD_DATA_DIR: dataDir,
      LOCALAPPDATA: join(dataDir, "..", "localappdata"),
      ...(onboardingState === "" ? {} : { MVD_ONBOARDING_STATE: onboardingState }),
    },
    stdio: ["pipe", "pipe", "pipe"],
    detached: true,
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const address = new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const line = out.split("\n")[0];
      if (out.includes("\n")) resolve(line.trim());
    });
    child.on("exit", (code) => reject(new Error(`mvd-ipc --serve exited with ${code}: ${stderr}`)));
    child.on("error", reject);
  });
  return { child, address, stderr: () => stderr };
}

function killGroup(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const hard = setTimeout(() => {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {}
    }, 3000);
    child.once("exit", () => {
      clearTimeout(hard);
      resolve();
    });
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      clearTimeout(hard);
      resolve();
    }
  });
}

// serveArgs go to mvd-ipc after --serve (--dialog-answer PATH: what the
// window's open dialog answers), machineArgs before it (--sys-root DIR and
// the other machine options); chromiumArgs are added to Chromium's own.
// `onboarded`: the user went through the first-run wizard once (its record
// lies beside the data folder, which stays fresh), so that it does not
// cover the page; false for the tests of the wizard itself.
// prepare(dataDir) writes what is to be in the data folder before mvd-ipc starts.
// dataDir: a data folder of the test's own, kept on close, so that a second
// session starts the program again on the first one's files.
export async function openPage({ mvdIpc, web, artifacts, viewport = { width: 1360, height: 840 }, serveArgs = [], machineArgs = [], chromiumArgs = [], onboarded = true, prepare = () => {}, dataDir: ownData = "" }) {
  if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is not installed (./dev installs the chromium package)`);
  let playwright;
  try {
    playwright = createRequire(join(web, "package.json"))("playwright-core");
  } catch {
    skip("playwright-core is not installed in web/node_modules (./dev runs npm ci)");
  }
  mkdirSync(artifacts, { recursive: true });
  const scratch = mkdtempSync(join(tmpdir(), "mvd-page-"));
  const dataDir = ownData === "" ? join(scratch, "data") : ownData;
  mkdirSync(dataDir, { recursive: true });
  let onboardingState = "";
  if (onboarded) {
    onboardingState = join(scratch, "onboarding-state.json");
    writeFileSync(onboardingState, JSON.stringify({ schema: 1, completed: true, profile: "balanced" }));
  }
  prepare(dataDir);
  const server = startServer(mvdIpc, dataDir, serveArgs, machineArgs, onboardingState);
  let context = null;
  const close = async () => {
    if (context !== null) await withTimeout(context.close(), 30000, "closing Chromium").catch(() => {});
    await killGroup(server.child);
    rmSync(scratch, { recursive: true, force: true });
  };
  try {
    const address = await withTimeout(server.address, 60000, "mvd-ipc --serve");
    context = await playwright.chromium.launchPersistentContext(join(scratch, "profile"), {
      executablePath: CHROMIUM,
      headless: true,
      args: [...CHROMIUM_ARGS, ...chromiumArgs],
      viewport,
      timeout: 60000,
    });
    // Bounds against a hang only: a loaded machine may take many seconds
    // for a step that takes milliseconds on a quiet one.
    context.setDefaultTimeout(45000);
    const page = context.pages()[0] ?? (await context.newPage());
    const problems = [];
    page.on("console", (message) => {
      if (message.type() === "error") problems.push(`console error: ${message.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    return { page, context, address, problems, dataDir, close, serverPid: server.child.pid };
  } catch (error) {
    await close();
    throw error;
  }
}

// Calls a command through the page's bridge events, as invokeCommand does,
// so the answer comes from the real dispatcher behind the page.
export function bridgeCall(page, cmd, callArgs = {}) {
  return page.evaluate(
    ({ cmd, callArgs }) =>
      new Promise((resolve) => {
        const id = 700000 + Math.floor(Math.random() * 100000);
        const onReply = (event) => {
          const reply = JSON.parse(event.detail);
          if (reply.id !== id) return;
          document.removeEventListener("mvd-bridge-reply", onReply);
          resolve(reply);
        };
        document.addEventListener("mvd-bridge-reply", onReply);
        document.dispatchEvent(new CustomEvent("mvd-bridge-call", { detail: JSON.stringify({ id, cmd, args: callArgs }) }));
        setTimeout(() => resolve({ timeout: true }), 30000);
      }),
    { cmd, callArgs },
  );
}

// Waits until check() (sync or async) gives a truthy value and returns it;
// a check that throws counts as not yet. Fails after timeout ms, with the
// last error if there was one.
export async function waitFor(check, timeout, what) {
  const end = Date.now() + timeout;
  for (;;) {
    let value;
    let error = null;
    try {
      value = await check();
    } catch (e) {
      error = e;
    }
    if (value) return value;
    if (Date.now() > end) assert.fail(`${what}: not within ${timeout} ms${error === null ? "" : ` (${error})`}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A gate for a watched call: while held, `passed()` waits for the release,
// so the page's waiting state stays until the test has seen it, however
// slow the machine.
export function callGate() {
  let held = null;
  let open = () => {};
  return {
    hold() {
      held = new Promise((r) => (open = r));
    },
    passed: () => held ?? Promise.resolve(),
    release() {
      open();
      held = null;
    },
  };
}

// Records every /ipc call the page makes (its body: cmd, args); a handler
// named by command may answer the call itself (route, body).
export async function watchIpc(page, handlers = {}) {
  const calls = [];
  await page.route("**/ipc", async (route) => {
    let body = {};
    try {
      body = JSON.parse(route.request().postData() ?? "{}");
    } catch {}
    calls.push(body);
    const handler = handlers[body.cmd];
    if (handler !== undefined) return handler(route, body);
    return route.continue();
  });
  return calls;
}

// Answers an intercepted /ipc call with a value, as the bridge would.
export function answerIpc(route, value) {
  return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, value }) });
}

// The chat view is ready once the conversations are loaded.
// Exits as skipped unless llama-server and the managed runtime package
// beside mvd-ipc are there (a failure under CI).
export function requireLocalRuntime(mvdIpc) {
  const server = process.env.MVD_LLAMA_SERVER ?? "";
  const runtimeDir = join(dirname(mvdIpc), "mvd-local-gguf");
  if (server !== "" && existsSync(server) && existsSync(join(runtimeDir, "runtime-manifest.json"))) return;
  if (process.env.MVD_REQUIRE_DEV_DEPENDENCIES === "1") assert.fail("no llama-server or managed runtime package under CI");
  console.log("skipped: MVD_LLAMA_SERVER or the managed runtime package is missing");
  process.exit(SKIP);
}

export async function chatReady(page) {
  await page.waitForSelector(".app-shell");
  await page.waitForFunction(() => document.documentElement.dataset.conversationsReady === "true", null, { timeout: 60000 });
}

// Waits for the end of the running turn: its answer is drawn before the
// turn ends, and the page takes no new message (a send is dropped) until
// then.
export async function turnEnded(page, timeout = 60000) {
  await page.waitForFunction(() => document.getElementById("sendBtn")?.textContent !== "Arrêter", null, { timeout });
}

// The composer's mode menu on `mode` ("ask" or "agent").
export async function chooseMode(page, mode) {
  const label = { ask: "Question", agent: "Agent" }[mode];
  await page.click("#modeTrigger");
  await page.click(`#modeMenu .mode-option[data-mode="${mode}"]`);
  await page.waitForFunction((want) => document.getElementById("modeLabel")?.textContent === want, label);
}

// The composer's model menu in `mode` gives `model` to the mode's role
// (Discussion for "ask", Agent for "agent").
export async function chooseComposerModel(page, mode, model) {
  await chooseMode(page, mode);
  await page.click("#profileTrigger");
  const row = page.locator(`#profileMenu [data-choose-model="${model}"]`);
  await row.waitFor();
  await row.click();
  await page.waitForSelector("#profileMenu", { state: "hidden" });
}

export async function typeAndSend(page, text) {
  await page.click("#prompt");
  await page.fill("#prompt", text);
  await page.press("#prompt", "Enter");
}

// The first answer drawn in the open chat, as soon as it is: its text and
// whether it is a notice.
export async function firstAnswer(page, timeout = 120000) {
  const answer = await page.waitForFunction(() => {
    const node = document.querySelector("#messages .chat-message.assistant:not(.pending)");
    return node === null ? null : { text: node.querySelector(".chat-message-body")?.textContent ?? "", notice: node.classList.contains("notice") };
  }, null, { timeout });
  return answer.jsonValue();
}

// Asks a question in the open chat and waits for its one answer; an empty
// sample (the tiny model's unseeded sampling) starts a new chat and asks
// again, at most three times. Returns the answer's text and whether it is
// a notice.
export async function askLocalModel(page, question) {
  const answered = async () => {
    await page.waitForFunction(
      () => document.querySelectorAll("#messages .chat-message.assistant:not(.pending)").length === 1,
      null,
      { timeout: 240000 },
    );
    // The question asked again after an empty sample must not meet the turn
    // that drew it.
    await turnEnded(page);
    return page.evaluate(() => {
      const node = document.querySelector("#messages .chat-message.assistant:not(.pending)");
      return { text: node?.querySelector(".chat-message-body")?.textContent ?? "", notice: node?.classList.contains("notice") ?? true };
    });
  };
  await typeAndSend(page, question);
  let answer = await answered();
  for (let again = 0; again < 3 && answer.notice && /vide/i.test(answer.text); again++) {
    await page.click("#newChatBtn");
    await page.waitForFunction(() => document.querySelectorAll("#messages .chat-message").length === 0);
    await typeAndSend(page, question);
    answer = await answered();
  }
  return answer;
}

// The composer's context-usage popover, opened by its button until `part`
// shows, and closed.
export async function openContextUsage(page, part = ".context-usage-head") {
  if (await page.isHidden("#contextUsagePopover")) await page.click("#contextUsageBtn");
  await page.waitForSelector(`#contextUsagePopover ${part}`);
}

export async function closeContextUsage(page) {
  if (!(await page.isHidden("#contextUsagePopover"))) await page.click("#contextUsageBtn");
}

// Waits until the element's text is want; the failure says what it holds.
export async function textBecomes(page, selector, want, timeout = 45000) {
  await page
    .waitForFunction(({ selector, want }) => document.querySelector(selector)?.textContent === want, { selector, want }, { timeout })
    .catch(async () => assert.fail(`${selector}: want "${want}", has "${await page.textContent(selector).catch(() => "")}"`));
}

// Clicks the control until the click reaches it. Playwright looks at what
// lies under the pointer only as the press goes down: when the layout
// moves before the release (the chat column settling after a validation's
// end, a region drawn late beside a form), the click goes to an element
// around the control, or the press goes into a frame, which that look does
// not see; the click is reported done though the control never got it. The
// page tells whether it got it; what the click does is checked after.
export async function clickReaching(page, selector, target) {
  const end = Date.now() + 60000;
  for (;;) {
    await page.evaluate((target) => {
      window.mvdClickTarget = target;
      window.mvdClickReached = false;
      window.mvdClickWatch ??= (event) => {
        if (event.target instanceof Element && event.target.closest(window.mvdClickTarget) !== null) window.mvdClickReached = true;
      };
      document.addEventListener("click", window.mvdClickWatch, true);
    }, target);
    await page.click(selector);
    if (await page.evaluate(() => window.mvdClickReached)) return;
    if (Date.now() > end) assert.fail(`no click reached ${target}`);
  }
}

// Selects `value` in a list once the list offers it (its options may come later).
export async function chooseOption(page, selector, value) {
  await page.waitForFunction(({ selector, value }) => [...(document.querySelector(selector)?.options ?? [])].some((o) => o.value === value), { selector, value });
  await page.selectOption(selector, value);
}

// The labels of the first-run wizard's shown controls that lie outside the
// window.
export function wizardControlsOutside(page) {
  return page.$$eval("#onboarding button, #onboarding input, #onboarding select", (nodes) =>
    nodes
      .filter((n) => n.getClientRects().length > 0)
      .map((n) => [n.textContent.trim() || n.value, n.getBoundingClientRect()])
      .filter(([, r]) => r.left < 0 || r.top < 0 || r.right > window.innerWidth + 1 || r.bottom > window.innerHeight + 1)
      .map(([label]) => label),
  );
}

// Runs a test's main and exits with its result: 0 once it passed, 1 with
// the error once it failed; with a name, a line that says which (and where
// the screenshots went).
export function runMain(main, name = "", artifacts = "") {
  main().then(
    () => {
      if (name !== "") console.log(`${name}: passed${artifacts === "" ? "" : `; screenshots in ${artifacts}`}`);
      process.exit(0);
    },
    (error) => {
      if (name !== "") console.error(`${name}: failed`);
      console.error(error);
      process.exit(1);
    },
  );
}
