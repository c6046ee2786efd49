// The page's French dictionary: the native message catalog, compiled into
// the script at build time, with the lookup of a dotted key and the labels
// of the status codes carried in task and proposal records.
import catalog from "@page-dictionary";

// A Map, so that keys such as "toString" or "__proto__" find nothing.
export const pageDictionary: ReadonlyMap<string, string> = new Map(
  Object.entries(catalog as Record<string, unknown>).filter(
    (entry): entry is [string, string] => typeof entry[1] === "string",
  ),
);

export const statusLabelKeys: ReadonlyMap<string, string> = new Map([
  ["READY", "status.ready"],
  ["DECISION_REQUIRED", "status.decision_required"],
  ["UNVERIFIED", "status.unverified"],
  ["ACCEPTED", "status.accepted"],
  ["REJECTED", "status.rejected"],
  ["FAILED", "status.failed"],
  ["READONLY", "status.readonly"],
  ["BLOCKED", "status.blocked"],
  ["UNAVAILABLE", "status.unavailable"],
  ["NOT_IMPLEMENTED", "status.not_implemented"],
  ["CANCELLED", "status.cancelled"],
  ["CANDIDATE_VALID", "status.candidate_valid"],
  ["CANDIDATE_REJECTED", "status.candidate_rejected"],
  ["NONE", "status.none"],
  ["none", "status.none"],
  ["unverified", "status.file_unverified"],
]);

export type TranslateValues = Readonly<Record<string, unknown>>;

// The text of key with its {name} placeholders filled from values. A key
// without a text gives the key itself, which callers use as the test for a
// missing entry.
export function translate(key: string, values?: TranslateValues | null): string {
  const text = pageDictionary.get(key);
  if (text === undefined || text === "") return key;
  if (values === undefined || values === null) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (placeholder: string, name: string) => {
    if (!Object.hasOwn(values, name)) return placeholder;
    const value = values[name];
    return value === null || value === undefined ? placeholder : String(value);
  });
}

// The text of key, or `fallback` when the dictionary has none.
export function knownText(key: string, fallback = ""): string {
  const text = translate(key);
  return text === key ? fallback : text;
}

export function statusLabel(code: string | null | undefined): string {
  if (code === null || code === undefined || code === "") return "";
  const key = statusLabelKeys.get(code);
  return key === undefined ? code : translate(key);
}
