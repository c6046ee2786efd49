import type { PrefStore } from "../src/shell/storage";

// Local storage's contract over a Map; failOn makes setItem throw for the
// keys it names, as a full or locked storage does.
export class MemoryStorage implements PrefStore {
  readonly items = new Map<string, string>();
  constructor(
    initial: Record<string, string> = {},
    private readonly failOn: (key: string) => boolean = () => false,
  ) {
    for (const [k, v] of Object.entries(initial)) this.items.set(k, v);
  }
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.failOn(key)) throw new Error("QuotaExceededError");
    this.items.set(key, String(value));
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}
