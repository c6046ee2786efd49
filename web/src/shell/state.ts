// The page's one global state record, pageState, built once when the script
// loads from the stored preferences with their load rules. Views change it
// field by field and then call their own render functions.
import {
  type ContextSettings,
  type ContextUsage,
  DEFAULT_CONTEXT,
  PREF,
  type StoredMessage,
  clampDiffHeight,
  clampRightBarWidth,
  loadContextSettings,
  loadContextUsage,
  loadLivePins,
  loadMemoryReceipts,
  loadPinnedChats,
  loadStoredMessages,
  removeObsoletePrefs,
} from "./preferences";
import type { Poll } from "./poll-scheduler";
import { type PrefStore, browserStorage, isRecord, parseDecimal, readJsonPref, readPref, writePref } from "./storage";

export const INTERACTION_MODES = ["agent", "plan", "debug", "multitask", "ask"] as const;
export const FRONT_EFFORTS = ["auto", "low", "medium", "high"] as const;
export const WORK_EFFORTS = ["fast", "balanced", "thorough", "max"] as const;
export const AUTONOMY_LEVELS = ["always_ask", "approve_task", "safe_auto", "autonomous_workspace"] as const;
export const RESOURCE_POLICIES = ["auto", "keep_front", "min_memory"] as const;

export type ViewId = "chat" | "hardware" | "tasks" | "library" | "updates" | "settings";
export type InteractionMode = (typeof INTERACTION_MODES)[number];
export type FrontEffort = (typeof FRONT_EFFORTS)[number];
export type ResourcePolicy = (typeof RESOURCE_POLICIES)[number];

export type TaskHistoryEntry = Record<string, unknown> & { task_id: string };

// One file of a catalog installation, in download order.
export interface DownloadQueueEntry {
  repository: string;
  file: string;
  role: string;
  installed: boolean;
}

// A model file and its vision projector, bound once both are stored.
export interface AssociatePair {
  model: { repository: string; file: string };
  projector: { repository: string; file: string };
}

// One entry of model_store_list.
export interface StoredModelEntry {
  id: string;
  repository: string;
  file: string;
  bytes: number;
  path: string;
}

export interface PageState {
  // Shell and navigation.
  activeView: string;
  hardwareEnabled: boolean;
  hardwareVisible: boolean;
  hardwareWidth: number;
  navCollapsed: boolean;
  appVersion: string;
  // Workspace, chat and live task.
  workspace: string;
  workspaceOverview: unknown;
  messages: StoredMessage[];
  attachmentPath: string;
  sending: boolean;
  // A placement preset switch is running (no dictation starts meanwhile).
  presetSwitching: boolean;
  agentPresets: unknown[];
  activeRequestId: string;
  pendingCloseId: string;
  liveEvents: unknown[];
  // runtime_task_pause_state of the running request: "none" when none runs.
  livePauseState: string;
  liveStartedAt: number;
  liveFrozenAt: number;
  liveRevealKey: string;
  liveDetailsOpen: boolean;
  activityExpanded: boolean;
  taskPhase: string;
  taskOutcome: string;
  previewOrigin: string;
  previewOwnerId: string;
  previewRequestId: string;
  previewTaskId: string;
  // Models, roles and runtimes.
  selectedModel: string;
  codingModel: string;
  visionModel: string;
  fastModel: string;
  frontRuntimeId: string;
  agentRuntimeId: string;
  // The roles' runtimes above were read from the native side (until then
  // they are defaults).
  runtimeSelectionRead: boolean;
  visionRuntimeId: string;
  fastRuntimeId: string;
  runtimeId: string;
  runtimeBaseUrl: string;
  runtimeApiKeyConfigured: boolean;
  runtimeModels: unknown[];
  runtimeListState: string;
  runtimeDetail: string;
  // The code beside runtimeDetail ("" when not coded).
  runtimeDetailCode: string;
  runtimeCapabilities: unknown[];
  models: unknown[];
  runningModels: unknown[];
  agentModels: unknown[];
  agentListState: string;
  visionModels: unknown[];
  visionListState: string;
  rapide: boolean;
  residencyMode: string;
  preloadModels: boolean;
  keepFront: boolean;
  keepAgent: boolean;
  keepVision: boolean;
  modelPhases: Record<string, string>;
  agentGpu: unknown;
  localPhase: string;
  localTimer: number;
  localListed: boolean;
  acquirePhase: string;
  acquirePercent: number | null;
  // The polls' handles while they run, null otherwise.
  acquireTimer: Poll | null;
  acquireRefreshed: boolean;
  hfPhase: string;
  hfTimer: Poll | null;
  downloadQueue: DownloadQueueEntry[];
  suggestAssociate: AssociatePair | null;
  storedModels: StoredModelEntry[];
  backendFit: string;
  backendTry: boolean;
  totalRam: number;
  availableRam: number;
  pagefileTotal: number;
  hardwareGpus: unknown;
  // Capabilities, calibration and benchmarks.
  capabilityCache: unknown[];
  frontCapability: unknown;
  codingCapability: unknown;
  visionCapability: unknown;
  fastCapability: unknown;
  probingRole: string;
  calibration: unknown;
  optimizePath: string;
  optimizeMode: string;
  optimizeGoal: string;
  optimizeView: unknown;
  singlePath: string;
  // Composer, modes and agent.
  interactionMode: string;
  frontEffort: string;
  workEffort: string;
  nativeReasoning: string;
  autonomy: string;
  webAccess: "readonly" | "off";
  resourcePolicy: string;
  pagefilePolicy: "allow" | "exclude";
  profileEnvelope: unknown;
  guardrailBackend: unknown;
  guardrailBackendError: string;
  agentProviderId: string;
  modeMenuOpen: boolean;
  menuOpen: boolean;
  menuMode: string;
  // Context.
  context: number;
  contextWindow: "auto" | "manual";
  contextUsage: ContextUsage | null;
  contextUsageOpen: boolean;
  contextSettings: ContextSettings;
  contextMemory: unknown;
  contextCompacting: boolean;
  contextStatus: string;
  // Tasks, changes and review.
  taskHistory: TaskHistoryEntry[];
  taskHistoryScope: "workspace" | "all";
  expandedTaskIds: Set<string>;
  changeHistory: unknown[];
  diffHeight: number;
  diffFocus: boolean;
  manualReview: Set<string>;
  dependencyNotes: Map<string, unknown>;
  reviews: Map<string, unknown>;
  applyFailures: Map<string, unknown>;
  applyVerdict: string;
  reviewNotice: string;
  // Hardware.
  hardware: unknown;
  storage: unknown;
  hardwareCore: unknown;
  sensorBridge: unknown;
  sensorBridgeBusy: boolean;
  livePins: Set<string>;
  // Updater.
  updater: unknown;
  pendingUpdate: unknown;
  checkingUpdate: boolean;
  installingUpdate: boolean;
}

function oneOf(value: string | null, allowed: readonly string[], fallback: string): string {
  return value !== null && allowed.includes(value) ? value : fallback;
}

function textPref(store: PrefStore, key: string): string {
  return readPref(store, key) ?? "";
}

function storedSize(store: PrefStore, key: string, clamp: (x: number) => number, fallback: number): number {
  const text = readPref(store, key);
  return text === null ? fallback : clamp(parseDecimal(text));
}

export const INTERRUPTED_NOTE =
  "La session précédente s’est terminée pendant une tâche active. Reprise/revalidation nécessaire avant toute conclusion.";
export const INTERRUPTED_EVENT_MESSAGE =
  "Tâche marquée interrompue au redémarrage. Aucun résultat final n’est supposé.";
export const MAX_TASK_HISTORY = 200;
const MAX_TASK_EVENTS = 100;

function createdAt(entry: TaskHistoryEntry): number {
  const value = entry["created_at"];
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

// The stored task history with the tasks that were running when the last
// session ended marked interrupted (and written back when any was).
export function loadTaskHistory(store: PrefStore, now: number): TaskHistoryEntry[] {
  const value = readJsonPref(store, PREF.taskHistory);
  if (!Array.isArray(value)) return [];
  let entries = value
    .filter((e): e is TaskHistoryEntry => isRecord(e) && typeof e["task_id"] === "string" && e["task_id"] !== "")
    .slice(-MAX_TASK_HISTORY);
  let changed = false;
  entries = entries.map((entry) => {
    if (entry["status"] !== "WORKING" && entry["status"] !== "VALIDATING") return entry;
    changed = true;
    const events = Array.isArray(entry["events"]) ? entry["events"].filter(isRecord) : [];
    const lastSequence = events.reduce((max, e) => {
      const s = e["sequence"];
      return typeof s === "number" && Number.isFinite(s) && s > max ? s : max;
    }, 0);
    const interrupted = {
      sequence: lastSequence + 1,
      task_id: entry.task_id,
      timestamp_ms: now,
      source: "SYSTEM",
      stage: "RECOVERY",
      event_type: "SESSION_INTERRUPTED",
      status: "INTERRUPTED",
      message: INTERRUPTED_EVENT_MESSAGE,
    };
    return {
      ...entry,
      status: "INTERRUPTED",
      updated_at: now,
      last_note: INTERRUPTED_NOTE,
      events: [...events, interrupted].slice(-MAX_TASK_EVENTS),
    };
  });
  if (changed) {
    entries = entries
      .map((entry, index) => ({ entry, index }))
      .sort((a, b) => createdAt(a.entry) - createdAt(b.entry) || a.index - b.index)
      .map(({ entry }) => entry)
      .slice(-MAX_TASK_HISTORY);
    writePref(store, PREF.taskHistory, JSON.stringify(entries));
  }
  return entries;
}

export function createPageState(store: PrefStore, now: () => number = Date.now): PageState {
  const state: PageState = {
    activeView: "chat",
    hardwareEnabled: readPref(store, PREF.hardwareEnabled) !== "0",
    hardwareVisible: readPref(store, PREF.hardwareVisible) !== "0",
    hardwareWidth: storedSize(store, PREF.hardwareWidth, clampRightBarWidth, 304),
    navCollapsed: readPref(store, PREF.navCollapsed) === "1",
    appVersion: "",

    workspace: textPref(store, PREF.workspace),
    workspaceOverview: null,
    messages: loadStoredMessages(store, now),
    attachmentPath: "",
    sending: false,
    presetSwitching: false,
    agentPresets: [],
    activeRequestId: "",
    pendingCloseId: "",
    liveEvents: [],
    livePauseState: "none",
    liveStartedAt: 0,
    liveFrozenAt: 0,
    liveRevealKey: "",
    liveDetailsOpen: false,
    activityExpanded: false,
    taskPhase: "running",
    taskOutcome: "",
    previewOrigin: "",
    previewOwnerId: "",
    previewRequestId: "",
    previewTaskId: "",

    selectedModel: readPref(store, PREF.frontModel) || readPref(store, PREF.model) || "",
    codingModel: textPref(store, PREF.codingModel),
    visionModel: "",
    fastModel: "",
    frontRuntimeId: "mvd-local-gguf",
    agentRuntimeId: "mvd-local-gguf",
    runtimeSelectionRead: false,
    visionRuntimeId: "",
    fastRuntimeId: "",
    runtimeId: "mvd-local-gguf",
    runtimeBaseUrl: "",
    runtimeApiKeyConfigured: false,
    runtimeModels: [],
    runtimeListState: "loading",
    runtimeDetail: "",
    runtimeDetailCode: "",
    runtimeCapabilities: [],
    models: [],
    runningModels: [],
    agentModels: [],
    agentListState: "loading",
    visionModels: [],
    visionListState: "loading",
    rapide: readPref(store, PREF.rapide) === "on",
    residencyMode: "auto",
    preloadModels: false,
    keepFront: false,
    keepAgent: false,
    keepVision: false,
    modelPhases: {},
    agentGpu: null,
    localPhase: "stopped",
    localTimer: 0,
    localListed: false,
    acquirePhase: "",
    acquirePercent: null,
    acquireTimer: null,
    acquireRefreshed: false,
    hfPhase: "",
    hfTimer: null,
    downloadQueue: [],
    suggestAssociate: null,
    storedModels: [],
    backendFit: "",
    backendTry: false,
    totalRam: 0,
    availableRam: 0,
    pagefileTotal: 0,
    hardwareGpus: null,

    capabilityCache: [],
    frontCapability: null,
    codingCapability: null,
    visionCapability: null,
    fastCapability: null,
    probingRole: "",
    calibration: null,
    optimizePath: "",
    optimizeMode: "standard",
    optimizeGoal: "balanced",
    optimizeView: null,
    singlePath: "",

    interactionMode: readPref(store, PREF.interactionMode) || "agent",
    frontEffort: readPref(store, PREF.frontEffort) || "auto",
    workEffort: oneOf(readPref(store, PREF.workEffort), WORK_EFFORTS, "balanced"),
    nativeReasoning: readPref(store, PREF.nativeReasoning) || "provider",
    autonomy: readPref(store, PREF.autonomy) || "always_ask",
    webAccess: readPref(store, PREF.webAccess) === "readonly" ? "readonly" : "off",
    resourcePolicy: readPref(store, PREF.resourcePolicy) || "auto",
    pagefilePolicy: readPref(store, PREF.pagefilePolicy) === "allow" ? "allow" : "exclude",
    profileEnvelope: null,
    guardrailBackend: null,
    guardrailBackendError: "",
    agentProviderId: "mvd-native",
    modeMenuOpen: false,
    menuOpen: false,
    menuMode: "root",

    context: parseDecimal(readPref(store, PREF.context) ?? String(DEFAULT_CONTEXT)),
    contextWindow: readPref(store, PREF.contextWindow) === "auto" ? "auto" : "manual",
    contextUsage: loadContextUsage(store),
    contextUsageOpen: false,
    contextSettings: loadContextSettings(store),
    contextMemory: null,
    contextCompacting: false,
    contextStatus: "",

    taskHistory: loadTaskHistory(store, now()),
    taskHistoryScope: "workspace",
    expandedTaskIds: new Set(),
    changeHistory: [],
    diffHeight: storedSize(store, PREF.diffHeight, clampDiffHeight, 220),
    diffFocus: false,
    manualReview: new Set(),
    dependencyNotes: new Map(),
    reviews: new Map(),
    applyFailures: new Map(),
    applyVerdict: "",
    reviewNotice: "",

    hardware: null,
    storage: null,
    hardwareCore: null,
    sensorBridge: null,
    sensorBridgeBusy: false,
    livePins: loadLivePins(store),

    updater: null,
    pendingUpdate: null,
    checkingUpdate: false,
    installingUpdate: false,
  };

  // Load rules, in this order, once the record is built.
  if (!Number.isFinite(state.context) || state.context < 4096) state.context = DEFAULT_CONTEXT;
  state.interactionMode = oneOf(state.interactionMode, INTERACTION_MODES, "agent");
  state.frontEffort = oneOf(state.frontEffort, FRONT_EFFORTS, "auto");
  state.resourcePolicy = oneOf(state.resourcePolicy, RESOURCE_POLICIES, "auto");
  removeObsoletePrefs(store);
  return state;
}

export const pageState: PageState = createPageState(browserStorage());

// Page-level values kept beside pageState.
export const pinnedChats: Set<string> = loadPinnedChats(browserStorage());
export const memoryReceipts: Record<string, string> = loadMemoryReceipts(browserStorage());

// The problem reports' consent: the user's consent, the local-only lock and
// whether this build has a report collector. The shell writes `localOnly`
// and clears `consent`; the reports feature reads it.
export const reportConsent = {
  consent: false,
  localOnly: false,
  collectorConfigured: false,
};
