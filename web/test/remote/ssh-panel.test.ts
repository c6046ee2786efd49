// The SSH connections' pure parts: which test reports ask the trust
// question and how, the notice after a test, the draft the form sends and
// the profile list as read from its command.
import { describe, expect, it } from "vitest";
import { readProfiles, sshDraft, testNotice, trustQuestion } from "../../src/remote/ssh-panel";

const FP = "SHA256:3QmB1sQ5Xq0kQ2m0a7Y8uCk1cXn2d3e4f5g6h7i8j9k";
const untrusted = "Cette empreinte n’est pas encore approuvée.";
const changed = "L’identité du serveur a changé.";

describe("trust question", () => {
  it.each([
    ["first contact", { ok: false, stage: "host", fingerprint: FP, message: untrusted }, false, `Empreinte du serveur\n${FP}`, false],
    ["changed key", { ok: false, stage: "host", fingerprint: FP, message: changed }, true, `${changed}\nEmpreinte du serveur\n${FP}`, true],
    // The report's own words count even when the list was stale.
    ["changed key, list not yet trusted", { ok: false, stage: "host", fingerprint: FP, message: changed }, false, `${changed}\nEmpreinte du serveur\n${FP}`, true],
  ])("%s asks", (_name, report, trusted, text, replace) => {
    expect(trustQuestion(report, trusted)).toEqual({ text, replace });
  });

  it.each([
    ["auth refused with the trusted key", { ok: false, stage: "auth", fingerprint: FP, message: "Authentification refusée." }, true],
    ["ready", { ok: true, stage: "ready", fingerprint: FP, message: "Connexion vérifiée." }, true],
    ["key checked without login", { ok: true, stage: "host", fingerprint: FP, message: "Empreinte vérifiée." }, true],
    ["host without fingerprint", { ok: false, stage: "host", fingerprint: "", message: untrusted }, false],
    ["unreachable", { ok: false, stage: "tcp", fingerprint: "", message: "Le serveur est injoignable." }, false],
    ["timeout", { ok: false, stage: "timeout", fingerprint: "", message: "Délai dépassé." }, false],
  ])("%s asks nothing", (_name, report, trusted) => {
    expect(trustQuestion(report, trusted)).toBeNull();
  });
});

describe("test notice", () => {
  it.each([
    [{ ok: true, stage: "ready", fingerprint: FP, message: "Connexion vérifiée." }, `Connexion vérifiée.\nEmpreinte du serveur ${FP}`],
    [{ ok: false, stage: "tcp", fingerprint: "", message: "Le serveur est injoignable." }, "Le serveur est injoignable."],
  ])("%j", (report, text) => {
    expect(testNotice(report)).toBe(text);
  });
});

describe("profile draft", () => {
  const form = {
    name: " Prod ",
    host: "10.0.0.5",
    port: "",
    username: "ubuntu",
    auth: "key",
    keyPath: "",
    remoteRoot: "/srv/app",
    secret: " phrase ",
  };
  it.each([
    ["", 22],
    ["2222", 2222],
    [" 2200 ", 2200],
    ["abc", null],
  ])("port %j → %j", (port, value) => {
    expect(sshDraft("", { ...form, port }).port).toBe(value);
  });
  it("sends the texts as typed, the editing id and an empty key path", () => {
    expect(sshDraft("p1", form)).toEqual({
      id: "p1",
      name: " Prod ",
      host: "10.0.0.5",
      port: 22,
      username: "ubuntu",
      auth: "key",
      key_path: "",
      remote_root: "/srv/app",
      secret: " phrase ",
    });
  });
});

describe("profile list", () => {
  it("keeps the order, drops entries without an id and reads missing members as empty", () => {
    const list = readProfiles([
      { id: "b", name: "B", connected: true, trusted: true, port: 22, label: "u@h:22" },
      { name: "no id" },
      "x",
      { id: "a", name: "<img src=x>" },
    ]);
    expect(list.map((p) => [p.id, p.name, p.connected, p.trusted, p.label])).toEqual([
      ["b", "B", true, true, "u@h:22"],
      ["a", "<img src=x>", false, false, ""],
    ]);
    expect(readProfiles({ error: 1 })).toEqual([]);
  });
});
