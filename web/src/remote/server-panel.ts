// The server panel of an SSH workspace: the snapshot of the server, the
// package, service, firewall, docker and web actions, and the one
// confirmation box every change passes through. The page decides nothing:
// each change is previewed by its command, confirmed here and carried out
// by the native runner. The sudo password lives only in its field until
// "Confirmer" reads it into the one request that needs it.
import { translate } from "../shell/dictionary";
import { findElement } from "../shell/elements";
import { invokeCoded, invokeCommand } from "../shell/ipc";
import { registerFeature } from "../shell/page-functions";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { errorText, refusalCode } from "../shell/text";
import { type SshProfileView, showNotice, sshState } from "./ssh-panel";
import { gibibytes } from "../shell/figures";

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const list = (v: unknown): Record<string, unknown>[] => (Array.isArray(v) ? v.filter(isRecord) : []);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export const SNAPSHOT_TEXT = {
  system: "Système",
  user: "Utilisateur",
  memory: "Mémoire",
  storage: "Stockage",
  docker: "Docker",
  firewall: "Pare-feu",
  ports: "Ports",
  sudo: "Sudo",
  installed: "Installé",
  notInstalled: "Non installé",
  ufwActive: "UFW actif",
  ufwInactive: "UFW inactif",
  sudoPassword: "Mot de passe requis",
  sudoAvailable: "Disponible",
  sudoUnknown: "Inconnu",
  none: "—",
} as const;

// Bytes as gigabytes with one decimal and a decimal comma; "—" for zero or
// a missing count.
export function sizeText(bytes: unknown): string {
  const n = num(bytes);
  if (n <= 0) return SNAPSHOT_TEXT.none;
  return gibibytes(n);
}

// The nine lines of a `RemoteInspection` report.
export function snapshotLines(report: unknown): string[] {
  const r = isRecord(report) ? report : {};
  const t = SNAPSHOT_TEXT;
  const note = str(r["distro_note"]);
  const system =
    r["certified"] === true
      ? `${str(r["distribution"])} ${str(r["version"])} · ${str(r["architecture"])}`
      : note !== ""
        ? note
        : str(r["distribution"]);
  const user = str(r["username"]) || t.none;
  const memory = `${sizeText(r["memory_available"])} / ${sizeText(r["memory_total"])}`;
  const disks = list(r["disks"])
    .slice(0, 4)
    .map((d) => `${str(d["mount"])} ${sizeText(d["free"])} / ${sizeText(d["total"])}`);
  const docker = isRecord(r["docker"]) && r["docker"]["installed"] === true ? t.installed : t.notInstalled;
  const ufw = list(r["firewalls"]).find((f) => f["name"] === "ufw");
  const firewall = ufw?.["active"] === true ? t.ufwActive : ufw?.["installed"] === true ? t.ufwInactive : t.notInstalled;
  const ports = list(r["ports"])
    .slice(0, 8)
    .map((p) => `${str(p["protocol"])} ${num(p["port"])} · ${translate(`ssh.admin.${str(p["category"])}`)}`);
  const sudo = isRecord(r["sudo"]) ? r["sudo"] : {};
  const sudoText = sudo["password_required"] === true ? t.sudoPassword : sudo["available"] === true ? t.sudoAvailable : t.sudoUnknown;
  return [
    `${t.system} ${system}`,
    `${t.user} ${user}`,
    `${t.memory} ${memory}`,
    `${t.storage} ${disks.length === 0 ? t.none : disks.join(", ")}`,
    `${t.docker} ${docker}`,
    `${t.firewall} ${firewall}`,
    `${t.ports} ${ports.length === 0 ? t.none : ports.join(", ")}`,
    `${t.sudo} ${sudoText}`,
    translate("ssh.admin.provider"),
  ];
}

export function serviceNames(report: unknown): string[] {
  return list(isRecord(report) ? report["services"] : []).map((s) => str(s["name"])).filter((n) => n !== "");
}

// Package names as typed: split at runs of blanks and commas.
export function splitPackages(text: string): string[] {
  return text
    .split(/[\s,]+/)
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

// A numeric field: 0 when empty, null when it holds no number (the
// command refuses a null port when it reads its body).
export function fieldNumber(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return 0;
  const n = Number(trimmed);
  return Number.isFinite(n) ? n : null;
}

export interface PanelFields {
  packages: string;
  service: string;
  port: string;
  protocol: string;
  compose: string;
  pull: boolean;
  build: boolean;
  proxyHost: string;
  proxyPort: string;
  proxyType: string;
}

export function adminBody(action: string, f: PanelFields): Record<string, unknown> {
  return {
    action,
    packages: splitPackages(f.packages),
    service_name: f.service.trim(),
    port: fieldNumber(f.port),
    protocol: f.protocol || "tcp",
    confirmed: false,
    sudo_password: "",
    remember_sudo: false,
  };
}

export function dockerBody(action: string, f: PanelFields): Record<string, unknown> {
  return { action, compose_path: f.compose.trim(), pull: f.pull, build: f.build, service: "", tail: 100, confirmed: false };
}

export function proxyBody(action: string, f: PanelFields): Record<string, unknown> {
  return {
    action,
    proxy: f.proxyType || "nginx",
    hostname: f.proxyHost.trim(),
    upstream_port: fieldNumber(f.proxyPort),
    confirmed: false,
  };
}

export type RequestKind = "admin" | "docker" | "proxy";

// The confirmation box's body lines and technical line of a preview.
export function confirmationText(preview: unknown, kind: RequestKind): { body: string; tech: string } {
  const p = isRecord(preview) ? preview : {};
  const args = texts(p["arguments"]);
  const items = Array.isArray(p["items"]) ? texts(p["items"]) : kind === "admin" ? [] : args;
  const body = [
    translate("ssh.admin.server"),
    str(p["server"]),
    str(p["action"]),
    str(p["impact"]),
    items.join(", "),
    translate("ssh.admin.provider"),
  ].join("\n");
  return { body, tech: [str(p["action_id"]), ...args].join(" ") };
}

// The layer line after the two checks: DNS with its answer, public HTTP
// with a tick or the failure text.
export function proxyLayersText(dns: unknown, http: unknown): string {
  const d = isRecord(dns) ? dns : {};
  const h = isRecord(http) ? http : {};
  const k = (key: string) => translate(`ssh.proxy.${key}`);
  return [
    k("layer_app"),
    k("layer_docker"),
    k("layer_proxy"),
    k("layer_fw"),
    `${k("layer_dns")} ${str(d["dns"])}`,
    `${k("layer_http")} ${h["public_http"] === true ? "✓" : k("public_failed")}`,
    k("provider"),
  ].join(" · ");
}

// The two summaries; the firewall hint only when the site did not answer.
export function proxyNoteText(dns: unknown, http: unknown): string {
  const d = isRecord(dns) ? dns : {};
  const h = isRecord(http) ? http : {};
  const parts = [str(d["summary"]), str(h["summary"])];
  if (h["public_http"] !== true) parts.push(translate("ssh.proxy.firewall"));
  return parts.join(" · ");
}

// The server name of the previews: the active remote profile's name.
export function serverName(workspace: string, profiles: readonly Pick<SshProfileView, "id" | "name">[]): string {
  return profiles.find((p) => `ssh:${p.id}` === workspace)?.name ?? translate("ssh.remote");
}

interface Pending {
  kind: RequestKind;
  body: Record<string, unknown>;
}

export const panelState = {
  pending: null as Pending | null,
  bound: false,
};

function field(id: string): HTMLInputElement | null {
  return findElement(id) as HTMLInputElement | null;
}

function readFields(): PanelFields {
  const v = (id: string) => field(id)?.value ?? "";
  const c = (id: string) => field(id)?.checked === true;
  return {
    packages: v("adminPackages"),
    service: v("adminService"),
    port: v("adminPort"),
    protocol: v("adminProtocol"),
    compose: v("adminCompose"),
    pull: c("adminComposePull"),
    build: c("adminComposeBuild"),
    proxyHost: v("proxyHost"),
    proxyPort: v("proxyPort"),
    proxyType: v("proxyType"),
  };
}

function setText(id: string, text: string): void {
  const node = findElement(id);
  if (node !== null) node.textContent = text;
}

function setHidden(id: string, hidden: boolean): void {
  const node = findElement(id);
  if (node !== null) node.hidden = hidden;
}

function emptySudoField(): void {
  const password = field("adminSudoPassword");
  if (password !== null) password.value = "";
}

async function inspect(): Promise<void> {
  try {
    const report = await invokeCommand<unknown>("inspect_remote_server", { workspace: pageState.workspace });
    setText("serverSnapshot", snapshotLines(report).join("\n"));
    const suggestions = findElement("adminServiceList");
    if (suggestions !== null) {
      suggestions.replaceChildren(
        ...serviceNames(report).map((name) => {
          const option = document.createElement("option");
          option.value = name;
          return option;
        }),
      );
    }
  } catch (error) {
    showNotice(errorText(error));
  }
}

const PREVIEW_COMMAND: Record<RequestKind, string> = {
  admin: "remote_admin_preview",
  docker: "remote_docker_preview",
  proxy: "remote_proxy_preview",
};

// Starts a preview of one kind; the request it replaces is dropped. The box
// closes until this preview's answer is in, so that "Confirmer" never
// carries out a request other than the one shown.
async function preview(kind: RequestKind, body: Record<string, unknown>): Promise<void> {
  const pending: Pending = { kind, body };
  panelState.pending = pending;
  setHidden("adminConfirm", true);
  try {
    const answer = await invokeCommand<unknown>(PREVIEW_COMMAND[kind], {
      server: serverName(pageState.workspace, sshState.profiles),
      body,
    });
    // A later click took over meanwhile: its own answer fills the box.
    if (panelState.pending !== pending) return;
    const shown = confirmationText(answer, kind);
    setText("adminConfirmBody", shown.body);
    setText("adminTech", shown.tech);
    setHidden("adminConfirm", false);
  } catch (error) {
    showNotice(errorText(error));
  }
}

function sudoShown(): boolean {
  const block = findElement("adminSudo");
  return block !== null && !block.hidden;
}

async function confirm(): Promise<void> {
  const pending = panelState.pending;
  if (pending === null) return;
  const workspace = pageState.workspace;
  if (pending.kind === "proxy" || pending.kind === "docker") {
    panelState.pending = null;
    setHidden("adminConfirm", true);
    const proxy = pending.kind === "proxy";
    try {
      const report = await invokeCommand<unknown>(proxy ? "remote_proxy_apply" : "remote_docker_apply", {
        workspace,
        body: proxy ? { ...pending.body, confirmed: true } : { ...pending.body, confirmed: true, sudo_password: "" },
      });
      const summary = isRecord(report) ? str(report["summary"]) : "";
      showNotice(`${summary} · ${translate(proxy ? "ssh.proxy.provider" : "ssh.admin.provider")}`);
    } catch (error) {
      showNotice(errorText(error));
    }
    return;
  }
  const password = field("adminSudoPassword");
  const remember = field("adminSudoRemember")?.checked === true;
  const typed = password?.value ?? "";
  if (password !== null) password.value = "";
  const withSudo = sudoShown();
  try {
    const result = await invokeCoded<unknown>("remote_admin_apply", {
      workspace,
      body: { ...pending.body, confirmed: true, sudo_password: withSudo ? typed : "", remember_sudo: withSudo && remember },
    });
    showNotice(isRecord(result) ? str(result["summary"]) : "");
    setHidden("adminSudo", true);
    // A preview started meanwhile keeps its own box and request.
    if (panelState.pending === pending) {
      panelState.pending = null;
      setHidden("adminConfirm", true);
    }
  } catch (error) {
    // The server asks for sudo's password: the refusal's code says so.
    if (refusalCode(error) === "ssh.admin.sudo_needed") {
      setHidden("adminSudo", false);
      showNotice(translate("ssh.admin.sudo_needed"));
    } else {
      showNotice(errorText(error));
    }
  }
}

function cancel(): void {
  panelState.pending = null;
  setHidden("adminConfirm", true);
  emptySudoField();
}

async function forgetSudo(): Promise<void> {
  try {
    await invokeCommand("remote_admin_forget_sudo", { workspace: pageState.workspace });
    showNotice(translate("ssh.admin.forget"));
  } catch (error) {
    showNotice(errorText(error));
  }
}

// "Vérifier": the DNS check, then the public HTTP check; the two lines
// change only when both answered.
async function verifyProxy(): Promise<void> {
  const fields = readFields();
  const workspace = pageState.workspace;
  try {
    const dns = await invokeCommand<unknown>("remote_proxy_apply", { workspace, body: proxyBody("dns_check", fields) });
    const http = await invokeCommand<unknown>("remote_proxy_apply", { workspace, body: proxyBody("public_http", fields) });
    setText("proxyLayers", proxyLayersText(dns, http));
    setText("proxyNote", proxyNoteText(dns, http));
    showNotice(isRecord(http) ? str(http["summary"]) : "");
  } catch (error) {
    showNotice(errorText(error));
  }
}

function panelClick(target: HTMLElement): void {
  const attr = (name: string) => target.getAttribute(name);
  if (target.hasAttribute("data-ssh-inspect")) void inspect();
  else if (attr("data-admin-action") !== null) void preview("admin", adminBody(attr("data-admin-action") ?? "", readFields()));
  else if (attr("data-docker-action") !== null) void preview("docker", dockerBody(attr("data-docker-action") ?? "", readFields()));
  else if (attr("data-proxy-action") === "proxy_verify") void verifyProxy();
  else if (attr("data-proxy-action") !== null) void preview("proxy", proxyBody(attr("data-proxy-action") ?? "", readFields()));
  else if (target.hasAttribute("data-proxy-port80")) {
    const port = field("adminPort");
    const protocol = field("adminProtocol");
    if (port !== null) port.value = "80";
    if (protocol !== null) protocol.value = "tcp";
    void preview("admin", adminBody("open_port", readFields()));
  } else if (target.hasAttribute("data-admin-cancel")) cancel();
  else if (target.hasAttribute("data-admin-confirm")) void confirm();
  else if (target.hasAttribute("data-admin-forget")) void forgetSudo();
}

// One listener on the document: the panel lives in the settings view,
// which is in the document whenever it can be clicked.
function bindServerPanel(): void {
  if (panelState.bound || typeof document === "undefined") return;
  panelState.bound = true;
  document.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target.closest<HTMLElement>("button") : null;
    if (target !== null && target.closest("#serverPanel") !== null) panelClick(target);
  });
}

bindServerPanel();
registerFeature("ssh");
