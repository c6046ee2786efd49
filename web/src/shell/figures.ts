// French figures: every size, speed, rate and duration the page writes in a
// sentence comes from here, with a decimal comma. Plain functions of their
// inputs, no page state.

const KIB = 1024;
const MIB = KIB * KIB;
const GIB = MIB * KIB;

const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

// A number with a fixed count of decimals and a decimal comma ("7,4");
// -0 reads 0.
export function decimal(value: number, digits: number): string {
  const text = (Object.is(value, -0) ? 0 : value).toFixed(digits);
  return /^-0(\.0+)?$/.test(text) ? text.slice(1).replace(".", ",") : text.replace(".", ",");
}

// Decimal units, as a transfer counts: "7,4 Go", "50,3 Mo", "12 Ko", "900 o".
export function decimalSize(bytes: number): string {
  if (bytes >= 1e9) return `${decimal(bytes / 1e9, 1)} Go`;
  if (bytes >= 1e6) return `${decimal(bytes / 1e6, 1)} Mo`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} Ko`;
  return `${Math.round(bytes)} o`;
}

export function decimalSpeed(bytesPerSec: number): string {
  if (bytesPerSec >= 1e6) return `${decimal(bytesPerSec / 1e6, 1)} Mo/s`;
  if (bytesPerSec >= 1e3) return `${Math.round(bytesPerSec / 1e3)} Ko/s`;
  return `${Math.round(bytesPerSec)} o/s`;
}

// "~" and decimal gigabytes with one decimal ("~7,4 Go"); under 0,1 Go in
// megabytes ("~47 Mo", "~0,5 Mo"), under 0,1 Mo in kilobytes ("~12 Ko"), so
// that a small file never reads "~0,0 Go"; nothing at all reads "0 Go".
export function approxGigabytes(bytes: number): string {
  if (bytes <= 0) return "0 Go";
  if (bytes >= 1e8) return `~${decimal(bytes / 1e9, 1)} Go`;
  if (bytes >= 1e7) return `~${Math.round(bytes / 1e6)} Mo`;
  if (bytes >= 1e5) return `~${decimal(bytes / 1e6, 1)} Mo`;
  return `~${Math.max(1, Math.round(bytes / 1e3))} Ko`;
}

// Units of 1024, as memory and disks count: from 1 GiB "12,5 Go" (two
// decimals under 10 GiB when `fine`), else whole MiB ("512 Mo", at least 1
// when `atLeastOne`).
export function binarySize(bytes: number, options: { fine?: boolean; atLeastOne?: boolean } = {}): string {
  if (bytes >= GIB) {
    const gib = bytes / GIB;
    return `${decimal(gib, options.fine === true && gib < 10 ? 2 : 1)} Go`;
  }
  const mib = Math.round(bytes / MIB);
  return `${options.atLeastOne === true ? Math.max(1, mib) : mib} Mo`;
}

// A size on disk in units of 1024, down to bytes: "~1,5 Go", "~340 Mo", "~2,5 Ko", "12 octets".
export function diskSize(bytes: number): string {
  if (bytes < KIB) return `${bytes} octets`;
  if (bytes < MIB) return `~${decimal(bytes / KIB, 1)} Ko`;
  if (bytes >= GIB) return `~${decimal(bytes / GIB, 1)} Go`;
  return `~${Math.round(bytes / MIB)} Mo`;
}

// From 0,1 Go "12,3 Go", below in whole MiB ("41 Mo").
export function gibibytes(bytes: number): string {
  if (bytes > 0 && bytes < GIB / 10) return `${Math.round(bytes / MIB)} Mo`;
  return `${decimal(bytes / GIB, 1)} Go`;
}

// "{used} / {total} Go" from figures in GiB, "—" for an absent one.
export function gibPair(usedGib: unknown, totalGib: unknown): string {
  const one = (v: unknown) => (finite(v) ? decimal(v, 1) : "—");
  return `${one(usedGib)} / ${one(totalGib)} Go`;
}

// A share out of a hundred, with a space before the sign: "36 %", "12,5 %".
export function percent(value: number, digits = 0): string {
  return `${decimal(value, digits)} %`;
}

// A whole number with its thousands apart ("131 072"): no-break spaces, so
// that a figure never breaks over two lines.
export function wholeNumber(value: number): string {
  const text = decimal(Math.round(value), 0);
  const sign = text.startsWith("-") ? "-" : "";
  return sign + text.slice(sign.length).replace(/\B(?=(\d{3})+$)/g, "\u00a0");
}

// A context size in tokens: "8K" for a whole number of 1024s, else the
// grouped count ("12 000").
export function contextSize(tokens: number): string {
  return tokens > 0 && tokens % 1024 === 0 ? `${tokens / 1024}K` : wholeNumber(tokens);
}

// A parameter count as the catalogs and Ollama write it ("0.5B", "3.8B",
// "7B"), with a decimal comma.
export function parameterSize(text: string): string {
  return text.replace(/(\d)\.(\d)/g, "$1,$2");
}

export function frequency(mhz: number): string {
  if (mhz >= 1000) return `${decimal(mhz / 1000, 2)} GHz`;
  return `${Math.round(mhz)} MHz`;
}

export function tokensPerSecond(rate: number, digits = 1): string {
  return `${decimal(rate, digits)} tok/s`;
}

// A time that passes: "12 s", "1 min 05 s".
export function elapsed(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return `${seconds} s`;
  return `${Math.floor(seconds / 60)} min ${String(seconds % 60).padStart(2, "0")} s`;
}

// A time still to wait: "~2 min", "~40 s".
export function remaining(seconds: number): string {
  if (seconds >= 60) return `~${Math.max(1, Math.round(seconds / 60))} min`;
  return `~${Math.max(1, Math.round(seconds))} s`;
}
