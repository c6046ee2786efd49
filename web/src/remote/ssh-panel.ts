// Area: remote machines: the SSH panel and the server panel.
// May import: shell/, chat/, workspace/.
// The saved SSH connections of the settings group "server": the cards and
// their actions, the profile form, the trust question after a test, and the
// switch to a remote workspace. Every value a command returns goes in as
// text; the notice line shows each failure as it came.
import "../../styles/server-panel.css";
import { activeConversation, renderChatTabs, saveConversationsSoon } from "../chat/conversations";
import { translate } from "../shell/dictionary";
import { make, makeButton } from "../shell/dom-build";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { PREF } from "../shell/preferences";
import { openDialog } from "../shell/shell";
import { pageState } from "../shell/state";
import { browserStorage, isRecord, writePref } from "../shell/storage";
import { errorText } from "../shell/text";
import { renderWorkspacePill, setPillProfiles } from "../workspace/workspace";

export const SSH_TEXT = {
  saved: "Connexion enregistrée.",
  busy: "Attendez la fin de la tâche avant de changer de dossier.",
  fingerprint: "Empreinte du serveur",
  keyTitle: "Choisir la clé privée SSH",
  dialogFailed: "Impossible d’ouvrir le sélecteur de fichier. Vous pouvez saisir le chemin.",
} as const;

export interface SshProfileView {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  auth: string;
  remote_root: string;
  trusted: boolean;
  connected: boolean;
  label: string;
}

export interface SshTestReport {
  ok: boolean;
  stage: string;
  fingerprint: string;
  message: string;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

// The profiles of an `ssh_profiles` answer, in the order received; entries
// without an id are dropped.
export function readProfiles(value: unknown): SshProfileView[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isRecord).flatMap((p) =>
    typeof p["id"] === "string" && p["id"] !== ""
      ? [
          {
            id: p["id"],
            name: str(p["name"]),
            host: str(p["host"]),
            port: typeof p["port"] === "number" ? p["port"] : 0,
            username: str(p["username"]),
            auth: str(p["auth"]),
            remote_root: str(p["remote_root"]),
            trusted: p["trusted"] === true,
            connected: p["connected"] === true,
            label: str(p["label"]),
          },
        ]
      : [],
  );
}

export function readTestReport(value: unknown): SshTestReport {
  const r = isRecord(value) ? value : {};
  return { ok: r["ok"] === true, stage: str(r["stage"]), fingerprint: str(r["fingerprint"]), message: str(r["message"]) };
}

export const sshState = {
  profiles: [] as SshProfileView[],
  editingId: "",
  bound: false,
};

export function showNotice(text: string): void {
  const notice = findElement("sshNotice");
  if (notice !== null) notice.textContent = text;
}

// The secret field's texts by authentication kind.
export const SECRET_TEXTS: Readonly<Record<"key" | "password", { label: string; placeholder: string; help: string }>> = {
  key: {
    label: "Phrase secrète de la clé",
    placeholder: "Facultative si la clé n’est pas chiffrée",
    help: "Utilisée pour déverrouiller votre clé SSH.",
  },
  password: {
    label: "Mot de passe SSH",
    placeholder: "Mot de passe de l’utilisateur du serveur",
    help: "Utilisé pour vous authentifier auprès du serveur.",
  },
};

// The notice after "Tester": the report's message and, when the server
// showed its key, the fingerprint line.
export function testNotice(report: SshTestReport): string {
  if (report.fingerprint === "") return report.message;
  return `${report.message}\n${SSH_TEXT.fingerprint} ${report.fingerprint}`;
}

// The yes/no question after a test, or null when trust is not the question.
// Only a refused host key asks: an "auth" or "ready" report carries the
// fingerprint already trusted. A key that differs from the trusted one says
// so first, and only then is the stored one replaced.
export function trustQuestion(
  report: SshTestReport,
  profileTrusted: boolean,
): { text: string; replace: boolean } | null {
  if (report.ok || report.stage !== "host" || report.fingerprint === "") return null;
  const changed = profileTrusted || report.message === translate("ssh.host_changed");
  const question = `${SSH_TEXT.fingerprint}\n${report.fingerprint}`;
  return changed
    ? { text: `${translate("ssh.host_changed")}\n${question}`, replace: true }
    : { text: question, replace: false };
}

export interface SshFormValues {
  name: string;
  host: string;
  port: string;
  username: string;
  auth: string;
  keyPath: string;
  remoteRoot: string;
  secret: string;
}

// The draft `ssh_profile_save` checks: texts as typed (the native side
// trims them), port 22 for an empty field and null for one that holds no
// number, which the command refuses.
export function sshDraft(editingId: string, form: SshFormValues): Record<string, unknown> {
  const portText = form.port.trim();
  const port = portText === "" ? 22 : Number(portText);
  return {
    id: editingId,
    name: form.name,
    host: form.host,
    port: Number.isFinite(port) ? port : null,
    username: form.username,
    auth: form.auth,
    key_path: form.keyPath,
    remote_root: form.remoteRoot,
    secret: form.secret,
  };
}

function input(id: string): HTMLInputElement | null {
  return findElement(id) as HTMLInputElement | null;
}

function value(id: string): string {
  return input(id)?.value ?? "";
}

function setValue(id: string, text: string): void {
  const field = input(id);
  if (field !== null) field.value = text;
}

function readForm(): SshFormValues {
  return {
    name: value("sshName"),
    host: value("sshHost"),
    port: value("sshPort"),
    username: value("sshUser"),
    auth: value("sshAuth") || "key",
    keyPath: value("sshKeyPath"),
    remoteRoot: value("sshRoot"),
    secret: value("sshSecret"),
  };
}

export function syncSshAuthFields(): void {
  bindSshPanel();
  const kind = value("sshAuth") === "password" ? "password" : "key";
  const texts = SECRET_TEXTS[kind];
  const label = findElement("sshSecretLabel");
  if (label !== null) label.textContent = texts.label;
  const help = findElement("sshSecretHelp");
  if (help !== null) help.textContent = texts.help;
  const secret = input("sshSecret");
  if (secret !== null) secret.placeholder = texts.placeholder;
  const keyField = findElement("sshKeyField");
  if (keyField !== null) keyField.hidden = kind === "password";
}

function card(profile: SshProfileView): HTMLElement {
  const node = make("div", "ssh-card");
  node.dataset["profile"] = profile.id;
  node.append(
    make("strong", "ssh-card-name", profile.name),
    make("span", profile.connected ? "ssh-card-state connected" : "ssh-card-state", translate(profile.connected ? "ssh.connected" : "ssh.offline")),
    make("span", "ssh-card-label", profile.label),
  );
  const buttons = make("div", "ssh-card-actions");
  const button = (attribute: string, key: string, danger = false) => {
    const b = makeButton(danger ? "ssh-btn danger" : "ssh-btn", translate(key));
    b.setAttribute(attribute, profile.id);
    buttons.append(b);
  };
  button("data-ssh-connect", profile.connected ? "ssh.disconnect" : "ssh.connect");
  button("data-ssh-test", "ssh.test");
  button("data-ssh-edit", "ssh.edit");
  button("data-ssh-use", "ssh.use");
  button("data-ssh-delete", "ssh.delete", true);
  node.append(buttons);
  return node;
}

// The profile list refresh: a failing list renders no card, and its text
// (a damaged file, where it is kept) is shown.
export async function renderSshProfiles(): Promise<void> {
  bindSshPanel();
  let profiles: SshProfileView[] = [];
  try {
    profiles = readProfiles(await invokeCommand<unknown>("ssh_profiles"));
  } catch (error) {
    profiles = [];
    showNotice(errorText(error));
  }
  sshState.profiles = profiles;
  setPillProfiles(profiles);
  const cards = findElement("sshCards");
  if (cards !== null) cards.replaceChildren(...profiles.map(card));
  renderWorkspacePill();
}

async function saveProfile(): Promise<void> {
  try {
    await invokeCommand("ssh_profile_save", { draft: sshDraft(sshState.editingId, readForm()) });
  } catch (error) {
    showNotice(errorText(error));
    return;
  }
  setValue("sshSecret", "");
  sshState.editingId = "";
  showNotice(SSH_TEXT.saved);
  await renderSshProfiles();
}

async function chooseKey(): Promise<void> {
  try {
    const chosen = await openDialog({ multiple: false, directory: false, title: SSH_TEXT.keyTitle });
    const path = Array.isArray(chosen) ? (chosen[0] ?? "") : (chosen ?? "");
    if (path !== "") setValue("sshKeyPath", path);
  } catch {
    showNotice(SSH_TEXT.dialogFailed);
  }
}

function editProfile(profile: SshProfileView): void {
  setValue("sshName", profile.name);
  setValue("sshHost", profile.host);
  setValue("sshPort", String(profile.port));
  setValue("sshUser", profile.username);
  setValue("sshAuth", profile.auth === "password" ? "password" : "key");
  // The key file is not part of the view: an empty path keeps the stored one.
  setValue("sshKeyPath", "");
  setValue("sshSecret", "");
  setValue("sshRoot", profile.remote_root);
  sshState.editingId = profile.id;
  syncSshAuthFields();
}

async function testProfile(profile: SshProfileView): Promise<void> {
  const report = readTestReport(await invokeCommand<unknown>("ssh_test", { id: profile.id }));
  showNotice(testNotice(report));
  const question = trustQuestion(report, profile.trusted);
  if (question === null || !window.confirm(question.text)) return;
  await invokeCommand("ssh_trust", { id: profile.id, fingerprint: report.fingerprint, replace: question.replace });
}

// Makes the profile's remote workspace the page's, without the local
// overview (which refuses it).
async function useProfile(profile: SshProfileView): Promise<boolean> {
  if (pageState.sending) {
    showNotice(SSH_TEXT.busy);
    return false;
  }
  const workspace = `ssh:${profile.id}`;
  await invokeCommand("ssh_activate", { workspace });
  pageState.workspace = workspace;
  pageState.workspaceOverview = null;
  const chat = activeConversation();
  chat.workspace = workspace;
  saveConversationsSoon();
  writePref(browserStorage(), PREF.workspace, workspace);
  renderWorkspacePill();
  renderChatTabs();
  fns.renderTaskHistory?.();
  fns.renderContextUsage?.();
  return true;
}

async function cardAction(button: HTMLElement): Promise<void> {
  const id = (attribute: string) => button.getAttribute(attribute);
  const attribute = ["data-ssh-connect", "data-ssh-test", "data-ssh-edit", "data-ssh-use", "data-ssh-delete"].find(
    (a) => button.hasAttribute(a),
  );
  if (attribute === undefined) return;
  const profile = sshState.profiles.find((p) => p.id === id(attribute));
  if (profile === undefined) return;
  try {
    if (attribute === "data-ssh-connect") {
      await invokeCommand(profile.connected ? "ssh_disconnect" : "ssh_connect", { id: profile.id });
    } else if (attribute === "data-ssh-test") {
      await testProfile(profile);
    } else if (attribute === "data-ssh-edit") {
      editProfile(profile);
    } else if (attribute === "data-ssh-use") {
      if (!(await useProfile(profile))) return;
    } else {
      await invokeCommand("ssh_profile_delete", { id: profile.id });
    }
  } catch (error) {
    showNotice(errorText(error));
    return;
  }
  await renderSshProfiles();
}

// Binds the group once its elements exist (the settings view may be out of
// the document; its elements are found all the same).
export function bindSshPanel(): void {
  if (sshState.bound) return;
  const cards = findElement("sshCards");
  if (cards === null) return;
  sshState.bound = true;
  cards.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target.closest<HTMLElement>("button") : null;
    if (target !== null) void cardAction(target);
  });
  findElement("sshAuth")?.addEventListener("change", () => {
    setValue("sshSecret", "");
    syncSshAuthFields();
  });
  findElement("sshChooseKey")?.addEventListener("click", () => void chooseKey());
  findElement("sshSave")?.addEventListener("click", () => void saveProfile());
}

registerFeature("ssh", { renderSshProfiles, syncSshAuthFields });
