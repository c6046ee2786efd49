// A dependency change in Chromium over the real dispatcher (mvd-ipc
// --serve). The agent role is the managed runtime with the tiny GGUF, whose
// llama-server is the scripted agent stand-in (mvd-http-peer --stand-in
// agent); the package registries are the loopback stand-in
// (mvd-package-registry); the workspace is the apply sandbox root. The front
// turn routes the message as a task, the agent calls dependency_add, and the
// task stops at the approval panel; "Autoriser pour cette tâche" installs
// the package with real npm (or cargo) into the run's workspace, starts the
// follow-up run with its input, and the result shows the dependency card.
// Screenshots go to the artifacts folder.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { homedir, tmpdir, userInfo } from "node:os";
import { delimiter, join } from "node:path";
import { agentModelTurns, openAgentChat, standInPackage, startAgentModelHub, taskChats } from "./agent-stand-in.mjs";
import { bridgeCall, openPage, parseArgs, turnEnded, typeAndSend, waitFor, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));

function onPath(program) {
  return (process.env.PATH ?? "").split(delimiter).some((d) => d !== "" && existsSync(join(d, program)));
}

// The front turn's answer: one task.
function frontTask(objective) {
  const draft = {
    task_type: "CODE_CHANGE",
    objective,
    preserve: [],
    scope_hints: [],
    validation_intent: [],
    subtasks: [],
    clarification_needed: false,
    clarification_question: null,
  };
  return { content: JSON.stringify({ route: "TASK", reply: "Je prépare la tâche.", task_drafts: [draft] }) };
}

const add = (ecosystem, name) => ({
  content: null,
  tool_calls: [{ id: "call_1", name: "dependency_add", arguments: JSON.stringify({ ecosystem, name }) }],
  finish_reason: "tool_calls",
});

// The registry stand-in with the releases given; its base URL.
async function startRegistry(publish) {
  const child = spawn(args["package-registry"], publish, { stdio: ["pipe", "pipe", "inherit"], detached: true });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  const base = await waitFor(() => (out.includes("\n") ? out.split("\n")[0].trim() : null), 30000, "mvd-package-registry");
  const stop = () => {
    try {
      child.stdin.end();
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  };
  return { base, stop };
}

// One task in a fresh session: the message, the approval panel, the
// approval and the follow-up run. Gives what the checks need.
async function dependencyTask(name, { setup, publish, script, request, files, installed, refuse = false }) {
  const scratch = realpathSync(mkdtempSync(join(tmpdir(), `mvd-dependency-page-${name}-`)));
  const workspace = join(scratch, "projet");
  mkdirSync(workspace, { recursive: true });
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(join(workspace, path, ".."), { recursive: true });
    writeFileSync(join(workspace, path), content);
  }
  const runtimeDir = join(scratch, "runtime");
  standInPackage(runtimeDir, args["http-peer"], [], agentModelTurns(script));
  const registry = await startRegistry(publish);
  const saved = { ...process.env };
  Object.assign(process.env, {
    MVD_MANAGED_RUNTIME_DIR: runtimeDir,
    MVD_LOCAL_RUNTIME_FILE: join(scratch, "local-runtime.json"),
    MVD_APPLY_SANDBOX: workspace,
    MVD_NPM_REGISTRY_URL: registry.base,
    MVD_CRATES_REGISTRY_URL: registry.base,
    CARGO_TERM_COLOR: "never",
  });
  writeFileSync(process.env.MVD_LOCAL_RUNTIME_FILE, JSON.stringify({ backend: "cpu" }));
  const stopHub = await startAgentModelHub(args["hub-peer"], args["tiny-gguf"]);
  // npm reads its settings from the home folder; no retry against loopback.
  writeFileSync(join(process.env.HOME ?? homedir(), ".npmrc"), "fetch-retries=0\nupdate-notifier=false\n");
  setup?.(scratch, registry.base);

  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, serveArgs: ["--dialog-answer", workspace] });
  const { page, address, problems, close } = session;
  const calls = await watchIpc(page);
  try {
    await openAgentChat(page, address, { workspace, autonomy: "approve_task" });

    await typeAndSend(page, request);
    await page.waitForSelector("#messages .task-result .dependency-approval", { timeout: 90000 });
    await turnEnded(page, 30000);
    const panel = await page.$eval("#messages .task-result .dependency-approval", (n) => ({
      title: n.querySelector("h4")?.textContent ?? "",
      requests: [...n.querySelectorAll(".dependency-request")].map((e) => e.textContent),
      source: n.querySelector(".dependency-source")?.textContent ?? "",
      scripts: [...n.querySelectorAll(".dependency-scripts")].map((e) => e.textContent),
      buttons: [...n.querySelectorAll("button")].map((b) => b.textContent),
    }));
    const stopped = await page.$eval("#messages .task-result", (n) => n.dataset.stopped);
    await page.screenshot({ path: join(args.artifacts, `dependency-${name}-approval.png`) });

    if (refuse) {
      await page.click("#messages .task-result .dependency-refuse");
      await page.waitForFunction(() => document.querySelector(".dependency-approval") === null, null, { timeout: 45000 });
      await waitFor(() => calls.some((c) => c.cmd === "dependency_refuse"), 30000, "dependency_refuse");
      // Nothing is left to approve for the task, and nothing was installed.
      const taskId = calls.find((c) => c.cmd === "dependency_refuse").args.taskId;
      const late = await bridgeCall(page, "dependency_approve", { requestId: "late", taskId, workspace });
      assert.deepEqual(problems, [], "no console error");
      installed(workspace);
      return { workspace, panel, stopped, refused: calls.find((c) => c.cmd === "dependency_refuse"), late, calls };
    }

    // The user approves while another folder is selected (from the
    // workbench's path editor): the run's own workspace is the one sent.
    const elsewhere = join(scratch, "ailleurs");
    mkdirSync(elsewhere);
    await page.click(".awb-workspace-btn");
    await page.fill(".awb-workspace-field", elsewhere);
    await page.press(".awb-workspace-field", "Enter");
    await page.waitForFunction(() => document.getElementById("workspaceName")?.textContent === "ailleurs", null, { timeout: 30000 });
    const answered = page.waitForResponse(
      (res) => res.url().endsWith("/ipc") && (res.request().postData() ?? "").includes('"cmd":"dependency_approve"'),
      { timeout: 150000 },
    );
    await page.click("#messages .task-result .dependency-approve");
    const approval = await (await answered).text();
    assert.ok(!approval.includes('"ok":false'), `the approval failed: ${approval}`);
    await page.waitForSelector("#messages .task-result .dependency-card", { timeout: 120000 });
    await page.waitForFunction(() => document.querySelectorAll("#messages .task-result").length >= 2, null, { timeout: 90000 });
    // The follow-up's own finish: the first run's came before the approval.
    await waitFor(() => {
      const approvedAt = calls.findIndex((c) => c.cmd === "dependency_approve");
      return approvedAt >= 0 && calls.slice(approvedAt + 1).some((c) => c.cmd === "runtime_task_finish");
    }, 60000, "the follow-up's finish");
    const card = await page.$$eval("#messages .task-result", (cards) => {
      const last = cards[cards.length - 1];
      const c = last.querySelector(".dependency-card");
      return {
        lines: c ? [...c.querySelectorAll(".dependency-line")].map((e) => e.textContent) : [],
        scripts: c ? [...c.querySelectorAll(".dependency-scripts")].map((e) => e.textContent) : [],
        technical: c?.querySelector(".dependency-technical pre")?.textContent ?? "",
        panels: document.querySelectorAll(".dependency-approval").length,
        stopped: last.dataset.stopped,
      };
    });
    await page.screenshot({ path: join(args.artifacts, `dependency-${name}-card.png`) });
    const approve = calls.find((c) => c.cmd === "dependency_approve");
    const evaluations = calls.filter((c) => c.cmd === "runtime_task_evaluate");
    assert.deepEqual(problems, [], "no console error");
    installed(workspace);
    return { workspace, panel, stopped, card, approve, evaluations, chats: taskChats(runtimeDir) };
  } finally {
    await close();
    stopHub();
    registry.stop();
    for (const key of Object.keys(process.env)) if (!(key in saved)) delete process.env[key];
    Object.assign(process.env, saved);
    rmSync(scratch, { recursive: true, force: true });
  }
}

const NPM_REQUEST = "Ajoute   left-pad\tau projet";
const NPM_INPUT =
  "La dépendance left-pad 1.3.0 est installée pour cette tâche. Ne rappelle pas dependency_add. Écris le code demandé " +
  "en important ./node_modules/left-pad/dist/index.js. N'ajoute pas de script de test. Demande d'origine: Ajoute left-pad au projet";

function checkFollowUp(r, input) {
  assert.equal(r.approve.args.workspace, r.workspace, "the run's workspace, not the one selected now");
  assert.deepEqual(Object.keys(r.approve.args), ["requestId", "taskId", "workspace"]);
  const followUp = r.evaluations[r.evaluations.length - 1].args.request;
  assert.equal(followUp.user_input, input);
  assert.equal(followUp.mode, "agent");
  assert.equal(followUp.autonomy, "approve_task");
  assert.equal(followUp.workspace, r.workspace);
  assert.deepEqual(followUp.conversation, []);
  assert.equal(followUp.request_id, r.approve.args.requestId);
  assert.equal(followUp.task_id, r.approve.args.taskId);
  // The model's last request is the follow-up's, with that input.
  const last = JSON.parse(r.chats[r.chats.length - 1].body);
  assert.ok(
    last.messages.some((m) => m.role === "user" && typeof m.content === "string" && m.content.includes(input)),
    "the follow-up input reached the model",
  );
  assert.equal(r.card.panels, 0, "the answered panel is gone");
}

async function npmScenario() {
  const r = await dependencyTask("npm", {
    publish: ["--npm", "left-pad", "1.3.0", JSON.stringify({ main: "dist/index.js", module: "dist/index.js" })],
    script: [frontTask("Ajouter left-pad"), add("npm", "left-pad"), { content: "left-pad est prêt." }],
    request: NPM_REQUEST,
    files: { "package.json": '{\n  "name": "projet",\n  "version": "1.0.0",\n  "private": true\n}\n' },
    installed: (workspace) => {
      assert.ok(readFileSync(join(workspace, "package.json"), "utf8").includes('"left-pad": "1.3.0"'));
      assert.ok(existsSync(join(workspace, "package-lock.json")));
      assert.ok(existsSync(join(workspace, "node_modules", "left-pad", "package.json")));
    },
  });
  assert.equal(r.stopped, "dependency-approval");
  assert.deepEqual(r.panel, {
    title: "Autorisation supplémentaire requise",
    requests: ["npm · left-pad → 1.3.0"],
    source: "Source : Registre npm",
    scripts: ["Scripts d'installation : Bloqués"],
    buttons: ["Autoriser pour cette tâche", "Refuser", "Arrêter la tâche"],
  });
  checkFollowUp(r, NPM_INPUT);
  assert.deepEqual(r.card.lines, ["+ left-pad 1.3.0"]);
  assert.deepEqual(r.card.scripts, ["Scripts d'installation : Bloqués"]);
  assert.equal(r.card.technical, "npm install --ignore-scripts --save-exact");
}

// "Refuser" drops the parked request: nothing is installed and a later
// approval finds nothing to carry out.
async function refusalScenario() {
  const manifest = '{\n  "name": "projet",\n  "private": true\n}\n';
  const r = await dependencyTask("refuse", {
    publish: ["--npm", "left-pad", "1.3.0", JSON.stringify({ main: "dist/index.js", module: "dist/index.js" })],
    script: [frontTask("Ajouter left-pad"), add("npm", "left-pad")],
    request: NPM_REQUEST,
    files: { "package.json": manifest },
    refuse: true,
    installed: (workspace) => {
      assert.equal(readFileSync(join(workspace, "package.json"), "utf8"), manifest);
      assert.ok(!existsSync(join(workspace, "node_modules")));
      assert.ok(!existsSync(join(workspace, "package-lock.json")));
    },
  });
  assert.equal(r.stopped, "dependency-approval");
  assert.deepEqual(Object.keys(r.refused.args), ["taskId"]);
  assert.equal(r.late.ok, false, JSON.stringify(r.late));
  assert.ok(JSON.stringify(r.late).includes("aucune dépendance en attente"), JSON.stringify(r.late));
  assert.ok(!r.calls.some((c) => c.cmd === "dependency_approve" && c.args.requestId !== "late"));
}

const CARGO_INPUT =
  "La dépendance demo-lib 0.1.0 est ajoutée à Cargo.toml pour cette tâche. Ne rappelle pas dependency_add. Utilise la " +
  "crate demo-lib dans le code demandé. Demande d'origine: Ajoute la crate demo-lib";
const CARGO_SCRIPTS =
  "Scripts d'installation : Non bloqués : les scripts de construction de la crate s'exécutent à la prochaine compilation.";

async function cargoScenario() {
  const r = await dependencyTask("cargo", {
    publish: ["--crate", "demo-lib", "0.1.0"],
    script: [frontTask("Ajouter demo-lib"), add("cargo", "demo-lib"), { content: "demo-lib est prête." }],
    request: "Ajoute la crate demo-lib",
    files: {
      "Cargo.toml": '[package]\nname = "projet"\nversion = "0.1.0"\nedition = "2021"\n\n[dependencies]\n',
      "src/lib.rs": "",
    },
    // Cargo's crates-io goes to the stand-in's sparse index; the real
    // toolchains stay where rustup keeps them.
    setup: (scratch, base) => {
      const cargoHome = join(scratch, "cargo");
      mkdirSync(cargoHome, { recursive: true });
      writeFileSync(
        join(cargoHome, "config.toml"),
        `[source.crates-io]\nreplace-with = "standin"\n\n[source.standin]\nregistry = "sparse+${base}/index/"\n\n[net]\nretry = 0\n`,
      );
      const realHome = userInfo().homedir;
      if (process.env.RUSTUP_HOME === undefined && existsSync(join(realHome, ".rustup")))
        process.env.RUSTUP_HOME = join(realHome, ".rustup");
      process.env.CARGO_HOME = cargoHome;
    },
    installed: (workspace) => {
      assert.ok(readFileSync(join(workspace, "Cargo.toml"), "utf8").includes('demo-lib = "0.1.0"'));
    },
  });
  assert.equal(r.stopped, "dependency-approval");
  assert.deepEqual(r.panel, {
    title: "Autorisation supplémentaire requise",
    requests: ["cargo · demo-lib → 0.1.0"],
    source: "Source : Registre crates.io",
    scripts: [CARGO_SCRIPTS],
    buttons: ["Autoriser pour cette tâche", "Refuser", "Arrêter la tâche"],
  });
  checkFollowUp(r, CARGO_INPUT);
  assert.deepEqual(r.card.lines, ["+ demo-lib 0.1.0"]);
  assert.deepEqual(r.card.scripts, [CARGO_SCRIPTS]);
  assert.equal(r.card.technical, "cargo add demo-lib@0.1.0");
}

async function main() {
  mkdirSync(args.artifacts, { recursive: true });
  await npmScenario();
  console.log("ok: npm approval, install, follow-up and card");
  await refusalScenario();
  console.log("ok: a refusal installs nothing");
  if (onPath("cargo")) {
    await cargoScenario();
    console.log("ok: cargo approval, cargo add, follow-up and card");
  } else {
    console.log("cargo is not installed: the cargo scenario is not run");
  }
}

main().then(
  () => {
    console.log(`page.DependencyInChromium: passed; screenshots in ${args.artifacts}`);
    process.exit(0);
  },
  (error) => {
    console.error(error);
    console.log("page.DependencyInChromium: failed");
    process.exit(1);
  },
);
