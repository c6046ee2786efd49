// The name a user knows a model file by: the catalog's display name for a
// file it describes, known by the file's full path from the catalog view
// (read at start and after each change of the store) or by the repository
// and file name its store path ends with, else the file's name
// read as words, as the catalog names a local file ("tiny-Q8_0.gguf" is
// "tiny Q8 0"). A name is never taken from another folder's file of the
// same name: two repositories often ship "ggml-model-Q4_K_M.gguf". File
// names and paths stay for the technical details.

let byPath = new Map<string, string>();
// The catalog's name of each file it describes, by "<repository>/<file>":
// the store keeps a download at <root>/<repository>/<file>, so a file just
// downloaded (again) goes by its name at once, before the catalog view
// lists it as installed.
let byOrigin = new Map<string, string>();

// Sent on the document when the names known change, so that every view that
// names models draws them again.
export const MODEL_NAMES_EVENT = "mvd:model-names";

function lastComponent(path: string): string {
  return path.split(/[\\/]/).filter((p) => p !== "").pop() ?? path;
}

function sameNames(a: ReadonlyMap<string, string>, b: ReadonlyMap<string, string>): boolean {
  return a.size === b.size && [...a].every(([key, name]) => b.get(key) === name);
}

export interface CatalogFileName {
  repository: string;
  file: string;
  name: string;
}

// The names of every installed file the catalog view describes, by full
// path, and of every file it offers, by repository and file; they replace
// those known before (a file gone takes its name along).
export function knowModelNames(entries: ReadonlyArray<{ path: string; name: string }>, files: readonly CatalogFileName[] = []): void {
  const next = new Map<string, string>();
  for (const { path, name } of entries) {
    if (path.trim() === "" || name.trim() === "" || next.has(path)) continue;
    next.set(path, name);
  }
  const origins = new Map<string, string>();
  for (const { repository, file, name } of files) {
    const key = `${repository}/${file}`;
    if (repository.trim() === "" || file.trim() === "" || name.trim() === "" || origins.has(key)) continue;
    origins.set(key, name);
  }
  const same = sameNames(next, byPath) && sameNames(origins, byOrigin);
  byPath = next;
  byOrigin = origins;
  if (!same && typeof document !== "undefined") document.dispatchEvent(new Event(MODEL_NAMES_EVENT));
}

// The name of a file the store keeps at <root>/<repository>/<file>.
function nameByOrigin(path: string): string | undefined {
  for (const [origin, name] of byOrigin) if (path.endsWith(`/${origin}`)) return name;
  return undefined;
}

// The words of a file name: its last component without ".gguf", "_" and
// "-" read as spaces.
function fileNameWords(path: string): string {
  let name = lastComponent(path.trim());
  while (/\.gguf$/i.test(name)) name = name.slice(0, -5);
  return name.replace(/[_-]/g, " ");
}

// A model reference that is not a file (an Ollama tag, an endpoint's
// model id) is its own name.
export function modelDisplayName(model: string): string {
  const trimmed = model.trim();
  if (trimmed === "") return "";
  const known = byPath.get(trimmed) ?? nameByOrigin(trimmed);
  if (known !== undefined) return known;
  if (!/\.gguf$/i.test(trimmed) && !/[\\/]/.test(trimmed)) return trimmed;
  return fileNameWords(trimmed) || trimmed;
}
