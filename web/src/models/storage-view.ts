// The storage section of the settings: one card per kind of data with its
// place, use and free space, the change of a location (with or without
// moving what lies there) and its progress, and the model file analysis
// with its per-file actions. The native side decides about files; the page
// shows what it answers. Paths, names and errors reach the DOM as text.
import { BACKUP_REDRAW } from "./backups";
import "../../styles/storage.css";
import { shellState, showSettingsSection, showView } from "../shell/app-shell";
import { translate as t } from "../shell/dictionary";
import { showFailure } from "../shell/failure-note";
import { make, makeButton, makePath } from "../shell/dom-build";
import { PART_QUESTION, PART_REFUSED, PART_REMOVED, keepStoredModels, readStoredModels } from "./downloads";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { modelFileStatus } from "./model-file-status";
import { clearRolesUsing, roleLabelList, rolesUsingModel } from "./model-roles";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { type Poll, type Timers, browserTimers, startPoll } from "../shell/poll-scheduler";
import { ask, openDialog } from "../shell/shell";
import { type StoredModelEntry, pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { errorText } from "../shell/text";
import { approxGigabytes, diskSize } from "../shell/figures";

export interface CategoryStatus {
  exists: boolean;
  category: string;
  path: string;
  follows_models: boolean;
  free_bytes: number | null;
  used_bytes: number;
  warning: string;
  canonical: string;
  roots: string[];
}

export interface MigrationView {
  active: boolean;
  phase: string;
  completed: number;
  total: number;
}

export interface StorageStatusView {
  categories: CategoryStatus[];
  migration: MigrationView;
  // A damaged settings file and where it is kept; "" when none.
  notice: string;
}

export interface Preparation {
  managed_path: string;
  warning: string;
  free_bytes: number | null;
  needs_choice: boolean;
  required_bytes: number;
}

export interface AuditRow {
  kind: string;
  path: string;
  name: string;
  bytes: number;
}

export interface StorageAudit {
  missing: number;
  orphans: number;
  old_locations: number;
  duplicates: number;
  parts: number;
  external: number;
  recoverable_bytes: number;
  warnings: string[];
  rows: AuditRow[];
}

const textOf = (value: unknown): string => (typeof value === "string" ? value : "");
const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0);
const countOrNull = (value: unknown): number | null =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;
const record = (value: unknown): Record<string, unknown> => (isRecord(value) ? value : {});
const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : []);

export function readMigration(value: unknown): MigrationView {
  const v = record(value);
  return { active: v["active"] === true, phase: textOf(v["phase"]), completed: count(v["completed"]), total: count(v["total"]) };
}

export function readStorageStatus(value: unknown): StorageStatusView {
  const v = record(value);
  const categories = (Array.isArray(v["categories"]) ? v["categories"] : []).filter(isRecord).map((c) => ({
    exists: c["exists"] === true,
    category: textOf(c["category"]),
    path: textOf(c["path"]),
    follows_models: c["follows_models"] === true,
    free_bytes: countOrNull(c["free_bytes"]),
    used_bytes: count(c["used_bytes"]),
    warning: textOf(c["warning"]),
    canonical: textOf(c["canonical"]),
    roots: texts(c["roots"]),
  }));
  return { categories, migration: readMigration(v["migration"]), notice: textOf(v["notice"]) };
}

export function readPreparation(value: unknown): Preparation {
  const v = record(value);
  return {
    managed_path: textOf(v["managed_path"]),
    warning: textOf(v["warning"]),
    free_bytes: countOrNull(v["free_bytes"]),
    needs_choice: v["needs_choice"] === true,
    required_bytes: count(v["required_bytes"]),
  };
}

export function readAudit(value: unknown): StorageAudit {
  const v = record(value);
  const rows = (Array.isArray(v["rows"]) ? v["rows"] : []).filter(isRecord).map((r) => ({
    kind: textOf(r["kind"]),
    path: textOf(r["path"]),
    name: textOf(r["name"]),
    bytes: count(r["bytes"]),
  }));
  return {
    missing: count(v["missing"]),
    orphans: count(v["orphans"]),
    old_locations: count(v["old_locations"]),
    duplicates: count(v["duplicates"]),
    parts: count(v["parts"]),
    external: count(v["external"]),
    recoverable_bytes: count(v["recoverable_bytes"]),
    warnings: texts(v["warnings"]),
    rows,
  };
}

// --- texts ------------------------------------------------------------------------

// Room on a volume, in decimal gigabytes; "—" when the volume did not say.
export function freeText(bytes: number | null): string {
  if (bytes === null) return "—";
  return approxGigabytes(bytes);
}

export const CONFIGURATIONS_TITLE = "Configurations et sauvegardes";
const KEYED_TITLES = new Set(["models", "vision", "runtime", "cache", "logs"]);

export function categoryTitle(category: string): string {
  if (category === "configurations") return CONFIGURATIONS_TITLE;
  return t(`storage.${KEYED_TITLES.has(category) ? category : "models"}`);
}

export const FOLLOWS_TEXT = "Même emplacement que les modèles";
export const REMOVABLE_TEXT = "Ce disque peut se déconnecter ou être plus lent qu’un SSD interne.";

export function shownPlace(c: CategoryStatus): string {
  return c.follows_models ? FOLLOWS_TEXT : c.path;
}

export function actionPlace(c: CategoryStatus): string {
  return c.path === "" ? c.canonical : c.path;
}

// Path identity as the file system has it: names compared exactly, "\" an
// ordinary character; only repeated and trailing separators drop out.
const pathKey = (path: string): string => path.replace(/\/+/g, "/").replace(/(.)\/$/, "$1");

// The roots worth a button of their own: those that are not the card's place.
export function otherRoots(c: CategoryStatus): string[] {
  const place = pathKey(actionPlace(c));
  return c.roots.filter((root) => pathKey(root) !== place);
}

export function migrationLine(m: MigrationView): string | null {
  if (!m.active && !["moving", "cancelled", "failed"].includes(m.phase)) return null;
  return `${t("storage.moving")} ${freeText(m.completed)} / ${freeText(m.total)}`;
}

export const FAILED_MOVE = "Le déplacement a été interrompu. Les fichiers d’origine sont conservés.";
const CODE_TEXTS: Readonly<Record<string, string>> = {
  busy: "Arrêtez d’abord le modèle ou le téléchargement en cours.",
  space: "Espace insuffisant sur le disque de destination.",
  invalid: "Ce dossier ne peut pas être utilisé.",
};

// A code followed by ": " carries the native side's own words on why (a
// running model server, a full disk), shown in place of the code's general
// text; a bare code reads as the page's text; a refusal the native side
// wrote out (it names the files in the way) is shown as it came.
const CODE_WITH_CAUSE = /^(?:busy|space|invalid|storage|failed): /;
export function changeErrorText(code: string): string {
  const head = CODE_WITH_CAUSE.exec(code);
  if (head !== null) return code.slice(head[0].length);
  if (Object.hasOwn(CODE_TEXTS, code)) return CODE_TEXTS[code] ?? FAILED_MOVE;
  return /\s/.test(code.trim()) ? code : FAILED_MOVE;
}

export interface AuditHead {
  title: string;
  summary: string;
  figures: Array<[string, string]>;
  note: string;
}

const UNCOUNTED = new Set(["external", "missing", "part"]);

export function auditHead(audit: StorageAudit): AuditHead {
  const counted = audit.rows.filter((r) => !UNCOUNTED.has(r.kind));
  const bytes = counted.reduce((sum, r) => sum + r.bytes, 0);
  const parts =
    audit.parts !== 0
      ? `${diskSize(audit.recoverable_bytes)} de téléchargements interrompus à examiner.`
      : "Aucun téléchargement interrompu à nettoyer.";
  return {
    title: "Résultat de l’analyse",
    summary: `${audit.old_locations} à l’ancien emplacement · ${audit.external} externes`,
    figures: [
      [String(counted.length), "fichiers IA trouvés"],
      [diskSize(bytes), "dans les dossiers MVD"],
      [String(audit.parts), "téléchargements interrompus"],
      [String(audit.duplicates + audit.orphans + audit.missing), "éléments à examiner"],
    ],
    note: `Les anciens emplacements restent utilisables. Les doublons possibles ne sont pas des copies confirmées. ${parts}`,
  };
}

export interface RowActions {
  view: boolean;
  copy: boolean;
  import: boolean;
  manage: boolean;
  uninstall: boolean;
  removePart: boolean;
}

export function rowMatches(row: AuditRow, stored: readonly StoredModelEntry[]): StoredModelEntry[] {
  return stored.filter((m) => m.path === row.path);
}

export function rowActions(row: AuditRow, stored: readonly StoredModelEntry[]): RowActions {
  const status = modelFileStatus(row, stored.map((m) => ({ kind: "stored", path: m.path })));
  return {
    view: row.kind !== "missing",
    copy: true,
    import: status.canImport,
    manage: status.canManage,
    uninstall: status.canUninstall,
    removePart: row.kind === "part",
  };
}

export function uninstallQuestion(path: string): string {
  const roles = rolesUsingModel(path);
  const tail =
    roles.length > 0 ? `Ce modèle est configuré pour ${roleLabelList(roles)}. Ces rôles seront retirés.` : "Les composants partagés sont conservés.";
  return `Supprimer ce fichier du disque ? ${tail}`;
}


// --- the page -----------------------------------------------------------------------

let timers: Timers = browserTimers;
// Tests drive the polls by hand.
export function useTimers(next: Timers): void {
  timers = next;
}

interface ViewState {
  status: StorageStatusView | null;
  audit: StorageAudit | null;
  stored: StoredModelEntry[];
  confirmPath: string;
  scanning: boolean;
  scanned: boolean;
  importing: string;
  poll: Poll | null;
}

const view: ViewState = {
  status: null,
  audit: null,
  stored: [],
  confirmPath: "",
  scanning: false,
  scanned: false,
  importing: "",
  poll: null,
};

function element(id: string): HTMLElement | null {
  return typeof document === "undefined" ? null : findElement(id);
}

// The system's words of a failure stay folded under "Détails techniques".
export function showMessage(text: string): void {
  const line = element("storageMessage");
  if (line !== null) showFailure(line, text);
}

// The backups panel lives in the configurations card; the element is kept
// across renders so that what its owner put in it stays.
let backupsHost: HTMLElement | null = null;
function manualBackupsHost(): HTMLElement {
  backupsHost ??= element("manualBackups") ?? make("div", "storage-backups");
  backupsHost.id = "manualBackups";
  return backupsHost;
}

function copyPath(path: string): void {
  const done = () => showMessage("Chemin copié.");
  const failed = () => showMessage("Impossible de copier le chemin.");
  try {
    const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
    if (clipboard === undefined) {
      failed();
      return;
    }
    clipboard.writeText(path).then(done, failed);
  } catch {
    failed();
  }
}

export async function openLocation(path: string, create: boolean, ofFile: boolean): Promise<void> {
  try {
    await invokeCommand("storage_open_location", { path, create });
  } catch (error) {
    showMessage(errorText(error));
    return;
  }
  showMessage(ofFile ? "Dossier du fichier ouvert dans l’explorateur de fichiers." : "Dossier ouvert dans l’explorateur de fichiers.");
  if (create) await refreshStorageStatus();
}

function metric(label: string, value: string): HTMLElement {
  const box = make("div", "storage-metric");
  box.append(make("span", "storage-metric-label", label), make("span", "storage-metric-value", value));
  return box;
}

function categoryCard(c: CategoryStatus): HTMLElement {
  const card = make("article", "storage-card");
  card.dataset["category"] = c.category;
  const place = actionPlace(c);
  card.append(make("h4", "storage-card-title", categoryTitle(c.category)), makePath("p", "storage-card-place", shownPlace(c)));
  const metrics = make("div", "storage-card-metrics");
  metrics.append(metric("Occupé ici", diskSize(c.used_bytes)), metric("Disponible", freeText(c.free_bytes)));
  card.append(metrics);
  if (c.warning === "removable") card.append(make("p", "storage-card-warning", REMOVABLE_TEXT));

  const buttons = make("div", "storage-card-actions");
  const open = makeButton("storage-open", c.exists ? "Ouvrir le dossier" : "Créer et ouvrir");
  open.addEventListener("click", () => void openLocation(place, !c.exists, false));
  const copy = makeButton("storage-copy", "Copier le chemin");
  copy.addEventListener("click", () => copyPath(place));
  buttons.append(open, copy);
  if (c.category !== "configurations") {
    const change = makeButton("storage-change", "Changer l’emplacement");
    change.addEventListener("click", () => void changeLocation(c.category));
    buttons.append(change);
  }
  card.append(buttons);

  const details = make("details", "storage-card-details");
  details.append(make("summary", "", "Détails"));
  for (const root of otherRoots(c)) {
    const line = make("div", "storage-card-root");
    const openRoot = makeButton("storage-open-root", "Ouvrir");
    openRoot.addEventListener("click", () => void openLocation(root, false, false));
    line.append(makePath("span", "", root), openRoot);
    details.append(line);
  }
  for (const text of [c.canonical, ...c.roots, c.warning]) {
    if (text !== "") details.append(makePath("div", "storage-card-detail", text));
  }
  card.append(details);
  if (c.category === "configurations") card.append(manualBackupsHost());
  return card;
}

function renderMigration(m: MigrationView): void {
  const line = element("storageProgress");
  const text = migrationLine(m);
  if (line !== null) {
    line.hidden = text === null;
    line.textContent = text ?? "";
  }
  const cancel = element("storageCancelMove");
  if (cancel instanceof HTMLButtonElement) {
    cancel.hidden = !m.active;
    cancel.onclick = () => void cancelMove();
  }
}

export function renderStorageStatus(status: StorageStatusView): void {
  view.status = status;
  const box = element("storageCategories");
  if (box !== null) box.replaceChildren(...status.categories.map(categoryCard));
  renderMigration(status.migration);
  if (status.notice !== "") showMessage(status.notice);
  renderAudit();
  // The backups panel draws itself into the configurations card's host.
  document.dispatchEvent(new Event(BACKUP_REDRAW));
}

export async function refreshStorageStatus(): Promise<void> {
  let status: StorageStatusView;
  try {
    status = readStorageStatus(await invokeCommand("storage_status"));
  } catch {
    return;
  }
  renderStorageStatus(status);
}

async function cancelMove(): Promise<void> {
  try {
    await invokeCommand("storage_migration_cancel");
  } catch {
    // the reload below shows where the move stands
  }
  await refreshStorageStatus();
}

function closeChoice(): void {
  element("storageChoice")?.replaceChildren();
}

function renderChoice(category: string, prep: Preparation): void {
  const box = element("storageChoice");
  if (box === null) return;
  const panel = make("div", "storage-choice");
  if (prep.warning === "removable") panel.append(make("p", "storage-card-warning", REMOVABLE_TEXT));
  panel.append(
    make("p", "storage-choice-question", "Que voulez-vous faire ?"),
    metric("Espace requis", diskSize(prep.required_bytes)),
    metric("Espace disponible", freeText(prep.free_bytes)),
  );
  const move = makeButton("storage-choice-move", "Déplacer les fichiers existants");
  move.addEventListener("click", () => void applyLocation(category, prep.managed_path, "move"));
  const future = makeButton("storage-choice-future", "Utiliser ce dossier pour les prochains téléchargements");
  future.addEventListener("click", () => void applyLocation(category, prep.managed_path, "future"));
  const cancel = makeButton("storage-choice-cancel", "Annuler");
  cancel.addEventListener("click", closeChoice);
  panel.append(move, future, cancel);
  box.replaceChildren(panel);
}

export async function changeLocation(category: string): Promise<void> {
  let picked: string | string[] | null;
  try {
    picked = await openDialog({ directory: true, multiple: false, title: t("storage.change") });
  } catch (error) {
    showMessage(errorText(error));
    return;
  }
  if (typeof picked !== "string" || picked === "") return;
  let prep: Preparation;
  try {
    prep = readPreparation(await invokeCommand("storage_prepare", { category, path: picked }));
  } catch (error) {
    showMessage(changeErrorText(errorText(error)));
    return;
  }
  if (!prep.needs_choice) {
    await applyLocation(category, prep.managed_path, "future");
    return;
  }
  renderChoice(category, prep);
}

function stopMovePoll(): void {
  view.poll?.stop();
  view.poll = null;
}

async function pollMigration(): Promise<void> {
  renderMigration(readMigration(await invokeCommand("storage_migration_status")));
}

export async function applyLocation(category: string, path: string, mode: "move" | "future"): Promise<void> {
  closeChoice();
  showMessage("");
  stopMovePoll();
  view.poll = startPoll({ name: "storage-move", intervalMs: 700, run: pollMigration }, timers);
  try {
    const status = readStorageStatus(await invokeCommand("storage_apply", { category, path, mode }));
    stopMovePoll();
    renderStorageStatus(status);
  } catch (error) {
    stopMovePoll();
    showMessage(changeErrorText(errorText(error)));
  }
  await refreshStorageStatus();
}

// --- the model file analysis --------------------------------------------------------

async function loadStored(): Promise<void> {
  view.stored = readStoredModels(await invokeCommand("model_store_list"));
  keepStoredModels(view.stored);
}

export async function runAudit(): Promise<void> {
  if (view.scanning) return;
  view.scanning = true;
  renderAudit();
  try {
    const [audit, stored] = await Promise.all([invokeCommand("storage_model_audit"), invokeCommand("model_store_list")]);
    view.audit = readAudit(audit);
    view.stored = readStoredModels(stored);
    keepStoredModels(view.stored);
  } catch (error) {
    view.scanning = false;
    view.scanned = true;
    renderAudit();
    showMessage(`Scan impossible : ${errorText(error)}`);
    return;
  }
  view.scanning = false;
  view.scanned = true;
  renderAudit();
}

async function importRow(row: AuditRow): Promise<void> {
  view.importing = row.path;
  renderAudit();
  try {
    await invokeCommand("model_store_import", { path: row.path });
  } catch (error) {
    view.importing = "";
    renderAudit();
    showMessage(`Ajout non terminé : ${errorText(error)}`);
    return;
  }
  view.importing = "";
  // The library, and the agent's GPU options with it, follow the store.
  void fns.refreshModelStore?.();
  try {
    await loadStored();
  } catch {
    // the analysis below lists the store again
  }
  await runAudit();
  showMessage("Modèle ajouté à la bibliothèque. Le fichier reste dans son dossier actuel.");
}

function manageRow(row: AuditRow, matches: readonly StoredModelEntry[]): void {
  if (/^mmproj/i.test(row.name) || matches.length === 0) {
    showView("settings");
    showSettingsSection("models");
    return;
  }
  // The catalog search and the cards it filters live on "Pour toi".
  shellState.libraryTab = "foryou";
  showView("library");
  const search = element("catalogSearch");
  if (search instanceof HTMLInputElement) {
    search.value = row.name;
    search.dispatchEvent(new Event("input", { bubbles: true }));
  }
}

async function saveRoles(): Promise<string> {
  try {
    const saved = await fns.saveRuntimeSettings?.();
    return saved === false ? " Configuration à vérifier : enregistrement refusé" : "";
  } catch (error) {
    return ` Configuration à vérifier : ${errorText(error)}`;
  }
}

export async function uninstallRow(match: StoredModelEntry): Promise<void> {
  if (pageState.sending) {
    showMessage("Attendez la fin de la tâche avant de désinstaller.");
    return;
  }
  let removed: string[] = [];
  let freed = 0;
  try {
    const report = record(await invokeCommand("model_store_delete", { id: match.id, path: match.path }));
    removed = texts(report["removed_files"]);
    freed = count(report["removed_bytes"]);
  } catch (error) {
    showMessage(`Désinstallation non terminée : ${errorText(error)}`);
    return;
  }
  view.confirmPath = "";
  const saveNote = clearRolesUsing([match.path, ...removed]).length > 0 ? await saveRoles() : "";
  try {
    await loadStored();
  } catch {
    // the analysis below lists the store again
  }
  await refreshStorageStatus();
  await runAudit();
  showMessage(`Modèle désinstallé : ${diskSize(freed)} libérés.${saveNote}`);
}

export async function removePart(row: AuditRow): Promise<void> {
  let yes: boolean;
  try {
    yes = await ask(`${PART_QUESTION}\n\n${row.path}`, { kind: "warning" });
  } catch (error) {
    showMessage(`${PART_REFUSED}${errorText(error)}`);
    return;
  }
  if (yes !== true) return;
  try {
    await invokeCommand("storage_remove_part", { path: row.path, confirm: true });
  } catch (error) {
    showMessage(`${PART_REFUSED}${errorText(error)}`);
    return;
  }
  await runAudit();
  await refreshStorageStatus();
  showMessage(PART_REMOVED);
}

function auditRow(row: AuditRow): HTMLElement {
  const status = modelFileStatus(row, view.stored.map((m) => ({ kind: "stored", path: m.path })));
  const actions = rowActions(row, view.stored);
  const matches = rowMatches(row, view.stored);
  const box = make("article", "storage-audit-row");
  box.dataset["kind"] = row.kind;
  box.dataset["path"] = row.path;
  box.append(
    make("span", "storage-audit-name", row.name),
    make("span", "storage-audit-size", diskSize(row.bytes)),
    make("span", "storage-audit-label", status.label),
    make("p", "storage-audit-explanation", status.explanation),
  );
  const details = make("details", "storage-audit-details");
  details.append(make("summary", "", "Chemin"), makePath("div", "storage-audit-path", row.path));
  box.append(details);
  const buttons = make("div", "storage-audit-actions");
  const add = (className: string, text: string, onClick: () => void): HTMLButtonElement => {
    const button = makeButton(className, text);
    button.addEventListener("click", onClick);
    buttons.append(button);
    return button;
  };
  if (actions.view) add("storage-audit-view", "Voir le fichier", () => void openLocation(row.path, false, true));
  add("storage-audit-copy", "Copier le chemin", () => copyPath(row.path));
  if (actions.import) {
    const busy = view.importing === row.path;
    const button = add("storage-audit-import", busy ? "Ajout en cours…" : "Ajouter à la bibliothèque", () => void importRow(row));
    button.disabled = view.importing !== "";
  }
  if (actions.manage) add("storage-audit-manage", "Gérer le modèle", () => manageRow(row, matches));
  const match = matches[0];
  if (actions.uninstall && match !== undefined) {
    add("storage-audit-uninstall", "Désinstaller", () => {
      view.confirmPath = row.path;
      renderAudit();
    });
  }
  if (actions.removePart) add("storage-audit-remove-part", "Supprimer le téléchargement interrompu", () => void removePart(row));
  box.append(buttons);
  if (view.confirmPath === row.path && match !== undefined) {
    const confirm = make("div", "storage-audit-confirm");
    const yes = makeButton("storage-audit-confirm-btn", "Désinstaller");
    yes.addEventListener("click", () => void uninstallRow(match));
    const no = makeButton("storage-audit-cancel-btn", "Annuler");
    no.addEventListener("click", () => {
      view.confirmPath = "";
      renderAudit();
    });
    confirm.append(make("p", "", uninstallQuestion(match.path)), yes, no);
    box.append(confirm);
  }
  return box;
}

export function renderAudit(): void {
  const box = element("storageAudit");
  if (box === null) return;
  const scan = makeButton(
    "storage-audit-scan",
    view.scanning ? "Scan en cours…" : view.scanned ? "Actualiser l’analyse" : "Analyser les fichiers de modèles",
  );
  scan.disabled = view.scanning;
  scan.addEventListener("click", () => void runAudit());
  const parts: HTMLElement[] = [scan];
  const audit = view.audit;
  if (audit !== null) {
    const head = auditHead(audit);
    const title = make("div", "storage-audit-head");
    title.append(make("h4", "", head.title), make("span", "storage-audit-summary", head.summary));
    const figures = make("div", "storage-audit-figures");
    for (const [value, label] of head.figures) {
      const figure = make("div", "storage-audit-figure");
      figure.append(make("strong", "", value), make("span", "", label));
      figures.append(figure);
    }
    parts.push(title, figures, make("p", "storage-audit-note", head.note));
    for (const warning of audit.warnings) parts.push(make("p", "storage-audit-warning", warning));
    if (audit.rows.length === 0) parts.push(make("p", "empty-state", "Aucun fichier IA trouvé dans les emplacements connus."));
    else parts.push(...audit.rows.map(auditRow));
  }
  box.replaceChildren(...parts);
}

registerFeature("storage", { refreshStorageStatus });
