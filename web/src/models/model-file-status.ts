// The status of a model file as the storage audit and the library show it:
// a label, an explanation and what the user may do with the file.
export interface ModelFileEntry {
  kind: string;
  path: string;
}

export interface ModelFileStatus {
  label: string;
  explanation: string;
  canImport: boolean;
  canManage: boolean;
  canUninstall: boolean;
}

const STATUS_TEXTS: Readonly<Record<string, readonly [string, string]>> = {
  valid: ["Installé", "Fichier reconnu par MVD, dans le dossier actuel."],
  old_location: ["Ancien emplacement", "Ce fichier est conservé. Vous pouvez le gérer ici ou changer son emplacement."],
  reused: ["Utilisé par MVD", "Fichier référencé par votre configuration. Il reste à son emplacement actuel."],
  orphan: [
    "À ajouter",
    "Fichier présent dans le dossier des modèles. Ajoutez-le à la bibliothèque pour pouvoir le gérer.",
  ],
  duplicate: [
    "Doublon possible",
    "Même nom et même taille : comparez les fichiers avant de supprimer quoi que ce soit.",
  ],
  missing: ["Fichier manquant", "MVD connaît ce modèle, mais le fichier n’a pas été retrouvé."],
  external: ["Externe à MVD", "Fichier d’une autre application. MVD ne le désinstalle pas."],
  part: [
    "Téléchargement interrompu",
    "Ce fichier temporaire peut être supprimé si vous ne souhaitez pas reprendre le téléchargement.",
  ],
};
const OTHER: readonly [string, string] = ["À examiner", "Vérifiez le fichier dans son dossier."];

// n counts the entries of the same file; paths are compared as the file
// system compares them, byte for byte.
export function modelFileStatus(entry: ModelFileEntry, all: readonly ModelFileEntry[]): ModelFileStatus {
  const [label, explanation] = Object.hasOwn(STATUS_TEXTS, entry.kind) ? (STATUS_TEXTS[entry.kind] ?? OTHER) : OTHER;
  const n = all.filter((other) => other.path === entry.path).length;
  const kept = entry.kind === "valid" || entry.kind === "old_location" || entry.kind === "reused";
  return {
    label,
    explanation,
    canImport: n === 0 && ["orphan", "old_location", "reused", "duplicate"].includes(entry.kind),
    canManage: kept && (n === 1 || entry.kind === "reused"),
    canUninstall: kept && n === 1,
  };
}
