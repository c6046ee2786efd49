// The name a user knows a model file by: the catalog's display name for a
// file it describes (learnt when the catalog view is read), else the file's
// name read as words, as the catalog names a local file ("tiny-Q8_0.gguf"
// is "tiny Q8 0"). File names and paths stay for the technical details.

const byPath = new Map<string, string>();
const byFile = new Map<string, string>();

function lastComponent(path: string): string {
  return path.split(/[\\/]/).filter((p) => p !== "").pop() ?? path;
}

export function learnModelNames(entries: ReadonlyArray<{ path: string; file: string; name: string }>): void {
  for (const { path, file, name } of entries) {
    if (name.trim() === "") continue;
    if (path !== "") byPath.set(path, name);
    if (file !== "") byFile.set(lastComponent(file).toLowerCase(), name);
  }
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
  const known = byPath.get(trimmed) ?? byFile.get(lastComponent(trimmed).toLowerCase());
  if (known !== undefined) return known;
  if (!/\.gguf$/i.test(trimmed) && !/[\\/]/.test(trimmed)) return trimmed;
  return fileNameWords(trimmed) || trimmed;
}
