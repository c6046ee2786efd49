import { describe, expect, it } from "vitest";
import { cleanWorkspacePath, isAbsoluteWorkspacePath, workspacePill } from "../../src/workspace/workspace";

describe("workspace path rule", () => {
  it.each([
    ["/home/moi/Projets/MonSite", "/home/moi/Projets/MonSite", true],
    ['  "/srv/app"  ', "/srv/app", true],
    ['"/srv/app', '"/srv/app', false],
    ["\t/tmp\n", "/tmp", true],
    ["/", "/", true],
    ["relative/dir", "relative/dir", false],
    ["~/Projets", "~/Projets", false],
    ["C:\\Projets\\MonSite", "C:\\Projets\\MonSite", false],
    ["\\\\server\\share", "\\\\server\\share", false],
    ["", "", false],
    ['""', "", false],
  ])("%j is cleaned to %j (absolute: %s)", (raw, cleaned, absolute) => {
    expect(cleanWorkspacePath(raw)).toBe(cleaned);
    expect(isAbsoluteWorkspacePath(cleanWorkspacePath(raw))).toBe(absolute);
  });
});

describe("workspace pill", () => {
  const profiles = [
    { id: "prod", name: "Prod", connected: true },
    { id: "test", name: "Recette", connected: false },
  ];
  it.each([
    ["", "Aucun workspace", "Choisis un dossier de travail", "Choisir un dossier de travail", false, false],
    ["/home/a/Projet/", "Projet", "Local · /home/a/Projet", "/home/a/Projet/ — Cliquer pour modifier le chemin", false, true],
    ["/", "/", "Local · ", "/ — Cliquer pour modifier le chemin", false, true],
    ["ssh:prod", "Distant · Prod", "Connecté", "ssh:prod — Cliquer pour modifier le chemin", true, true],
    ["ssh:test", "Distant · Recette", "Déconnecté", "ssh:test — Cliquer pour modifier le chemin", true, false],
    ["ssh:gone", "Distant", "Déconnecté", "ssh:gone — Cliquer pour modifier le chemin", false, false],
    ["ssh:Prod", "Distant", "Déconnecté", "ssh:Prod — Cliquer pour modifier le chemin", false, false],
  ])("%j", (workspace, name, detail, tooltip, panel, keepSnapshot) => {
    expect(workspacePill(workspace, profiles)).toEqual({ name, detail, tooltip, panel, keepSnapshot });
  });
});
