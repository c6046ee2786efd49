// The installation of a plan's files as the wizard's Installation step and
// the automatic configuration dialog both show it: one row per file with
// its state and progress, kept up to date from the library's download
// events, and one answer once every file is on disk or the run stopped.
import { type CatalogView, catalogState } from "../models/catalog";
import {
  DISK_MARGIN,
  type DownloadStatus,
  type InstallPlan,
  catalogFileFacts,
  downloadPhaseLabel,
  findStored,
  isActiveDownload,
  progressText,
  sameRepositoryFile,
} from "../models/downloads";
import { knownText, translate as t } from "../shell/dictionary";
import { decimalSize } from "../shell/figures";
import { splitFailure } from "../shell/failure-note";
import { isExchangeFailure } from "../shell/failure-texts";
import { make } from "../shell/dom-build";
import { modelDisplayName } from "../shell/model-names";
import { pageState } from "../shell/state";

// An issue code as its text: its own key, `offline` the offline sentence,
// any other code the general failure.
export function issueText(code: string): string {
  if (code === "") return "";
  if (code === "offline") return t("onboarding.offline");
  return knownText(`onboarding.issue.${code}`, t("onboarding.issue.failed"));
}

// The issues of the download failures the native side codes beside their
// sentences; any other code is the general failure.
const DOWNLOAD_ISSUES: ReadonlyMap<string, string> = new Map([
  ["hf.hub_refused", "hub"],
  ["hf.redirect_limit", "hub"],
  ["hf.redirect_refused", "hub"],
  ["hf.address_refused", "hub"],
  ["hf.disk", "disk"],
  ["hf.fail.magic", "invalid"],
  ["hf.fail.hash", "invalid"],
]);

function browserOnline(): boolean {
  return typeof navigator === "undefined" || navigator.onLine !== false;
}

// A refused or failed download's code as an issue code; its sentence
// decides nothing. A failed exchange is the hub's, unless this machine has
// no network at all; the disk and a file that is not a model have their own.
export function downloadIssue(code: string, online = browserOnline()): string {
  if (isExchangeFailure(code)) return online ? "hub" : "offline";
  return DOWNLOAD_ISSUES.get(code) ?? "failed";
}

export interface FileRow {
  repository: string;
  file: string;
  // The catalog's name (a projector's is its model's) and size, shown in
  // place of the file's name, which stays one hover away.
  name: string;
  bytes: number;
  state: "reused" | "pending" | "active" | "done" | "failed" | "cancelled";
  line: string;
  percent: number | null;
}

// How a run ended: every file on disk, or the failure or cancellation of a
// file with the download's own sentence and its code.
export type InstallEnd = { kind: "done" } | { kind: "failed" | "cancelled"; detail: string; code: string };

export function rowsFor(plan: InstallPlan, view: CatalogView | null = catalogState.view): FileRow[] {
  return plan.entries.map((e) => {
    const facts = catalogFileFacts(e.repository, e.file, view);
    return {
      repository: e.repository,
      file: e.file,
      name: facts?.name ?? modelDisplayName(e.file),
      bytes: facts?.bytes ?? 0,
      state: e.installed || findStored(e.repository, e.file) !== null ? "reused" : "pending",
      line: "",
      percent: null,
    };
  });
}

export function needsDownload(rows: readonly FileRow[]): boolean {
  return rows.some((r) => r.state !== "reused");
}

// Takes one download status into the rows; answers how the run ended when
// this status ends it, else null.
export function takeStatus(rows: FileRow[], status: DownloadStatus): InstallEnd | null {
  const row = rows.find((r) => sameRepositoryFile(r.repository, r.file, status.repository, status.file));
  if (row === undefined) return null;
  if (isActiveDownload(status.phase)) {
    const progress = progressText(status);
    row.state = "active";
    // Before its first bytes a transfer says its phase, not « 0 o téléchargés ».
    row.line = status.completed > 0 || (status.total ?? 0) > 0 ? progress.line : downloadPhaseLabel(status.phase);
    row.percent = progress.percent;
  } else if (status.phase === "available") {
    row.state = "done";
    row.line = "";
    row.percent = null;
  } else if (status.phase === "failed" || status.phase === "cancelled") {
    row.state = status.phase;
    // The row says the sentence; the issue's technical details keep the rest.
    row.line = splitFailure(status.detail).line;
    return { kind: status.phase, detail: status.detail, code: status.code };
  }
  return rows.every((r) => r.state === "reused" || r.state === "done") ? { kind: "done" } : null;
}

// Why a run cannot start (disk short, another download in the queue), or null.
export function startRefusal(plan: InstallPlan, freeDisk: number): { code: string; detail: string } | null {
  if (plan.neededBytes > 0 && freeDisk < plan.neededBytes + DISK_MARGIN)
    return { code: "disk", detail: `${t("catalog.disk_required")} : ${decimalSize(plan.neededBytes)} · ${t("catalog.disk_free")} : ${decimalSize(freeDisk)}` };
  if (isActiveDownload(pageState.hfPhase)) return { code: "failed", detail: t("catalog.queue_wait") };
  return null;
}

function rowState(row: FileRow, preview: boolean): string {
  switch (row.state) {
    case "reused":
    case "done":
      return t("catalog.installed_badge");
    case "active":
      return row.line;
    case "cancelled":
      return t("status.cancelled");
    case "failed":
      return row.line || t("onboarding.issue.failed");
    default:
      return preview ? t("onboarding.download_required") : t("hf.pending");
  }
}

// The rows as a list: the model's name and size on a line of their own
// (the file's name on hover), its state and progress below them.
export function fileList(rows: readonly FileRow[], preview = false): HTMLElement {
  const list = make("ul", "onboard-files");
  for (const row of rows) {
    const item = make("li", `onboard-file is-${row.state}`);
    const name = make("span", "onboard-file-name", row.bytes > 0 ? `${row.name} · ${decimalSize(row.bytes)}` : row.name);
    name.title = row.file;
    item.append(name, make("span", "onboard-file-state", rowState(row, preview)));
    if (row.state === "active" && row.percent !== null) {
      const bar = make("progress", "onboard-file-bar");
      bar.max = 100;
      bar.value = row.percent;
      item.append(bar);
    }
    list.append(item);
  }
  return list;
}
