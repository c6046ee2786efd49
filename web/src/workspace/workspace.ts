// The workspace folder of the page: the pill that names it, its overview,
// switching to another folder (adopted only once `workspace_overview`
// accepts it, then kept under `mvd.workspace`), and choosing a chat's
// folder from the native folder dialog.
import { activeConversation, findConversation, renderChatTabs, saveConversationsSoon } from "../chat/conversations";
import { translate } from "../shell/dictionary";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { pageFunctions as fns, provideFunctions } from "../shell/page-functions";
import { PREF } from "../shell/preferences";
import { openDialog } from "../shell/shell";
import { pageState } from "../shell/state";
import { browserStorage, writePref } from "../shell/storage";
import { errorText } from "../shell/text";

export const NOT_ABSOLUTE_TEXT = "Entre le chemin complet d’un dossier, par exemple /home/moi/Projets/MonSite.";
export const BUSY_TEXT = "Attends la fin de la tâche avant de changer de dossier.";
export const CONTEXT_CHANGED_TEXT = "Le contexte a changé. Réessaie après la tâche ou le changement de dossier.";
export const UNCHANGED_PREFIX = "Dossier inchangé : ";

// Surrounding white space and one pair of surrounding double quotes go.
export function cleanWorkspacePath(raw: string): string {
  const trimmed = raw.trim();
  if (trimmed.length >= 2 && trimmed.startsWith('"') && trimmed.endsWith('"')) return trimmed.slice(1, -1);
  return trimmed;
}

export function isAbsoluteWorkspacePath(path: string): boolean {
  return path.startsWith("/");
}

export interface WorkspacePill {
  name: string;
  detail: string;
  tooltip: string;
  // The server panel is shown for a remote workspace whose profile exists;
  // its snapshot is kept only while that profile is connected.
  panel: boolean;
  keepSnapshot: boolean;
}

// What the pill needs of a saved SSH profile.
export interface PillProfile {
  id: string;
  name: string;
  connected: boolean;
}

let pillProfiles: readonly PillProfile[] = [];

// The SSH panel hands over each profile list it loads.
export function setPillProfiles(profiles: readonly PillProfile[]): void {
  pillProfiles = profiles;
}

function withoutTrailingSeparators(path: string): string {
  return path.replace(/[/\\]+$/, "");
}

// What the pill shows for a workspace id: nothing chosen, a remote
// workspace ("ssh:" and a profile id, matched exactly) or a local folder.
export function workspacePill(workspace: string, profiles: readonly PillProfile[] = pillProfiles): WorkspacePill {
  if (workspace === "") {
    return {
      name: "Aucun workspace",
      detail: "Choisis un dossier de travail",
      tooltip: "Choisir un dossier de travail",
      panel: false,
      keepSnapshot: false,
    };
  }
  const tooltip = `${workspace} — Cliquer pour modifier le chemin`;
  if (workspace.startsWith("ssh:")) {
    const profile = profiles.find((p) => `ssh:${p.id}` === workspace);
    const connected = profile?.connected === true;
    return {
      name: profile === undefined ? translate("ssh.remote") : `${translate("ssh.remote")} · ${profile.name}`,
      detail: translate(connected ? "ssh.connected" : "ssh.offline"),
      tooltip,
      panel: profile !== undefined,
      keepSnapshot: connected,
    };
  }
  const bare = withoutTrailingSeparators(workspace);
  const last = bare.split(/[/\\]/).pop() ?? "";
  return {
    name: last === "" ? workspace : last,
    detail: `${translate("ssh.local")} · ${bare}`,
    tooltip,
    panel: false,
    keepSnapshot: true,
  };
}

export function renderWorkspacePill(): void {
  const pill = workspacePill(pageState.workspace);
  const name = findElement("workspaceName");
  const detail = findElement("workspacePath");
  const zone = findElement("chatWorkspaceZone");
  if (name !== null) name.textContent = pill.name;
  if (detail !== null) detail.textContent = pill.detail;
  if (zone !== null) {
    zone.title = pill.tooltip;
    zone.hidden = false;
  }
  const panel = findElement("serverPanel");
  if (panel !== null) panel.hidden = !pill.panel;
  const snapshot = findElement("serverSnapshot");
  if (snapshot !== null && !pill.keepSnapshot) snapshot.textContent = "";
  wireChangeButton();
}

export async function loadWorkspaceOverview(): Promise<void> {
  const workspace = pageState.workspace;
  // The local overview refuses a remote workspace: nothing to load.
  if (workspace === "" || workspace.startsWith("ssh:")) {
    pageState.workspaceOverview = null;
    return;
  }
  try {
    const overview = await invokeCommand<unknown>("workspace_overview", { path: workspace });
    if (pageState.workspace === workspace) pageState.workspaceOverview = overview;
  } catch {
    if (pageState.workspace === workspace) pageState.workspaceOverview = null;
  }
}

function attachToActiveChat(path: string): void {
  const chat = activeConversation();
  if (chat.workspace === path) return;
  chat.workspace = path;
  saveConversationsSoon();
}

// Makes `path` the workspace once the native side has read it as a folder.
export async function changeWorkspace(path: string, attachToChat = true): Promise<void> {
  const cleaned = cleanWorkspacePath(path);
  if (cleaned === "" || !isAbsoluteWorkspacePath(cleaned)) throw new Error(NOT_ABSOLUTE_TEXT);
  if (pageState.sending) throw new Error(BUSY_TEXT);
  if (cleaned === pageState.workspace) {
    if (attachToChat) attachToActiveChat(cleaned);
    return;
  }
  const before = pageState.workspace;
  const overview = await invokeCommand<unknown>("workspace_overview", { path: cleaned });
  if (pageState.sending || pageState.workspace !== before) throw new Error(CONTEXT_CHANGED_TEXT);
  pageState.workspace = cleaned;
  pageState.workspaceOverview = overview;
  writePref(browserStorage(), PREF.workspace, cleaned);
  if (attachToChat) attachToActiveChat(cleaned);
  renderWorkspacePill();
  renderChatTabs();
  fns.renderTaskHistory?.();
}

function showUnchanged(error: unknown): void {
  const footnote = findElement("routingFootnote");
  if (footnote !== null) footnote.textContent = `${UNCHANGED_PREFIX}${errorText(error)}`;
}

function clearFootnote(): void {
  const footnote = findElement("routingFootnote");
  if (footnote !== null && footnote.textContent?.startsWith(UNCHANGED_PREFIX)) footnote.textContent = "";
}

async function pickFolder(title: string, start: string): Promise<string | null> {
  const chosen = await openDialog({ directory: true, multiple: false, title, ...(start !== "" ? { defaultPath: start } : {}) });
  if (Array.isArray(chosen)) return chosen[0] ?? null;
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

// The folder of one chat, chosen in the native folder dialog.
export async function chooseChatFolder(conversationId: string): Promise<void> {
  if (pageState.sending) return;
  const chat = findConversation(conversationId);
  if (chat === undefined) return;
  const start = chat.workspace.startsWith("ssh:") ? "" : chat.workspace;
  try {
    const chosen = await pickFolder(`Dossier de travail · ${chat.title}`, start);
    if (chosen === null) return;
    if (conversationId === activeConversation().id) {
      await changeWorkspace(chosen, true);
    } else {
      const cleaned = cleanWorkspacePath(chosen);
      if (!isAbsoluteWorkspacePath(cleaned)) throw new Error(NOT_ABSOLUTE_TEXT);
      await invokeCommand<unknown>("workspace_overview", { path: cleaned });
      chat.workspace = cleaned;
      saveConversationsSoon();
      renderChatTabs();
    }
    clearFootnote();
  } catch (error) {
    showUnchanged(error);
  }
}

let changeButtonWired = false;

// "Changer" picks the active chat's folder the same way.
function wireChangeButton(): void {
  if (changeButtonWired) return;
  const button = findElement("changeWorkspace");
  if (button === null) return;
  changeButtonWired = true;
  button.addEventListener("click", () => {
    void chooseChatFolder(activeConversation().id);
  });
}

provideFunctions({ renderWorkspacePill, loadWorkspaceOverview, changeWorkspace, chooseChatFolder });
