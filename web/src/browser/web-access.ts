// The "Internet" settings row: what web access the native side can offer
// now (`web_access_status`), the switch between "readonly" and "off", and
// the mode a task is sent with. The status is asked at start-up and after
// every change of the mode; the last answer is kept (none before the first,
// forgotten when a call fails). The settings switch and the chat options
// menu both switch the mode here, so they show the same state.
import { translate as t } from "../shell/dictionary";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { registerFeature, type WebAccessAvailability } from "../shell/page-functions";
import { PREF } from "../shell/preferences";
import { pageState } from "../shell/state";
import { browserStorage, isRecord, writePref } from "../shell/storage";

export interface WebAccessStatus {
  search: string;
  search_reason: string;
  provider_id: string;
  fetch_page: string;
}

export const WEB_ACCESS_TEXT = {
  unreachable: "Accès Internet indisponible.",
  off: "Accès Internet désactivé.",
  both: "Services de recherche Web et de lecture de pages disponibles.",
  fetchOnly: "Lecture de pages disponible. Un service de recherche reste à configurer pour chercher sur le Web.",
  searchOnly: "Service de recherche Web disponible. Lecture de pages indisponible.",
  none: "Aucun service Web disponible pour le moment.",
  providerRequired: "Fournisseur requis",
  notValidated: "Outils Internet non validés pour ce modèle.",
  toCheck: "Disponibilité Internet à vérifier.",
  searchAndFetch: "Recherche et lecture de pages.",
  searchOnlyReason: "Recherche uniquement.",
  fetchOnlyReason: "Lecture de liens uniquement, sans recherche.",
  noTool: "Aucun outil Internet disponible.",
} as const;

let lastStatus: WebAccessStatus | null = null;

function available(value: string): boolean {
  return value === "AVAILABLE";
}

export function readStatus(value: unknown): WebAccessStatus | null {
  if (!isRecord(value)) return null;
  const text = (key: string): string => (typeof value[key] === "string" ? (value[key] as string) : "");
  return { search: text("search"), search_reason: text("search_reason"), provider_id: text("provider_id"), fetch_page: text("fetch_page") };
}

export function statusBoxText(readonly: boolean, status: WebAccessStatus): string {
  if (!readonly) return WEB_ACCESS_TEXT.off;
  const search = available(status.search);
  const fetch = available(status.fetch_page);
  if (search && fetch) return WEB_ACCESS_TEXT.both;
  if (fetch) return WEB_ACCESS_TEXT.fetchOnly;
  if (search) return WEB_ACCESS_TEXT.searchOnly;
  return WEB_ACCESS_TEXT.none;
}

function providerLabel(id: string): string {
  if (id === "searxng") return t("internet.provider.searxng");
  if (id === "searxng-remote") return t("internet.provider.searxng_remote");
  return t("internet.provider.none");
}

export function statusTooltip(readonly: boolean, status: WebAccessStatus): string {
  const yes = t("internet.available");
  const no = t("internet.unavailable");
  const search = readonly && available(status.search);
  let state = no;
  if (search) state = yes;
  else if (status.provider_id === "unconfigured") state = WEB_ACCESS_TEXT.providerRequired;
  return [
    `${t("internet.status")} : ${readonly ? t("internet.readonly") : t("internet.off")}`,
    `${t("internet.search")} : ${search ? yes : no}`,
    `${t("internet.provider")} : ${providerLabel(status.provider_id)}`,
    `${t("internet.state")} : ${state}`,
    `${t("internet.fetch")} : ${readonly && available(status.fetch_page) ? yes : no}`,
  ].join(" · ");
}

// A role model's capability record that belongs to it and says it uses
// tools in that role.
function roleUsesTools(record: unknown, model: string, usable: "usable_as_coding_agent" | "usable_as_front"): boolean {
  return isRecord(record) && model !== "" && record["model_id"] === model && record["tools"] === true && record[usable] === true;
}

export interface AvailabilityInput {
  codingModel: string;
  codingCapability: unknown;
  frontModel: string;
  frontCapability: unknown;
  status: WebAccessStatus | null;
}

export function availabilityOf(input: AvailabilityInput): WebAccessAvailability {
  const tools =
    roleUsesTools(input.codingCapability, input.codingModel, "usable_as_coding_agent") ||
    roleUsesTools(input.frontCapability, input.frontModel, "usable_as_front");
  if (!tools) return { available: false, reason: WEB_ACCESS_TEXT.notValidated };
  const status = input.status;
  if (status === null) return { available: false, reason: WEB_ACCESS_TEXT.toCheck };
  if (available(status.search))
    return { available: true, reason: available(status.fetch_page) ? WEB_ACCESS_TEXT.searchAndFetch : WEB_ACCESS_TEXT.searchOnlyReason };
  if (available(status.fetch_page)) return { available: true, reason: WEB_ACCESS_TEXT.fetchOnlyReason };
  return { available: false, reason: WEB_ACCESS_TEXT.noTool };
}

// The mode a task carries: "readonly" only when it is stored and can be
// offered now.
export function effectiveWebAccess(stored: string, availability: WebAccessAvailability): "readonly" | "off" {
  return stored === "readonly" && availability.available ? "readonly" : "off";
}

export function webAccessAvailability(): WebAccessAvailability {
  return availabilityOf({
    codingModel: pageState.codingModel,
    codingCapability: pageState.codingCapability,
    frontModel: pageState.selectedModel,
    frontCapability: pageState.frontCapability,
    status: lastStatus,
  });
}

function setSwitch(on: boolean): void {
  findElement("webAccessToggle")?.setAttribute("aria-checked", on ? "true" : "false");
}

function showBox(text: string, tooltip: string): void {
  const box = findElement("webAccessStatus");
  if (box === null) return;
  box.textContent = text;
  if (tooltip === "") box.removeAttribute("title");
  else box.title = tooltip;
}

// Switches the stored mode: on only when web access can be offered now, off
// always. Gives the reason when it stays off, else "".
export function toggleWebAccess(): string {
  if (pageState.webAccess !== "readonly") {
    const availability = webAccessAvailability();
    if (!availability.available) return availability.reason;
  }
  pageState.webAccess = pageState.webAccess === "readonly" ? "off" : "readonly";
  writePref(browserStorage(), PREF.webAccess, pageState.webAccess);
  setSwitch(pageState.webAccess === "readonly");
  return "";
}

export async function refreshWebAccess(): Promise<void> {
  const readonly = pageState.webAccess === "readonly";
  setSwitch(readonly);
  if (!document.documentElement.hasAttribute("data-mvd-bridge")) {
    showBox(WEB_ACCESS_TEXT.unreachable, "");
    return;
  }
  try {
    const status = readStatus(await invokeCommand("web_access_status"));
    if (status === null) throw new Error("status");
    lastStatus = status;
  } catch {
    lastStatus = null;
    showBox(WEB_ACCESS_TEXT.unreachable, "");
    return;
  }
  const now = pageState.webAccess === "readonly";
  setSwitch(now);
  showBox(statusBoxText(now, lastStatus), statusTooltip(now, lastStatus));
}

registerFeature("web-access", { refreshWebAccess, webAccessAvailability, toggleWebAccess });
