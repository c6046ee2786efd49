// Area: the updates view: the installed version, the check, the install and the release notes.
// May import: shell/.
// The updates view: the installed version and whether updates are set up,
// the check for a newer signed version, its install now or once the page's
// work is over, and the release notes shipped with the page.
import { showAppVersion } from "../shell/app-version";
import { translate } from "../shell/dictionary";
import { findElement } from "../shell/elements";
import { invokeCoded, invokeCommand } from "../shell/ipc";
import { REFUSAL } from "../shell/refusal-codes";
import { registerFeature } from "../shell/page-functions";
import { PREF } from "../shell/preferences";
import releaseHistory from "./release-notes.json";
import { pageState } from "../shell/state";
import { type PrefStore, browserStorage, isRecord, removePref, writePref } from "../shell/storage";
import { errorText, refusalCode } from "../shell/text";

export const UPDATE_TEXT = {
  currentPrefix: "Version actuelle : v",
  statusError: "Impossible de lire l'état de l'updater : ",
  checking: "Vérification…",
  checkIdle: "Vérifier les mises à jour",
  ready: "Mise à jour disponible",
  offerNote: "Le téléchargement et la vérification de signature auront lieu avant l’installation.",
  installing: "Téléchargement / installation…",
  installStatus: "Téléchargement et vérification de la signature en cours.",
  installed: "Mise à jour installée. Redémarre l’application pour utiliser la nouvelle version.",
  refused: "Installation refusée ou échouée : ",
  installPrefix: "Installer v",
  notesPrefix: "Patch notes — v",
  draft: "Brouillon — non publié",
  noDate: "Date non archivée",
  noNotes: "Notes détaillées non archivées.",
} as const;

// A check or an install refused for its signature (a refusal with its
// reason code, never read from its words).
export function isSignatureRefusal(refusal: unknown): boolean {
  return refusalCode(refusal) === REFUSAL.badSignature;
}

export interface WorkState {
  sending: boolean;
  taskPhase: string;
  localPhase: string;
  optimizeView: unknown;
}

// The optimisation view shows progress while its record carries one.
function optimizeInProgress(view: unknown): boolean {
  return isRecord(view) && view["progress"] !== undefined && view["progress"] !== null;
}

export function updateBlockedByWork(state: WorkState = pageState): boolean {
  return (
    state.sending ||
    state.taskPhase === "paused" ||
    state.taskPhase === "pause_requested" ||
    state.localPhase === "starting" ||
    optimizeInProgress(state.optimizeView)
  );
}

interface Offer {
  version: string;
  currentVersion: string;
}

function offerOf(value: unknown): Offer | null {
  if (!isRecord(value) || typeof value["version"] !== "string") return null;
  return { version: value["version"], currentVersion: typeof value["currentVersion"] === "string" ? value["currentVersion"] : "" };
}

function statusRecord(): { configured: boolean; currentVersion: string } | null {
  const s = pageState.updater;
  if (!isRecord(s)) return null;
  return { configured: s["configured"] === true, currentVersion: typeof s["currentVersion"] === "string" ? s["currentVersion"] : "" };
}

function el<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return findElement(id) as T | null;
}

function setStatus(text: string): void {
  const status = el("updateStatusText");
  if (status !== null) status.textContent = text;
}

function setHidden(id: string, hidden: boolean): void {
  const node = el(id);
  if (node !== null) node.hidden = hidden;
}

function setButton(id: string, enabled: boolean, text?: string): void {
  const button = el<HTMLButtonElement>(id);
  if (button === null) return;
  button.disabled = !enabled;
  if (text !== undefined) button.textContent = text;
}

export async function loadUpdaterStatus(): Promise<void> {
  const badge = el("updateConfigBadge");
  try {
    const status = await invokeCommand("updater_status");
    pageState.updater = status;
    const s = statusRecord();
    const current = el("updateCurrentVersion");
    if (current !== null && s !== null) {
      current.dataset["owner"] = "updater";
      current.textContent = UPDATE_TEXT.currentPrefix + s.currentVersion;
    }
    if (s !== null) showAppVersion(s.currentVersion);
    if (s?.configured === true) {
      if (badge !== null) {
        badge.textContent = "Bêta";
        badge.classList.add("ok-badge");
      }
      setStatus(translate("updates.channel"));
      setButton("checkUpdateBtn", true);
    } else {
      if (badge !== null) {
        badge.textContent = translate("app.updates.unconfigured_badge");
        badge.classList.remove("ok-badge");
      }
      setStatus(translate("app.updates.unconfigured"));
      setButton("checkUpdateBtn", false);
    }
  } catch (error) {
    if (badge !== null) {
      badge.textContent = "ERROR";
      badge.classList.remove("ok-badge");
    }
    setStatus(UPDATE_TEXT.statusError + errorText(error));
    setButton("checkUpdateBtn", false);
  }
}

export function showUpdateOffer(version: string, current: string): void {
  const ready = el("updateReadyBtn");
  if (ready !== null) {
    ready.textContent = UPDATE_TEXT.ready;
    ready.classList.remove("hidden");
    ready.hidden = false;
  }
  setStatus(`${translate("updates.panel")}\n${current} → ${version}\n${UPDATE_TEXT.offerNote}`);
  setHidden("installUpdateBtn", false);
  setButton("installUpdateBtn", true, translate("updates.install_now"));
  setHidden("installAfterTaskBtn", false);
}

function hideReady(): void {
  const ready = el("updateReadyBtn");
  if (ready !== null) {
    ready.classList.add("hidden");
    ready.hidden = true;
  }
}

export async function runUpdateCheck(prefs: PrefStore = browserStorage()): Promise<void> {
  const s = statusRecord();
  if (s === null || !s.configured || pageState.checkingUpdate || pageState.installingUpdate) return;
  pageState.checkingUpdate = true;
  setButton("checkUpdateBtn", false, UPDATE_TEXT.checking);
  setHidden("installUpdateBtn", true);
  hideReady();
  setHidden("installAfterTaskBtn", true);
  pageState.pendingUpdate = null;
  removePref(prefs, PREF.updateAfterTask);
  try {
    const answer = await invokeCoded("check_for_update");
    const offer = offerOf(answer);
    if (offer === null) {
      setStatus(`Aucune mise à jour disponible. v${s.currentVersion} est à jour.`);
    } else {
      pageState.pendingUpdate = offer;
      showUpdateOffer(offer.version, offer.currentVersion);
    }
  } catch (error) {
    setStatus(isSignatureRefusal(error) ? translate("updates.bad_signature") : translate("updates.offline"));
  } finally {
    pageState.checkingUpdate = false;
    setButton("checkUpdateBtn", statusRecord()?.configured === true, UPDATE_TEXT.checkIdle);
  }
}

export async function startUpdateInstall(prefs: PrefStore = browserStorage()): Promise<void> {
  const offer = offerOf(pageState.pendingUpdate);
  if (offer === null || pageState.installingUpdate) return;
  if (updateBlockedByWork()) {
    writePref(prefs, PREF.updateAfterTask, offer.version);
    setStatus(translate("updates.after_task"));
    return;
  }
  removePref(prefs, PREF.updateAfterTask);
  pageState.installingUpdate = true;
  setButton("installUpdateBtn", false, UPDATE_TEXT.installing);
  setButton("installAfterTaskBtn", false);
  const progress = el("updateProgress");
  if (progress !== null) {
    progress.hidden = false;
    progress.classList.add("indeterminate");
    progress.removeAttribute("value");
  }
  setStatus(UPDATE_TEXT.installStatus);
  try {
    await invokeCoded("install_pending_update");
    setStatus(UPDATE_TEXT.installed);
  } catch (error) {
    const text = errorText(error);
    if (isSignatureRefusal(error)) {
      setStatus(translate("updates.bad_signature"));
      pageState.pendingUpdate = null;
      setHidden("installUpdateBtn", true);
    } else {
      setStatus(UPDATE_TEXT.refused + text);
    }
    hideReady();
    setButton("installUpdateBtn", true);
    setButton("installAfterTaskBtn", true);
    if (progress !== null) {
      progress.hidden = true;
      progress.classList.remove("indeterminate");
    }
    const still = offerOf(pageState.pendingUpdate);
    if (still !== null) setButton("installUpdateBtn", true, UPDATE_TEXT.installPrefix + still.version);
  } finally {
    pageState.installingUpdate = false;
  }
}

export interface ReleaseEntry {
  text: string;
  detail?: string;
}
export interface ReleaseSection {
  id: string;
  title: string;
  entries: ReleaseEntry[];
}
export interface Release {
  version: string;
  date: string | null;
  draft: boolean;
  channel: string;
  status: string;
  sections: ReleaseSection[];
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function normalizeReleases(data: unknown): Release[] {
  const list = isRecord(data) && Array.isArray(data["releases"]) ? (data["releases"] as unknown[]) : [];
  const out: Release[] = [];
  for (const item of list) {
    if (!isRecord(item)) continue;
    const version = text(item["version"]);
    if (version === "") continue;
    const sections: ReleaseSection[] = [];
    for (const section of Array.isArray(item["sections"]) ? (item["sections"] as unknown[]) : []) {
      if (!isRecord(section)) continue;
      const entries: ReleaseEntry[] = [];
      for (const entry of Array.isArray(section["entries"]) ? (section["entries"] as unknown[]) : []) {
        if (!isRecord(entry) || text(entry["text"]) === "") continue;
        const detail = text(entry["detail"]);
        entries.push(detail === "" ? { text: text(entry["text"]) } : { text: text(entry["text"]), detail });
      }
      if (entries.length > 0) sections.push({ id: text(section["id"]), title: text(section["title"]), entries });
    }
    out.push({
      version,
      date: typeof item["date"] === "string" ? item["date"] : null,
      draft: Boolean(item["draft"]),
      channel: text(item["channel"]),
      status: text(item["status"]),
      sections,
    });
  }
  return out;
}

function node<K extends keyof HTMLElementTagNameMap>(tag: K, content?: string, className?: string): HTMLElementTagNameMap[K] {
  const made = document.createElement(tag);
  if (content !== undefined) made.textContent = content;
  if (className !== undefined) made.className = className;
  return made;
}

export function renderReleaseNotes(data: unknown = releaseHistory): void {
  const host = el("patchNotes");
  if (host === null) return;
  host.replaceChildren();
  for (const release of normalizeReleases(data)) {
    const article = node("article", undefined, "patch-release");
    article.dataset["version"] = release.version;
    article.append(node("h2", UPDATE_TEXT.notesPrefix + release.version));
    const line = release.draft ? UPDATE_TEXT.draft : (release.date ?? (release.status !== "" ? release.status : UPDATE_TEXT.noDate));
    article.append(node("p", line, "patch-date"));
    if (release.sections.length === 0) {
      article.append(node("p", release.status !== "" ? release.status : UPDATE_TEXT.noNotes));
    }
    release.sections.forEach((section, index) => {
      article.append(node("h3", `${index + 1}. ${section.title}`));
      const list = node("ul");
      for (const entry of section.entries) {
        const item = node("li", entry.text);
        if (entry.detail !== undefined) item.append(document.createElement("br"), node("small", entry.detail));
        list.append(item);
      }
      article.append(list);
    });
    host.append(article);
  }
}

registerFeature("updater", {
  refreshUpdaterStatus: () => loadUpdaterStatus(),
  checkForUpdate: () => runUpdateCheck(),
  installPendingUpdate: () => startUpdateInstall(),
  workIsActive: () => updateBlockedByWork(),
  renderPatchNotes: () => renderReleaseNotes(),
});
