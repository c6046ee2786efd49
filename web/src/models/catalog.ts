// Area: the models: catalog, library, hub explorer, downloads and acquisition, the storage view and its backups, calibration, capabilities, presets, role presets and the preset switch, sources.
// May import: shell/, chat/, hardware/, runtime/.
// The catalog's trust lines: where the catalog in force comes from, its
// version and the last refresh's warning, in the library head and in the
// advanced settings, and the button that looks for a newer catalog. Every
// refresh answers a trust status (never an error for a failed download);
// the page then reloads the catalog view unless a dialog is open.
// The library itself: the last catalog view (one copy), its three profiles
// and one card per model, narrowed by the search field. Everything the view
// holds goes into the page as text, never as markup.
import "../../styles/catalog.css";
import { markLibraryTab } from "../shell/app-shell";
import { translate as t } from "../shell/dictionary";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { formatBytes } from "../runtime/live-models";
import { parameterSize, wholeNumber } from "../shell/figures";
import { CALIBRATION_EVENT, calibrationButtons, calibrationResultNode, loadCalibrationRecords } from "./calibration";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { isRecord } from "../shell/storage";
import { knowModelNames } from "../shell/model-names";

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
    // Under an open dialog the library is not drawn again, but the names
    // of the installed files are learnt all the same.
    if (!dialogOpen()) await fns.loadCatalogView?.();
    else await readCatalog();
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

// The catalog view as the page reads it; a missing or mistyped field
// reads as empty, so a card never shows "undefined".

export interface CatalogVariantView {
  file: string;
  quant: string;
  bytes: number;
  fit: string;
  context_auto: number;
  installed: boolean;
  installed_path: string;
}

export interface CatalogModelView {
  catalog_id: string;
  family: string;
  display_name: string;
  description_key: string;
  parameter_class: string;
  selected_file: string;
  selected_quant: string;
  selected_bytes: number;
  installed: boolean;
  missing_bytes: number;
  fit: string;
  context_auto: number;
  license: string;
  in_catalog: boolean;
  variants: CatalogVariantView[];
  repository: string;
  companion_file: string;
  companion_bytes: number;
  candidate_roles: string[];
}

export interface CatalogRoleView {
  display_name: string;
  file: string;
  repository: string;
  companion_file: string;
}

export interface CatalogQueueItemView {
  repository: string;
  file: string;
  role: string;
  bytes: number;
  installed: boolean;
}

export interface CatalogProfileView {
  id: string;
  residency: string;
  fit_reason: string;
  missing_bytes: number;
  estimated_ram_bytes: number;
  estimated_vram_bytes: number;
  roles: Array<[string, CatalogRoleView | null]>;
  queue: CatalogQueueItemView[];
}

export interface CatalogView {
  models: CatalogModelView[];
  profiles: CatalogProfileView[];
  free_disk_bytes: number;
  storage_root: string;
}

const text = (v: Record<string, unknown>, key: string): string => (typeof v[key] === "string" ? (v[key] as string) : "");
const count = (v: Record<string, unknown>, key: string): number =>
  typeof v[key] === "number" && Number.isFinite(v[key]) ? (v[key] as number) : 0;
const records = (v: Record<string, unknown>, key: string): Record<string, unknown>[] =>
  Array.isArray(v[key]) ? (v[key] as unknown[]).filter(isRecord) : [];

function readVariant(v: Record<string, unknown>): CatalogVariantView {
  return {
    file: text(v, "file"),
    quant: text(v, "quant"),
    bytes: count(v, "bytes"),
    fit: text(v, "fit"),
    context_auto: count(v, "context_auto"),
    installed: v["installed"] === true,
    installed_path: text(v, "installed_path"),
  };
}

function readModel(v: Record<string, unknown>): CatalogModelView {
  return {
    catalog_id: text(v, "catalog_id"),
    family: text(v, "family"),
    display_name: text(v, "display_name"),
    description_key: text(v, "description_key"),
    parameter_class: text(v, "parameter_class"),
    selected_file: text(v, "selected_file"),
    selected_quant: text(v, "selected_quant"),
    selected_bytes: count(v, "selected_bytes"),
    installed: v["installed"] === true,
    missing_bytes: count(v, "missing_bytes"),
    fit: text(v, "fit"),
    context_auto: count(v, "context_auto"),
    license: text(v, "license"),
    in_catalog: v["in_catalog"] === true,
    variants: records(v, "variants").map(readVariant),
    repository: text(v, "repository"),
    companion_file: text(v, "companion_file"),
    companion_bytes: count(v, "companion_bytes"),
    candidate_roles: Array.isArray(v["candidate_roles"])
      ? (v["candidate_roles"] as unknown[]).filter((r): r is string => typeof r === "string")
      : [],
  };
}

const PROFILE_ROLES = ["front", "agent", "vision", "fast"] as const;

function readProfile(v: Record<string, unknown>): CatalogProfileView {
  return {
    id: text(v, "id"),
    residency: text(v, "residency"),
    fit_reason: text(v, "fit_reason"),
    missing_bytes: count(v, "missing_bytes"),
    estimated_ram_bytes: count(v, "estimated_ram_bytes"),
    estimated_vram_bytes: count(v, "estimated_vram_bytes"),
    roles: PROFILE_ROLES.map((role): [string, CatalogRoleView | null] => {
      const choice = v[role];
      return [
        role,
        isRecord(choice)
          ? {
              display_name: text(choice, "display_name"),
              file: text(choice, "file"),
              repository: text(choice, "repository"),
              companion_file: text(choice, "companion_file"),
            }
          : null,
      ];
    }),
    queue: records(v, "queue").map((q) => ({
      repository: text(q, "repository"),
      file: text(q, "file"),
      role: text(q, "role"),
      bytes: count(q, "bytes"),
      installed: q["installed"] === true,
    })),
  };
}

// Null when the answer is not a view at all.
export function readCatalogView(value: unknown): CatalogView | null {
  if (!isRecord(value) || !Array.isArray(value["models"])) return null;
  return {
    models: records(value, "models").map(readModel),
    profiles: records(value, "profiles").map(readProfile),
    free_disk_bytes: count(value, "free_disk_bytes"),
    storage_root: text(value, "storage_root"),
  };
}

export const catalogState: { view: CatalogView | null } = { view: null };

// A dictionary text, or nothing when the dictionary does not know the key.
function known(key: string): string {
  if (key === "") return "";
  const found = t(key);
  return found === key ? "" : found;
}

export function descriptionText(model: CatalogModelView): string {
  return model.description_key.startsWith("catalog.desc.") ? known(model.description_key) : "";
}

export function fitLabel(fit: string): string {
  return known(`catalog.fit.${fit}`) || fit;
}

function element(tag: string, className: string, content = ""): HTMLElement {
  const node = document.createElement(tag);
  if (className !== "") node.className = className;
  if (content !== "") node.textContent = content;
  return node;
}

function fitBadge(fit: string): HTMLElement {
  const badge = element("span", "catalog-fit", fitLabel(fit));
  badge.dataset["fit"] = fit;
  return badge;
}

export function modelCard(model: CatalogModelView): HTMLElement {
  const card = element("article", "catalog-card");
  card.dataset["catalogId"] = model.catalog_id;
  if (!model.in_catalog) card.classList.add("is-local");

  const head = element("div", "catalog-card-head");
  head.append(element("h3", "catalog-card-name", model.display_name));
  if (model.parameter_class !== "") head.append(element("span", "catalog-card-size", parameterSize(model.parameter_class)));
  card.append(head);

  const description = descriptionText(model);
  if (description !== "") card.append(element("p", "catalog-card-desc", description));

  const badges = element("div", "catalog-card-badges");
  badges.append(fitBadge(model.fit));
  if (model.installed) badges.append(element("span", "catalog-installed", t("catalog.installed_badge")));
  card.append(badges);

  const facts = [
    `${model.selected_quant} · ${formatBytes(model.selected_bytes)}`,
    `${t("catalog.context_auto_short")} : ${wholeNumber(model.context_auto)}`,
  ];
  if (model.missing_bytes > 0) facts.push(`${t("catalog.missing")} : ${formatBytes(model.missing_bytes)}`);
  if (model.license !== "") facts.push(model.license);
  const factLine = element("p", "catalog-card-facts");
  for (const fact of facts) factLine.append(element("span", "", fact));
  card.append(factLine);

  if (model.variants.length > 0) {
    const variants = element("details", "catalog-variants");
    variants.append(element("summary", "", `${t("catalog.variants")} (${model.variants.length})`));
    const list = element("ul", "");
    for (const v of model.variants) {
      const row = element("li", v.installed ? "is-installed" : "");
      row.append(element("span", "catalog-variant-file", v.file));
      row.append(element("span", "", `${v.quant} · ${formatBytes(v.bytes)}`));
      row.append(fitBadge(v.fit));
      if (v.installed) row.append(element("span", "catalog-installed", t("catalog.installed_badge")));
      list.append(row);
    }
    variants.append(list);
    card.append(variants);
  }
  // The downloads panel takes the press (by catalog id) when it is there.
  if (!model.installed && model.repository !== "") {
    const install = element("button", "catalog-install", t("catalog.install"));
    install.setAttribute("type", "button");
    install.dataset["installModel"] = model.catalog_id;
    card.append(install);
  }
  // An installed file can serve the local runtime from here.
  const installed = model.variants.find((v) => v.installed && v.installed_path !== "" && v.file === model.selected_file) ??
    model.variants.find((v) => v.installed && v.installed_path !== "");
  if (installed !== undefined) {
    card.append(useLocalButton(installed.installed_path), ...calibrationButtons(installed.installed_path));
    const result = calibrationResultNode(installed.installed_path);
    if (result !== null) card.append(result);
  }
  return card;
}

// The button that gives an installed file to the local runtime; the
// downloads panel takes the press.
export function useLocalButton(path: string): HTMLElement {
  const button = element("button", "use-local-model", t("hf.use"));
  button.setAttribute("type", "button");
  button.dataset["useLocal"] = path;
  return button;
}

export function profileCard(profile: CatalogProfileView): HTMLElement {
  const card = element("article", "catalog-profile");
  card.dataset["profile"] = profile.id;
  card.append(element("h3", "", known(`catalog.profile.${profile.id}`) || profile.id));
  const roles = element("ul", "catalog-profile-roles");
  for (const [role, choice] of profile.roles) {
    if (choice === null) continue;
    const label = known(`catalog.role.${role}`) || role;
    roles.append(element("li", "", `${label} : ${choice.display_name}`));
  }
  card.append(roles);
  const residency = known(`catalog.reason.${profile.fit_reason}`) || profile.residency;
  const lines = [
    `${t("catalog.residency")} : ${residency}`,
    `${t("catalog.estimated_ram")} : ${formatBytes(profile.estimated_ram_bytes)}`,
    `${t("catalog.estimated_vram")} : ${formatBytes(profile.estimated_vram_bytes)}`,
    `${t("catalog.missing")} : ${formatBytes(profile.missing_bytes)}`,
  ];
  for (const line of lines) card.append(element("p", "catalog-profile-line", line));
  if (profile.missing_bytes > 0 && profile.queue.length > 0) {
    const install = element("button", "catalog-install", t("catalog.install_config"));
    install.setAttribute("type", "button");
    install.dataset["installProfile"] = profile.id;
    card.append(install);
  }
  return card;
}

function folded(value: string): string {
  return value.toLocaleLowerCase("fr");
}

// The display name or the translated description holds the search text.
export function matchesSearch(model: CatalogModelView, search: string): boolean {
  const needle = folded(search.trim());
  if (needle === "") return true;
  return folded(model.display_name).includes(needle) || folded(descriptionText(model)).includes(needle);
}

function searchText(): string {
  const input = findElement("catalogSearch");
  return input instanceof HTMLInputElement ? input.value : "";
}

export function renderCatalogLibrary(view: CatalogView | null = catalogState.view): void {
  if (typeof document === "undefined") return;
  const profiles = findElement("catalogProfiles");
  const list = findElement("modelList");
  if (profiles !== null) profiles.replaceChildren(...(view?.profiles ?? []).map(profileCard));
  if (list === null) return;
  const search = searchText();
  const shown = (view?.models ?? []).filter((m) => matchesSearch(m, search));
  list.replaceChildren(...shown.map(modelCard));
  void loadCalibrationRecords(shown.flatMap((m) => m.variants.filter((v) => v.installed).map((v) => v.installed_path)));
}

// Each installed file of a model goes by the model's display name, known by
// the file's full path.
export function learnCatalogNames(view: CatalogView): void {
  knowModelNames(
    view.models.flatMap((m) =>
      m.variants.filter((v) => v.installed).map((v) => ({ path: v.installed_path, name: m.display_name })),
    ),
    view.models.flatMap((m) => {
      if (!m.in_catalog || m.repository === "") return [];
      const files = m.variants.map((v) => ({ repository: m.repository, file: v.file, name: m.display_name }));
      if (m.companion_file !== "") files.push({ repository: m.repository, file: m.companion_file, name: companionName(m) });
      return files;
    }),
  );
}

// A vision projector goes by its model's name: it is a part of that model.
export function companionName(model: CatalogModelView): string {
  return `${model.display_name} · ${t("onboarding.companion")}`;
}


// The view kept and its names learnt; false when the call failed, which
// keeps what the page had.
async function readCatalog(): Promise<boolean> {
  let view: CatalogView | null = null;
  try {
    view = readCatalogView(await invokeCommand("model_catalog_view"));
  } catch {
    return false;
  }
  if (view === null) return false;
  catalogState.view = view;
  learnCatalogNames(view);
  return true;
}

// A failed call keeps what the library showed.
export async function loadCatalogView(): Promise<void> {
  if (await readCatalog()) renderCatalogLibrary();
}

export function showLibraryTab(): void {
  if (typeof document === "undefined") return;
  markLibraryTab();
  renderCatalogLibrary();
}

if (typeof document !== "undefined") {
  document.addEventListener("input", (event) => {
    if (event.target instanceof HTMLElement && event.target.id === "catalogSearch") renderCatalogLibrary();
  });
  document.addEventListener(CALIBRATION_EVENT, () => renderCatalogLibrary());
}

registerFeature("catalog", {
  refreshCatalogIfDue,
  renderCatalogTrustSettings,
  loadCatalogView,
  showLibraryTab,
});
