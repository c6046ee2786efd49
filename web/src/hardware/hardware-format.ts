// Number and text formats of the hardware items: plain functions of their
// inputs, no page state. Figures come from the page's French figures, with a
// decimal comma.
import { binarySize, decimal, frequency, percent } from "../shell/figures";

const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

export function formatBytes(value: unknown): string {
  if (!finite(value) || value < 0) return "N/A";
  if (value === 0) return "0 Mo";
  return binarySize(value, { fine: true });
}

export function formatFrequency(mhz: unknown): string {
  return finite(mhz) ? frequency(mhz) : "N/A";
}

export function formatPercent(value: unknown, decimals: number): string {
  return finite(value) ? percent(value, decimals) : "N/A";
}

export function formatWatts(value: unknown): string {
  return finite(value) ? `${decimal(value, 1)} W` : "N/A";
}

// A live card's figure: a missing one reads 0 on a stopped or failed model,
// "—" on a live one.
export function formatLiveNumber(value: unknown, decimals: number, suffix: string, idle: boolean): string {
  if (!finite(value)) return idle ? `0${suffix}` : "—";
  if (value === 0) return `0${suffix}`;
  return `${decimal(value, decimals)}${suffix}`;
}

export function formatLiveBytes(value: unknown, idle: boolean): string {
  if (!finite(value)) return idle ? "0 Go" : "—";
  if (value <= 0) return "0 Go";
  return binarySize(value, { atLeastOne: true });
}

export const bytesToGib = (bytes: unknown): number | null => (finite(bytes) ? bytes / 1024 ** 3 : null);
export const mibToGib = (mib: unknown): number | null => (finite(mib) ? mib / 1024 : null);

// Used × 100 ÷ total, within 0..100; 0 without a total.
export function sharePercent(used: unknown, total: unknown): number {
  if (!finite(used) || !finite(total) || total <= 0) return 0;
  return Math.min(100, Math.max(0, (used * 100) / total));
}

export const LIVE_STATE_TEXTS: Readonly<Record<string, string>> = {
  starting: "Démarrage…",
  loading: "Chargement…",
  ready: "Prêt",
  generating: "Génération",
  stopping: "Arrêt en cours",
  stop_failed: "Échec de l’arrêt",
  failed: "Échec",
};

export function liveStateText(state: string): string {
  return LIVE_STATE_TEXTS[state] ?? "Arrêté";
}

// A model neither starting, loading, ready, generating nor stopping: any
// state the page does not know reads as stopped.
export function liveIdle(state: string): boolean {
  return state === "failed" || LIVE_STATE_TEXTS[state] === undefined;
}

export function formatTemperature(celsius: number): string {
  return `${decimal(celsius, 0)} °C`;
}

const MAX_U32 = 4294967295;

// The disk numbers the Hardware Core reads drive temperatures for: the ids
// of the storage snapshot's disks that are whole numbers of 0 or more, in
// order.
export function diskIndicesOf(storage: unknown): number[] {
  const disks =
    typeof storage === "object" && storage !== null && Array.isArray((storage as { disks?: unknown }).disks)
      ? ((storage as { disks: unknown[] }).disks)
      : [];
  const out: number[] = [];
  for (const disk of disks) {
    const id = typeof disk === "object" && disk !== null ? (disk as { id?: unknown }).id : undefined;
    if (typeof id !== "string" || !/^\d+$/.test(id)) continue;
    const n = Number(id);
    if (n <= MAX_U32) out.push(n);
  }
  return out;
}
