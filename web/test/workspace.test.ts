import { describe, expect, it } from "vitest";
import { cleanWorkspacePath, isAbsoluteWorkspacePath, workspacePill } from "../src/workspace";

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
  it.each([
    ["", "Aucun workspace", "Choisis un dossier de travail", "Choisir un dossier de travail"],
    ["/home/moi/Projets/MonSite/", "MonSite", "Local · /home/moi/Projets/MonSite", "/home/moi/Projets/MonSite/ — Cliquer pour modifier le chemin"],
    ["/", "/", "Local · ", "/ — Cliquer pour modifier le chemin"],
    ["ssh:prod", "Distant", "Déconnecté", "ssh:prod — Cliquer pour modifier le chemin"],
  ])("%j", (workspace, name, detail, tooltip) => {
    expect(workspacePill(workspace)).toEqual({ name, detail, tooltip });
  });
});

