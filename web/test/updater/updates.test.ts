// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: string[] = [];
let answer: (name: string) => Promise<unknown> = () => Promise.resolve(null);
vi.mock("../../src/shell/ipc", () => ({
  invokeCommand: (name: string) => {
    calls.push(name);
    return answer(name);
  },
  invokeCoded: (name: string) => {
    calls.push(name);
    return answer(name);
  },
}));

const { updateBlockedByWork, isSignatureRefusal, runUpdateCheck, startUpdateInstall, normalizeReleases, renderReleaseNotes, UPDATE_TEXT } =
  await import("../../src/updater/updates");
const { deferredUpdateDue } = await import("../../src/start/bootstrap");
const { pageState } = await import("../../src/shell/state");
const { PREF } = await import("../../src/shell/preferences");

function memoryStore() {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
  };
}

function mountView(): void {
  document.body.innerHTML = `
    <button id="updateReadyBtn" class="hidden" hidden></button>
    <span id="updateCurrentVersion"></span><span id="updateConfigBadge"></span>
    <p id="updateStatusText"></p><progress id="updateProgress" hidden></progress>
    <button id="checkUpdateBtn"></button><button id="installUpdateBtn" hidden></button>
    <button id="installAfterTaskBtn" hidden></button><div id="patchNotes"></div>`;
}

const status = () => document.getElementById("updateStatusText")?.textContent;
const installButton = () => document.getElementById("installUpdateBtn") as HTMLButtonElement;

beforeEach(() => {
  calls.length = 0;
  mountView();
  Object.assign(pageState, {
    sending: false,
    taskPhase: "",
    localPhase: "",
    optimizeView: null,
    checkingUpdate: false,
    installingUpdate: false,
    pendingUpdate: null,
    updater: { configured: true, currentVersion: "0.3.10" },
  });
});

describe("updateBlockedByWork", () => {
  const idle = { sending: false, taskPhase: "running", localPhase: "ready", optimizeView: null };
  it.each([
    ["idle", {}, false],
    ["a message being sent", { sending: true }, true],
    ["a paused task", { taskPhase: "paused" }, true],
    ["a pause asked", { taskPhase: "pause_requested" }, true],
    ["the local runtime starting", { localPhase: "starting" }, true],
    ["the optimisation showing progress", { optimizeView: { progress: 0.4 } }, true],
    ["an optimisation view without progress", { optimizeView: { result: "done" } }, false],
  ])("%s", (_name, change, blocked) => {
    expect(updateBlockedByWork({ ...idle, ...change })).toBe(blocked);
  });
});

const refused = (message: string, code = "") => ({ message, code });

describe("signature refusals", () => {
  it.each([
    [refused("Signature minisign invalide : le paquet ne correspond pas.", "bad_signature"), true],
    // The words alone decide nothing.
    [refused("Signature minisign invalide : le paquet ne correspond pas."), false],
    [refused("Téléchargement de la mise à jour interrompu : connexion fermée"), false],
    ["Signature refusée", false],
  ])("%j", (refusal, matches) => expect(isSignatureRefusal(refusal)).toBe(matches));

  it("a check refused for its signature shows the bad-signature text", async () => {
    answer = () => Promise.reject(refused("Signature minisign d'une autre clé.", "bad_signature"));
    await runUpdateCheck(memoryStore());
    expect(status()).toBe("Signature de mise à jour invalide");
    expect((document.getElementById("checkUpdateBtn") as HTMLButtonElement).textContent).toBe(UPDATE_TEXT.checkIdle);
  });

  it("an install refused for its signature forgets the offer", async () => {
    pageState.pendingUpdate = { version: "0.3.11", currentVersion: "0.3.10" };
    answer = () => Promise.reject(refused("Signature minisign invalide : le paquet ne correspond pas.", "bad_signature"));
    await startUpdateInstall(memoryStore());
    expect(status()).toBe("Signature de mise à jour invalide");
    expect(pageState.pendingUpdate).toBeNull();
    expect(installButton().hidden).toBe(true);
    expect(pageState.installingUpdate).toBe(false);
  });

  it("any other install error keeps the offer", async () => {
    pageState.pendingUpdate = { version: "0.3.11", currentVersion: "0.3.10" };
    answer = () => Promise.reject(refused("Une installation est déjà en cours."));
    await startUpdateInstall(memoryStore());
    expect(status()).toBe("Installation refusée ou échouée : Une installation est déjà en cours.");
    expect(installButton().textContent).toBe("Installer v0.3.11");
    expect(installButton().disabled).toBe(false);
    expect(document.getElementById("updateProgress")?.hidden).toBe(true);
  });
});

describe("install after the work", () => {
  it("records the offer while busy and installs once idle", async () => {
    const prefs = memoryStore();
    pageState.pendingUpdate = { version: "0.3.11", currentVersion: "0.3.10" };
    pageState.taskPhase = "paused";
    await startUpdateInstall(prefs);
    expect(calls).toEqual([]);
    expect(prefs.items.get(PREF.updateAfterTask)).toBe("0.3.11");
    expect(status()).toBe("Après la tâche");

    const deps = {
      prefs,
      now: () => 0,
      pendingVersion: () => "0.3.11",
      workIsActive: () => updateBlockedByWork(),
      install: () => undefined,
      refreshStatus: () => undefined,
      check: () => undefined,
    };
    expect(deferredUpdateDue(deps)).toBe(false);
    pageState.taskPhase = "";
    expect(deferredUpdateDue(deps)).toBe(true);
    answer = () => Promise.resolve(null);
    await startUpdateInstall(prefs);
    expect(calls).toEqual(["install_pending_update"]);
    expect(prefs.items.has(PREF.updateAfterTask)).toBe(false);
    expect(status()).toBe(UPDATE_TEXT.installed);
  });

  it("a new check clears the after-task choice even for the same version", async () => {
    const prefs = memoryStore();
    prefs.items.set(PREF.updateAfterTask, "0.3.11");
    answer = () => Promise.resolve({ version: "0.3.11", currentVersion: "0.3.10" });
    await runUpdateCheck(prefs);
    expect(prefs.items.has(PREF.updateAfterTask)).toBe(false);
    expect(status()).toBe("Mise à jour Bêta disponible\n0.3.10 → 0.3.11\n" + UPDATE_TEXT.offerNote);
    expect(installButton().hidden).toBe(false);
  });
});

describe("release notes", () => {
  it("normalises the history", () => {
    const releases = normalizeReleases({
      releases: [
        { version: "0.3.11", draft: "yes", sections: [{ id: "a", title: "A", entries: [{ text: "" }, { detail: "x" }] }] },
        { date: "2026-01-01", sections: [] },
        {
          version: "0.3.10",
          date: "2026-12-01",
          channel: "beta",
          status: "publiée",
          sections: [{ id: "b", title: "B", entries: [{ text: "un", detail: "plus" }, { text: "deux" }] }],
        },
      ],
    });
    expect(releases).toEqual([
      { version: "0.3.11", date: null, draft: true, channel: "", status: "", sections: [] },
      {
        version: "0.3.10",
        date: "2026-12-01",
        draft: false,
        channel: "beta",
        status: "publiée",
        sections: [{ id: "b", title: "B", entries: [{ text: "un", detail: "plus" }, { text: "deux" }] }],
      },
    ]);
  });

  it("renders the heading, the date line and the numbered sections", () => {
    renderReleaseNotes({
      releases: [
        { version: "0.3.12", draft: true, sections: [] },
        { version: "0.3.11", status: "", sections: [] },
        { version: "0.3.10", date: "2026-12-01", sections: [{ id: "b", title: "Mises à jour", entries: [{ text: "un", detail: "plus" }] }] },
      ],
    });
    const articles = [...document.querySelectorAll("#patchNotes article")];
    expect(articles.map((a) => a.getAttribute("data-version"))).toEqual(["0.3.12", "0.3.11", "0.3.10"]);
    expect(articles.map((a) => a.querySelector("p")?.textContent)).toEqual(["Brouillon — non publié", "Date non archivée", "2026-12-01"]);
    expect(articles[1]?.textContent).toContain("Notes détaillées non archivées.");
    expect(articles[2]?.querySelector("h2")?.textContent).toBe("Patch notes — v0.3.10");
    expect(articles[2]?.querySelector("h3")?.textContent).toBe("1. Mises à jour");
    expect(articles[2]?.querySelector("li small")?.textContent).toBe("plus");
  });
});
