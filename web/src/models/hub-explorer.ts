// The hub search of the library: the explore tab's search box (rows of
// repositories outside the catalog), the library's own search field, and a
// repository's GGUF files grouped by model with their quantisations, each
// with "Installer". Repository ids and file paths come from the hub: they
// reach the page as text only.
import { shellState } from "../shell/app-shell";
import { catalogState, useLocalButton } from "./catalog";
import { make, makeButton } from "../shell/dom-build";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import {
  DOWNLOAD_EVENT,
  type DownloadStatus,
  cancelDownload,
  downloadPhaseLabel,
  findStored,
  isActiveDownload,
  progressText,
  sameRepositoryFile,
  startDownload,
} from "./downloads";
import { translate as t } from "../shell/dictionary";
import { showFailure, splitFailure } from "../shell/failure-note";
import { type Timers, browserTimers } from "../shell/poll-scheduler";
import { isRecord } from "../shell/storage";
import { errorText } from "../shell/text";
import { approxGigabytes, percent } from "../shell/figures";

export interface HubRepository {
  repository: string;
  kind: string;
  status: string;
}

export interface HubFile {
  file: string;
  bytes: number;
}

export const SEARCH_DELAY_MS = 300;
export const NO_REPOSITORY = "Aucun dépôt compatible.";
export const SEARCH_UNAVAILABLE = "Recherche indisponible.";
export const NO_GGUF = "Aucun fichier GGUF.";

const textOf = (value: unknown): string => (typeof value === "string" ? value : "");

export function readHubRepositories(value: unknown): HubRepository[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter(isRecord)
    .map((v) => ({ repository: textOf(v["repository"]), kind: textOf(v["kind"]), status: textOf(v["status"]) }))
    .filter((r) => r.repository !== "");
}

export function readHubFiles(value: unknown): HubFile[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isRecord).map((v) => ({
    file: textOf(v["file"]),
    bytes: typeof v["bytes"] === "number" && Number.isFinite(v["bytes"]) && v["bytes"] > 0 ? v["bytes"] : 0,
  }));
}

// The quantisation names a GGUF file carries, after "-", "_" or ".".
const QUANT = "MXFP4|IQ\\d_[A-Za-z0-9]+|Q\\d(?:_[A-Za-z0-9]+)*|BF16|F16|F32";
const QUANT_SUFFIX = new RegExp(`[-_.](?:${QUANT})\\.gguf$`, "i");
const QUANT_ANYWHERE = new RegExp(`(?:^|[-_.])(${QUANT})(?=$|[-_.])`, "i");
const GGUF_END = /\.gguf$/i;

function lastSegment(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? path : path.slice(cut + 1);
}

export function quantLabel(file: string): string {
  const found = QUANT_ANYWHERE.exec(lastSegment(file));
  return found?.[1] === undefined ? "GGUF" : found[1].toUpperCase();
}

export function modelBaseName(file: string): string {
  const name = lastSegment(file);
  if (QUANT_SUFFIX.test(name)) return name.replace(QUANT_SUFFIX, "");
  return name.replace(GGUF_END, "");
}

export interface FileGroup {
  base: string;
  files: HubFile[];
}

// The model files of a listing by base name, in listing order; vision
// projectors ("mmproj…") are left out.
export function groupRepositoryFiles(files: readonly HubFile[]): FileGroup[] {
  const groups: FileGroup[] = [];
  for (const f of files) {
    if (lastSegment(f.file).toLowerCase().startsWith("mmproj")) continue;
    const base = modelBaseName(f.file);
    const group = groups.find((g) => g.base === base);
    if (group === undefined) groups.push({ base, files: [f] });
    else group.files.push(f);
  }
  return groups;
}

export function listingSizeText(bytes: number): string {
  return bytes > 0 ? approxGigabytes(bytes) : "—";
}

const REPOSITORY_PATTERN = /^[A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+$/;

// The pair an "Installer" puts in the download form, or null when it is
// not one the form should take.
export function checkInstallPair(repository: string, file: string): { repository: string; file: string } | null {
  const r = repository.trim();
  const f = file.trim();
  if (r === "" || r.includes("://") || r.includes(" ") || !REPOSITORY_PATTERN.test(r)) return null;
  if (f === "" || f.includes("://") || f.includes("\\") || !GGUF_END.test(f)) return null;
  return { repository: r, file: f };
}

// Search results worth a row: not already a catalog model, and holding the
// filter text (ASCII case ignored for both).
export function visibleResults(results: readonly HubRepository[], filter: string, catalogRepositories: readonly string[]): HubRepository[] {
  const known = new Set(catalogRepositories.map((r) => r.toLowerCase()));
  const needle = filter.trim().toLowerCase();
  return results.filter((r) => !known.has(r.repository.toLowerCase()) && r.repository.toLowerCase().includes(needle));
}

// --- the page -----------------------------------------------------------------------

let timers: Timers = browserTimers;
export function useTimers(next: Timers): void {
  timers = next;
}

function element(id: string): HTMLElement | null {
  return typeof document === "undefined" ? null : findElement(id);
}

// One pending search per box; each call is numbered so that a late answer
// never replaces a newer one.
interface SearchBox {
  keystroke: number;
  generation: number;
}
const boxes: Record<"explore" | "library", SearchBox> = {
  explore: { keystroke: 0, generation: 0 },
  library: { keystroke: 0, generation: 0 },
};

// Runs once the box has had no keystroke for the delay.
export function debounceSearch(which: "explore" | "library", run: () => void): void {
  const box = boxes[which];
  const mine = ++box.keystroke;
  timers.setTimeout(() => {
    if (mine === box.keystroke) run();
  }, SEARCH_DELAY_MS);
}

let listingOpen = false;

function resultRow(result: HubRepository): HTMLElement {
  const row = make("article", "hub-row");
  row.dataset["repository"] = result.repository;
  const name = result.repository.slice(result.repository.lastIndexOf("/") + 1);
  row.append(
    make("h3", "hub-row-name", name),
    make("span", "hub-row-source", "Hugging Face"),
    make("span", "hub-row-kind", "Général"),
    make("span", "hub-row-license", "Licence : non renseignée"),
    make("span", "hub-row-catalog", "Hors catalogue"),
  );
  const files = makeButton("hub-row-files", "Fichiers");
  files.addEventListener("click", () => void openRepository(result.repository));
  row.append(files);
  return row;
}

export function renderExploreResults(results: readonly HubRepository[], filter: string): void {
  const list = element("hfModelList");
  if (list === null) return;
  listingOpen = false;
  const repositories = (catalogState.view?.models ?? []).map((m) => m.repository).filter((r) => r !== "");
  list.replaceChildren(...visibleResults(results, filter, repositories).map(resultRow));
}

export async function exploreSearch(query: string): Promise<void> {
  const box = boxes.explore;
  const mine = ++box.generation;
  const trimmed = query.trim();
  if ([...trimmed].length < 2) {
    renderExploreResults([], "");
    return;
  }
  let results: HubRepository[];
  try {
    results = readHubRepositories(await invokeCommand("hf_explore", { query: trimmed }));
  } catch (error) {
    if (mine === box.generation) showExploreFailure(errorText(error));
    return;
  }
  if (mine === box.generation) renderExploreResults(results, trimmed);
}

// A failed search says so in place of the rows it clears, the program's
// own words folded beneath.
function showExploreFailure(text: string): void {
  const list = element("hfModelList");
  if (list === null) return;
  listingOpen = false;
  list.replaceChildren(failureLine("hub-error", text === "" ? SEARCH_UNAVAILABLE : text));
}

function failureLine(className: string, text: string): HTMLElement {
  const line = make("div", className);
  showFailure(line, text);
  return line;
}

export async function librarySearch(query: string): Promise<void> {
  const box = boxes.library;
  const mine = ++box.generation;
  const list = element("librarySearchResults");
  const trimmed = query.trim();
  if ([...trimmed].length < 2) {
    list?.replaceChildren();
    return;
  }
  let rows: HTMLElement[];
  try {
    const results = readHubRepositories(await invokeCommand("hf_explore", { query: trimmed }));
    rows =
      results.length === 0
        ? [make("p", "empty-state", NO_REPOSITORY)]
        : results.map((r) => {
            // A found repository opens its files, as the hub's own rows do.
            const row = make("div", "library-search-row");
            row.dataset["repository"] = r.repository;
            const files = makeButton("library-search-files", "Fichiers");
            files.addEventListener("click", () => void openRepository(r.repository));
            row.append(make("span", "library-search-repository", r.repository), make("span", "library-search-status", r.status), files);
            return row;
          });
  } catch (error) {
    rows = [failureLine("empty-state", errorText(error) || SEARCH_UNAVAILABLE)];
  }
  if (mine === boxes.library.generation) list?.replaceChildren(...rows);
}

// The last download status the page announced: the file it runs shows it
// on its own line.
let download: DownloadStatus | null = null;

type FileAction = "use" | "install" | "cancel";

// What a file's line says and offers: an installed file its use, the file
// being downloaded its progress and "Annuler", a file whose download failed
// the failure's sentence and "Installer" again, any other "Non installé".
export function fileLineState(repository: string, file: string, status: DownloadStatus | null): { text: string; action: FileAction } {
  const stored = findStored(repository, file);
  if (stored !== null && stored.path !== "") return { text: "Installé", action: "use" };
  const mine = status !== null && sameRepositoryFile(status.repository, status.file, repository, file);
  if (mine && isActiveDownload(status.phase)) {
    const progress = progressText(status, false);
    const share = progress.percent === null ? "" : ` · ${percent(progress.percent)}`;
    return { text: `${downloadPhaseLabel(status.phase)}${share}`, action: "cancel" };
  }
  if (mine && status.phase === "failed") return { text: splitFailure(status.detail).line || t("hf.failed"), action: "install" };
  return { text: stored === null ? "Non installé" : "Installé", action: "install" };
}

function actionButton(repository: string, f: HubFile, action: FileAction): HTMLElement {
  if (action === "use") {
    const use = useLocalButton(findStored(repository, f.file)?.path ?? "");
    use.classList.add("hub-file-use");
    return use;
  }
  if (action === "cancel") {
    const cancel = makeButton("hub-file-cancel", t("hf.cancel"));
    cancel.addEventListener("click", () => void cancelDownload());
    return cancel;
  }
  const install = makeButton("hub-file-install", "Installer");
  install.addEventListener("click", () => {
    const pair = checkInstallPair(repository, f.file);
    if (pair !== null) void startDownload(pair.repository, pair.file);
  });
  return install;
}

// Paints a line's state and its button; the button is made anew only when
// the action changes, so that a click is never lost to a repaint.
function paintFileLine(line: HTMLElement, repository: string, f: HubFile): void {
  const { text, action } = fileLineState(repository, f.file, download);
  const state = line.querySelector<HTMLElement>(".hub-file-state");
  if (state !== null && state.textContent !== text) state.textContent = text;
  const current = line.querySelector<HTMLElement>("[data-hub-action]");
  if (current?.dataset["hubAction"] === action) return;
  const button = actionButton(repository, f, action);
  button.dataset["hubAction"] = action;
  if (current === null || current === undefined) line.append(button);
  else current.replaceWith(button);
}

function fileLine(repository: string, f: HubFile): HTMLElement {
  const line = make("li", "hub-file");
  line.dataset["file"] = f.file;
  line.append(make("span", "hub-file-quant", quantLabel(f.file)), make("span", "hub-file-size", listingSizeText(f.bytes)), make("span", "hub-file-state", ""));
  paintFileLine(line, repository, f);
  return line;
}

export function renderRepositoryListing(repository: string, files: readonly HubFile[]): void {
  const list = element("hfModelList");
  if (list === null) return;
  listingOpen = true;
  const back = makeButton("hub-listing-back", "Retour");
  back.addEventListener("click", () => {
    listingOpen = false;
    void exploreSearch(searchText());
  });
  const groups = groupRepositoryFiles(files);
  const cards = groups.map((group) => {
    const card = make("article", "hub-group");
    card.append(make("h3", "hub-group-name", group.base), make("p", "hub-group-repository", repository));
    const lines = make("ul", "hub-group-files");
    lines.append(...group.files.map((f) => fileLine(repository, f)));
    card.append(lines);
    return card;
  });
  list.replaceChildren(back, ...(cards.length > 0 ? cards : [make("p", "empty-state", NO_GGUF)]));
  listing = { repository, files: [...files] };
}

let listing: { repository: string; files: HubFile[] } | null = null;

export async function openRepository(repository: string): Promise<void> {
  boxes.explore.generation += 1;
  let files: HubFile[];
  try {
    files = readHubFiles(await invokeCommand("hf_repo_files", { repository }));
  } catch (error) {
    element("hfModelList")?.replaceChildren(failureLine("hub-error", errorText(error)));
    return;
  }
  renderRepositoryListing(repository, files);
}

function searchText(): string {
  const input = element("catalogSearch");
  return input instanceof HTMLInputElement ? input.value : "";
}

export function bindHubExplorer(): void {
  if (typeof document === "undefined") return;
  document.addEventListener("input", (event) => {
    const target = event.target;
    if (!(target instanceof HTMLInputElement)) return;
    if (target.id === "catalogSearch" && shellState.libraryTab === "explore") {
      debounceSearch("explore", () => void exploreSearch(target.value));
    } else if (target.id === "librarySearch") {
      debounceSearch("library", () => void librarySearch(target.value));
    }
  });
  // The listing's installed marks follow the store.
  document.addEventListener("mvd:stored-models", () => {
    if (listingOpen && listing !== null) renderRepositoryListing(listing.repository, listing.files);
  });
  // A download's progress shows on its file's line.
  document.addEventListener(DOWNLOAD_EVENT, (event) => {
    download = (event as CustomEvent<DownloadStatus>).detail ?? null;
    if (!listingOpen || listing === null) return;
    const shown = listing;
    for (const line of element("hfModelList")?.querySelectorAll<HTMLElement>(".hub-file") ?? []) {
      const f = shown.files.find((x) => x.file === line.dataset["file"]);
      if (f !== undefined) paintFileLine(line, shown.repository, f);
    }
  });
  // The hub rows belong to the explore tab (the style sheet shows them there
  // only); opening it searches for what the field holds.
  document.addEventListener("mvd:library-tab", () => {
    if (shellState.libraryTab === "explore" && !listingOpen) void exploreSearch(searchText());
  });
}
