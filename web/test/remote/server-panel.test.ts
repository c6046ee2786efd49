// The server panel's pure parts: the snapshot lines of an inspection
// report, sizes, the request bodies the previews send, the confirmation
// box's text and the web check's lines.
import { describe, expect, it } from "vitest";
import {
  adminBody,
  confirmationText,
  dockerBody,
  fieldNumber,
  proxyBody,
  proxyLayersText,
  proxyNoteText,
  serverName,
  serviceNames,
  sizeText,
  snapshotLines,
  splitPackages,
} from "../../src/remote/server-panel";

const GiB = 1024 ** 3;

// A report as inspect_remote_server sends it, trimmed to what the panel reads.
function report(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    distribution: "Debian",
    version: "12",
    architecture: "x86_64",
    distro_note: "",
    certified: true,
    memory_total: 8 * GiB,
    memory_available: 1.5 * GiB,
    disks: [{ mount: "/", total: 40 * GiB, free: 12.25 * GiB }],
    username: "deploy",
    sudo: { available: true, password_required: false },
    ports: [{ protocol: "tcp", port: 22, category: "all", process: "sshd" }],
    services: [{ name: "ssh", state: "running" }, { name: "nginx", state: "running" }],
    docker: { installed: true },
    firewalls: [{ name: "ufw", installed: true, active: true }],
    ...overrides,
  };
}

describe("sizes", () => {
  it.each([
    [0, "—"],
    [undefined, "—"],
    [null, "—"],
    ["12", "—"],
    [1.5 * GiB, "1,5 Go"],
    [16 * GiB, "16,0 Go"],
    [0.04 * GiB, "41 Mo"],
    [1234.56 * GiB, "1234,6 Go"],
  ])("%j bytes → %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});

describe("snapshot lines", () => {
  it("a certified server gives the nine lines", () => {
    expect(snapshotLines(report())).toEqual([
      "Système Debian 12 · x86_64",
      "Utilisateur deploy",
      "Mémoire 1,5 Go / 8,0 Go",
      "Stockage / 12,3 Go / 40,0 Go",
      "Docker Installé",
      "Pare-feu UFW actif",
      "Ports tcp 22 · Toutes les interfaces",
      "Sudo Disponible",
      "Pare-feu du fournisseur : inconnu",
    ]);
  });

  it("an empty report falls back on every line", () => {
    expect(snapshotLines({})).toEqual([
      "Système ",
      "Utilisateur —",
      "Mémoire — / —",
      "Stockage —",
      "Docker Non installé",
      "Pare-feu Non installé",
      "Ports —",
      "Sudo Inconnu",
      "Pare-feu du fournisseur : inconnu",
    ]);
  });

  const five = ["/", "/home", "/var", "/srv", "/data"].map((mount, i) => ({ mount, total: (i + 1) * GiB, free: 0 }));
  const categories = ["loopback", "private", "all", "ipv6"];
  const ten = Array.from({ length: 10 }, (_, i) => ({ protocol: i % 2 ? "udp" : "tcp", port: 8000 + i, category: categories[i % 4] }));
  it.each([
    ["uncertified with a note", { certified: false, distro_note: "Alpine 3.19 (non certifiée)" }, 0, "Système Alpine 3.19 (non certifiée)"],
    ["uncertified without a note", { certified: false, distribution: "Arch" }, 0, "Système Arch"],
    ["no disks", { disks: [] }, 3, "Stockage —"],
    [
      "five disks: the first four",
      { disks: five },
      3,
      "Stockage / — / 1,0 Go, /home — / 2,0 Go, /var — / 3,0 Go, /srv — / 4,0 Go",
    ],
    ["docker absent", { docker: { installed: false } }, 4, "Docker Non installé"],
    ["ufw inactive", { firewalls: [{ name: "ufw", installed: true, active: false }] }, 5, "Pare-feu UFW inactif"],
    ["ufw absent, another firewall active", { firewalls: [{ name: "firewalld", installed: true, active: true }] }, 5, "Pare-feu Non installé"],
    ["no ports", { ports: [] }, 6, "Ports —"],
    [
      "ten ports: the first eight",
      { ports: ten },
      6,
      "Ports tcp 8000 · Local uniquement, udp 8001 · Réseau privé, tcp 8002 · Toutes les interfaces, udp 8003 · IPv6, " +
        "tcp 8004 · Local uniquement, udp 8005 · Réseau privé, tcp 8006 · Toutes les interfaces, udp 8007 · IPv6",
    ],
    ["sudo asks a password", { sudo: { available: true, password_required: true } }, 7, "Sudo Mot de passe requis"],
    ["sudo unknown", { sudo: { available: false, password_required: false, unknown: true } }, 7, "Sudo Inconnu"],
    ["no user", { username: "" }, 1, "Utilisateur —"],
  ])("%s", (_name, overrides, line, text) => {
    const lines = snapshotLines(report(overrides));
    expect(lines).toHaveLength(9);
    expect(lines[line]).toBe(text);
  });

  it("the service suggestions are the report's names", () => {
    expect(serviceNames(report())).toEqual(["ssh", "nginx"]);
    expect(serviceNames({ services: "x" })).toEqual([]);
  });
});

describe("request bodies", () => {
  const fields = {
    packages: "",
    service: "",
    port: "",
    protocol: "",
    compose: "",
    pull: false,
    build: false,
    proxyHost: "",
    proxyPort: "",
    proxyType: "",
  };

  it.each([
    [" git, curl  ,,vim", ["git", "curl", "vim"]],
    ["", []],
    [" ,\t\n, ", []],
    ["nginx", ["nginx"]],
  ])("packages %j → %j", (text, packages) => {
    expect(splitPackages(text)).toEqual(packages);
  });

  it.each([
    ["", 0],
    ["  ", 0],
    ["80", 80],
    [" 3000 ", 3000],
    ["abc", null],
    ["12abc", null],
  ])("number field %j → %j", (text, value) => {
    expect(fieldNumber(text)).toBe(value);
  });

  it("an admin body: packages split, service trimmed, empty port 0, tcp by default, no password", () => {
    expect(adminBody("install_packages", { ...fields, packages: " git, curl  ,,vim", service: "  nginx " })).toEqual({
      action: "install_packages",
      packages: ["git", "curl", "vim"],
      service_name: "nginx",
      port: 0,
      protocol: "tcp",
      confirmed: false,
      sudo_password: "",
      remember_sudo: false,
    });
    expect(adminBody("open_port", { ...fields, port: "abc", protocol: "udp" })).toMatchObject({ port: null, protocol: "udp" });
  });

  it("a docker body: compose path trimmed, the two boxes, 100 log lines", () => {
    expect(dockerBody("docker_up", { ...fields, compose: " deploy/compose.yml ", pull: true })).toEqual({
      action: "docker_up",
      compose_path: "deploy/compose.yml",
      pull: true,
      build: false,
      service: "",
      tail: 100,
      confirmed: false,
    });
  });

  it("a proxy body: nginx by default, host trimmed, port as a number or null", () => {
    expect(proxyBody("proxy_create", { ...fields, proxyHost: " app.exemple.fr ", proxyPort: "3000" })).toEqual({
      action: "proxy_create",
      proxy: "nginx",
      hostname: "app.exemple.fr",
      upstream_port: 3000,
      confirmed: false,
    });
    expect(proxyBody("proxy_create", { ...fields, proxyType: "caddy", proxyPort: "abc" })).toMatchObject({
      proxy: "caddy",
      upstream_port: null,
    });
    expect(proxyBody("dns_check", fields)).toMatchObject({ upstream_port: 0, hostname: "" });
  });
});

describe("confirmation box", () => {
  it.each([
    [
      "admin with items",
      "admin",
      { server: "Prod", action: "Installation de 1", impact: "Installation de paquets", items: ["git"], action_id: "install_packages", arguments: ["git"] },
      "Serveur\nProd\nInstallation de 1\nInstallation de paquets\ngit\nPare-feu du fournisseur : inconnu",
      "install_packages git",
    ],
    [
      "admin without items",
      "admin",
      { server: "Prod", action: "Actualiser", impact: "Index", items: [], action_id: "refresh_packages", arguments: [] },
      "Serveur\nProd\nActualiser\nIndex\n\nPare-feu du fournisseur : inconnu",
      "refresh_packages",
    ],
    [
      "docker without items: its arguments",
      "docker",
      { server: "Prod", action: "Démarrer", impact: "Déploiement", action_id: "docker_up", arguments: ["deploy/compose.yml", "--pull"] },
      "Serveur\nProd\nDémarrer\nDéploiement\ndeploy/compose.yml, --pull\nPare-feu du fournisseur : inconnu",
      "docker_up deploy/compose.yml --pull",
    ],
    [
      "proxy with items of its own",
      "proxy",
      { server: "Prod", action: "Configurer", impact: "Fragment", items: ["app.exemple.fr → 3000"], action_id: "proxy_create", arguments: ["app.exemple.fr"] },
      "Serveur\nProd\nConfigurer\nFragment\napp.exemple.fr → 3000\nPare-feu du fournisseur : inconnu",
      "proxy_create app.exemple.fr",
    ],
  ] as const)("%s", (_name, kind, preview, body, tech) => {
    expect(confirmationText(preview, kind)).toEqual({ body, tech });
  });
});

describe("web check lines", () => {
  const dns = { summary: "DNS vérifié", dns: "match" };
  it("a site that answers: a tick and no firewall hint", () => {
    const http = { summary: "Le site répond en HTTP depuis ce poste", public_http: true };
    expect(proxyLayersText(dns, http)).toBe("Application · Docker · Reverse proxy · Pare-feu OS · DNS match · HTTP public ✓ · Pare-feu OVH : Inconnu");
    expect(proxyNoteText(dns, http)).toBe("DNS vérifié · Le site répond en HTTP depuis ce poste");
  });
  it("a site that does not answer: the failure text and the firewall hint", () => {
    const http = { summary: "Connexion refusée", public_http: false };
    expect(proxyLayersText({ ...dns, dns: "unknown" }, http)).toBe(
      "Application · Docker · Reverse proxy · Pare-feu OS · DNS unknown · HTTP public Le site est inaccessible en HTTP public · Pare-feu OVH : Inconnu",
    );
    expect(proxyNoteText(dns, http)).toBe("DNS vérifié · Connexion refusée · Le port 80 du pare-feu est peut-être fermé");
  });
});

describe("server name", () => {
  const profiles = [{ id: "a1", name: "Prod" }, { id: "b2", name: "Test" }];
  it.each([
    ["ssh:b2", "Test"],
    ["ssh:B2", "Distant"],
    ["ssh:", "Distant"],
    ["/home/a", "Distant"],
  ])("%s → %s", (workspace, name) => {
    expect(serverName(workspace, profiles)).toBe(name);
  });
});
