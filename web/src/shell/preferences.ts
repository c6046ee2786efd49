// The shell's preferences: the local-storage keys, the clamps and load
// rules of the stored values, the live-panel pins, the pinned chats, the
// legacy message list and the rewrite of stored model paths after a storage
// migration.
import { escapeHtml } from "./markup";
import { type PrefStore, isRecord, readJsonPref, readPref, removePref, writePref } from "./storage";

export const PREF = {
  theme: "mvd.ui.theme",
  navCollapsed: "mvd.ui.navCollapsed",
  hardwareEnabled: "mvd.ui.hardwareEnabled",
  hardwareVisible: "mvd.ui.hardwareVisible",
  hardwareWidth: "mvd.ui.hardwareWidth",
  diffHeight: "mvd.ui.diffHeight",
  settingsSection: "mvd.settingsSection",
  livePins: "mvd.livePins",
  pinnedChats: "mvd.ui.pinnedChats",
  workspace: "mvd.workspace",
  model: "mvd.model",
  frontModel: "mvd.frontModel",
  codingModel: "mvd.codingModel",
  visionModel: "mvd.visionModel",
  rapide: "mvd.rapide",
  interactionMode: "mvd.interactionMode",
  frontEffort: "mvd.frontEffort",
  workEffort: "mvd.workEffort",
  nativeReasoning: "mvd.nativeReasoning",
  autonomy: "mvd.autonomy",
  webAccess: "mvd.webAccess",
  resourcePolicy: "mvd.resourcePolicy",
  pagefilePolicy: "mvd.pagefilePolicy",
  context: "mvd.context",
  contextWindow: "mvd.contextWindow",
  contextUsage: "mvd.contextUsage",
  contextSettings: "mvd.contextManager.settings.v1",
  contextMemory: "mvd.contextManager.memory.v1",
  roleContext: "mvd.roleContext",
  taskHistory: "mvd.taskHistory.v1",
  messages: "mvd.messages",
  memoryReceipts: "mvd.memoryReceipts.v1",
  autoUpdate: "mvd.autoUpdate",
  updateCheckedAt: "mvd.updateCheckedAt",
  updateAfterTask: "mvd.updateAfterTask",
  storageBackupPrefix: "mvd.storage.before.",
  obsoleteAdvancedSensorsMode: "mvd.advancedSensorsMode",
} as const;

export const DEFAULT_HARDWARE_WIDTH = 304;
export const DEFAULT_DIFF_HEIGHT = 220;
export const DEFAULT_CONTEXT = 32768;

function clampRounded(x: number, fallback: number, low: number, high: number): number {
  if (!Number.isFinite(x)) return fallback;
  return Math.min(high, Math.max(low, Math.round(x)));
}

export function clampRightBarWidth(x: number): number {
  return clampRounded(x, DEFAULT_HARDWARE_WIDTH, 220, 560);
}

export function clampDiffHeight(x: number): number {
  return clampRounded(x, DEFAULT_DIFF_HEIGHT, 140, 720);
}

// Context compaction settings.
export type ContextMode = "off" | "manual" | "auto";
export interface ContextSettings {
  mode: ContextMode;
  threshold: number;
}
const CONTEXT_MODES: readonly string[] = ["off", "manual", "auto"];

export function clampThreshold(x: unknown): number {
  if (typeof x !== "number" || !Number.isFinite(x)) return 0.9;
  return Math.min(0.95, Math.max(0.5, x));
}

export function loadContextSettings(store: PrefStore): ContextSettings {
  const fallback: ContextSettings = { mode: "auto", threshold: 0.9 };
  const value = readJsonPref(store, PREF.contextSettings);
  if (!isRecord(value) || typeof value["mode"] !== "string" || !CONTEXT_MODES.includes(value["mode"])) return fallback;
  return { mode: value["mode"] as ContextMode, threshold: clampThreshold(value["threshold"]) };
}

export function saveContextSettings(store: PrefStore, settings: ContextSettings): boolean {
  return writePref(
    store,
    PREF.contextSettings,
    JSON.stringify({ mode: settings.mode, threshold: clampThreshold(settings.threshold) }),
  );
}

export interface ContextUsage {
  used_tokens: number;
  parts: unknown[];
  [key: string]: unknown;
}

export function loadContextUsage(store: PrefStore): ContextUsage | null {
  const value = readJsonPref(store, PREF.contextUsage);
  if (!isRecord(value)) return null;
  const used = value["used_tokens"];
  if (typeof used !== "number" || !Number.isFinite(used) || !Array.isArray(value["parts"])) return null;
  return value as ContextUsage;
}

// The text members of a stored JSON list; null when it is absent, not JSON
// or not a list.
function storedTextList(store: PrefStore, key: string): string[] | null {
  const value = readJsonPref(store, key);
  if (!Array.isArray(value)) return null;
  return value.filter((item): item is string => typeof item === "string");
}

export const DEFAULT_LIVE_PINS: readonly string[] = ["cpu", "memory", "gpu:0", "gpu:1"];

export function loadLivePins(store: PrefStore): Set<string> {
  return new Set(storedTextList(store, PREF.livePins) ?? DEFAULT_LIVE_PINS);
}

export function saveLivePins(store: PrefStore, pins: Iterable<string>): boolean {
  return writePref(store, PREF.livePins, JSON.stringify([...pins]));
}

export function isLivePinned(pins: ReadonlySet<string>, id: string): boolean {
  return pins.has(id);
}

export function livePinButton(pins: ReadonlySet<string>, id: string): string {
  const pinned = pins.has(id);
  const title = pinned ? "Retirer de LIVE HARDWARE" : "Ajouter à LIVE HARDWARE";
  return `<button type="button" class="pin-btn${pinned ? " active" : ""}" data-live-pin="${escapeHtml(id)}" title="${escapeHtml(title)}">${pinned ? "● LIVE" : "○ LIVE"}</button>`;
}

export function loadPinnedChats(store: PrefStore): Set<string> {
  return new Set(storedTextList(store, PREF.pinnedChats) ?? []);
}

// The memory receipts: message id -> id of the saved task or memory.
export function loadMemoryReceipts(store: PrefStore): Record<string, string> {
  const value = readJsonPref(store, PREF.memoryReceipts);
  if (!isRecord(value)) return {};
  const receipts: Record<string, string> = {};
  for (const [key, id] of Object.entries(value)) {
    if (typeof id !== "string") return {};
    receipts[key] = id;
  }
  return receipts;
}

export interface StoredMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  [key: string]: unknown;
}

function randomBase36(length: number): string {
  let text = "";
  while (text.length < length) text += Math.floor(Math.random() * 36).toString(36);
  return text;
}

// The legacy message list of the first versions of the page.
export function loadStoredMessages(store: PrefStore, now: () => number = Date.now): StoredMessage[] {
  const value = readJsonPref(store, PREF.messages);
  if (!Array.isArray(value)) return [];
  const valid = value.filter(
    (m): m is Record<string, unknown> =>
      isRecord(m) && (m["role"] === "user" || m["role"] === "assistant") && typeof m["content"] === "string",
  );
  return valid.slice(-200).map((m, index) => {
    const id = typeof m["id"] === "string" && m["id"] !== "" ? m["id"] : `msg_${now()}_${index}_${randomBase36(6)}`;
    return { ...m, id } as StoredMessage;
  });
}

// Storage migration of stored paths. The pairs come from the native side
// as [old folder, new folder]. Paths are compared segment by segment and
// case for case, as the file system here compares them.
export type PathPair = readonly [string, string];

function withoutTrailingSlash(path: string): string {
  let end = path.length;
  while (end > 1 && path[end - 1] === "/") end--;
  return path.slice(0, end);
}

export function pathPairsFrom(value: unknown): PathPair[] {
  if (!Array.isArray(value)) return [];
  const pairs: PathPair[] = [];
  for (const item of value) {
    if (Array.isArray(item) && item.length === 2 && typeof item[0] === "string" && typeof item[1] === "string") {
      pairs.push([item[0], item[1]]);
    }
  }
  return pairs;
}

export function remapStoredPath(path: string, pairs: readonly PathPair[]): string {
  const ordered = [...pairs].sort((a, b) => b[0].length - a[0].length);
  for (const [from, to] of ordered) {
    const old = withoutTrailingSlash(from);
    if (old === "") continue;
    const prefix = old === "/" ? "/" : `${old}/`;
    if (path === old || path.startsWith(prefix)) {
      const rest = path.slice(old.length);
      return withoutTrailingSlash(to) + (old === "/" ? `/${rest.replace(/^\/+/, "")}` : rest);
    }
  }
  return path;
}

function backUpOnce(store: PrefStore, key: string, previous: string): void {
  const backupKey = PREF.storageBackupPrefix + key;
  if (readPref(store, backupKey) === null && !writePref(store, backupKey, previous)) {
    throw new Error(`cannot keep the previous value of ${key}`);
  }
}

function storeOrThrow(store: PrefStore, key: string, value: string): void {
  if (!writePref(store, key, value)) throw new Error(`cannot store ${key}`);
}

// Rewrites the stored model paths and the context-memory keys after the
// model folders moved. Throws when the storage refuses a write; the start
// sequence reports it.
export function migrateStoredPaths(store: PrefStore, pairs: readonly PathPair[]): void {
  if (pairs.length === 0) return;
  for (const key of [PREF.model, PREF.frontModel, PREF.codingModel, PREF.visionModel]) {
    const value = readPref(store, key);
    if (value === null || value === "") continue;
    const remapped = remapStoredPath(value, pairs);
    if (remapped === value) continue;
    backUpOnce(store, key, value);
    storeOrThrow(store, key, remapped);
  }

  const text = readPref(store, PREF.contextMemory);
  if (text === null) return;
  let memory: unknown;
  try {
    memory = JSON.parse(text);
  } catch {
    return;
  }
  if (!isRecord(memory)) return;
  // The model part of these keys is written in lower case, so the old
  // folders are matched in that form.
  const lowered = pairs.map(([from, to]): PathPair => [from.toLowerCase(), to]);
  let added = false;
  for (const [key, entry] of Object.entries(memory)) {
    const parts = key.split("::");
    if (parts.length < 2) continue;
    const model = parts[1] ?? "";
    const remapped = remapStoredPath(model, lowered).toLowerCase();
    if (remapped === model) continue;
    parts[1] = remapped;
    const newKey = parts.join("::");
    if (Object.hasOwn(memory, newKey)) continue;
    memory[newKey] = structuredClone(entry);
    added = true;
  }
  if (!added) return;
  backUpOnce(store, PREF.contextMemory, text);
  storeOrThrow(store, PREF.contextMemory, JSON.stringify(memory));
}

export function removeObsoletePrefs(store: PrefStore): void {
  removePref(store, PREF.obsoleteAdvancedSensorsMode);
}
