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

const collator = new Intl.Collator("fr", { numeric: true, sensitivity: "base" });

export function compareNames(a: string, b: string): number {
  return collator.compare(a, b);
}

interface Building {
  node: FileTreeFolder;
  children: Map<string, Building>;
}

function sortFolder(folder: FileTreeFolder): void {
  folder.folders.sort((a, b) => collator.compare(a.name, b.name));
  folder.files.sort((a, b) => collator.compare(a.name, b.name));
  for (const sub of folder.folders) sortFolder(sub);
}

export function buildFileTree(paths: readonly string[]): FileTreeFolder {
  const root: Building = { node: { name: "", key: "", folders: [], files: [] }, children: new Map() };
  for (const path of paths) {
    const parts = path.split(/[/\\]/).filter((part) => part !== "");
    const name = parts.pop();
    if (name === undefined) continue;
    let at = root;
    for (const part of parts) {
      let next = at.children.get(part);
      if (next === undefined) {
        const key = at.node.key === "" ? part : `${at.node.key}/${part}`;
        next = { node: { name: part, key, folders: [], files: [] }, children: new Map() };
        at.children.set(part, next);
        at.node.folders.push(next.node);
      }
      at = next;
    }
    at.node.files.push({ name, path });
  }
  sortFolder(root.node);
  return root.node;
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
