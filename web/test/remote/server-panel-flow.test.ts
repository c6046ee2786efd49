// @vitest-environment happy-dom
// The SSH group in a document with the native side stubbed: the one
// confirmation box and its sudo prompt (the password leaves its field at
// once and goes only into the one apply body), the web check, the cards
// drawn as text, the trust question and the switch to a remote workspace.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { panelState } from "../../src/remote/server-panel";
import { renderSshProfiles, sshState } from "../../src/remote/ssh-panel";
import { pageState } from "../../src/shell/state";
import { serverGroup } from "../../src/shell/template";
import { setPillProfiles } from "../../src/workspace/workspace";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const SUDO = "Autorisation sudo requise";
// The native side's refusal when the server wants sudo's password.
const sudoRefusal = (message: string) => ({ message, code: "ssh.admin.sudo_needed" });
const profile = { id: "p1", name: "Prod", host: "h", port: 22, username: "u", auth: "key", remote_root: "/srv", trusted: true, connected: true, label: "u@h:22" };
const preview = { server: "Prod", action: "Installation de 1", impact: "Installation de paquets", items: ["git"], action_id: "install_packages", arguments: ["git"] };

type Answer = (args: Record<string, unknown>) => unknown;
let answers: Record<string, Answer> = {};

function el<T extends HTMLElement = HTMLElement>(id: string): T {
  const node = document.getElementById(id);
  if (node === null) throw new Error(`no #${id}`);
  return node as T;
}
const click = (selector: string) => document.querySelector<HTMLElement>(selector)!.click();
const notice = () => el("sshNotice").textContent;
const calls = (name: string) => native.calls.filter(([n]) => n === name).map(([, a]) => a);
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(async () => {
  native.calls.length = 0;
  answers = { ssh_profiles: () => [profile] };
  native.answer = async (name, args) => {
    const answer = answers[name];
    if (answer === undefined) throw `no answer for ${name}`;
    return answer(args);
  };
  document.body.innerHTML = `<span id="workspaceName"></span><span id="workspacePath"></span><div id="chatWorkspaceZone"></div>${serverGroup()}`;
  sshState.bound = false;
  panelState.pending = null;
  pageState.workspace = "ssh:p1";
  pageState.sending = false;
  localStorage.clear();
  setPillProfiles([]);
  await renderSshProfiles();
});

describe("confirmation box", () => {
  it("asks for sudo only when refused, sends the password once and keeps it nowhere", async () => {
    answers["remote_admin_preview"] = () => preview;
    let refuse = true;
    answers["remote_admin_apply"] = () => {
      if (refuse) throw sudoRefusal(`${SUDO}.`);
      return { summary: "Vérifié" };
    };
    el<HTMLInputElement>("adminPackages").value = " git ";
    click('[data-admin-action="install_packages"]');
    await flush();
    expect(calls("remote_admin_preview")).toEqual([
      { server: "Prod", body: expect.objectContaining({ action: "install_packages", packages: ["git"], sudo_password: "" }) },
    ]);
    expect(el("adminConfirm").hidden).toBe(false);
    expect(el("adminConfirmBody").textContent).toBe("Serveur\nProd\nInstallation de 1\nInstallation de paquets\ngit\nPare-feu du fournisseur : inconnu");
    expect(el("adminTech").textContent).toBe("install_packages git");

    // Typed before the block shows: not sent, and emptied all the same.
    el<HTMLInputElement>("adminSudoPassword").value = "early";
    click("[data-admin-confirm]");
    await flush();
    expect(calls("remote_admin_apply")[0]).toEqual({
      workspace: "ssh:p1",
      body: expect.objectContaining({ confirmed: true, sudo_password: "", remember_sudo: false }),
    });
    expect(el<HTMLInputElement>("adminSudoPassword").value).toBe("");
    expect(el("adminSudo").hidden).toBe(false);
    expect(el("adminConfirm").hidden).toBe(false);
    expect(notice()).toBe(SUDO);

    refuse = false;
    el<HTMLInputElement>("adminSudoPassword").value = "s3cret-pw";
    el<HTMLInputElement>("adminSudoRemember").checked = true;
    click("[data-admin-confirm]");
    expect(el<HTMLInputElement>("adminSudoPassword").value).toBe("");
    await flush();
    expect(calls("remote_admin_apply")[1]).toEqual({
      workspace: "ssh:p1",
      body: expect.objectContaining({ action: "install_packages", confirmed: true, sudo_password: "s3cret-pw", remember_sudo: true }),
    });
    expect(notice()).toBe("Vérifié");
    expect(el("adminSudo").hidden).toBe(true);
    expect(el("adminConfirm").hidden).toBe(true);
    expect(document.documentElement.outerHTML).not.toContain("s3cret-pw");
    expect(JSON.stringify(panelState)).not.toContain("s3cret-pw");
    expect(JSON.stringify({ ...localStorage })).not.toContain("s3cret-pw");

    // Nothing pending any more: "Confirmer" sends nothing.
    click("[data-admin-confirm]");
    await flush();
    expect(calls("remote_admin_apply")).toHaveLength(2);
  });

  it("Annuler empties the password and the sudo block stays open for the next preview", async () => {
    answers["remote_admin_preview"] = () => preview;
    answers["remote_admin_apply"] = () => {
      throw sudoRefusal(SUDO);
    };
    click('[data-admin-action="install_packages"]');
    await flush();
    click("[data-admin-confirm]");
    await flush();
    el<HTMLInputElement>("adminSudoPassword").value = "typed";
    click("[data-admin-cancel]");
    expect(el<HTMLInputElement>("adminSudoPassword").value).toBe("");
    expect(el("adminConfirm").hidden).toBe(true);
    click("[data-admin-confirm]");
    await flush();
    expect(calls("remote_admin_apply")).toHaveLength(1);
    click('[data-admin-action="refresh_packages"]');
    await flush();
    expect(el("adminConfirm").hidden).toBe(false);
    expect(el("adminSudo").hidden).toBe(false);
  });

  // The code decides, never the words: sudo's sentence without its code is
  // only shown, and the code under other words still asks for the password.
  it.each([
    [SUDO, "", false, SUDO],
    ["sudo: a password is required", "ssh.admin.sudo_needed", true, SUDO],
  ])("a refusal %j coded %j opens the sudo block: %s", async (message, code, opens, shown) => {
    answers["remote_admin_preview"] = () => preview;
    answers["remote_admin_apply"] = () => {
      throw { message, code };
    };
    click('[data-admin-action="install_packages"]');
    await flush();
    click("[data-admin-confirm]");
    await flush();
    expect(el("adminSudo").hidden).toBe(!opens);
    expect(notice()).toBe(shown);
  });

  it("a refused preview shows its error and no box; another failure keeps box and request", async () => {
    answers["remote_admin_preview"] = ({ body }) => {
      if ((body as { port: unknown }).port === null) throw "Port refusé";
      return preview;
    };
    el<HTMLInputElement>("adminPort").value = "abc";
    click('[data-admin-action="open_port"]');
    await flush();
    expect(notice()).toBe("Port refusé");
    expect(el("adminConfirm").hidden).toBe(true);

    answers["remote_admin_apply"] = () => {
      throw "Ce service est introuvable";
    };
    el<HTMLInputElement>("adminPort").value = "";
    el<HTMLInputElement>("adminService").value = "web";
    click('[data-admin-action="start_service"]');
    await flush();
    click("[data-admin-confirm]");
    await flush();
    expect(notice()).toBe("Ce service est introuvable");
    expect(el("adminConfirm").hidden).toBe(false);
    expect(el("adminSudo").hidden).toBe(true);
    click("[data-admin-confirm]");
    await flush();
    expect(calls("remote_admin_apply")).toHaveLength(2);
  });

  it("a box open on one request closes while the next one is previewed, and stays closed when that fails", async () => {
    answers["remote_admin_preview"] = ({ body }) => {
      if ((body as { action: string }).action === "stop_service") throw "Nom de service refusé";
      return preview;
    };
    click('[data-admin-action="install_packages"]');
    await flush();
    expect(el("adminConfirm").hidden).toBe(false);
    click('[data-admin-action="stop_service"]');
    expect(el("adminConfirm").hidden).toBe(true);
    await flush();
    expect(notice()).toBe("Nom de service refusé");
    expect(el("adminConfirm").hidden).toBe(true);
  });

  it("Ouvrir TCP 80 previews port 80 over tcp", async () => {
    answers["remote_admin_preview"] = () => preview;
    el<HTMLSelectElement>("adminProtocol").value = "udp";
    click("[data-proxy-port80]");
    await flush();
    expect(el<HTMLInputElement>("adminPort").value).toBe("80");
    expect(calls("remote_admin_preview")[0]?.["body"]).toMatchObject({ action: "open_port", port: 80, protocol: "tcp" });
  });

  it.each([
    ["docker", '[data-docker-action="docker_up"]', "remote_docker_preview", "remote_docker_apply", "Pare-feu du fournisseur : inconnu"],
    ["proxy", '[data-proxy-action="proxy_create"]', "remote_proxy_preview", "remote_proxy_apply", "Pare-feu OVH : Inconnu"],
  ])("a %s request is sent confirmed once, whatever the answer", async (_kind, button, previewCmd, applyCmd, provider) => {
    answers[previewCmd] = () => ({ server: "Prod", action: "A", impact: "I", action_id: "x", arguments: ["deploy/compose.yml"] });
    answers[applyCmd] = () => ({ summary: "Fait" });
    click(button);
    await flush();
    expect(el("adminConfirmBody").textContent).toContain("deploy/compose.yml");
    click("[data-admin-confirm]");
    expect(el("adminConfirm").hidden).toBe(true);
    await flush();
    expect(calls(applyCmd)).toEqual([{ workspace: "ssh:p1", body: expect.objectContaining({ confirmed: true }) }]);
    expect(notice()).toBe(`Fait · ${provider}`);
    click("[data-admin-confirm]");
    await flush();
    expect(calls(applyCmd)).toHaveLength(1);
  });
});

describe("web check", () => {
  it("a refused host name leaves both lines as they were", async () => {
    answers["remote_proxy_apply"] = () => {
      throw "Nom d'hôte refusé";
    };
    const layers = el("proxyLayers").textContent;
    el<HTMLInputElement>("proxyHost").value = "a..b";
    click('[data-proxy-action="proxy_verify"]');
    await flush();
    expect(notice()).toBe("Nom d'hôte refusé");
    expect(el("proxyLayers").textContent).toBe(layers);
    expect(el("proxyNote").textContent).toBe("");
    expect(calls("remote_proxy_apply")).toEqual([{ workspace: "ssh:p1", body: expect.objectContaining({ action: "dns_check", hostname: "a..b" }) }]);
  });

  it("DNS then public HTTP, neither confirmed", async () => {
    answers["remote_proxy_apply"] = ({ body }) =>
      (body as { action: string }).action === "dns_check" ? { summary: "DNS", dns: "match" } : { summary: "HTTP ok", public_http: true };
    click('[data-proxy-action="proxy_verify"]');
    await flush();
    expect(calls("remote_proxy_apply").map((a) => [(a["body"] as { action: string }).action, (a["body"] as { confirmed: boolean }).confirmed])).toEqual([
      ["dns_check", false],
      ["public_http", false],
    ]);
    expect(el("proxyNote").textContent).toBe("DNS · HTTP ok");
    expect(el("proxyLayers").textContent).toContain("DNS match · HTTP public ✓");
    expect(notice()).toBe("HTTP ok");
  });
});

describe("profile form", () => {
  it.each([
    ["password", "Mot de passe SSH", "Mot de passe de l’utilisateur du serveur", "Utilisé pour vous authentifier auprès du serveur.", true],
    ["key", "Phrase secrète de la clé", "Facultative si la clé n’est pas chiffrée", "Utilisée pour déverrouiller votre clé SSH.", false],
  ])("authentication %s: the secret field's texts, the key block, an emptied secret", (kind, label, placeholder, help, keyHidden) => {
    const auth = el<HTMLSelectElement>("sshAuth");
    auth.value = kind === "key" ? "password" : "key";
    auth.dispatchEvent(new Event("change"));
    el<HTMLInputElement>("sshSecret").value = "typed";
    auth.value = kind;
    auth.dispatchEvent(new Event("change"));
    expect(el("sshSecretLabel").textContent).toBe(label);
    expect(el<HTMLInputElement>("sshSecret").placeholder).toBe(placeholder);
    expect(el("sshSecretHelp").textContent).toBe(help);
    expect(el("sshKeyField").hidden).toBe(keyHidden);
    expect(el<HTMLInputElement>("sshSecret").value).toBe("");
  });

  it("a refused save keeps the form; a save clears the secret and the editing id", async () => {
    el<HTMLInputElement>("sshName").value = "Prod";
    el<HTMLInputElement>("sshSecret").value = "phrase";
    answers["ssh_profile_save"] = () => {
      throw "Le profil SSH est incomplet.";
    };
    click("[data-ssh-edit]");
    el<HTMLInputElement>("sshSecret").value = "phrase";
    click("#sshSave");
    await flush();
    expect(notice()).toBe("Le profil SSH est incomplet.");
    expect(el<HTMLInputElement>("sshSecret").value).toBe("phrase");
    expect(calls("ssh_profile_save")[0]?.["draft"]).toMatchObject({ id: "p1", name: "Prod", port: 22, key_path: "", secret: "phrase" });
    answers["ssh_profile_save"] = () => profile;
    click("#sshSave");
    await flush();
    expect(notice()).toBe("Connexion enregistrée.");
    expect(el<HTMLInputElement>("sshSecret").value).toBe("");
    click("#sshSave");
    await flush();
    expect(calls("ssh_profile_save")[2]?.["draft"]).toMatchObject({ id: "" });
  });
});

describe("cards and header", () => {
  it("draws a hostile name as text, and the header shows the remote profile", async () => {
    answers["ssh_profiles"] = () => [{ ...profile, name: "<img src=x onerror=alert(1)>" }];
    await renderSshProfiles();
    expect(document.querySelector("#sshCards img")).toBeNull();
    expect(el("sshCards").textContent).toContain("<img src=x onerror=alert(1)>");
    expect(el("workspaceName").textContent).toBe("Distant · <img src=x onerror=alert(1)>");
    expect(el("workspacePath").textContent).toBe("Connecté");
    expect(el("serverPanel").hidden).toBe(false);
  });

  it("a failing list gives no cards, its text as the notice, a hidden panel and an empty snapshot", async () => {
    el("serverSnapshot").textContent = "Système Debian";
    answers["ssh_profiles"] = () => {
      throw "boom";
    };
    await renderSshProfiles();
    expect(el("sshCards").children).toHaveLength(0);
    expect(notice()).toBe("boom");
    expect(el("serverPanel").hidden).toBe(true);
    expect(el("serverSnapshot").textContent).toBe("");
    expect(el("workspaceName").textContent).toBe("Distant");
  });

  it.each([
    [false, []],
    [true, [{ id: "p1", fingerprint: "SHA256:new", replace: true }]],
  ])("a changed key, answered %s", async (yes, trusts) => {
    answers["ssh_test"] = () => ({ ok: false, stage: "host", fingerprint: "SHA256:new", message: "L’identité du serveur a changé." });
    answers["ssh_trust"] = () => profile;
    const asked: string[] = [];
    window.confirm = (text?: string) => {
      asked.push(text ?? "");
      return yes;
    };
    const before = calls("ssh_profiles").length;
    click("[data-ssh-test]");
    await flush();
    expect(asked).toHaveLength(1);
    expect(asked).toEqual(["L’identité du serveur a changé.\nEmpreinte du serveur\nSHA256:new"]);
    expect(calls("ssh_trust")).toEqual(trusts);
    expect(notice()).toBe("L’identité du serveur a changé.\nEmpreinte du serveur SHA256:new");
    // The list is read again whatever the answer.
    expect(calls("ssh_profiles").length - before).toBe(1);
  });

  it("no switch while a task runs; else the remote workspace everywhere, without the local overview", async () => {
    answers["ssh_activate"] = () => null;
    pageState.workspace = "/home/a/Projet";
    pageState.sending = true;
    click("[data-ssh-use]");
    await flush();
    expect(calls("ssh_activate")).toEqual([]);
    expect(notice()).toBe("Attendez la fin de la tâche avant de changer de dossier.");
    pageState.sending = false;
    click("[data-ssh-use]");
    await flush();
    expect(calls("ssh_activate")).toEqual([{ workspace: "ssh:p1" }]);
    expect(pageState.workspace).toBe("ssh:p1");
    expect(localStorage.getItem("mvd.workspace")).toBe("ssh:p1");
    expect(calls("workspace_overview")).toEqual([]);
    expect(el("workspaceName").textContent).toBe("Distant · Prod");
  });
});
