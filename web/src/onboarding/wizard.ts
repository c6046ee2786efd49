// Area: the first-run wizard and the automatic configuration dialog.
// May import: shell/, models/, hardware/, runtime/.
// The first-run wizard: seven steps from what the machine has to a model
// that answers. It reads the machine (snapshot, GPU inventory, models
// folder), the usages and a profile of the catalog view or one automatic
// configuration choice, installs the missing files through the library's
// download queue, probes each chosen role, offers the benchmark, and
// records the chosen profile with onboarding_finish. In preview nothing is
// installed, probed or written; the simulated problems show where each
// issue text appears. Names, paths and native texts go in as text.
import { splitFailure, technicalDetails } from "../shell/failure-note";
import "../../styles/onboarding.css";
import { type CatalogProfileView, type CatalogView, readCatalogView } from "../models/catalog";
import {
  CALIBRATION_EVENT,
  CALIBRATION_PROGRESS_EVENT,
  calibrationProgressLine,
  measureInBackground,
  skipCalibration,
  tierLine,
} from "../models/calibration";
import { probeRole } from "../models/capabilities";
import {
  DOWNLOAD_EVENT,
  type DownloadStatus,
  type InstallPlan,
  cancelDownload,
  findStored,
  modelInstallPlan,
  profileInstallPlan,
  refreshModelStore,
  runInstallPlan,
} from "../models/downloads";
import { FIRST_RUN_POLL_CAP, openModelBenchmark, type BenchmarkPanel } from "../hardware/benchmark";
import { type Inventory, readInventory } from "../hardware/gpu-inventory";
import { readStorageStatus } from "../models/storage-view";
import { formatBytes } from "../runtime/live-models";
import { panel as runtimePanel } from "../runtime/runtime-settings";
import { knownText, translate as t } from "../shell/dictionary";
import { decimalSize, wholeNumber } from "../shell/figures";
import { make, makeButton, makePath } from "../shell/dom-build";
import { invokeCommand } from "../shell/ipc";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { errorText, refusalCode } from "../shell/text";
import { modelDisplayName } from "../shell/model-names";
import { browserTimers } from "../shell/poll-scheduler";
import { openAutoConfigDialog, type Proposal, applyProposal, rankByFit, readProposals, slowMark } from "./auto-config";
import { type FileRow, downloadIssue, fileList, issueText, needsDownload, rowsFor, startRefusal, takeStatus } from "./install-run";

export const STEPS = ["hardware", "usage", "profile", "install", "verify", "optimize", "ready"] as const;
export type Step = (typeof STEPS)[number];
export const USAGES = ["coder", "recherche", "assistant", "raisonnement", "vision", "polyvalent"] as const;
export const PROFILE_IDS = ["rapide", "balanced", "max"] as const;
export const SIMULATIONS = ["offline", "probe", "benchmark", "disk", "cancel"] as const;
export const LOCAL_RUNTIME = "mvd-local-gguf";

type WizardRole = "front" | "agent" | "vision" | "fast";
const PROBED_ROLES: ReadonlyArray<"front" | "agent" | "vision"> = ["front", "agent", "vision"];
const PROBE_FLAG = { front: "usable_as_front", agent: "usable_as_coding_agent", vision: "vision" } as const;

export type Choice = { kind: "profile"; profile: CatalogProfileView } | { kind: "auto"; proposal: Proposal };

// A role's check: a failure says why in the role's own words (the model
// did not start, did not answer in time, or lacks what the role needs),
// keeps the program's own words for "Détails techniques", and its code:
// the probe's reason code, or "start" when its model did not start.
interface RoleCheck {
  role: "front" | "agent" | "vision";
  state: "pending" | "running" | "ok" | "failed";
  line: string;
  detail: string;
  reason: string;
  // The refusal's reason code, which the offers under the check act on.
  code?: string;
}

// The last step's question to the chat's model: "prêt" only once it answered.
interface FirstAnswer {
  state: "idle" | "running" | "ok" | "failed";
  line: string;
  detail: string;
  // The refusal's reason code, which the offer under it acts on.
  code?: string;
}

// The calibration of one installed file, once the chat's model answered:
// it measures the context the file can hold here, which its server then
// starts with. It runs in the background, past the wizard's end, and a
// question or "Passer la mesure" stops it; the configuration already valid
// stays either way.
interface Calibration {
  path: string;
  // waiting: stopped by a question or cut on a busy machine, to be taken
  // up again (`line` says which).
  state: "pending" | "running" | "waiting" | "ok" | "failed" | "skipped";
  line: string;
  detail: string;
}

interface Wizard {
  open: boolean;
  preview: boolean;
  step: number;
  hardware: unknown;
  inventory: Inventory | null;
  catalog: CatalogView | null;
  modelsFolder: string;
  // The storage check's notice (a damaged locations file and where it is
  // kept), shown beside the folder it concerns.
  storageNotice: string;
  usages: Set<string>;
  usageAsked: boolean;
  choice: Choice | null;
  // The user picked a choice; until then the step selects the recommended one.
  picked: boolean;
  choices: Proposal[] | null;
  rows: FileRow[];
  installing: boolean;
  installed: boolean;
  checks: RoleCheck[];
  answer: FirstAnswer;
  probing: boolean;
  benchmarkStarted: boolean;
  benchmarkDone: boolean;
  simulation: string;
  issue: string;
  issueDetail: string;
  issueRaw: boolean;
  confirmExit: boolean;
  finishing: boolean;
}

function fresh(preview: boolean): Wizard {
  return {
    open: false,
    preview,
    step: 0,
    hardware: null,
    inventory: null,
    catalog: null,
    modelsFolder: "",
    storageNotice: "",
    usages: new Set(),
    usageAsked: false,
    choice: null,
    picked: false,
    choices: null,
    rows: [],
    installing: false,
    installed: false,
    checks: [],
    answer: { state: "idle", line: "", detail: "" },
    probing: false,
    benchmarkStarted: false,
    benchmarkDone: false,
    simulation: "",
    issue: "",
    issueDetail: "",
    issueRaw: false,
    confirmExit: false,
    finishing: false,
  };
}

let wizard: Wizard = fresh(false);
let layer: HTMLElement | null = null;
let bench: BenchmarkPanel | null = null;

const rec = (v: unknown): Record<string, unknown> => (isRecord(v) ? v : {});
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

// The roles a choice fills, with the file of each.
export function choiceRoles(choice: Choice | null): Array<[WizardRole, { repository: string; file: string; name: string }]> {
  if (choice === null) return [];
  if (choice.kind === "auto") {
    const a = choice.proposal.agent;
    return a.file === "" ? [] : [["agent", { repository: "", file: a.file, name: a.name }]];
  }
  const out: Array<[WizardRole, { repository: string; file: string; name: string }]> = [];
  for (const [role, pick] of choice.profile.roles) {
    if (pick === null || pick.file === "") continue;
    out.push([role as WizardRole, { repository: pick.repository, file: pick.file, name: pick.display_name }]);
  }
  return out;
}

// The number of distinct AIs (model files) a choice installs.
export function selectedCount(choice: Choice | null): number {
  return new Set(choiceRoles(choice).map(([, pick]) => pick.file)).size;
}

export function selectedText(n: number): string {
  return n === 1 ? t("onboarding.selected_one") : t("onboarding.selected_many", { n });
}

function choiceId(choice: Choice | null): string {
  if (choice === null) return "";
  return choice.kind === "profile" ? choice.profile.id : choice.proposal.id;
}

function installPlan(choice: Choice | null): InstallPlan | null {
  if (choice === null) return null;
  if (choice.kind === "profile") return profileInstallPlan(choice.profile);
  const model = wizard.catalog?.models.find((m) => m.catalog_id === choice.proposal.agent.catalog_id) ?? null;
  // An installed file still has its row, which says it is reused.
  const plan = model === null ? null : modelInstallPlan(model, choice.proposal.agent.file);
  if (plan === null && choice.proposal.agent.installed) return { entries: [], pair: null, neededBytes: 0 };
  return plan;
}

function freeDisk(): number {
  return wizard.catalog?.free_disk_bytes ?? 0;
}

// --- opening and closing ----------------------------------------------------------

// Keeps the wizard below any start-up banner (data-startup-banner) the page
// shows, so that both stay readable.
function placeBelowBanners(): void {
  if (layer === null) return;
  let top = 0;
  for (const banner of document.querySelectorAll<HTMLElement>("[data-startup-banner]")) {
    if (banner.closest("#onboarding") !== null || banner.getClientRects().length === 0) continue;
    top = Math.max(top, banner.getBoundingClientRect().bottom);
  }
  layer.style.setProperty("--onboard-top", `${Math.round(top)}px`);
}

export async function startOnboarding(preview: boolean): Promise<void> {
  closeLayer();
  wizard = fresh(preview);
  // An earlier run's measures are not this one's (one still running goes on).
  if (!measures.running) measures.files = [];
  const ask = (name: string, args?: Record<string, unknown>) => invokeCommand<unknown>(name, args).catch(() => null);
  const [status, catalog, inventory, storage, hardware] = await Promise.all([
    ask("onboarding_status", { replay: !preview, preview }),
    ask("model_catalog_view"),
    ask("gpu_inventory"),
    ask("storage_status"),
    pageState.hardware !== null ? Promise.resolve(pageState.hardware) : ask("hardware_snapshot"),
  ]);
  if (!preview && rec(status)["required"] !== true) return;
  wizard.catalog = readCatalogView(catalog);
  wizard.inventory = readInventory(inventory);
  wizard.hardware = hardware;
  const stored = readStorageStatus(storage);
  wizard.modelsFolder = stored.categories.find((c) => c.category === "models")?.path ?? "";
  wizard.storageNotice = stored.notice;
  const balanced = wizard.catalog?.profiles.find((p) => p.id === "balanced") ?? null;
  if (balanced !== null && selectedCount({ kind: "profile", profile: balanced }) > 0) wizard.choice = { kind: "profile", profile: balanced };
  wizard.open = true;
  render();
}

function closeLayer(): void {
  bench?.close();
  bench = null;
  layer?.remove();
  layer = null;
  wizard.open = false;
}

async function afterClose(): Promise<void> {
  await Promise.all([
    fns.loadRuntimeSettings?.(),
    fns.loadResidency?.(),
    fns.loadCapabilities?.(),
    refreshModelStore(),
  ]).catch(() => undefined);
  fns.renderComposerRoles?.();
}

// --- steps' work --------------------------------------------------------------------

function step(): Step {
  return STEPS[wizard.step] ?? "hardware";
}

// `raw`: the detail is a program's or server's own output, shown only under
// "Détails techniques".
function setIssue(code: string, detail = "", raw = false): void {
  wizard.issue = code;
  wizard.issueDetail = detail;
  wizard.issueRaw = raw;
}

function loadFailure(role: string): string {
  return knownText(`onboarding.fail.load.${role}`, t("onboarding.fail.load"));
}

function goTo(index: number): void {
  wizard.step = Math.max(0, Math.min(STEPS.length - 1, index));
  setIssue("");
  wizard.confirmExit = false;
  if (step() !== "optimize") {
    bench?.close();
    bench = null;
  }
  if (step() === "profile") void loadChoices();
  if (step() === "install" && !wizard.installed && !wizard.installing) void startInstall();
  if (step() === "verify" && wizard.checks.length === 0) void runChecks();
  if (step() === "ready" && wizard.answer.state === "idle") void askFirstQuestion();
  render();
}

// The profiles and choices as they stand when the step opens: the catalog
// in force or the installed files may have changed since the wizard opened.
async function loadChoices(): Promise<void> {
  const [view, choices] = await Promise.all([
    invokeCommand("model_catalog_view").then(readCatalogView, () => null),
    invokeCommand("auto_config_choices").then(readProposals, () => [] as Proposal[]),
  ]);
  if (view !== null) {
    wizard.catalog = view;
    const chosen = wizard.choice;
    if (chosen?.kind === "profile") {
      const same = view.profiles.find((p) => p.id === chosen.profile.id);
      wizard.choice = same === undefined ? null : { kind: "profile", profile: profileForUsages(same, neededRoles()) };
    }
  }
  wizard.choices = choices;
  const chosen = wizard.choice;
  if (chosen?.kind === "auto") {
    // A choice the usages no longer call for is not kept.
    const same = offeredChoices(choices, wizard.usages, wizard.catalog).find((p) => p.id === chosen.proposal.id);
    wizard.choice = same === undefined ? null : { kind: "auto", proposal: same };
  }
  if (!wizard.picked || wizard.choice === null) selectRecommended();
  render();
}

async function startInstall(): Promise<void> {
  setIssue("");
  const plan = installPlan(wizard.choice);
  if (plan === null) {
    setIssue("failed");
    render();
    return;
  }
  await refreshModelStore();
  wizard.rows = rowsFor(plan, wizard.catalog);
  const missing = needsDownload(wizard.rows);
  if (wizard.preview) {
    const sim = wizard.simulation;
    if (missing && (sim === "disk" || sim === "offline" || sim === "cancel")) {
      setIssue(sim === "cancel" ? "cancelled" : sim);
      for (const row of wizard.rows) if (row.state === "pending") row.state = sim === "cancel" ? "cancelled" : "failed";
    } else {
      wizard.installed = true;
    }
    render();
    return;
  }
  if (!missing) {
    await bindRoles();
    render();
    return;
  }
  const refusal = startRefusal(plan, freeDisk());
  if (refusal !== null) {
    setIssue(refusal.code, refusal.detail);
    render();
    return;
  }
  wizard.installing = true;
  render();
  await runInstallPlan(plan, freeDisk());
}

function onDownloadStatus(status: DownloadStatus): void {
  if (!wizard.open || !wizard.installing) return;
  const end = takeStatus(wizard.rows, status);
  if (end !== null) wizard.installing = false;
  if (end?.kind === "cancelled") setIssue("cancelled");
  else if (end?.kind === "failed") setIssue(downloadIssue(end.code), end.detail);
  else if (end?.kind === "done") void refreshModelStore().then(() => bindRoles()).then(render);
  render();
}

// The installed files become the roles: a profile through the runtime
// settings (roles it leaves empty keep what they had) and its residency;
// an automatic choice through auto_config_apply, asked again now that its
// model is on disk.
async function bindRoles(): Promise<void> {
  const choice = wizard.choice;
  if (choice === null) return;
  if (choice.kind === "auto") {
    let fresh: Proposal | null = null;
    try {
      fresh = readProposals(await invokeCommand("auto_config_choices")).find((p) => p.id === choice.proposal.id) ?? null;
    } catch (error) {
      setIssue("failed", errorText(error));
      return;
    }
    if (fresh === null) {
      setIssue("failed");
      return;
    }
    const outcome = await applyProposal(fresh);
    if (outcome !== "") {
      setIssue("failed", outcome);
      return;
    }
    wizard.choice = { kind: "auto", proposal: fresh };
    wizard.installed = true;
    return;
  }
  const paths: Partial<Record<WizardRole, string>> = {};
  for (const [role, pick] of choiceRoles(choice)) {
    const stored = findStored(pick.repository, pick.file);
    if (stored === null) {
      setIssue("failed", pick.file);
      return;
    }
    paths[role] = stored.path;
  }
  Object.assign(pageState, {
    runtimeId: LOCAL_RUNTIME,
    frontRuntimeId: LOCAL_RUNTIME,
    agentRuntimeId: LOCAL_RUNTIME,
    selectedModel: paths.front ?? pageState.selectedModel,
    codingModel: paths.agent ?? pageState.codingModel,
  });
  if (paths.vision !== undefined) Object.assign(pageState, { visionRuntimeId: LOCAL_RUNTIME, visionModel: paths.vision });
  if (paths.fast !== undefined) Object.assign(pageState, { fastRuntimeId: LOCAL_RUNTIME, fastModel: paths.fast });
  const saved = (await fns.saveRuntimeSettings?.()) ?? false;
  if (!saved) {
    setIssue("failed", runtimePanel.saveError);
    return;
  }
  const residency = choice.profile.residency;
  if (residency !== "") {
    const keep = residency === "keep";
    await invokeCommand("residency_save", {
      mode: residency,
      keepFront: keep && paths.front !== undefined,
      keepAgent: keep && paths.agent !== undefined,
      keepVision: keep && paths.vision !== undefined,
      preload: false,
    }).catch(() => undefined);
  }
  wizard.installed = true;
}

function rolesToCheck(): Array<"front" | "agent" | "vision"> {
  const roles = new Set(choiceRoles(wizard.choice).map(([role]) => role));
  return PROBED_ROLES.filter((r) => roles.has(r));
}

async function runChecks(): Promise<void> {
  wizard.checks = rolesToCheck().map((role) => ({ role, state: "pending", line: "", detail: "", reason: "" }));
  offers.clear();
  setIssue("");
  wizard.probing = true;
  render();
  for (const check of wizard.checks) {
    if (!wizard.open) return;
    if (check.state === "ok") continue;
    check.state = "running";
    render();
    if (wizard.preview) {
      const failed = wizard.simulation === "probe";
      check.state = failed ? "failed" : "ok";
      check.line = failed ? t("onboarding.fail.probe") : "✓";
      if (failed) setIssue("probe");
      continue;
    }
    await probeCheck(check);
    render();
  }
  wizard.probing = false;
  render();
}

// One role's probe. A time-out was already tried again by the program with
// a longer wait, so what comes back is the verdict; its words are the
// role's own (the state's detail), never the reason code.
async function probeCheck(check: RoleCheck): Promise<boolean> {
  try {
    const answer = rec(await probeRole(check.role));
    const ok = answer[PROBE_FLAG[check.role]] === true;
    check.state = ok ? "ok" : "failed";
    check.reason = ok ? "" : str(answer["reason"]) || str(answer["state"]);
    check.line = ok ? "✓" : str(answer["detail"]) || t("onboarding.fail.probe");
    check.detail = "";
    check.code = ok ? "" : str(answer["detail_code"]);
  } catch (error) {
    // The probe could not run: the model's server did not start.
    const { line, details } = splitFailure(errorText(error));
    check.state = "failed";
    check.reason = "start";
    check.line = `${loadFailure(check.role)} : ${line}`;
    check.detail = details;
    check.code = refusalCode(error);
  }
  return check.state === "ok";
}

// A check that failed may have been mended since (the chat's or the role
// card's "Tester le modèle", a turn that tested the model again): the
// roles' states are read again and a role now usable is shown so.
async function settleChecksFromStatus(): Promise<void> {
  if (!wizard.checks.some((c) => c.state === "failed")) return;
  let status: Record<string, unknown>;
  try {
    status = rec(await invokeCommand("model_capability_status"));
  } catch {
    return;
  }
  for (const check of wizard.checks) {
    if (check.state !== "failed") continue;
    const state = rec(status[check.role === "agent" ? "coding" : check.role]);
    if (state[PROBE_FLAG[check.role]] === true && str(state["model_id"]) === rolePath(check.role)) {
      check.state = "ok";
      check.line = "✓";
      check.detail = "";
      check.reason = "";
    }
  }
}

function rolePath(role: WizardRole): string {
  if (wizard.choice?.kind === "auto") return wizard.choice.proposal.agent.path;
  const pick = new Map(choiceRoles(wizard.choice)).get(role);
  return pick === undefined ? "" : (findStored(pick.repository, pick.file)?.path ?? "");
}

// The actions that mend a refused start, as the chat offers them (load
// anyway or stop the other model when the refusal waits for a
// confirmation; another model when the file is gone or too large), drawn
// once per refusal so that a redraw keeps a running action's state.
const offers = new Map<string, HTMLElement | null>();
function refusalOffer(role: WizardRole, detail: string, code: string, onReady: () => void): HTMLElement | null {
  const modelFile = rolePath(role);
  const key = `${role}\n${modelFile}\n${code}\n${detail}`;
  if (!offers.has(key)) offers.set(key, modelFile === "" ? null : (fns.startRefusalNode?.({ content: detail, start_refusal: { model_file: modelFile, role, code } }, onReady) ?? null));
  return offers.get(key) ?? null;
}

// The ways on for a role whose check failed: the program's own mending
// actions when its start was refused (load anyway, download again, …),
// else "Tester le modèle" (its check again) and "Choisir un autre modèle"
// (the profile step).
function roleActions(role: "front" | "agent" | "vision", sentence: string, code: string, onReady: () => void): HTMLElement {
  const offer = refusalOffer(role, sentence, code, onReady);
  if (offer !== null) return offer;
  const box = make("div", "onboard-role-actions");
  const check = wizard.checks.find((c) => c.role === role);
  const again = makeButton("onboard-role-probe", t("model.probe"));
  again.dataset["role"] = role;
  again.disabled = wizard.probing || check === undefined;
  again.addEventListener("click", () => {
    if (check !== undefined) void checkAgain(check);
  });
  const other = makeButton("onboard-role-other", t("local.choose_other_model"));
  other.dataset["role"] = role;
  other.disabled = wizard.probing;
  other.addEventListener("click", () => goTo(STEPS.indexOf("profile")));
  box.append(again, other);
  return box;
}

// "Tester le modèle" of one role (or its start mended by an offer): its
// check again; on the last step the first question follows once the
// Discussion role passes.
async function checkAgain(check: RoleCheck): Promise<void> {
  if (wizard.probing) return;
  wizard.probing = true;
  check.state = "running";
  setIssue("");
  render();
  const passed = await probeCheck(check);
  wizard.probing = false;
  render();
  if (passed && step() === "ready" && wizard.answer.state === "failed") void askFirstQuestion();
}

function installedPaths(): string[] {
  if (wizard.choice?.kind === "auto") return wizard.choice.proposal.agent.path === "" ? [] : [wizard.choice.proposal.agent.path];
  const paths = choiceRoles(wizard.choice).map(([, pick]) => findStored(pick.repository, pick.file)?.path ?? "");
  return [...new Set(paths.filter((p) => p !== ""))];
}

// --- the background calibration ------------------------------------------------------

// The files measured after the first answer, one after the other; it
// outlives the wizard (its results go to the models' cards).
const measures: { files: Calibration[]; stopped: boolean; running: boolean } = { files: [], stopped: false, running: false };

function measureResult(record: Record<string, unknown>): Pick<Calibration, "state" | "line" | "detail"> {
  const context = num(record["recommended_context"]);
  if (context > 0) return { state: "ok", line: `${t("onboarding.context")} : ${wholeNumber(context)}`, detail: "" };
  const tiers = Array.isArray(record["tiers"]) ? record["tiers"] : [];
  const why = str(record["notice"]) || tiers.map(tierLine).filter((l) => l !== "").pop() || t("calibration.class.failed");
  const { line, details } = splitFailure(why);
  return { state: "failed", line, detail: details };
}

// The last words of a measure cut on a busy machine, as the run gave them.
function waitingLine(why: "question" | "busy", record: unknown): string {
  if (why === "question") return t("onboarding.calibration.after_question");
  const tiers = rec(record)["tiers"];
  const last = Array.isArray(tiers) ? rec(tiers[tiers.length - 1]) : {};
  return str(last["pagefile_note"]) || t("onboarding.calibration.after_question");
}

async function calibrateInBackground(paths: readonly string[]): Promise<void> {
  if (measures.running || paths.length === 0) return;
  measures.running = true;
  measures.stopped = false;
  // A file already measured keeps its result.
  const done = new Map(measures.files.filter((f) => f.state === "ok").map((f) => [f.path, f]));
  measures.files = paths.map((path) => done.get(path) ?? { path, state: "pending", line: "", detail: "" });
  renderMeasures();
  for (const file of measures.files) {
    if (file.state === "ok") continue;
    if (measures.stopped) {
      file.state = "skipped";
      continue;
    }
    // A calibration started elsewhere (the library's) ends first; a
    // question stops this one, which starts again once it is answered; a
    // busy machine's cut waits for the machine to be idle. Only "Passer la
    // mesure" gives it up.
    const { end, record } = await measureInBackground(file.path, null, browserTimers, {
      passed: () => measures.stopped,
      starting: () => {
        Object.assign(file, { state: "running", line: "", detail: "" });
        render();
      },
      waiting: (why, result) => {
        Object.assign(file, { state: "waiting", line: waitingLine(why, result), detail: "" });
        render();
      },
    });
    if (measures.stopped || end === "stopped") {
      measures.stopped = true;
      file.state = "skipped";
    } else {
      Object.assign(file, measureResult(rec(record)));
    }
    render();
  }
  measures.running = false;
  render();
}

function skipMeasures(): void {
  measures.stopped = true;
  skipCalibration();
  render();
}

function measureState(file: Calibration): string {
  switch (file.state) {
    case "running":
      return calibrationProgressLine(file.path, browserTimers.now()) || t("calibration.analyzing");
    case "pending":
      return t("hf.pending");
    case "skipped":
      return t("onboarding.calibration.skipped");
    default:
      return file.line;
  }
}

// The running file's line at each status, without drawing the whole step.
function renderMeasures(): void {
  for (const file of measures.files) {
    const node = layer?.querySelector<HTMLElement>(`.onboard-measure[data-path="${CSS.escape(file.path)}"] .onboard-measure-state`);
    if (node !== null && node !== undefined) node.textContent = measureState(file);
  }
}

function measuresBlock(): HTMLElement[] {
  if (measures.files.length === 0) return [];
  const out: HTMLElement[] = [make("h4", "onboard-sub", t("onboarding.calibration.title"))];
  const list = make("ul", "onboard-measures");
  for (const file of measures.files) {
    const item = make("li", `onboard-measure is-${file.state}`);
    item.dataset["path"] = file.path;
    const name = make("span", "onboard-measure-name", modelDisplayName(file.path));
    name.title = file.path;
    item.append(name, make("span", "onboard-measure-state", measureState(file)));
    if (file.detail !== "") item.append(techDetails(file.detail));
    list.append(item);
  }
  out.push(list);
  if (measures.running) {
    out.push(make("p", "onboard-note", t("onboarding.calibration.note")));
    const skip = makeButton("onboard-measure-skip", t("onboarding.calibration.skip"));
    skip.addEventListener("click", skipMeasures);
    out.push(skip);
  }
  return out;
}

// The chat's model answers one question by the chat's own road, or the last
// step says why not.
async function askFirstQuestion(): Promise<void> {
  if (wizard.preview) {
    wizard.answer = { state: "ok", line: "", detail: "" };
    render();
    return;
  }
  wizard.answer = { state: "running", line: "", detail: "" };
  render();
  const ask = async () => {
    if (fns.askChatModel === undefined) throw t("onboarding.fail.answer");
    await fns.askChatModel(t("onboarding.first_question"), (line) => {
      wizard.answer.line = line;
      render();
    });
  };
  try {
    try {
      await ask();
    } catch (error) {
      // The one case a calibration comes first: the window a model starts
      // with before it is measured cannot hold the chat's prompt. Its file
      // is measured (the row shows it), then the question goes once more.
      const path = rolePath(rolePath("front") !== "" ? "front" : "agent");
      if (fns.contextOverflowText?.(error) == null || path === "") throw error;
      wizard.answer.line = t("onboarding.calibration.first");
      await calibrateInBackground([path]);
      if (measures.files.find((f) => f.path === path)?.state !== "ok") throw error;
      await ask();
    }
    wizard.answer = { state: "ok", line: "", detail: "" };
  } catch (error) {
    wizard.answer = { state: "failed", line: "", detail: errorText(error), code: refusalCode(error) };
  }
  await settleChecksFromStatus();
  render();
  // Ready: the files are measured now, in the background.
  if (wizard.answer.state === "ok") void calibrateInBackground(installedPaths());
}

// The model the benchmark measures: the agent's, else the front's.
function benchmarkModel(): string {
  if (wizard.choice?.kind === "auto") return wizard.choice.proposal.agent.path;
  const roles = new Map(choiceRoles(wizard.choice));
  const pick = roles.get("agent") ?? roles.get("front");
  return pick === undefined ? "" : findStored(pick.repository, pick.file)?.path ?? "";
}

function startBenchmark(mode: "standard" | "advanced", host: HTMLElement): void {
  setIssue("");
  wizard.benchmarkStarted = true;
  if (wizard.preview) {
    if (wizard.simulation === "benchmark") setIssue("benchmark");
    else wizard.benchmarkDone = true;
    render();
    return;
  }
  const model = benchmarkModel();
  if (model === "") {
    setIssue("benchmark");
    render();
    return;
  }
  bench = openModelBenchmark(model, {
    host,
    pollCap: FIRST_RUN_POLL_CAP,
    mode,
    onStatus: (status, error) => {
      if (error !== "") setIssue("benchmark", error);
      else if (status !== null && !status.progress.active && status.progress.phase === "failed") setIssue("benchmark", status.progress.note);
      else if (status !== null && !status.progress.active && status.records.length > 0) wizard.benchmarkDone = true;
      renderIssue();
    },
  });
  bench.root.querySelector<HTMLButtonElement>(".bench-start")?.click();
  render();
}

async function finish(): Promise<void> {
  if (wizard.finishing) return;
  wizard.finishing = true;
  render();
  try {
    await invokeCommand("onboarding_finish", { profile: choiceId(wizard.choice), preview: wizard.preview });
  } catch (error) {
    wizard.finishing = false;
    setIssue("failed", errorText(error));
    render();
    return;
  }
  const wasPreview = wizard.preview;
  closeLayer();
  if (!wasPreview) await afterClose();
}

function exitWizard(): void {
  if (wizard.installing) void cancelDownload();
  closeLayer();
  if (!wizard.preview) void afterClose();
}

// --- drawing ------------------------------------------------------------------------

function line(label: string, value: string, className = "onboard-fact"): HTMLElement {
  const row = make("p", className);
  row.append(make("span", "onboard-fact-label", label), make("span", "onboard-fact-value", value));
  return row;
}

function hardwareStep(): HTMLElement[] {
  const h = rec(wizard.hardware);
  const cpu = rec(h["cpu"]);
  const memory = rec(h["memory"]);
  const out: HTMLElement[] = [make("h3", "onboard-step-title", t("onboarding.hardware_ready"))];
  if (str(cpu["name"]) !== "") out.push(line("CPU", str(cpu["name"])));
  // The machine's figures as the sidebar gives them (binary units, French decimals).
  out.push(line(t("onboarding.memory"), `${t("fit.ram")} ${formatBytes(num(memory["total_bytes"]))} · ${t("fit.available")} : ${formatBytes(num(memory["available_bytes"]))}`));
  out.push(line(t("onboarding.storage"), `${t("catalog.disk_free")} : ${formatBytes(freeDisk())}`));
  const gpus = make("ul", "onboard-gpus");
  const usable = (wizard.inventory?.gpus ?? []).filter((g) => g.compatible);
  for (const gpu of usable) gpus.append(make("li", "onboard-gpu", `${gpu.name} · ${decimalSize(gpu.vramBytes)}`));
  if (usable.length === 0) gpus.append(make("li", "onboard-gpu", t("fit.none_gpu")));
  const gpuBlock = make("div", "onboard-fact");
  gpuBlock.append(make("span", "onboard-fact-label", "GPU"), gpus);
  out.push(gpuBlock);
  const folder = make("p", "onboard-fact");
  folder.append(make("span", "onboard-fact-label", t("onboarding.destination")), makePath("span", "onboard-fact-value onboard-path", wizard.modelsFolder || "—"));
  out.push(folder);
  if (wizard.storageNotice !== "") {
    const notice = make("p", "onboard-storage-notice", wizard.storageNotice);
    notice.setAttribute("role", "status");
    out.push(notice);
  }
  return out;
}

function usageStep(): HTMLElement[] {
  const grid = make("div", "onboard-usages");
  for (const usage of USAGES) {
    const label = make("label", "onboard-usage");
    const box = make("input");
    box.type = "checkbox";
    box.value = usage;
    box.checked = wizard.usages.has(usage);
    box.addEventListener("change", () => {
      if (box.checked) wizard.usages.add(usage);
      else wizard.usages.delete(usage);
      render();
    });
    label.append(box, make("span", "onboard-usage-title", t(`onboarding.usage.${usage}`)), make("span", "onboard-usage-desc", t(`onboarding.usage.${usage}.desc`)));
    grid.append(label);
  }
  const chosen = [...wizard.usages].map((u) => t(`onboarding.usage.${u}`)).join(", ");
  const summary = line(t("onboarding.usage.chosen"), chosen || t("onboarding.usage.empty"), "onboard-usage-summary");
  const out: HTMLElement[] = [make("h3", "onboard-step-title", t("onboarding.step.usage")), grid, summary];
  if (wizard.usageAsked && wizard.usages.size === 0) out.push(make("p", "onboard-need", t("onboarding.usage.need")));
  return out;
}

// A fact is a plain line, or one the card marks (a warning, a role left out).
type Fact = string | { text: string; mark: string };

function pickCard(selected: boolean, title: string, desc: string, facts: Fact[], onPick: () => void, key: string, recommended: boolean): HTMLElement {
  const card = make("label", `onboard-choice${selected ? " is-on" : ""}${recommended ? " is-recommended" : ""}`);
  card.dataset["choice"] = key;
  const radio = make("input");
  radio.type = "radio";
  radio.name = "onboard-choice";
  radio.checked = selected;
  radio.addEventListener("change", onPick);
  const text = make("span", "onboard-choice-text");
  text.append(make("span", "onboard-choice-title", title));
  if (recommended) text.append(make("span", "onboard-choice-badge", t("onboarding.recommended")));
  if (desc !== "") text.append(make("span", "onboard-choice-desc", desc));
  for (const fact of facts) text.append(typeof fact === "string" ? make("span", "onboard-choice-fact", fact) : make("span", `onboard-choice-fact ${fact.mark}`, fact.text));
  card.append(radio, text);
  return card;
}

// What each usage asks of a choice: the roles it needs and the uses an
// automatic choice's model must cover to be offered.
const USAGE_NEEDS: Record<string, { roles: WizardRole[]; covers: string[] }> = {
  coder: { roles: ["agent"], covers: ["Code"] },
  recherche: { roles: ["front"], covers: ["Recherche"] },
  assistant: { roles: ["front"], covers: [] },
  raisonnement: { roles: ["front"], covers: ["Raisonnement"] },
  vision: { roles: ["front", "vision"], covers: [] },
  polyvalent: { roles: ["front", "agent"], covers: ["Code", "Agent", "Raisonnement", "Recherche", "Discussion"] },
};

function neededRoles(): Set<WizardRole> {
  return new Set([...wizard.usages].flatMap((u) => USAGE_NEEDS[u]?.roles ?? []));
}

// The automatic choices the chosen usages call for: an Agent alone, offered
// when a usage asks for what its model covers.
// Those the library judges « Très lent probable » here come after the others.
export function offeredChoices(choices: readonly Proposal[], usages: ReadonlySet<string>, view: CatalogView | null = null): Proposal[] {
  const wanted = new Set([...usages].flatMap((u) => USAGE_NEEDS[u]?.covers ?? []));
  return rankByFit(choices.filter((p) => p.agent.covers.some((c) => wanted.has(c))), view);
}

// The catalog entry of a file, for its size and its fit on this machine.
function catalogFile(file: string): { bytes: number; fit: string } | null {
  for (const model of wizard.catalog?.models ?? []) {
    const variant = model.variants.find((v) => v.file === file);
    if (variant !== undefined) return { bytes: variant.bytes, fit: variant.fit || model.fit };
    if (model.selected_file === file) return { bytes: model.selected_bytes, fit: model.fit };
  }
  return null;
}

// A profile as the wizard offers it: only the roles the chosen usages need
// (no Vision nor Rapide model that no usage asked for), with the files and
// the download those roles take. Without a usage the profile stays whole.
export function profileForUsages(profile: CatalogProfileView, needs: ReadonlySet<string>): CatalogProfileView {
  if (needs.size === 0) return profile;
  const roles = profile.roles.map(([role, pick]): [string, typeof pick] => [role, needs.has(role) ? pick : null]);
  const files = new Set(roles.flatMap(([, pick]) => (pick === null ? [] : [pick.file, pick.companion_file])).filter((f) => f !== "").map((f) => f.toLowerCase()));
  // The queue lists each file once, under the first role that takes it.
  const queue = profile.queue.filter((q) => files.has(q.file.toLowerCase()));
  const missing = queue.filter((q) => !q.installed).reduce((sum, q) => sum + q.bytes, 0);
  return { ...profile, roles, queue, missing_bytes: missing };
}

// The one choice of the step marked for this machine: among the profiles
// that fill most of the roles the usages need, the most capable whose files
// fit here (a later profile with the same files is not more capable), else
// the lightest; without a profile, the first automatic choice offered. The
// catalog's fit says whether a file fits: without a GPU it is "recommended"
// only when the model answers at a usable speed here.
export function recommendedChoice(profiles: readonly CatalogProfileView[], offered: readonly Proposal[], needs: ReadonlySet<string>, fits: (file: string) => boolean): string {
  const scored = profiles
    .map((p) => ({ p, roles: choiceRoles({ kind: "profile", profile: p }) }))
    .filter(({ roles }) => roles.length > 0)
    .map(({ p, roles }) => ({ p, roles, score: [...needs].filter((r) => roles.some(([role]) => role === r)).length }));
  const top = Math.max(-1, ...scored.map((c) => c.score));
  const best = scored.filter((c) => c.score === top);
  const fitting = best.filter((c) => c.p.fit_reason !== "pressure" && c.roles.every(([, pick]) => fits(pick.file)));
  const files = (c: (typeof scored)[number]) => [...new Set(c.roles.map(([, pick]) => pick.file))].sort().join("\n");
  let pick = fitting[0];
  for (const c of fitting) if (pick !== undefined && files(c) !== files(pick)) pick = c;
  pick ??= best[0];
  if (pick !== undefined) return pick.p.id;
  return offered[0]?.id ?? "";
}

// A file the catalog view does not describe is not held against its profile.
function fitsHere(file: string): boolean {
  const known = catalogFile(file);
  return known === null || known.fit === "recommended";
}

function stepOffer(): { profiles: CatalogProfileView[]; offered: Proposal[]; recommended: string } {
  const needs = neededRoles();
  const profiles = PROFILE_IDS.flatMap((id) => {
    const p = wizard.catalog?.profiles.find((q) => q.id === id);
    return p === undefined ? [] : [profileForUsages(p, needs)];
  });
  const offered = offeredChoices(wizard.choices ?? [], wizard.usages, wizard.catalog);
  return { profiles, offered, recommended: recommendedChoice(profiles, offered, needs, fitsHere) };
}

// The profile's sentence; "Maximum" says plainly when its models would run
// slowly here rather than that the machine "can run" them.
function profileDescription(profile: CatalogProfileView): string {
  const slow = profile.id === "max" && choiceRoles({ kind: "profile", profile }).some(([, pick]) => !fitsHere(pick.file));
  return t(slow ? "onboarding.profile.max.desc_slow" : `onboarding.profile.${profile.id}.desc`);
}

function selectRecommended(): void {
  const { profiles, offered, recommended } = stepOffer();
  const profile = profiles.find((p) => p.id === recommended);
  const proposal = offered.find((p) => p.id === recommended);
  if (profile !== undefined && selectedCount({ kind: "profile", profile }) > 0) wizard.choice = { kind: "profile", profile };
  else if (proposal !== undefined) wizard.choice = { kind: "auto", proposal };
}

const ROLE_ORDER: readonly WizardRole[] = ["front", "agent", "vision", "fast"];

function profileStep(): HTMLElement[] {
  const { profiles, offered, recommended } = stepOffer();
  const needs = neededRoles();
  const list = make("div", "onboard-choices");
  for (const profile of profiles) {
    const id = profile.id;
    const choice: Choice = { kind: "profile", profile };
    const filled = choiceRoles(choice);
    const facts: Fact[] = filled.map(([role, pick]) => {
      const bytes = catalogFile(pick.file)?.bytes ?? 0;
      return `${knownText(`catalog.role.${role}`, role)} : ${pick.name}${bytes > 0 ? ` · ${decimalSize(bytes)}` : ""}`;
    });
    // A role the chosen usages need that this profile leaves empty is said.
    for (const role of ROLE_ORDER)
      if (needs.has(role) && !filled.some(([r]) => r === role))
        facts.push({ text: t("onboarding.role_missing", { role: knownText(`catalog.role.${role}`, role) }), mark: "is-missing" });
    facts.push(profile.missing_bytes > 0 ? `${t("onboarding.download_required")} : ${decimalSize(profile.missing_bytes)}` : t("single.all_installed"));
    const selected = wizard.choice?.kind === "profile" && wizard.choice.profile.id === id;
    list.append(
      pickCard(selected, t(`onboarding.profile.${id}`), profileDescription(profile), facts, () => {
        wizard.choice = choice;
        wizard.picked = true;
        resetInstall();
        render();
      }, id, id === recommended),
    );
  }
  const out: HTMLElement[] = [make("h3", "onboard-step-title", t("onboarding.step.profile")), list];
  if (wizard.choices === null) {
    out.push(make("h4", "onboard-sub", t("onboarding.auto")), make("p", "onboard-note", t("runtime.loading")));
  } else if (offered.length > 0) {
    out.push(make("h4", "onboard-sub", t("onboarding.auto")));
    // The memory sentence most choices share is said once, above them.
    const notes = offered.map((p) => p.memory_note);
    const common = notes.find((n) => notes.filter((m) => m === n).length > notes.length / 2) ?? "";
    if (common !== "") out.push(make("p", "onboard-note", common));
    const autos = make("div", "onboard-choices onboard-auto-choices");
    for (const proposal of offered) {
      const selected = wizard.choice?.kind === "auto" && wizard.choice.proposal.id === proposal.id;
      const size = proposal.weight_bytes > 0 ? decimalSize(proposal.weight_bytes) : "";
      const facts: Fact[] = [`${knownText("catalog.role.agent", "Agent")} : ${[proposal.agent.name, proposal.quant, size].filter((x) => x !== "").join(" · ")}`, proposal.backend];
      const slow = slowMark(proposal, wizard.catalog);
      if (slow !== "") facts.push({ text: slow, mark: "is-slow" });
      facts.push(proposal.agent.installed ? t("single.all_installed") : `${t("onboarding.download_required")} : ${decimalSize(proposal.download_bytes)}`);
      autos.append(
        pickCard(selected, proposal.agent.name || proposal.title, proposal.memory_note === common ? "" : proposal.memory_note, facts, () => {
          wizard.choice = { kind: "auto", proposal };
          wizard.picked = true;
          resetInstall();
          render();
        }, proposal.id, proposal.id === recommended),
      );
    }
    out.push(autos);
  }
  const n = selectedCount(wizard.choice);
  out.push(make("p", "onboard-selected", n === 0 ? t("onboarding.need_role") : selectedText(n)));
  return out;
}

function resetInstall(): void {
  wizard.rows = [];
  wizard.installed = false;
  wizard.checks = [];
  wizard.answer = { state: "idle", line: "", detail: "" };
  offers.clear();
  wizard.benchmarkStarted = false;
  wizard.benchmarkDone = false;
}

function installStep(): HTMLElement[] {
  const out: HTMLElement[] = [make("h3", "onboard-step-title", t("onboarding.install_title"))];
  out.push(fileList(wizard.rows, wizard.preview));
  if (wizard.installing) {
    out.push(make("p", "onboard-note", t("onboarding.installing")));
    const cancel = makeButton("onboard-cancel", t("hf.cancel"));
    cancel.addEventListener("click", () => void cancelDownload());
    out.push(cancel);
  } else if (wizard.issue !== "") {
    const retry = makeButton("onboard-retry", t("onboarding.retry"));
    retry.addEventListener("click", () => void startInstall());
    const change = makeButton("onboard-change", t("onboarding.change_profile"));
    change.addEventListener("click", () => goTo(STEPS.indexOf("profile")));
    const actions = make("div", "onboard-inline-actions");
    actions.append(retry, change);
    out.push(actions);
  }
  return out;
}

// The server's own words, folded under "Détails techniques".
function techDetails(detail: string): HTMLElement {
  return technicalDetails(detail, "onboard-tech", "onboard-tech-text");
}

function roleName(role: string): string {
  return knownText(`catalog.role.${role}`, knownText(`single.${role}`, role));
}

function checkState(check: RoleCheck): string {
  switch (check.state) {
    case "running":
      return t("onboarding.check.running");
    case "ok":
      return "✓ Compatible";
    case "failed":
      return check.line || t("onboarding.fail.probe");
    default:
      return t("hf.pending");
  }
}

function verifyStep(): HTMLElement[] {
  const out: HTMLElement[] = [make("h3", "onboard-step-title", t("onboarding.step.verify"))];
  const list = make("ul", "onboard-checks");
  for (const check of wizard.checks) {
    const item = make("li", `onboard-check is-${check.state}`);
    item.dataset["role"] = check.role;
    if (check.reason !== "") item.dataset["reason"] = check.reason;
    item.append(make("span", "onboard-check-role", roleName(check.role)), make("span", "onboard-check-state", checkState(check)));
    if (check.state === "failed") {
      if (check.detail !== "") item.append(techDetails(check.detail));
      if (!wizard.preview) item.append(roleActions(check.role, check.line, check.code ?? "", () => void checkAgain(check)));
    }
    list.append(item);
  }
  if (wizard.checks.length === 0) list.append(make("li", "onboard-check", t("onboarding.not_configured")));
  out.push(list);
  return out;
}

function optimizeStep(): HTMLElement[] {
  const out: HTMLElement[] = [make("h3", "onboard-step-title", t("onboarding.step.optimize"))];
  // The benchmark measures GPU settings: without a GPU it is not offered,
  // and the footer's « Suivant » is the one way on.
  if (!wizard.preview && !(wizard.inventory?.gpus ?? []).some((g) => g.compatible)) {
    out.push(make("p", "onboard-note onboard-no-gpu", t("onboarding.optimize.no_gpu")));
    return out;
  }
  const actions = make("div", "onboard-inline-actions");
  const host = make("div", "onboard-bench");
  const standard = makeButton("onboard-bench-standard", t("onboarding.benchmark_standard"));
  standard.addEventListener("click", () => startBenchmark("standard", host));
  const advanced = makeButton("onboard-bench-advanced", t("onboarding.run_advanced"));
  advanced.addEventListener("click", () => startBenchmark("advanced", host));
  const later = makeButton("onboard-skip", t("onboarding.skip_optimize"));
  later.title = t("onboarding.benchmark_skip");
  later.addEventListener("click", () => goTo(STEPS.indexOf("ready")));
  actions.append(standard, advanced, later);
  out.push(actions);
  if (wizard.benchmarkDone) out.push(line(t("onboarding.benchmark_done"), t("onboarding.benchmark_done_value")));
  if (bench !== null) host.append(bench.root);
  out.push(host);
  return out;
}

// The roles the last step lists.
function readyRoles(): ReturnType<typeof choiceRoles> {
  return choiceRoles(wizard.choice).filter(([role]) => role !== "fast");
}

// Why a role of the last step is not ready, or null: the first question's
// failure for the role that answers it, else its own failed check.
function readyReason(role: WizardRole): { line: string; detail: string; check: RoleCheck | null } | null {
  const answer = wizard.answer;
  const answering = rolePath("front") !== "" ? "front" : "agent";
  if (role === answering && answer.state === "failed") {
    const { line, details } = splitFailure(answer.detail || t("onboarding.fail.answer"));
    return { line, detail: details, check: null };
  }
  const check = wizard.checks.find((c) => c.role === role && c.state === "failed");
  return check === undefined ? null : { line: check.line || t("onboarding.fail.probe"), detail: check.detail, check };
}

// "Mirvalde est prêt." once the chat's model answered and every role passed
// its check. Each role of the choice is listed once, with its model and
// either "✓ Prêt" or its own reason and its own ways on; the Discussion
// role's reason is the first question's failure when that is the later
// word. Then the files' calibration, once it runs.
function readyStep(): HTMLElement[] {
  const answer = wizard.answer;
  const out: HTMLElement[] = [];
  const roles = readyRoles();
  const failing = roles.filter(([role]) => readyReason(role) !== null).map(([role]) => roleName(role));
  if (answer.state === "running" || answer.state === "idle") {
    out.push(make("h3", "onboard-ready is-asking", t("onboarding.first_question_running")));
    if (answer.line !== "") out.push(make("p", "onboard-note onboard-ready-line", answer.line));
  } else if (answer.state === "failed") {
    out.push(make("h3", "onboard-ready is-failed", t("onboarding.not_ready", { items: failing.join(", ") })));
  } else if (failing.length > 0) {
    out.push(make("h3", "onboard-ready is-partial", t("onboarding.ready_except", { items: failing.join(", ") })));
  } else {
    out.push(make("h3", "onboard-ready", t("onboarding.ready")));
  }
  const list = make("ul", "onboard-roles");
  for (const [role, pick] of roles) {
    const item = make("li", "onboard-role");
    item.dataset["role"] = role;
    const why = answer.state === "running" || answer.state === "idle" ? null : readyReason(role);
    item.classList.add(why === null ? "is-ok" : "is-failed");
    const state = why === null ? (answer.state === "ok" ? t("onboarding.role.ready") : "") : why.line;
    item.append(make("span", "onboard-role-name", roleName(role)), make("span", "onboard-role-model", pick.name), make("span", "onboard-role-state", state));
    if (why !== null) {
      if (why.detail !== "") item.append(techDetails(why.detail));
      if (!wizard.preview) {
        const check = why.check;
        const onReady = check === null ? () => void askFirstQuestion() : () => void checkAgain(check);
        item.append(roleActions(role === "fast" ? "front" : role, check === null ? answer.detail : check.line, (check === null ? answer.code : check.code) ?? "", onReady));
      }
    }
    list.append(item);
  }
  out.push(list);
  if (answer.state === "failed") {
    const retry = makeButton("onboard-retry", t("onboarding.retry"));
    retry.disabled = wizard.probing;
    retry.addEventListener("click", () => void askFirstQuestion());
    out.push(retry);
  }
  out.push(...measuresBlock());
  return out;
}

const STEP_BODIES: Record<Step, () => HTMLElement[]> = {
  hardware: hardwareStep,
  usage: usageStep,
  profile: profileStep,
  install: installStep,
  verify: verifyStep,
  optimize: optimizeStep,
  ready: readyStep,
};

function canAdvance(): boolean {
  switch (step()) {
    case "usage":
      return wizard.usages.size > 0;
    case "profile":
      return selectedCount(wizard.choice) > 0;
    case "install":
      return wizard.installed && !wizard.installing;
    case "verify":
      return !wizard.probing && wizard.checks.every((c) => c.state === "ok" || c.state === "failed");
    case "ready":
      return !wizard.probing && wizard.answer.state !== "running";
    default:
      return true;
  }
}

function nextLabel(): string {
  switch (step()) {
    case "usage":
      return t("onboarding.usage.next");
    case "profile":
      return t("onboarding.install");
    case "ready":
      return t("onboarding.start");
    default:
      return t("onboarding.next");
  }
}

function renderIssue(): void {
  const node = layer?.querySelector<HTMLElement>(".onboard-issue");
  if (node === undefined || node === null) return;
  node.replaceChildren();
  node.hidden = wizard.issue === "";
  if (wizard.issue === "") return;
  node.append(make("span", "onboard-issue-text", issueText(wizard.issue)));
  if (wizard.issueDetail === "" || wizard.issueDetail === issueText(wizard.issue)) return;
  if (wizard.issueRaw) {
    node.append(techDetails(wizard.issueDetail));
    return;
  }
  // The failure's sentence (unless a file's row already says it), then the
  // program's own words folded beneath.
  const { line, details } = splitFailure(wizard.issueDetail);
  if (!wizard.rows.some((row) => row.state === "failed" && row.line === line)) node.append(make("span", "onboard-issue-detail", line));
  if (details !== "") node.append(techDetails(details));
}

function exitBox(): HTMLElement {
  const box = make("div", "onboard-exit");
  box.setAttribute("role", "alertdialog");
  box.setAttribute("aria-labelledby", "onboardingExitTitle");
  const title = make("h3", "onboard-exit-title", t("onboarding.exit_title"));
  title.id = "onboardingExitTitle";
  const stay = makeButton("onboard-exit-stay", t("onboarding.exit_stay"));
  stay.addEventListener("click", () => {
    wizard.confirmExit = false;
    render();
  });
  const leave = makeButton("onboard-exit-confirm", t("onboarding.exit_confirm"));
  leave.addEventListener("click", () => exitWizard());
  const actions = make("div", "onboard-inline-actions");
  actions.append(stay, leave);
  box.append(title, make("p", "onboard-exit-body", t(readyShown() ? "onboarding.exit_body_ready" : "onboarding.exit_body")), actions);
  return box;
}

// The last step says « Mirvalde est prêt. »: the chat's model answered and
// every role passed its check; a measure still running changes nothing.
function readyShown(): boolean {
  return step() === "ready" && wizard.answer.state === "ok" && readyRoles().every(([role]) => readyReason(role) === null);
}

function header(): HTMLElement {
  const head = make("header", "onboard-head");
  const title = make("h2", "onboard-title", t("onboarding.welcome"));
  title.id = "onboardingTitle";
  head.append(title, make("p", "onboard-intro", t("onboarding.intro")));
  if (wizard.preview) {
    head.append(make("p", "onboard-preview-note", t("onboarding.preview_note")));
    const label = make("label", "onboard-sim");
    const select = make("select");
    select.id = "onboardingSimulation";
    const option = (text: string, value: string) => {
      const node = make("option", "", text);
      node.value = value;
      return node;
    };
    select.append(option("—", ""));
    for (const sim of SIMULATIONS) select.append(option(t(`onboarding.sim.${sim}`), sim));
    select.value = wizard.simulation;
    select.addEventListener("change", () => {
      wizard.simulation = select.value;
    });
    label.append(make("span", "", t("onboarding.sim")), select);
    head.append(label);
  }
  return head;
}

function stepList(): HTMLElement {
  const list = make("ol", "onboard-steps");
  STEPS.forEach((name, i) => {
    const item = make("li", `onboard-step${i === wizard.step ? " is-current" : i < wizard.step ? " is-done" : ""}`, t(`onboarding.step.${name}`));
    item.dataset["step"] = name;
    if (i === wizard.step) item.setAttribute("aria-current", "step");
    list.append(item);
  });
  return list;
}

function footer(): HTMLElement {
  const foot = make("footer", "onboard-actions");
  const exit = makeButton("onboard-exit-btn", t("onboarding.exit"));
  exit.addEventListener("click", () => {
    wizard.confirmExit = true;
    render();
  });
  const back = makeButton("onboard-back", t("onboarding.back"));
  back.disabled = wizard.step === 0 || wizard.installing || wizard.probing || wizard.finishing;
  back.addEventListener("click", () => goTo(wizard.step - 1));
  const next = makeButton("onboard-next", nextLabel());
  next.disabled = !canAdvance() || wizard.finishing;
  next.addEventListener("click", () => {
    if (step() === "usage" && wizard.usages.size === 0) {
      wizard.usageAsked = true;
      render();
      return;
    }
    if (step() === "ready") void finish();
    else goTo(wizard.step + 1);
  });
  const spacer = make("span", "onboard-spacer");
  foot.append(exit, spacer, back, next);
  return foot;
}

function render(): void {
  if (!wizard.open || typeof document === "undefined") return;
  if (layer === null) {
    layer = make("div", "onboarding-layer");
    layer.id = "onboarding";
    layer.setAttribute("role", "dialog");
    layer.setAttribute("aria-modal", "true");
    layer.setAttribute("aria-labelledby", "onboardingTitle");
    layer.dataset["preview"] = String(wizard.preview);
    document.body.append(layer);
  }
  const body = make("section", "onboard-body");
  body.dataset["step"] = step();
  body.append(...STEP_BODIES[step()]());
  const issue = make("div", "onboard-issue");
  issue.setAttribute("role", "alert");
  const box = make("div", "onboard-panel");
  box.append(header(), stepList(), body, issue, footer());
  const previous = layer.querySelector(".onboard-body");
  const scroll = previous?.scrollTop ?? 0;
  layer.replaceChildren(box);
  if (wizard.confirmExit) layer.append(exitBox());
  body.scrollTop = scroll;
  renderIssue();
  placeBelowBanners();
}

// --- the settings' buttons ---------------------------------------------------------

if (typeof document !== "undefined") {
  document.addEventListener(CALIBRATION_PROGRESS_EVENT, () => {
    if (wizard.open) renderMeasures();
  });
  document.addEventListener(CALIBRATION_EVENT, () => {
    if (wizard.open && measures.files.length > 0) render();
  });
  document.addEventListener(DOWNLOAD_EVENT, (event) => {
    const detail = (event as CustomEvent<DownloadStatus>).detail;
    if (detail !== undefined) onDownloadStatus(detail);
  });
  document.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target?.closest("#onboardingRedo") !== null && target !== null) void startOnboarding(false);
    else if (target?.closest("#onboardingPreview") !== null && target !== null) void startOnboarding(true);
    else if (target?.closest("#autoSetupPc") !== null && target !== null) void openAutoConfigDialog();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || !wizard.open || document.querySelector("dialog[open]") !== null) return;
    wizard.confirmExit = !wizard.confirmExit;
    render();
  });
  window.addEventListener("resize", () => placeBelowBanners());
}

registerFeature("onboarding", { startOnboarding });
