// Guarded access to the page's preferences in the web view's local storage.
// Every read falls back to nothing and every write reports whether it took,
// so a storage that throws (quota, privacy mode) never breaks the page.

export interface PrefStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// A store that holds nothing; used where the document has no storage.
const noStorage: PrefStore = {
  getItem: () => null,
  setItem: () => {
    throw new Error("local storage unavailable");
  },
  removeItem: () => undefined,
};

export function browserStorage(): PrefStore {
  try {
    const storage = (globalThis as { localStorage?: PrefStore }).localStorage;
    return storage ?? noStorage;
  } catch {
    return noStorage;
  }
}

export function readPref(store: PrefStore, key: string): string | null {
  try {
    return store.getItem(key);
  } catch {
    return null;
  }
}

export function writePref(store: PrefStore, key: string, value: string): boolean {
  try {
    store.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removePref(store: PrefStore, key: string): void {
  try {
    store.removeItem(key);
  } catch {
    // nothing to undo
  }
}

// The parsed JSON of a preference; undefined when absent or not JSON.
export function readJsonPref(store: PrefStore, key: string): unknown {
  const text = readPref(store, key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

// A decimal number as the preferences store it; NaN for anything else (the
// empty text included, which Number() would read as 0).
export function parseDecimal(text: string | null): number {
  if (text === null) return Number.NaN;
  const trimmed = text.trim();
  if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(trimmed)) return Number.NaN;
  return Number(trimmed);
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
