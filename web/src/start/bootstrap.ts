// Area: the page's start and life: its three phases, the polls and update timers, and the window's close request.
// May import: shell/, chat/, hardware/, runtime/.
// The page's start in three phases and its life afterwards: the foreground
// phase shows the shell from the page state alone, the conversation phase
// loads the conversation store after a 0 ms yield, the background phase
// registers the polls. Progress shows in data attributes of the root
// element. Also the update timers and the wiring of the window's close
// request to the close flow.
import { applyRightBarLayout } from "../shell/app-shell";
import { openChatActionsMenu } from "../chat/chat-menu";
import { createCloseFlow, closeOutcomeText, saveOrStashOnClose } from "../shell/close-flow";
import {
  activeConversation,
  chatState,
  chatTitleFrom,
  closeAllChats,
  closeChat,
  closeChatNow,
  exportRecoveryCopy,
  loadConversations,
  newChat,
  renameChat,
  renderChatTabs,
  saveConversations,
  saveConversationsSoon,
  showStorageNotice,
  stashConversations,
  switchChat,
} from "../chat/conversations";
import { showRecoveryBanner } from "../chat/conversation-recovery";
import { showAppVersion } from "../shell/app-version";
import { findElement, setElementText } from "../shell/elements";
import { showFailure } from "../shell/failure-note";
import { diskIndicesOf } from "../hardware/hardware-format";
import { invokeCommand } from "../shell/ipc";
import { onAnswerNotices } from "../shell/bridge";
import { type PageFunctions, pageFunctions as fns, provideFunctions, registerFeature } from "../shell/page-functions";
import { type Poll, type Timers, browserTimers, startPoll } from "../shell/poll-scheduler";
import { PREF, migrateStoredPaths, pathPairsFrom } from "../shell/preferences";
import { modelsOf, refreshOllamaLists } from "../runtime/ollama-lists";
import { appVersion, destroyWindow, onCloseRequested } from "../shell/shell";
import { pageState, reportConsent } from "../shell/state";
import { errorText } from "../shell/text";
import { type PrefStore, browserStorage, isRecord, parseDecimal, readJsonPref, readPref, writePref } from "../shell/storage";
import { SERVING, phasesOf } from "../runtime/local-runtime";

export const builtinModules = ["hardware", "gpu-inventory", "sensors", "models", "storage", "updater", "ssh", "capabilities", "catalog"];
export const hasModule = (name: string) => builtinModules.includes(name);

export const POLL_INTERVALS = {
  rolePhases: 1000,
  hardwareSnapshot: 1000,
  liveModelCards: 800,
  liveModelCardsIdleGap: 2000,
  storageSnapshot: 4000,
  hardwareCore: 8000,
  sensorBridge: 15000,
  ollamaModels: 30000,
  roleStates: 2000,
} as const;
export const DEFERRED_UPDATE_INTERVAL_MS = 15000;
export const AUTO_UPDATE_DELAY_MS = 8000;
export const AUTO_UPDATE_MIN_AGE_MS = 21_600_000;

const root = () => document.documentElement;
const mark = (key: string, value: string) => {
  root().dataset[key] = value;
};

type FnName = keyof PageFunctions;

// Runs a page function if its feature registered it; failures stay with it.
function call(name: FnName, ...args: unknown[]): Promise<unknown> {
  const fn = fns[name] as ((...a: unknown[]) => unknown) | undefined;
  if (fn === undefined) return Promise.resolve(undefined);
  try {
    return Promise.resolve(fn(...args)).catch(() => undefined);
  } catch {
    return Promise.resolve(undefined);
  }
}

// The chat bookkeeping the shell calls.
provideFunctions({
  newChat,
  closeAllChats,
  loadConversations,
  saveConversations,
  saveConversationsSoon,
  showStorageNotice,
  chatTitleFrom,
  renderChatTabs,
  renameChat,
  closeChatNow,
  closeChat,
  switchChat,
  selectChat: (id: string) => switchChat(id, true),
  chats: () => chatState.conversationStore.conversations,
  activeChat: () => activeConversation().id,
  openChatMenu: openChatActionsMenu,
  saveOrStashOnClose,
  closeOutcomeText,
  exportRecoveryCopy,
});

// The local-only switch is driven from here.
registerFeature("privacy");

// Version display.

export async function loadAppVersion(): Promise<string> {
  if (pageState.appVersion !== "") return pageState.appVersion;
  try {
    const version = await appVersion();
    pageState.appVersion = typeof version === "string" ? version : "";
  } catch {
    pageState.appVersion = "";
  }
  return pageState.appVersion;
}

// Privacy controls.

let localOnlyWired = false;

function checkbox(id: string): HTMLInputElement | null {
  const element = findElement(id);
  return element instanceof HTMLInputElement ? element : null;
}

// The local mode's status line; a failure's technical details stay folded
// beneath its sentence.
function showPrivacyFailure(text: string): void {
  const line = findElement("localOnlyStatus");
  if (line !== null) showFailure(line, text);
}

export async function startPrivacyControls(): Promise<void> {
  const localOnly = checkbox("localOnlyToggle");
  const consent = checkbox("diagnosticsConsent");
  try {
    const status = await invokeCommand<unknown>("privacy_status");
    if (isRecord(status) && localOnly !== null) {
      localOnly.checked = status["local_only"] === true;
      reportConsent.localOnly = localOnly.checked;
      // A mode held on by an unreadable file says why, or the ticked box reads as the user's choice.
      const unreadable = typeof status["unreadable"] === "string" ? status["unreadable"].trim() : "";
      if (unreadable !== "") showPrivacyFailure(unreadable);
      if (localOnly.checked || !(fns.reportsPermitted?.() ?? false)) {
        reportConsent.consent = false;
        if (consent !== null) consent.checked = false;
        fns.deactivateReportSender?.();
      }
      fns.renderReportConsent?.();
    }
  } catch {
    // the template's state stays
  }
  if (localOnly === null || localOnlyWired) return;
  localOnlyWired = true;
  localOnly.addEventListener("change", () => {
    const previous = !localOnly.checked;
    const enabled = localOnly.checked;
    reportConsent.localOnly = enabled;
    if (enabled) {
      reportConsent.consent = false;
      if (consent !== null) consent.checked = false;
      fns.showReportStatus?.("Mode Local uniquement : aucun envoi.");
      fns.deactivateReportSender?.();
    } else {
      if (!(fns.reportsPermitted?.() ?? false)) fns.deactivateReportSender?.();
      fns.renderReportConsent?.();
      fns.showReportStatus?.("Aucun rapport n’est envoyé.");
    }
    localOnly.disabled = true;
    setElementText("localOnlyStatus", "Enregistrement…");
    invokeCommand("privacy_set", { enabled }).then(
      () => {
        setElementText("localOnlyStatus", enabled ? "Mode local activé." : "Mode local désactivé.");
        localOnly.disabled = false;
      },
      (error: unknown) => {
        localOnly.checked = previous;
        reportConsent.localOnly = previous;
        fns.renderReportConsent?.();
        showPrivacyFailure(`Enregistrement impossible : ${errorText(error)}`);
        localOnly.disabled = false;
      },
    );
  });
}

// Polls. Each runs its feature's refresh when the feature registered one;
// otherwise it keeps the command's answer in the page state, or forgets it
// when the call fails.

interface PollDef {
  name: string;
  intervalMs: number;
  fn: FnName;
  command: string;
  args?: () => Record<string, unknown>;
  keep: (value: unknown) => void;
  when?: () => boolean;
  minGapMs?: () => number;
}

// The disk figures move while a user looks at them: on the hardware view, or
// on the live panel through a pinned disk.
function storageWatched(): boolean {
  return pageState.activeView === "hardware" || [...pageState.livePins].some((pin) => pin.startsWith("disk:"));
}


export const liveCards = { last: null as unknown };

export const POLLS: PollDef[] = [
  {
    name: "local role phases",
    intervalMs: POLL_INTERVALS.rolePhases,
    fn: "refreshRolePhases",
    command: "local_role_phases",
    keep: (v) => (pageState.modelPhases = phasesOf(v)),
  },
  {
    name: "hardware snapshot",
    intervalMs: POLL_INTERVALS.hardwareSnapshot,
    fn: "refreshHardwareSnapshot",
    command: "hardware_snapshot",
    keep: (v) => (pageState.hardware = v),
  },
  {
    name: "live model cards",
    intervalMs: POLL_INTERVALS.liveModelCards,
    fn: "refreshLiveModelCards",
    command: "model_live_cards",
    keep: (v) => (liveCards.last = v),
    minGapMs: () => (pageState.sending || pageState.activeView === "hardware" ? 0 : POLL_INTERVALS.liveModelCardsIdleGap),
  },
  {
    name: "storage snapshot",
    intervalMs: POLL_INTERVALS.storageSnapshot,
    fn: "refreshStorageSnapshot",
    command: "storage_snapshot",
    keep: (v) => (pageState.storage = v),
    when: storageWatched,
  },
  {
    name: "hardware core",
    intervalMs: POLL_INTERVALS.hardwareCore,
    fn: "refreshHardwareCore",
    command: "mvd_hardware_core_snapshot",
    args: () => ({ diskIndices: diskIndicesOf(pageState.storage) }),
    keep: (v) => (pageState.hardwareCore = v),
  },
  {
    name: "sensor bridge",
    intervalMs: POLL_INTERVALS.sensorBridge,
    fn: "refreshSensorBridge",
    command: "sensor_bridge_status",
    keep: (v) => (pageState.sensorBridge = v),
  },
  {
    // The role cards say within a few seconds that a role's file is gone.
    name: "role states",
    intervalMs: POLL_INTERVALS.roleStates,
    fn: "refreshCapabilityStates",
    command: "model_capability_status",
    keep: () => undefined,
    when: () => pageState.activeView === "settings",
  },
  {
    name: "local model lists",
    intervalMs: POLL_INTERVALS.ollamaModels,
    fn: "refreshOllamaModels",
    command: "ollama_models",
    keep: (v) => (pageState.models = modelsOf(v)),
  },
];

function defaultRefresh(def: PollDef): () => Promise<unknown> {
  if (def.fn === "refreshOllamaModels") return async () => void (await refreshOllamaLists());
  return () =>
    invokeCommand(def.command, def.args?.() ?? {}).then(def.keep, (error: unknown) => {
      def.keep(null);
      throw error;
    });
}

export const runningPolls: Poll[] = [];

export function registerPolls(timers: Timers = browserTimers): Poll[] {
  for (const def of POLLS) {
    const owned = fns[def.fn] as (() => unknown) | undefined;
    const spec = {
      name: def.name,
      intervalMs: def.intervalMs,
      run: owned ?? defaultRefresh(def),
      ...(def.when !== undefined ? { when: def.when } : {}),
      ...(def.minGapMs !== undefined ? { minGapMs: def.minGapMs } : {}),
    };
    runningPolls.push(startPoll(spec, timers));
  }
  return runningPolls;
}

// Update timers.

export interface UpdateTimerDeps {
  prefs: PrefStore;
  now(): number;
  pendingVersion(): string | null;
  workIsActive(): boolean;
  install(): unknown;
  refreshStatus(): unknown;
  check(): unknown;
}

// The 15-second try of an update the user chose to install after the work.
export function deferredUpdateDue(deps: UpdateTimerDeps): boolean {
  const version = deps.pendingVersion();
  return version !== null && readPref(deps.prefs, PREF.updateAfterTask) === version && !deps.workIsActive();
}

// Whether the automatic check runs, 8 s after load.
export function automaticCheckDue(prefs: PrefStore, now: number): boolean {
  if (readPref(prefs, PREF.autoUpdate) === "off") return false;
  const last = parseDecimal(readPref(prefs, PREF.updateCheckedAt));
  return now - (Number.isFinite(last) ? last : 0) >= AUTO_UPDATE_MIN_AGE_MS;
}

export function registerUpdateTimers(deps: UpdateTimerDeps, timers: Timers = browserTimers): void {
  timers.setInterval(() => {
    if (deferredUpdateDue(deps)) Promise.resolve(deps.install()).catch(() => undefined);
  }, DEFERRED_UPDATE_INTERVAL_MS);
  timers.setTimeout(() => {
    const now = deps.now();
    if (!automaticCheckDue(deps.prefs, now)) return;
    writePref(deps.prefs, PREF.updateCheckedAt, String(now));
    Promise.resolve(deps.refreshStatus())
      .catch(() => undefined)
      .then(() => deps.check())
      .catch(() => undefined);
  }, AUTO_UPDATE_DELAY_MS);
}

function pendingVersion(): string | null {
  const pending = pageState.pendingUpdate;
  return isRecord(pending) && typeof pending["version"] === "string" ? pending["version"] : null;
}

function workIsActive(): boolean {
  if (fns.workIsActive !== undefined) return fns.workIsActive();
  return pageState.sending || pageState.taskPhase === "paused" || pageState.taskPhase === "pause_requested" || pageState.localPhase === "starting";
}

// The close request.

export function showCloseDecision(text: string, onLeave: () => void, trace: (step: string) => void): void {
  let banner = document.getElementById("conversationCloseDecision");
  if (banner === null) {
    const messages = document.getElementById("messages");
    banner = document.createElement("div");
    banner.id = "conversationCloseDecision";
    banner.className = "conversation-storage-error";
    banner.setAttribute("role", "alert");
    banner.innerHTML = `<p id="conversationCloseText"></p>
<button type="button" id="conversationStay" class="ghost-btn">Rester</button>
<button type="button" id="conversationExportClose" class="ghost-btn">Exporter</button>
<button type="button" id="conversationLeave" class="primary-btn">Quitter quand même</button>`;
    if (messages?.parentElement) messages.parentElement.insertBefore(banner, messages);
    else document.body.append(banner);
    const shown = banner;
    shown.querySelector("#conversationStay")?.addEventListener("click", () => {
      trace("choice-stay");
      shown.hidden = true;
    });
    shown.querySelector("#conversationExportClose")?.addEventListener("click", () => {
      trace("choice-export");
      exportRecoveryCopy().catch((error: unknown) => showStorageNotice(`Export impossible : ${String(error)}`));
    });
    shown.querySelector("#conversationLeave")?.addEventListener("click", () => onLeave());
  }
  const paragraph = banner.querySelector("#conversationCloseText");
  if (paragraph !== null) paragraph.textContent = text;
  banner.hidden = false;
}

export function registerCloseHandler(): void {
  const flow = createCloseFlow({
    now: () => performance.now(),
    trace: (step, elapsedMs) => {
      invokeCommand("close_trace_append", { step, elapsedMs }).catch(() => undefined);
    },
    conversationsReady: () => root().dataset["conversationsReady"] === "true",
    cancelDictation: () => {
      fns.cancelVoiceInput?.();
      invokeCommand("voice_cancel").catch(() => undefined);
    },
    save: () => (fns.saveConversations ?? saveConversations)(),
    stash: stashConversations,
    destroy: destroyWindow,
    showDecision: (text) => showCloseDecision(text, () => void flow.leave(), flow.traceStep),
  });
  try {
    onCloseRequested((request) => flow.handle(request));
  } catch {
    flow.traceStep("listener-register-failed");
  }
}

// The start sequence.

let backgroundStarted = false;

export async function startPage(): Promise<void> {
  await call("loadSavedMemories");
  await call("loadSavedTasks");
  let pairs: ReturnType<typeof pathPairsFrom> = [];
  try {
    pairs = pathPairsFrom(await invokeCommand("storage_migration_paths"));
  } catch {
    pairs = [];
  }
  const prefs = browserStorage();
  try {
    migrateStoredPaths(prefs, pairs);
  } catch (error) {
    console.warn("Configuration migration could not be saved", error);
  }
  pageState.selectedModel = readPref(prefs, PREF.frontModel) || readPref(prefs, PREF.model) || pageState.selectedModel;
  pageState.codingModel = readPref(prefs, PREF.codingModel) || pageState.codingModel;
  const version = await loadAppVersion();
  showAppVersion(version);
  startForeground(version);
}

export function startForeground(version: string): void {
  onAnswerNotices(showNotices);
  mark("conversationsReady", "pending");
  showAppVersion(version);
  invokeCommand("updater_boot_started", { version }).catch(() => undefined);
  void call("renderChat");
  void call("renderTaskHistory");
  void call("renderModeLabel");
  void call("renderComposerRoles");
  void call("loadAgentPresets");
  applyRightBarLayout();
  renderChatTabs();
  mark("shellReady", "true");
  mark("interactive", "true");
  mark("background", "pending");
  invokeCommand("updater_boot_ready", { version }).catch(() => undefined);
  void startPrivacyControls();
  void call("renderPatchNotes");
  invokeCommand<unknown>("onboarding_status", { replay: false, preview: false })
    .then((status) => {
      if (isRecord(status)) showStartNotices(status["start_notices"]);
      if (isRecord(status) && status["required"] === true) return call("startOnboarding", false);
      return undefined;
    })
    .catch(() => undefined);
  setTimeout(() => void startConversationPhase(), 0);
}

// What the native side had to tell at its start (an interrupted change it
// refused to undo, a model the preload did not bring back), one paragraph
// each above the chat, with a button that hides them; a later read adds
// the texts not shown yet and shows the box again.
let startNoticesRead = 0;

// One notice: its sentence, and the system's words (when it has some) folded
// under "Détails techniques".
function noticeParagraph(text: string): HTMLParagraphElement {
  const paragraph = document.createElement("p");
  paragraph.dataset["notice"] = text;
  showFailure(paragraph, text);
  return paragraph;
}

export function showStartNotices(notices: unknown): void {
  const texts = Array.isArray(notices) ? notices.filter((t): t is string => typeof t === "string" && t !== "") : [];
  startNoticesRead = Math.max(startNoticesRead, texts.length);
  showNotices(texts);
}

// The texts in the box of the start's notices, each once: the start's own
// and those a command told besides its answer. A text's technical details
// stay folded beneath its sentence.
export function showNotices(texts: readonly string[]): void {
  if (texts.length === 0) return;
  const shown = document.getElementById("startNotice");
  if (shown !== null) {
    const known = new Set([...shown.querySelectorAll("p")].map((p) => p.dataset["notice"] ?? ""));
    const fresh = texts.filter((text, i) => !known.has(text) && texts.indexOf(text) === i);
    if (fresh.length === 0) return;
    const hide = shown.querySelector(":scope > button");
    for (const text of fresh) shown.insertBefore(noticeParagraph(text), hide);
    shown.hidden = false;
    return;
  }
  const messages = document.getElementById("messages");
  if (messages?.parentElement == null) return;
  const box = document.createElement("div");
  box.id = "startNotice";
  box.className = "conversation-storage-error";
  box.setAttribute("role", "alert");
  // The first-run wizard keeps below it.
  box.dataset["startupBanner"] = "";
  for (const [i, text] of texts.entries()) if (texts.indexOf(text) === i) box.append(noticeParagraph(text));
  const hide = document.createElement("button");
  hide.type = "button";
  hide.className = "ghost-btn";
  hide.textContent = "Compris";
  hide.addEventListener("click", () => (box.hidden = true));
  box.append(hide);
  messages.parentElement.insertBefore(box, messages);
}

export async function startConversationPhase(): Promise<void> {
  await (fns.loadConversations ?? loadConversations)();
  mark("conversationsReady", "true");
  void showRecoveryBanner();
  try {
    chatState.sidebar?.historyReady();
  } catch {
    // the chats stay usable without the projects block
  }
  void call("renderWorkspacePill");
  if (fns.contextMemoryFor !== undefined && fns.currentRoleModel !== undefined) {
    try {
      pageState.contextMemory = fns.contextMemoryFor(fns.currentRoleModel());
    } catch {
      // keeps what it had
    }
  }
  void call("loadWorkspaceOverview");
  void call("renderPagefilePolicy");
  void call("renderAttachmentStrip");
  const policy = findElement("resourcePolicySelect");
  if (policy instanceof HTMLSelectElement) policy.value = pageState.resourcePolicy;
  await call("loadChangeHistory");
  void call("rebuildFirstConversation");
  void call("rebuildTaskHistoryFromChats");
  await call("loadProfile");
  await call("loadAgentProvider");
  await call("refreshWebAccess");
  for (const name of ["renderModeLabel", "renderComposerRoles", "renderChat", "renderTaskHistory", "renderContextSettings", "renderContextUsage"] as const) {
    void call(name);
  }
  applyRightBarLayout();
  renderChatTabs();
  await call("loadRuntimeSettings");
  mark("interactive", "true");
  await startBackgroundWork();
}

export const PRELOAD_WATCH = { stepMs: 2000, limitMs: 240_000 };

// The preload answers at once and loads its models behind; until each one
// serves (or the watch's bound passes) the start notices are read again, so
// that a model it did not bring back is told with its reason.
async function watchPreload(models: unknown, timers: Timers = browserTimers): Promise<void> {
  const wanted = Array.isArray(models) ? models.filter((m): m is string => typeof m === "string") : [];
  if (wanted.length === 0) return;
  const deadline = timers.now() + PRELOAD_WATCH.limitMs;
  const before = startNoticesRead;
  let noticed = before;
  for (;;) {
    await new Promise<void>((resolve) => timers.setTimeout(() => resolve(), PRELOAD_WATCH.stepMs));
    let serving = 0;
    try {
      const phases = phasesOf(await invokeCommand("local_role_phases"));
      serving = wanted.filter((m) => SERVING.has(phases[m] ?? "")).length;
      const status = await invokeCommand<unknown>("onboarding_status", { replay: false, preview: false });
      const notices = isRecord(status) && Array.isArray(status["start_notices"]) ? status["start_notices"] : [];
      if (notices.length > noticed) showStartNotices(notices);
      noticed = Math.max(noticed, notices.length);
    } catch {
      // the next step reads again
    }
    if (serving + (noticed - before) >= wanted.length || timers.now() >= deadline) return;
  }
}

export async function startBackgroundWork(): Promise<void> {
  if (backgroundStarted) {
    void call("refreshLocalRuntime");
    return;
  }
  backgroundStarted = true;
  if (!["hardware", "models", "updater", "ssh"].every(hasModule)) return;
  await call("loadResidency");
  await call("loadCapabilities");
  invokeCommand<unknown>("residency_restore")
    .then((models) => watchPreload(models))
    .catch(() => undefined);
  void call("refreshRolePhases");
  for (const name of ["refreshLocalRuntime", "refreshLocalBackend", "refreshGpuInventory", "refreshStorageStatus", "refreshSensorInstallState"] as const) {
    void call(name);
  }
  const contexts = readJsonPref(browserStorage(), PREF.roleContext);
  if (isRecord(contexts)) {
    for (const model of [pageState.selectedModel, pageState.codingModel, pageState.visionModel, pageState.fastModel]) {
      const size = model === "" ? undefined : contexts[model];
      if (typeof size === "number" && size >= 512) void call("saveRoleContext", model, size);
    }
  }
  for (const name of [
    "refreshModelStore",
    "refreshOllamaModels",
    "refreshRuntimeModels",
    "refreshHardwareSnapshot",
    "refreshHardwareCore",
    "refreshSensorBridge",
    "autoStartSensorBridge",
    "refreshUpdaterStatus",
  ] as const) {
    void call(name);
  }
  registerPolls();
  void call("refreshCatalogIfDue", false);
  void call("renderSshProfiles");
  mark("background", "complete");
}

// Module-level wiring: the update timers.
export function registerPageTimers(): void {
  registerUpdateTimers({
    prefs: browserStorage(),
    now: () => Date.now(),
    pendingVersion,
    workIsActive,
    install: () => call("installPendingUpdate"),
    refreshStatus: () => call("refreshUpdaterStatus"),
    check: () => call("checkForUpdate"),
  });
}

