// The catalog's trust lines: where the catalog in force comes from, its
// version and the last refresh's warning, in the library head and in the
// advanced settings, and the button that looks for a newer catalog. Every
// refresh answers a trust status (never an error for a failed download);
// the page then reloads the catalog view unless a dialog is open.
import { translate as t } from "./dictionary";
import { findElement } from "./elements";
import { invokeCommand } from "./ipc";
import { pageFunctions as fns, registerFeature } from "./page-functions";
import { isRecord } from "./storage";

export interface CatalogTrustStatus {
  source: string;
  version: number;
  schema: number;
  configured: boolean;
  warning: string;
  checked_at: number;
}

// What the page shows when a catalog command itself fails.
export const FAILED_STATUS: CatalogTrustStatus = {
  source: "bundled",
  version: 0,
  schema: 1,
  configured: false,
  warning: "",
  checked_at: 0,
};

export function readTrustStatus(value: unknown): CatalogTrustStatus {
  if (!isRecord(value)) return FAILED_STATUS;
  const text = (key: string, fallback: string): string => (typeof value[key] === "string" ? (value[key] as string) : fallback);
  const count = (key: string, fallback: number): number => (typeof value[key] === "number" ? (value[key] as number) : fallback);
  return {
    source: text("source", FAILED_STATUS.source),
    version: count("version", FAILED_STATUS.version),
    schema: count("schema", FAILED_STATUS.schema),
    configured: value["configured"] === true,
    warning: text("warning", ""),
    checked_at: count("checked_at", 0),
  };
}

export function originLabel(status: CatalogTrustStatus): string {
  if (status.configured && status.source === "remote" && status.warning === "") return t("catalog.trust.verified");
  if (status.configured && status.source === "lkg") return t("catalog.trust.lkg");
  return t("catalog.trust.bundled");
}

// The warning's French text, or nothing when there is none or the
// dictionary does not know it.
export function warningText(status: CatalogTrustStatus): string {
  if (status.warning === "") return "";
  const key = `catalog.trust.${status.warning}`;
  const text = t(key);
  return text === key ? "" : text;
}

export function summaryLine(status: CatalogTrustStatus): string {
  const warning = warningText(status);
  const line = `${t("catalog.trust.source")} : ${originLabel(status)} · ${t("catalog.trust.version")} : ${status.version}`;
  return warning === "" ? line : `${line} ${warning}`;
}

export function technicalLine(status: CatalogTrustStatus): string {
  const warning = warningText(status);
  return (
    `${t("catalog.trust.detail_source")} : ${status.source} ` +
    `${t("catalog.trust.schema_label")} : ${status.schema} ` +
    `${t("catalog.trust.version")} : ${status.version} ` +
    (warning === "" ? t("catalog.trust.signature_ok") : warning)
  );
}

function setText(id: string, text: string): void {
  if (typeof document === "undefined") return;
  const element = findElement(id);
  if (element !== null) element.textContent = text;
}

export function renderCatalogTrust(value: unknown): void {
  const status = readTrustStatus(value);
  setText("catalogTrust", summaryLine(status));
  setText("catalogTrustSettings", summaryLine(status));
  setText("catalogTrustTechnical", technicalLine(status));
}

export function renderCatalogTrustSettings(value: unknown): void {
  renderCatalogTrust(value);
}

// An open dialog, or a dialog-like panel that is on screen.
function dialogOpen(): boolean {
  if (typeof document === "undefined") return false;
  if (document.querySelector("dialog[open]") !== null) return true;
  for (const panel of document.querySelectorAll<HTMLElement>("[role='dialog']")) {
    if (!panel.hidden && panel.closest("[hidden]") === null && panel.getClientRects().length > 0) return true;
  }
  return false;
}

let refreshing = false;

export async function refreshCatalogIfDue(forced: boolean): Promise<void> {
  const button = typeof document === "undefined" ? null : findElement("catalogTrustCheck");
  if (forced) {
    if (refreshing) return;
    refreshing = true;
    if (button !== null) button.toggleAttribute("disabled", true);
  }
  try {
    const status = await invokeCommand(forced ? "catalog_refresh" : "catalog_refresh_if_due").then(
      (answer) => answer,
      () => FAILED_STATUS,
    );
    renderCatalogTrust(status);
    if (!dialogOpen()) await fns.loadCatalogView?.();
  } finally {
    if (forced) {
      refreshing = false;
      if (button !== null) button.toggleAttribute("disabled", false);
    }
  }
}

// The library head's button, wherever the template puts it.
if (typeof document !== "undefined") {
  document.addEventListener("click", (event) => {
    const target = event.target;
    if (target instanceof Element && target.closest("#catalogTrustCheck") !== null) void refreshCatalogIfDue(true);
  });
}

registerFeature("catalog", {
  refreshCatalogIfDue,
  renderCatalogTrustSettings,
});
