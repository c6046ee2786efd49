// Problem reports: the consent control of the privacy section, the report
// dialog that shows what a report holds, and the sender. A report leaves the
// machine only when this build names a collector, the user consented and
// local-only is off; otherwise the sender stays off and its queue empty.
// A report holds the application's version, the time and the window's size,
// never a conversation, a file or a path.
import "../../styles/reports.css";
import { findElement, setElementText } from "../shell/elements";
import { registerFeature } from "../shell/page-functions";
import { pageState, reportConsent } from "../shell/state";
import { browserStorage, readJsonPref, writePref } from "../shell/storage";
import { errorText } from "../shell/text";

// Where reports go; empty: this build has no collector, and none is sent.
export const REPORT_COLLECTOR_URL: string = "";

export const QUEUE_KEY = "mvd.reports.queue";
// The one-time report kinds already sent from this machine.
export const LOCAL_KEY = "mvd.reports.local";

export const CONSENT_LABELS = {
  blocked: "Bloqués en mode local",
  allowed: "Autorisés",
  off: "Désactivés",
} as const;
export const NOT_SENT_TEXT = "Aucun rapport n’est envoyé.";
export const CONSENT_WHY_OFF = {
  localOnly: "Le mode local uniquement bloque l’envoi des rapports.",
  noCollector: "Aucun service de réception des rapports n’est configuré : aucun rapport ne peut être envoyé.",
} as const;
export const SENT_TEXT = "Rapport envoyé.";
export const SEND_FAILED_TEXT = "Envoi du rapport impossible : ";

export interface ProblemReport {
  kind: string;
  app_version: string;
  created_at: string;
  window: string;
  local_only: boolean;
}

reportConsent.collectorConfigured = REPORT_COLLECTOR_URL.trim() !== "";

export function reportsPermitted(): boolean {
  return reportConsent.collectorConfigured && reportConsent.consent && !reportConsent.localOnly;
}

export function buildReport(kind: string, now = new Date()): ProblemReport {
  const width = typeof window === "undefined" ? 0 : window.innerWidth;
  const height = typeof window === "undefined" ? 0 : window.innerHeight;
  return {
    kind,
    app_version: pageState.appVersion,
    created_at: now.toISOString(),
    window: `${width}×${height}`,
    local_only: reportConsent.localOnly,
  };
}

function storedList<T>(key: string, keep: (v: unknown) => v is T): T[] {
  const value = readJsonPref(browserStorage(), key);
  return Array.isArray(value) ? value.filter(keep) : [];
}

function writeList(key: string, list: unknown[]): void {
  writePref(browserStorage(), key, JSON.stringify(list));
}

const isReport = (v: unknown): v is ProblemReport =>
  typeof v === "object" && v !== null && typeof (v as Record<string, unknown>)["kind"] === "string";
const isText = (v: unknown): v is string => typeof v === "string";

// The queue of reports waiting to be sent. Off, it sends nothing and holds
// nothing; each send can be cancelled.
export const reportSender = {
  active: false,
  sending: new Set<AbortController>(),

  queue(): ProblemReport[] {
    return storedList(QUEUE_KEY, isReport);
  },

  activate(): void {
    this.active = reportsPermitted();
  },

  deactivate(): void {
    this.active = false;
    for (const controller of this.sending) controller.abort();
    this.sending.clear();
    writeList(QUEUE_KEY, []);
  },

  enqueue(report: ProblemReport): boolean {
    if (!this.active || !reportsPermitted()) return false;
    writeList(QUEUE_KEY, [...this.queue(), report]);
    return true;
  },

  // Sends the queue in order; a failure keeps the rest for later.
  async flush(): Promise<void> {
    while (this.active && reportsPermitted()) {
      const [report, ...rest] = this.queue();
      if (report === undefined) return;
      const controller = new AbortController();
      this.sending.add(controller);
      try {
        const response = await fetch(REPORT_COLLECTOR_URL, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(report),
          signal: controller.signal,
        });
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        if (!this.active) return;
        writeList(QUEUE_KEY, rest);
        const kinds = storedList(LOCAL_KEY, isText);
        if (!kinds.includes(report.kind)) writeList(LOCAL_KEY, [...kinds, report.kind]);
        showReportStatus(SENT_TEXT, await response.text().catch(() => ""));
      } catch (error) {
        if (this.active) showReportStatus(SEND_FAILED_TEXT + errorText(error));
        return;
      } finally {
        this.sending.delete(controller);
      }
    }
  },
};

// Off until the privacy state is known.
reportSender.deactivate();

export function deactivateReportSender(): void {
  reportSender.deactivate();
}

// A report of a kind that goes at most once from this machine, and only
// with the user's consent.
export async function reportOnce(kind: string): Promise<void> {
  if (!reportsPermitted()) return;
  if (storedList(LOCAL_KEY, isText).includes(kind)) return;
  if (reportSender.queue().some((r) => r.kind === kind)) return;
  reportSender.activate();
  if (reportSender.enqueue(buildReport(kind))) await reportSender.flush();
}

export function consentLabel(): string {
  if (reportConsent.localOnly) return CONSENT_LABELS.blocked;
  return reportsPermitted() ? CONSENT_LABELS.allowed : CONSENT_LABELS.off;
}

let consentWired = false;

export function renderReportConsent(): void {
  const box = findElement("diagnosticsConsent");
  if (box instanceof HTMLInputElement) {
    box.checked = reportConsent.consent && !reportConsent.localOnly;
    box.disabled = reportConsent.localOnly || !reportConsent.collectorConfigured;
    // A box the user cannot tick says why.
    box.title = reportConsent.localOnly ? CONSENT_WHY_OFF.localOnly : reportConsent.collectorConfigured ? "" : CONSENT_WHY_OFF.noCollector;
    if (!consentWired) {
      consentWired = true;
      box.addEventListener("change", () => {
        reportConsent.consent = box.checked;
        if (reportsPermitted()) {
          reportSender.activate();
          showReportStatus(CONSENT_LABELS.allowed);
        } else {
          reportSender.deactivate();
          showReportStatus(NOT_SENT_TEXT);
        }
      });
    }
  }
  setElementText("diagnosticsConsentLabel", consentLabel());
  const send = document.getElementById("reportDialogSend");
  if (send instanceof HTMLButtonElement) send.disabled = !reportsPermitted();
}

function acknowledgementText(acknowledgement: unknown): string {
  if (typeof acknowledgement === "string" && acknowledgement.trim() !== "") return ` (${acknowledgement.trim()})`;
  return "";
}

export function showReportStatus(text: string, acknowledgement?: unknown): void {
  renderReportConsent();
  const line = `${text}${acknowledgementText(acknowledgement)}`;
  setElementText("diagnosticsStatus", line);
  const dialog = document.getElementById("reportDialog");
  if (dialog instanceof HTMLDialogElement && dialog.open) setElementText("reportDialogStatus", line);
}

// The dialog, appended to the body once.
function reportDialog(): HTMLDialogElement {
  const existing = document.getElementById("reportDialog");
  if (existing instanceof HTMLDialogElement) return existing;
  const dialog = document.createElement("dialog");
  dialog.id = "reportDialog";
  dialog.className = "mvd-report-dialog";
  dialog.setAttribute("aria-labelledby", "reportDialogTitle");
  dialog.innerHTML = `<h2 id="reportDialogTitle" class="mvd-report-title">Rapport technique</h2>
<p class="mvd-report-intro">Un rapport contient seulement ceci : aucune conversation, aucun fichier ni chemin.</p>
<pre id="reportDialogContent" class="mvd-report-content"></pre>
<p id="reportDialogStatus" class="mvd-report-status" role="status"></p>
<div class="mvd-report-actions"><button type="button" id="reportDialogSend" class="primary-btn mvd-report-send">Envoyer</button>
<button type="button" id="reportDialogClose" class="ghost-btn mvd-report-close">Fermer</button></div>`;
  document.body.append(dialog);
  dialog.querySelector("#reportDialogClose")?.addEventListener("click", () => dialog.close());
  dialog.querySelector("#reportDialogSend")?.addEventListener("click", () => {
    reportSender.activate();
    if (reportSender.enqueue(buildReport("manual"))) void reportSender.flush();
    else showReportStatus(NOT_SENT_TEXT);
  });
  return dialog;
}

export function openReportDialog(): void {
  const dialog = reportDialog();
  setElementText("reportDialogContent", JSON.stringify(buildReport("manual"), null, 2));
  if (!dialog.open) dialog.showModal();
  renderReportConsent();
  setElementText("reportDialogStatus", reportsPermitted() ? "" : `${consentLabel()} : ${NOT_SENT_TEXT}`);
}

if (typeof document !== "undefined" && document.body != null) {
  reportDialog();
  // The button sits in the settings view, which may be drawn after this
  // module runs.
  document.addEventListener("click", (event) => {
    if ((event.target as HTMLElement | null)?.closest?.("#reportPreview")) openReportDialog();
  });
}

registerFeature("reports", {
  reportOnce,
  renderReportConsent,
  showReportStatus,
  reportsPermitted,
  deactivateReportSender,
});
