// Area: the user settings: the profile (front context, interaction mode, memory policies, the guardrail editor) and the problem reports.
// May import: shell/, agent/.
// The user profile in the page. The native side holds the profile file; the
// page keeps the last envelope it received ({path, profile}) and applies it:
// front context size and effort, interaction mode, memory policies, the
// status box and the guardrail editor. Import, export and reset go through
// the window's own file dialogs, so every path the commands get was chosen
// by the user there. The mode menu offers a mode only when the profile and
// its agent allow it.
import { translate } from "../shell/dictionary";
import { findElement } from "../shell/elements";
import { floatingMenuClosed, openFloatingMenu, placeFloatingMenu } from "../shell/floating-menus";
import { personalProvider, refreshGuardrailStatus, renderPersonalNote, testGuardrailPath } from "../agent/guardrail-status";
import { showFailure } from "../shell/failure-note";
import { invokeCoded, invokeCommand } from "../shell/ipc";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { PREF } from "../shell/preferences";
import { ask, openDialog, saveDialog } from "../shell/shell";
import { pageState } from "../shell/state";
import { type PrefStore, browserStorage, isRecord, readPref, writePref } from "../shell/storage";
import { errorText, refusalCode, text } from "../shell/text";

export type Profile = Record<string, unknown>;
export interface ProfileEnvelope {
  path: string;
  profile: Profile;
}

export const MODES = ["agent", "plan", "debug", "multitask", "ask"] as const;
export type Mode = (typeof MODES)[number];
const FALLBACK_ORDER: readonly Mode[] = ["agent", "plan", "debug", "ask"];
const PAGE_EFFORTS = ["auto", "low", "medium", "high"];
const DEFAULT_CONTEXT = 32768;

export const PROFILE_TEXT = {
  loading: "Chargement…",
  invalid: "Profil invalide : ",
  importRefused: "Import refusé : ",
  exportFailed: "Export échoué : ",
  resetFailed: "Réinitialisation impossible : ",
  exportedTo: " · exporté vers ",
  saveRefused: "Enregistrement refusé : ",
  disabledByProfile: "Désactivé par le .mvdprofile",
  resetQuestion: "Réinitialiser le profil de réglages ? Les modèles installés et les conversations seront conservés.",
  importTitle: "Importer un profil Mirvalde",
  exportTitle: "Exporter le profil Mirvalde",
  filterName: "Mirvalde Profile",
} as const;

export const GUARDRAIL_MODES: ReadonlyArray<[string, string]> = [
  ["off", "Désactivé"],
  ["basic", "MVD Basic"],
  ["standard", "MVD Standard"],
  ["external", "Mon propre vérificateur"],
];
const GUARDRAIL_HELP: Readonly<Record<string, string>> = {
  basic:
    "Avant une modification : espace de travail, secrets et opérations dangereuses. Après l’application : relecture du fichier. Une création ou une modification déjà autorisée n’est pas redemandée. Une suppression, un déplacement ou un renommage demande encore une confirmation. Le projet n’est pas validé pour autant.",
  standard:
    "Reprend Basic, regarde les fichiers voisins, et lance un test ciblé seulement s’il est déjà à côté du fichier. Sans test, ou si le test échoue, le changement n’est pas annoncé comme validé.",
  external:
    "Votre programme est lancé avant l’application. S’il est absent ou ne répond pas, il est indisponible et ne contrôle pas la modification. Tester vérifie sa configuration, pas le projet.",
  off: "Aucun contrôle supplémentaire de ce vérificateur. Les permissions et les protections déjà en place restent actives.",
};

const record = (value: unknown): Record<string, unknown> => (isRecord(value) ? value : {});

export function asEnvelope(value: unknown): ProfileEnvelope | null {
  if (!isRecord(value) || typeof value["path"] !== "string" || !isRecord(value["profile"])) return null;
  return { path: value["path"], profile: value["profile"] };
}

export function currentEnvelope(): ProfileEnvelope | null {
  return asEnvelope(pageState.profileEnvelope);
}

// --- modes -----------------------------------------------------------------

// Whether the mode menu offers a mode. Without a profile every mode but
// multitask is offered; multitask never is (it is still to come).
export function modeOffered(mode: string, profile: Profile | null): boolean {
  if (mode === "multitask") return false;
  if (profile === null) return (MODES as readonly string[]).includes(mode);
  if (record(profile["modes"])[mode] !== true) return false;
  if (mode === "ask") return true;
  if (mode !== "agent" && mode !== "plan" && mode !== "debug") return false;
  const agent = record(profile["agent"]);
  const supported = Array.isArray(agent["supported_modes"]) ? agent["supported_modes"] : [];
  if (!supported.some((m) => typeof m === "string" && m.toLowerCase() === mode)) return false;
  if (mode === "plan" || mode === "debug") return record(agent["capabilities"])[mode] === true;
  return true;
}

export function offeredModes(profile: Profile | null): Mode[] {
  return MODES.filter((mode) => modeOffered(mode, profile));
}

// The mode to switch to when the current one is no longer offered, or null
// to keep it. Multitask is left alone.
export function fallbackMode(current: string, profile: Profile | null): Mode | null {
  if (current === "multitask" || modeOffered(current, profile)) return null;
  return FALLBACK_ORDER.find((mode) => modeOffered(mode, profile)) ?? "ask";
}

// --- applying an envelope --------------------------------------------------------

export interface AppliedChoices {
  context?: number;
  frontEffort?: string;
  interactionMode?: string;
  resourcePolicy?: string;
  pagefilePolicy?: "allow" | "exclude";
}

export function frontContextChoice(current: number, profile: Profile): number | null {
  const context = record(record(profile["front"])["context"]);
  const max = typeof context["max"] === "number" ? context["max"] : Number.POSITIVE_INFINITY;
  const offered = (Array.isArray(context["choices"]) ? context["choices"] : []).filter(
    (n): n is number => typeof n === "number" && n <= max,
  );
  if (offered.includes(current) && current <= max) return null;
  const recommended = context["recommended"];
  if (typeof recommended === "number" && offered.includes(recommended)) return recommended;
  return offered[0] ?? DEFAULT_CONTEXT;
}

function profileEfforts(profile: Profile): string[] {
  const effort = record(record(profile["front"])["effort"]);
  return effort["supported"] === false
    ? ["auto"]
    : (Array.isArray(effort["choices"]) ? effort["choices"] : []).filter(
        (e): e is string => typeof e === "string" && PAGE_EFFORTS.includes(e),
      );
}

// The front efforts the options offer: all four before a profile is known,
// "auto" when the profile offers none.
export function frontEffortsOffered(profile: Profile | null): string[] {
  if (profile === null) return [...PAGE_EFFORTS];
  const offered = profileEfforts(profile);
  return offered.length > 0 ? offered : ["auto"];
}

export function frontEffortChoice(current: string, profile: Profile): string | null {
  const effort = record(record(profile["front"])["effort"]);
  const offered = profileEfforts(profile);
  if (offered.includes(current)) return null;
  const preferred = text(effort["default"]);
  if (offered.includes(preferred)) return preferred;
  return offered[0] ?? "auto";
}

// What applying the profile changes in the page's choices (steps 1 to 4):
// only what must change; the memory policies only when the user has none
// of their own stored.
export function choicesFor(profile: Profile, store: PrefStore): AppliedChoices {
  const out: AppliedChoices = {};
  const context = frontContextChoice(pageState.context, profile);
  if (context !== null) out.context = context;
  const effort = frontEffortChoice(pageState.frontEffort, profile);
  if (effort !== null) out.frontEffort = effort;
  const mode = fallbackMode(pageState.interactionMode, profile);
  if (mode !== null) out.interactionMode = mode;
  const resources = record(profile["resources"]);
  const lifecycle = text(resources["lifecycle"]);
  if (["auto", "keep_front", "min_memory"].includes(lifecycle) && readPref(store, PREF.resourcePolicy) === null) {
    out.resourcePolicy = lifecycle;
  }
  const pagefile = text(resources["pagefile_policy"]);
  if ((pagefile === "allow" || pagefile === "exclude") && readPref(store, PREF.pagefilePolicy) === null) {
    out.pagefilePolicy = pagefile;
  }
  return out;
}

export function statusLine(envelope: ProfileEnvelope): { text: string; title: string } {
  const profile = envelope.profile;
  const agent = record(profile["agent"]);
  return {
    text: `${text(profile["name"])} · ${text(agent["name"])} · ${offeredModes(profile).length} modes`,
    title: `${text(profile["id"])} · ${envelope.path}`,
  };
}

// The profile's status line; a failure's technical details stay folded
// beneath its sentence.
function setStatus(message: string, title?: string): void {
  const box = findElement("activeProfileStatus");
  if (box === null) return;
  showFailure(box, message);
  if (title !== undefined) box.title = title;
}

export function applyEnvelope(value: unknown, store: PrefStore = browserStorage()): ProfileEnvelope | null {
  const envelope = asEnvelope(value);
  if (envelope === null) return null;
  pageState.profileEnvelope = envelope;
  const choices = choicesFor(envelope.profile, store);
  if (choices.context !== undefined) {
    pageState.context = choices.context;
    writePref(store, PREF.context, String(choices.context));
  }
  if (choices.frontEffort !== undefined) {
    pageState.frontEffort = choices.frontEffort;
    writePref(store, PREF.frontEffort, choices.frontEffort);
    const select = findElement("frontEffortSelect");
    if (select instanceof HTMLSelectElement) select.value = choices.frontEffort;
  }
  if (choices.interactionMode !== undefined) {
    pageState.interactionMode = choices.interactionMode;
    writePref(store, PREF.interactionMode, choices.interactionMode);
  }
  if (choices.resourcePolicy !== undefined) {
    pageState.resourcePolicy = choices.resourcePolicy;
    const select = findElement("resourcePolicySelect");
    if (select instanceof HTMLSelectElement) select.value = choices.resourcePolicy;
  }
  if (choices.pagefilePolicy !== undefined) {
    pageState.pagefilePolicy = choices.pagefilePolicy;
    const select = findElement("pagefilePolicySelect");
    if (select instanceof HTMLSelectElement) select.value = choices.pagefilePolicy;
  }
  const status = statusLine(envelope);
  setStatus(status.text, status.title);
  fillGuardrailEditor(envelope.profile);
  renderModeLabel();
  renderModeMenu();
  return envelope;
}

// --- guardrail editor --------------------------------------------------------

const shownProvider = personalProvider;

function fillGuardrailEditor(profile: Profile): void {
  const guardrail = record(profile["guardrail"]);
  const mode = text(guardrail["mode"]);
  const select = findElement("guardrailModeSelect");
  if (select instanceof HTMLSelectElement) select.value = ["basic", "standard", "external"].includes(mode) ? mode : "off";
  const provider = findElement("guardrailProviderInput");
  if (provider instanceof HTMLInputElement) provider.value = shownProvider(text(guardrail["provider"]));
  const endpoint = findElement("guardrailEndpointInput");
  if (endpoint instanceof HTMLInputElement) endpoint.value = text(guardrail["executable_or_endpoint"]);
  renderGuardrailHelp();
  const present = isRecord(profile["guardrail"]);
  void refreshGuardrailStatus(
    present
      ? { mode, provider: text(guardrail["provider"]), endpoint: text(guardrail["executable_or_endpoint"]) }
      : null,
  );
}

function editorFields(): { provider: string; endpoint: string } {
  const provider = findElement("guardrailProviderInput");
  const endpoint = findElement("guardrailEndpointInput");
  return {
    provider: provider instanceof HTMLInputElement ? provider.value : "",
    endpoint: endpoint instanceof HTMLInputElement ? endpoint.value : "",
  };
}

export function renderGuardrailHelp(): void {
  const select = findElement("guardrailModeSelect");
  const mode = select instanceof HTMLSelectElement ? select.value : "off";
  const help = findElement("guardrailHelp");
  if (help !== null) help.textContent = GUARDRAIL_HELP[mode] ?? GUARDRAIL_HELP["off"] ?? "";
  const fields = findElement("externalGuardrailFields");
  if (fields !== null) fields.hidden = mode !== "external";
  // Outside the personal checker a single "Enregistrer" takes the place of its two buttons.
  const single = findElement("saveGuardrailOffBtn");
  if (single !== null) single.hidden = mode === "external";
  const { provider, endpoint } = editorFields();
  renderPersonalNote(provider, endpoint);
}

// The guardrail member the editor saves for a selected entry.
export function guardrailFromEditor(selected: string, provider: string, endpoint: string): Record<string, unknown> {
  switch (selected) {
    case "basic":
      return { mode: "basic", provider: "MVD Basic", executable_or_endpoint: null, fail_closed: true };
    case "standard":
      return { mode: "standard", provider: "MVD Standard", executable_or_endpoint: null, fail_closed: true };
    case "external": {
      const program = endpoint.trim();
      return { mode: "external", provider: shownProvider(provider), executable_or_endpoint: program === "" ? null : program, fail_closed: true };
    }
    default:
      return { mode: "off", provider: "Disabled", executable_or_endpoint: null, fail_closed: false };
  }
}

async function saveGuardrail(): Promise<void> {
  const envelope = currentEnvelope();
  if (envelope === null) return;
  const select = findElement("guardrailModeSelect");
  const provider = findElement("guardrailProviderInput");
  const endpoint = findElement("guardrailEndpointInput");
  const guardrail = guardrailFromEditor(
    select instanceof HTMLSelectElement ? select.value : "off",
    provider instanceof HTMLInputElement ? provider.value : "",
    endpoint instanceof HTMLInputElement ? endpoint.value : "",
  );
  const status = findElement("guardrailStatus");
  try {
    applyEnvelope(await invokeCommand("profile_save_active", { profile: { ...envelope.profile, guardrail } }));
    // A refusal shown earlier no longer holds.
    if (status !== null && status.dataset["refused"] === "true") {
      delete status.dataset["refused"];
      status.textContent = "";
    }
  } catch (error) {
    if (status === null) return;
    showFailure(status, PROFILE_TEXT.saveRefused + errorText(error));
    status.dataset["refused"] = "true";
  }
}

// --- mode menu ---------------------------------------------------------------

function currentProfile(): Profile | null {
  return currentEnvelope()?.profile ?? null;
}

export function renderModeLabel(): void {
  const label = findElement("modeLabel");
  if (label !== null) label.textContent = translate(`mode.${pageState.interactionMode}`);
  const trigger = findElement("modeTrigger");
  if (trigger !== null) trigger.dataset["mode"] = pageState.interactionMode;
}

export function renderModeMenu(): void {
  const menu = findElement("modeMenu");
  if (menu === null) return;
  const profile = currentProfile();
  menu.replaceChildren(
    ...MODES.map((mode) => {
      const row = document.createElement("button");
      row.type = "button";
      row.className = "mode-option";
      row.dataset["mode"] = mode;
      row.setAttribute("role", "menuitemradio");
      row.setAttribute("aria-checked", String(mode === pageState.interactionMode));
      const offered = modeOffered(mode, profile);
      row.disabled = !offered;
      const name = document.createElement("strong");
      name.textContent = translate(`mode.${mode}`);
      const note = document.createElement("span");
      note.className = "mode-note";
      if (mode === "multitask") note.textContent = translate("mode.coming");
      else note.textContent = offered ? translate(`mode.${mode}.description`) : PROFILE_TEXT.disabledByProfile;
      if (mode === "multitask") row.title = translate("mode.multitask.coming_hint");
      row.append(name, note);
      row.addEventListener("click", () => chooseMode(mode));
      return row;
    }),
  );
  // Open while the profile came: it stays open, placed for its new rows.
  if (!menu.hidden) placeFloatingMenu();
}

function chooseMode(mode: Mode): void {
  if (!modeOffered(mode, currentProfile())) return;
  pageState.interactionMode = mode;
  writePref(browserStorage(), PREF.interactionMode, mode);
  closeModeMenu();
  renderModeLabel();
  fns.renderComposerModel?.();
}

function closeModeMenu(): void {
  const menu = findElement("modeMenu");
  if (menu !== null) menu.hidden = true;
  pageState.modeMenuOpen = false;
  floatingMenuClosed(menu);
}

function toggleModeMenu(): void {
  const menu = findElement("modeMenu");
  if (menu === null) return;
  if (!menu.hidden) {
    closeModeMenu();
    return;
  }
  renderModeMenu();
  menu.hidden = false;
  pageState.modeMenuOpen = true;
  openFloatingMenu({ element: menu, anchor: findElement("modeTrigger"), close: closeModeMenu });
}

// --- commands ----------------------------------------------------------------

async function afterChange(): Promise<void> {
  await (fns.refreshRuntimeModels?.() ?? undefined);
}

// The code of the import's refusal of a program that the user has not
// accepted yet; its sentence is the question asked.
const PROGRAM_QUESTION = "profile.import_program";

async function importProfile(): Promise<void> {
  let path: string | string[] | null;
  try {
    path = await openDialog({
      title: PROFILE_TEXT.importTitle,
      filters: [{ name: PROFILE_TEXT.filterName, extensions: ["mvdprofile", "json"] }],
    });
  } catch {
    return;
  }
  if (typeof path !== "string") return;
  try {
    let reply: unknown;
    try {
      reply = await invokeCoded("profile_import", { path });
    } catch (error) {
      if (refusalCode(error) !== PROGRAM_QUESTION) throw error;
      if (!(await ask(errorText(error), { kind: "warning" }))) return;
      reply = await invokeCommand("profile_import", { path, confirmProgram: true });
    }
    applyEnvelope(reply);
    await afterChange();
  } catch (error) {
    setStatus(PROFILE_TEXT.importRefused + errorText(error));
  }
}

async function exportProfile(): Promise<void> {
  const envelope = currentEnvelope();
  if (envelope === null) return;
  const id = text(envelope.profile["id"]);
  let path: string | null;
  try {
    path = await saveDialog({
      title: PROFILE_TEXT.exportTitle,
      defaultPath: `${id === "" ? "mirvalde" : id}.mvdprofile`,
      filters: [{ name: PROFILE_TEXT.filterName, extensions: ["mvdprofile"] }],
    });
  } catch {
    return;
  }
  if (typeof path !== "string") return;
  try {
    const written = await invokeCommand<string>("profile_export", { profile: envelope.profile, path });
    setStatus(text(envelope.profile["name"]) + PROFILE_TEXT.exportedTo + text(written));
  } catch (error) {
    setStatus(PROFILE_TEXT.exportFailed + errorText(error));
  }
}

async function resetProfile(): Promise<void> {
  try {
    if (!(await ask(PROFILE_TEXT.resetQuestion, { kind: "warning" }))) return;
  } catch {
    return;
  }
  try {
    applyEnvelope(await invokeCommand("profile_reset_default"));
    await afterChange();
  } catch (error) {
    setStatus(PROFILE_TEXT.resetFailed + errorText(error));
  }
}

let modeMenuBound = false;

// The composer's mode menu opens from the page's first frame: a click made
// while the start still reads the profile opens it with every mode, and the
// profile's answer redraws its rows in place, leaving it open.
export function bindModeMenu(): void {
  if (modeMenuBound) return;
  modeMenuBound = true;
  findElement("modeTrigger")?.addEventListener("click", toggleModeMenu);
}

let bound = false;

// The settings elements keep their identity while the settings view is out
// of the document, so they are bound once.
function bindControls(): void {
  if (bound) return;
  bound = true;
  const on = (id: string, event: string, handler: () => unknown) => {
    findElement(id)?.addEventListener(event, () => void handler());
  };
  on("importProfileBtn", "click", importProfile);
  on("exportProfileBtn", "click", exportProfile);
  on("resetProfileBtn", "click", resetProfile);
  on("saveGuardrailBtn", "click", saveGuardrail);
  on("saveGuardrailOffBtn", "click", saveGuardrail);
  on("guardrailModeSelect", "change", renderGuardrailHelp);
  on("guardrailProviderInput", "input", renderGuardrailHelp);
  on("guardrailEndpointInput", "input", renderGuardrailHelp);
  on("testGuardrailBtn", "click", () => testGuardrailPath(editorFields().endpoint));
  const select = findElement("guardrailModeSelect");
  if (select instanceof HTMLSelectElement && select.options.length === 0) {
    for (const [value, label] of GUARDRAIL_MODES) select.add(new Option(label, value));
  }
}

export async function loadProfile(): Promise<void> {
  bindControls();
  setStatus(PROFILE_TEXT.loading);
  try {
    applyEnvelope(await invokeCommand("profile_get_active"));
  } catch (error) {
    setStatus(PROFILE_TEXT.invalid + errorText(error));
  }
}

registerFeature("profiles", {
  loadProfile,
  renderModeLabel,
  renderGuardrailHelp,
  frontEffortsOffered: () => frontEffortsOffered(currentProfile()),
});
registerFeature("guardrails");
