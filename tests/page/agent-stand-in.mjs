// The agent's model for page tests: a managed runtime package whose
// llama-server is the scripted agent stand-in (mvd-http-peer --stand-in
// agent, started by the real launcher with the port and context it is
// given), the tiny GGUF installed from the hub stand-in and made the agent
// role's model through the window, its proof from « Tester le modèle »,
// and the chats the stand-in recorded.
import { createHash } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { chatReady, chooseComposerModel, chooseMode, textBecomes } from "./browser.mjs";
import { installTinyFromHub, startTinyHub } from "./peers.mjs";

// The workspace file the scripted tasks fix, before and after their patch.
export const TOTAL_BEFORE = "function total(a, b) {\n  return a - b;\n}\n";
export const TOTAL_AFTER = "function total(a, b) {\n  return a + b;\n}\n";

// A code change's task draft, as the front turn gives it.
export function codeChangeDraft(objective, scope) {
  return {
    task_type: "CODE_CHANGE",
    objective,
    preserve: [],
    scope_hints: scope,
    validation_intent: [],
    subtasks: [],
    clarification_needed: false,
    clarification_question: null,
  };
}

export const FIX_TOTAL = codeChangeDraft("Corriger la fonction total de src/app.js", ["src/app.js"]);

// The five turns a capable model answers the program's capability probe
// with, in the probe's order: chat, forced call, second call, closing,
// image.
export const PROBE_TURNS = [
  { content: "OK" },
  { content: "", tool_calls: [{ id: "call-1", name: "mvd_capability_probe", arguments: '{"token":"probe"}' }], finish_reason: "tool_calls" },
  { content: "", tool_calls: [{ id: "call-2", name: "mvd_capability_probe", arguments: '{"token":"probe"}' }], finish_reason: "tool_calls" },
  { content: "done" },
  { content: "Red." },
];

// The first words of the probe's requests (its chat, its tool turns and its
// image), by which a record tells them from the task's.
const PROBE_OPENINGS = ["Reply with OK", "You must call the provided tool", "What is the color of the square?"];

function isProbeRequest(request) {
  try {
    const first = JSON.parse(request.body).messages?.find((m) => m.role === "user")?.content;
    const text = typeof first === "string" ? first : Array.isArray(first) ? (first.find((p) => p.type === "text")?.text ?? "") : "";
    return PROBE_OPENINGS.some((opening) => text.startsWith(opening));
  } catch {
    return false;
  }
}

// The agent model's file, a name of its own: a test elsewhere that stops its
// "tiny.gguf" stops every server of ours serving a file of that name.
export const AGENT_FILE = "agent-page-Q8_0.gguf";

// The turns of the agent model's servers for a page test whose user
// installs and tests the model through the window (chooseAgentModel): the
// probe's, then `script`, carried on across the servers' starts (a context
// change or a test again restarts the server): standInPackage's byModel.
export const agentModelTurns = (script) => ({ [AGENT_FILE]: [...PROBE_TURNS, ...script] });

// The hub stand-in serving AGENT_FILE, for the program started next; gives
// its stop().
export async function startAgentModelHub(hubPeer, tinyGguf) {
  const hub = startTinyHub(hubPeer, tinyGguf, [AGENT_FILE]);
  process.env.MVD_HF_HUB_URL = await hub.url();
  return hub.stop;
}

// useStandInRuntime with agentModelTurns(script), and the hub: gives the
// package's folder and the hub's stop().
export async function agentModelStandIn(scratch, { httpPeer, hubPeer, tinyGguf }, script) {
  const runtimeDir = useStandInRuntime(scratch, httpPeer, [], agentModelTurns(script));
  return { runtimeDir, stop: await startAgentModelHub(hubPeer, tinyGguf) };
}

// The task's chat requests that the agent model's servers recorded, in
// order, the probe's left out.
export function taskChats(runtimeDir) {
  return agentChats(runtimeDir, AGENT_FILE).filter((r) => !isProbeRequest(r));
}

// The front turn's answer routing the message as one task.
export function taskRoute(reply, draft = FIX_TOTAL) {
  return JSON.stringify({ route: "TASK", reply, task_drafts: [draft] });
}

// The scripted turns: the front turn's routing, a read of src/app.js (held
// `delay` ms), a patch proposing `edits`, and the one fixing total.
export const frontTask = (reply, draft = FIX_TOTAL) => ({ content: taskRoute(reply, draft) });

export const readTurn = (id, delay = 0) => ({
  content: null,
  tool_calls: [{ id, name: "read_file", arguments: JSON.stringify({ path: "src/app.js" }) }],
  finish_reason: "tool_calls",
  delay_ms: delay,
});

export const patchTurn = (edits) => ({
  content: null,
  tool_calls: [{ id: "call_p", name: "propose_patch", arguments: JSON.stringify({ edits }) }],
  finish_reason: "tool_calls",
});

export const FIX_TOTAL_PATCH = patchTurn([
  {
    path: "src/app.js",
    operation: "modify",
    rationale: "total additionne ses deux termes",
    replacements: [{ old_text: "return a - b;", new_text: "return a + b;" }],
  },
]);

// The stand-in's package in scratch/runtime as the program's managed
// runtime, on a machine with the CPU backend only; gives the package's folder.
export function useStandInRuntime(scratch, httpPeer, script, byModel = {}, options = {}) {
  const runtimeDir = join(scratch, "runtime");
  standInPackage(runtimeDir, httpPeer, script, byModel, options);
  process.env.MVD_MANAGED_RUNTIME_DIR = runtimeDir;
  process.env.MVD_LOCAL_RUNTIME_FILE = join(scratch, "local-runtime.json");
  writeFileSync(process.env.MVD_LOCAL_RUNTIME_FILE, JSON.stringify({ backend: "cpu" }));
  return runtimeDir;
}

// The package in `dir`; `script` is the stand-in's JSON array of turns.
// With `byModel` ({file name: turns}), a server started for one of those
// model files plays that file's turns instead, carrying on across its
// starts from the first turn no earlier server of the file has taken, and
// records into record-<file name>.jsonl. With `tokenizer`, its /tokenize
// counts one token per four characters (a calibration's fill needs one).
export function standInPackage(dir, httpPeer, script, byModel = {}, { tokenizer = false } = {}) {
  mkdirSync(join(dir, "bin"), { recursive: true });
  const server = join(dir, "bin", "llama-server");
  writeFileSync(
    server,
    [
      "#!/bin/sh",
      'here=$(dirname "$0")',
      'case "$1" in',
      '  --help) cat "$here/help.txt"; exit 0;;',
      "  --list-devices) echo 'Available devices:'; exit 0;;",
      "esac",
      "port=''; ctx=''; model=''",
      'while [ $# -gt 0 ]; do',
      '  case "$1" in --port) port="$2"; shift;; --ctx-size) ctx="$2"; shift;; -m|--model) model="$2"; shift;; esac',
      "  shift",
      "done",
      `printf '{"n_ctx":%s}' "$ctx" > "$here/props.json"`,
      'script="$here/script.json"; record="$here/record.jsonl"',
      'name=$(basename "$model")',
      'if [ -n "$model" ] && [ -f "$here/turns-$name.jsonl" ]; then',
      '  record="$here/record-$name.jsonl"; touch "$record"',
      `  taken=$(grep -c '"path":"/v1/chat/completions"' "$record")`,
      '  script="$here/script-$name-$port-$$.json"',
      `  { printf '['; tail -n +$((taken + 1)) "$here/turns-$name.jsonl" | paste -sd, -; printf ']'; } > "$script"`,
      "fi",
      `exec '${httpPeer}' --stand-in agent --port "$port" --until-killed --script "$script" ` +
        '--record "$record" --route /props "$here/props.json" --route /slots "$here/slots.json"' +
        (tokenizer ? " --tokenizer" : ""),
      "",
    ].join("\n"),
  );
  chmodSync(server, 0o755);
  writeFileSync(
    join(dir, "bin", "help.txt"),
    "-dev,  --device <dev1,dev2,..>   devices\n--list-devices                  print list of available devices and exit\n" +
      "-ngl,  --gpu-layers, --n-gpu-layers N   layers\n-fit,  --fit [on|off]           fit\n",
  );
  writeFileSync(join(dir, "bin", "slots.json"), "[]");
  writeFileSync(join(dir, "bin", "script.json"), JSON.stringify(script));
  writeFileSync(join(dir, "bin", "record.jsonl"), "");
  for (const [name, turns] of Object.entries(byModel)) writeFileSync(join(dir, "bin", `turns-${name}.jsonl`), turns.map((turn) => JSON.stringify(turn)).join("\n") + "\n");
  const sha256 = createHash("sha256").update(readFileSync(server)).digest("hex");
  writeFileSync(
    join(dir, "runtime-manifest.json"),
    JSON.stringify({
      runtime_id: "mvd-local-gguf",
      version: "3.21.1",
      platform: "linux",
      architecture: "x86_64",
      backend: "cpu",
      variants: ["cpu"],
      executable: "bin/llama-server",
      companions: [],
      files: [{ path: "bin/llama-server", sha256 }],
      variant_executables: {},
      variant_kinds: {},
    }),
  );
}

// The chat requests the stand-in recorded, in order (for `model`, a file
// name of standInPackage's byModel: those its servers recorded).
export function agentChats(runtimeDir, model = "") {
  const record = join(runtimeDir, "bin", model === "" ? "record.jsonl" : `record-${model}.jsonl`);
  if (model !== "" && !existsSync(record)) return [];
  return readFileSync(record, "utf8")
    .split("\n")
    .filter((l) => l !== "")
    .map((l) => JSON.parse(l))
    .filter((r) => r.path === "/v1/chat/completions");
}

// As a user gets the agent a model: Bibliothèque › Explorer installs
// AGENT_FILE from the hub stand-in, the composer's model menu in « Agent »
// mode makes it the agent role's model, and « Tester le modèle » on the
// Agent card of Paramètres › IA & Modèles proves it (the probe's turns of
// agentModelStandIn's script). Leaves the page on the chat in « Agent »
// mode; gives the model's path.
export async function chooseAgentModel(page) {
  const model = await installTinyFromHub(page, AGENT_FILE);
  await proveRoleModel(page, "agent", model);
  return model;
}

// The composer's model menu in `mode` (« ask » or « agent ») makes `model`
// its role's model, and « Tester le modèle » on that role's card of
// Paramètres › IA & Modèles proves it; leaves the page on the chat.
export async function proveRoleModel(page, mode, model) {
  const [button, state] = mode === "agent" ? ["#probeCodingBtn", "#codingModelCapability"] : ["#probeFrontBtn", "#frontModelCapability"];
  await page.click('.nav-btn[data-view="chat"]');
  await chooseComposerModel(page, mode, model);
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="models"]');
  await textBecomes(page, button, "Tester le modèle");
  await page.click(button);
  await textBecomes(page, `${state} .capability-state`, "✓ Compatible", 120000);
  await page.click('.nav-btn[data-view="chat"]');
}

// Opens the page in « Agent » mode on the workspace as a user gets there:
// the mode menu, the agent model chosen and tested (chooseAgentModel;
// `model: false` keeps the one the program holds), then « Changer » (the
// session's folder dialog answers with the workspace: openPage's serveArgs
// ["--dialog-answer", workspace]), and when asked the autonomy chosen in
// Paramètres › Sécurité and the workspace panel closed.
export async function openAgentChat(page, address, { workspace, autonomy = "", workbench = true, model = true }) {
  await page.goto(address);
  await chatReady(page);
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 60000 });
  if (autonomy !== "") {
    await page.click('.nav-btn[data-view="settings"]');
    await page.click('[data-settings-tab="security"]');
    await page.selectOption("#autonomySelect", autonomy);
    await page.click('.nav-btn[data-view="chat"]');
  }
  if (model) await chooseAgentModel(page);
  else await chooseMode(page, "agent");
  await page.click("#changeWorkspace");
  await page.waitForFunction((name) => document.getElementById("workspaceName")?.textContent === name, basename(workspace));
  if (!workbench) {
    const close = page.locator(".mvd-workbench .awb-close-btn");
    if (await close.isVisible()) await close.click();
    await page.waitForFunction(() => document.querySelector(".mvd-workbench")?.hidden === true);
  }
}
