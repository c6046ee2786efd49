// The manual backups panel of the storage view's configurations card: make a
// backup, see the last good one, list them, look inside one and restore it
// after a question. Drawn into the host element whenever it exists; the
// storage view calls redrawBackupPanel (or sends BACKUP_REDRAW) when it has
// drawn its cards anew.
import { make, makeButton } from "../shell/dom-build";
import { invokeCommand } from "../shell/ipc";
import { registerFeature } from "../shell/page-functions";
import { ask } from "../shell/shell";
import { isRecord } from "../shell/storage";
import { errorText } from "../shell/text";
import { showFailure } from "../shell/failure-note";

export const BACKUP_HOST_ID = "manualBackups";
export const BACKUP_REDRAW = "mvd-storage-redraw";

export const BACKUP_TEXT = {
  title: "Sauvegardes manuelles",
  create: "Créer une sauvegarde",
  last: "Dernière sauvegarde réussie : ",
  noLast: "Aucune sauvegarde réussie enregistrée.",
  preview: "Aperçu",
  restore: "Restaurer",
  empty: "Aucune sauvegarde disponible.",
  listFailed: "Liste des sauvegardes indisponible : ",
  created: "Sauvegarde réussie · ",
  createFailed: "Sauvegarde impossible : ",
  noFiles: "Aucun fichier copié",
  present: "fichier présent",
  missing: "fichier manquant",
  noModels: "Aucune référence de modèle",
  weights: ". Les poids ne sont pas copiés.",
  previewFailed: "Aperçu impossible : ",
  confirm:
    "Une copie de l’état actuel sera créée avant la restauration. Une sauvegarde invalide n’écrase rien. Continuer ?",
  restored: "Restauration terminée. État précédent conservé : ",
  restoreFailed: "Restauration arrêtée : ",
} as const;

export interface BackupFileView {
  name: string;
  bytes: number;
}
export interface ModelRefView {
  path: string;
  present: boolean;
}
export interface BackupView {
  id: string;
  created_at_ms: number;
  result: string;
  files: BackupFileView[];
  models: ModelRefView[];
  secrets: string;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);

export function readBackup(v: unknown): BackupView | null {
  if (!isRecord(v) || typeof v["id"] !== "string") return null;
  const list = (x: unknown): Record<string, unknown>[] => (Array.isArray(x) ? x.filter(isRecord) : []);
  return {
    id: v["id"],
    created_at_ms: num(v["created_at_ms"]),
    result: str(v["result"]),
    files: list(v["files"]).map((f) => ({ name: str(f["name"]), bytes: num(f["bytes"]) })),
    models: list(v["models"]).map((m) => ({ path: str(m["path"]), present: m["present"] === true })),
    secrets: str(v["secrets"]),
  };
}

export function backupTime(ms: number): string {
  return new Date(ms).toLocaleString("fr-FR");
}

function sizeText(bytes: number): string {
  return `${bytes.toLocaleString("fr-FR")} octets`;
}

export const backupState = {
  loaded: false,
  creating: false,
  restoring: false,
  last: null as BackupView | null,
  items: [] as BackupView[],
  listError: "",
  notice: "",
  preview: null as BackupView | null,
  previewError: "",
};

function host(): HTMLElement | null {
  return typeof document === "undefined" ? null : document.getElementById(BACKUP_HOST_ID);
}

function previewBlock(view: BackupView | null, error: string): HTMLElement | null {
  if (error !== "") return make("p", "backup-preview-error", BACKUP_TEXT.previewFailed + error);
  if (view === null) return null;
  const box = make("div", "backup-preview");
  box.dataset["id"] = view.id;
  const files = make("ul", "backup-preview-files");
  if (view.files.length === 0) files.append(make("li", "", BACKUP_TEXT.noFiles));
  for (const f of view.files) files.append(make("li", "", `${f.name} · ${sizeText(f.bytes)}`));
  const models = make("ul", "backup-preview-models");
  if (view.models.length === 0) models.append(make("li", "", BACKUP_TEXT.noModels));
  for (const m of view.models)
    models.append(make("li", "", `${m.path} · ${m.present ? BACKUP_TEXT.present : BACKUP_TEXT.missing}`));
  box.append(files, models, make("p", "backup-preview-secrets", view.secrets + BACKUP_TEXT.weights));
  return box;
}

// Draws the panel into the host element, when the storage view has one.
export function redrawBackupPanel(): void {
  const root = host();
  if (root === null) return;
  const s = backupState;
  const create = makeButton("backup-create", BACKUP_TEXT.create);
  create.disabled = s.creating || s.restoring;
  create.addEventListener("click", () => void createBackup());
  const last = make(
    "p",
    "backup-last",
    s.last === null ? BACKUP_TEXT.noLast : `${BACKUP_TEXT.last}${backupTime(s.last.created_at_ms)} · ${s.last.result}`,
  );
  const notice = make("p", "backup-notice", "");
  // A failure's technical details stay folded beneath its sentence.
  showFailure(notice, s.notice);
  notice.hidden = s.notice === "";
  const list = make("ul", "backup-list");
  if (s.listError !== "") list.append(make("li", "backup-list-error", BACKUP_TEXT.listFailed + s.listError));
  else if (s.items.length === 0) list.append(make("li", "backup-empty", BACKUP_TEXT.empty));
  for (const item of s.listError === "" ? s.items : []) {
    const row = make("li", "backup-row");
    row.dataset["id"] = item.id;
    const look = makeButton("backup-preview-button", BACKUP_TEXT.preview);
    look.addEventListener("click", () => void previewBackup(item.id));
    const put = makeButton("backup-restore-button", BACKUP_TEXT.restore);
    put.disabled = s.creating || s.restoring;
    put.addEventListener("click", () => void restoreBackup(item.id));
    row.append(make("span", "backup-time", backupTime(item.created_at_ms)), look, put);
    list.append(row);
  }
  const children: HTMLElement[] = [make("h3", "backup-title", BACKUP_TEXT.title), create, last, notice, list];
  const preview = previewBlock(s.preview, s.previewError);
  if (preview !== null) children.push(preview);
  root.replaceChildren(...children);
}

export async function loadBackups(): Promise<void> {
  try {
    const answer = await invokeCommand("manual_backup_list");
    const r = isRecord(answer) ? answer : {};
    backupState.last = readBackup(r["last"]);
    backupState.items = (Array.isArray(r["items"]) ? r["items"] : [])
      .map(readBackup)
      .filter((b): b is BackupView => b !== null);
    backupState.listError = "";
    backupState.loaded = true;
  } catch (err) {
    backupState.items = [];
    backupState.listError = errorText(err);
  }
  redrawBackupPanel();
}

export async function createBackup(): Promise<void> {
  if (backupState.creating || backupState.restoring) return;
  backupState.creating = true;
  redrawBackupPanel();
  try {
    const made = readBackup(await invokeCommand("manual_backup_create"));
    backupState.notice = BACKUP_TEXT.created + backupTime(made?.created_at_ms ?? 0);
  } catch (err) {
    backupState.notice = BACKUP_TEXT.createFailed + errorText(err);
  } finally {
    backupState.creating = false;
  }
  await loadBackups();
}

export async function previewBackup(id: string): Promise<void> {
  try {
    backupState.preview = readBackup(await invokeCommand("manual_backup_preview", { id }));
    backupState.previewError = "";
  } catch (err) {
    backupState.preview = null;
    backupState.previewError = errorText(err);
  }
  redrawBackupPanel();
}

export async function restoreBackup(id: string): Promise<void> {
  if (backupState.creating || backupState.restoring) return;
  if (!(await ask(BACKUP_TEXT.confirm, { kind: "warning" }))) return;
  backupState.restoring = true;
  redrawBackupPanel();
  try {
    const safety = await invokeCommand("manual_backup_restore", { id });
    backupState.notice = BACKUP_TEXT.restored + str(safety);
  } catch (err) {
    backupState.notice = BACKUP_TEXT.restoreFailed + errorText(err);
  } finally {
    backupState.restoring = false;
  }
  // The stores may have changed under every view: read again.
  await loadBackups();
}

if (typeof document !== "undefined") {
  document.addEventListener(BACKUP_REDRAW, () => (backupState.loaded ? redrawBackupPanel() : void loadBackups()));
  if (host() !== null) void loadBackups();
  else document.addEventListener("DOMContentLoaded", () => host() !== null && void loadBackups(), { once: true });
}

registerFeature("backups");
