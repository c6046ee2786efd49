// The workbench's files panel data: the listing's relative paths as a tree
// (folders first, then files, each in French order with numbers compared by
// value and case and accents ignored), the filter and the status line.

export interface FileTreeFile {
  name: string;
  // The path as the listing gave it: the file is opened by it.
  path: string;
}

export interface FileTreeFolder {
  name: string;
  // The folder's parts joined by "/" ("" for the root).
  key: string;
  folders: FileTreeFolder[];
  files: FileTreeFile[];
}

// `compare` is a getter that binds a new function on every read: read once.
const compare = new Intl.Collator("fr", { numeric: true, sensitivity: "base" }).compare;
const byName = (a: { name: string }, b: { name: string }) => compare(a.name, b.name);

function sortFolder(folder: FileTreeFolder): void {
  if (folder.folders.length > 1) folder.folders.sort(byName);
  if (folder.files.length > 1) folder.files.sort(byName);
  for (const sub of folder.folders) sortFolder(sub);
}

export function buildFileTree(paths: readonly string[]): FileTreeFolder {
  const root: FileTreeFolder = { name: "", key: "", folders: [], files: [] };
  // Each folder's sub-folders by name, while the tree is built.
  const children = new Map<FileTreeFolder, Map<string, FileTreeFolder>>();
  for (const path of paths) {
    const parts = path.includes("\\") ? path.split(/[/\\]/) : path.split("/");
    let last = parts.length - 1;
    while (last >= 0 && parts[last] === "") last -= 1;
    if (last < 0) continue;
    let at = root;
    for (let i = 0; i < last; i += 1) {
      const part = parts[i] as string;
      if (part === "") continue;
      let named = children.get(at);
      if (named === undefined) {
        named = new Map();
        children.set(at, named);
      }
      let next = named.get(part);
      if (next === undefined) {
        next = { name: part, key: at.key === "" ? part : `${at.key}/${part}`, folders: [], files: [] };
        named.set(part, next);
        at.folders.push(next);
      }
      at = next;
    }
    at.files.push({ name: parts[last] as string, path });
  }
  sortFolder(root);
  return root;
}

export function normalizedFilter(filter: string): string {
  return filter.trim().toLocaleLowerCase("fr");
}

export function filterPaths(paths: readonly string[], filter: string): string[] {
  const wanted = normalizedFilter(filter);
  if (wanted === "") return [...paths];
  return paths.filter((path) => path.toLocaleLowerCase("fr").includes(wanted));
}

export function filesStatus(count: number, filtered: boolean, truncated: boolean): string {
  if (filtered && count === 0) return "Aucun résultat";
  const text = `${count} ${count > 1 ? "fichiers" : "fichier"}`;
  return truncated ? `${text} · liste partielle` : text;
}
