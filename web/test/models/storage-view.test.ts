// @vitest-environment happy-dom
// The storage section with the native side stubbed: the size texts, the
// category cards of a recorded status, the migration line, the change of a
// location with its choice panel, polling and error texts, and the model
// file analysis with its per-row buttons, uninstall and part removal.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { shellState } from "../../src/shell/app-shell";
import { pageFunctions, provideFunctions } from "../../src/shell/page-functions";
import { diskSize } from "../../src/shell/figures";
import { pageState } from "../../src/shell/state";
import {
  type AuditRow,
  type CategoryStatus,
  auditHead,
  changeLocation,
  freeText,
  migrationLine,
  readAudit,
  refreshStorageStatus,
  rowActions,
  runAudit,
  useTimers,
} from "../../src/models/storage-view";
import { manualTimers, settle } from "../manual-timers";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

const category = (fields: Partial<CategoryStatus>): CategoryStatus => ({
  exists: true,
  category: "models",
  path: "/data/models",
  follows_models: false,
  free_bytes: 2.5e9,
  used_bytes: 0,
  warning: "",
  canonical: "/data/models",
  roots: [],
  ...fields,
});

// A status as storage_status answers it, six categories.
const RECORDED_STATUS = {
  categories: [
    category({ used_bytes: 1536, roots: ["/data/models", "/OLD/Models", "/DATA/models", "/data//models/", "/data\\models"] }),
    category({ category: "vision", path: "", follows_models: true, canonical: "/data/models" }),
    category({ category: "runtime", path: "/data/runtime", canonical: "/data/runtime", exists: false, free_bytes: null }),
    category({ category: "cache", path: "/media/usb/Cache", canonical: "/media/usb/Cache", warning: "removable" }),
    category({ category: "configurations", path: "/data", canonical: "/data" }),
    category({ category: "logs", path: "/data/logs", canonical: "/data/logs" }),
  ],
  migration: { active: false, phase: "", completed: 0, total: 0, detail: "" },
};

function mountSection(): void {
  document.body.innerHTML =
    '<div id="storageCategories"></div><div id="storageChoice"></div><div id="storageProgress" hidden></div>' +
    '<button type="button" id="storageCancelMove" hidden>Annuler</button><p id="storageMessage"></p><div id="storageAudit"></div>';
}

const message = () => document.getElementById("storageMessage")?.textContent ?? "";
const card = (name: string) => document.querySelector<HTMLElement>(`.storage-card[data-category="${name}"]`);
const buttons = (root: ParentNode | null) => [...(root?.querySelectorAll("button") ?? [])].map((b) => b.textContent);
const callsOf = (name: string) => native.calls.filter(([n]) => n === name);
const click = (root: ParentNode | null, text: string) => {
  const button = [...(root?.querySelectorAll("button") ?? [])].find((b) => b.textContent === text);
  if (button === undefined) throw new Error(`no button ${text}`);
  button.click();
};

beforeEach(() => {
  mountSection();
  native.calls = [];
  native.answer = (name) => Promise.resolve(name === "storage_status" ? RECORDED_STATUS : null);
  pageState.sending = false;
  pageState.codingModel = "";
  pageState.visionModel = "";
  pageState.selectedModel = "";
  pageState.fastModel = "";
});

describe("size texts", () => {
  it.each([
    [0, "0 octets"],
    [1_023, "1023 octets"],
    [1_024, "~1,0 Ko"],
    [5 * MIB, "~5 Mo"],
    [1.5 * GIB, "~1,5 Go"],
  ])("used %d bytes read %s", (bytes, text) => expect(diskSize(bytes)).toBe(text));

  it.each([
    [null, "—"],
    [2.5e9, "~2,5 Go"],
  ])("free %s bytes read %s", (bytes, text) => expect(freeText(bytes)).toBe(text));
});

describe("category cards", () => {
  beforeEach(async () => {
    await refreshStorageStatus();
  });

  it("shows the status's notice of a damaged settings file, and none without one", async () => {
    expect(message()).toBe("");
    const notice = "Le fichier des emplacements de stockage est endommagé. Il est conservé tel quel à sa place : /data/storage-locations.json. Rien n’y a été écrit.";
    native.answer = (name) => Promise.resolve(name === "storage_status" ? { ...RECORDED_STATUS, notice } : null);
    await refreshStorageStatus();
    expect(message()).toBe(notice);
    expect(document.querySelectorAll(".storage-card")).toHaveLength(6);
  });

  it("shows one card per category with its title, in the order received", () => {
    const titles = [...document.querySelectorAll(".storage-card-title")].map((n) => n.textContent);
    expect(titles).toEqual([
      "Modèles",
      "Composants Vision",
      "Runtime Local MVD",
      "Cache et téléchargements temporaires",
      "Configurations et sauvegardes",
      "Diagnostics",
    ]);
  });

  it.each([
    ["models", "/data/models", "~1,5 Ko", "~2,5 Go"],
    ["vision", "Même emplacement que les modèles", "0 octets", "~2,5 Go"],
    ["runtime", "/data/runtime", "0 octets", "—"],
  ])("the %s card shows %s, its use and its free space", (name, place, used, free) => {
    const c = card(name);
    expect(c?.querySelector(".storage-card-place")?.textContent).toBe(place);
    expect([...(c?.querySelectorAll(".storage-metric") ?? [])].map((m) => m.textContent)).toEqual([
      `Occupé ici${used}`,
      `Disponible${free}`,
    ]);
  });

  it.each([
    ["models", ["Ouvrir le dossier", "Copier le chemin", "Changer l’emplacement"]],
    ["runtime", ["Créer et ouvrir", "Copier le chemin", "Changer l’emplacement"]],
    ["configurations", ["Ouvrir le dossier", "Copier le chemin"]],
  ])("the %s card offers %j", (name, expected) => {
    expect(buttons(card(name)?.querySelector(".storage-card-actions") ?? null)).toEqual(expected);
  });

  it("opens the canonical place of a card that follows the models, and creates a missing folder", async () => {
    click(card("vision"), "Ouvrir le dossier");
    click(card("runtime"), "Créer et ouvrir");
    await settle();
    expect(callsOf("storage_open_location").map(([, a]) => a)).toEqual([
      { path: "/data/models", create: false },
      { path: "/data/runtime", create: true },
    ]);
    expect(message()).toBe("Dossier ouvert dans l’explorateur de fichiers.");
  });

  it("shows the native refusal of an opening as it came", async () => {
    native.answer = (name) =>
      name === "storage_open_location" ? Promise.reject("Emplacement invalide.") : Promise.resolve(RECORDED_STATUS);
    click(card("logs"), "Ouvrir le dossier");
    await settle();
    expect(message()).toBe("Emplacement invalide.");
  });

  it.each([
    [true, "Chemin copié."],
    [false, "Impossible de copier le chemin."],
  ])("copying a path (accepted %s) reads %s", async (accepted, text) => {
    const writeText = vi.fn((_: string) => (accepted ? Promise.resolve() : Promise.reject(new Error("denied"))));
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    click(card("vision"), "Copier le chemin");
    await settle();
    vi.unstubAllGlobals();
    expect(writeText).toHaveBeenCalledWith("/data/models");
    expect(message()).toBe(text);
  });

  it("lists in the details only the roots that are not the card's place, each with its button", () => {
    const roots = [...(card("models")?.querySelectorAll(".storage-card-root") ?? [])];
    // Names differ by case here, and "\\" is part of a name.
    expect(roots.map((r) => r.firstChild?.textContent)).toEqual(["/OLD/Models", "/DATA/models", "/data\\models"]);
    expect(buttons(roots[0] ?? null)).toEqual(["Ouvrir"]);
  });

  it("warns of a removable disk only on its card", () => {
    const warned = [...document.querySelectorAll(".storage-card-warning")].map((w) => w.closest(".storage-card")?.getAttribute("data-category"));
    expect(warned).toEqual(["cache"]);
    expect(card("cache")?.querySelector(".storage-card-warning")?.textContent).toBe(
      "Ce disque peut se déconnecter ou être plus lent qu’un SSD interne.",
    );
  });

  it("keeps the backups panel's host, with the panel drawn in it, in the configurations card across reloads", async () => {
    const host = card("configurations")?.querySelector("#manualBackups");
    expect(host).not.toBeNull();
    await refreshStorageStatus();
    await settle();
    expect(card("configurations")?.querySelector("#manualBackups")).toBe(host);
    expect(host?.textContent).toContain("Sauvegardes manuelles");
    expect(document.querySelectorAll("#manualBackups").length).toBe(1);
  });

  it("asks the backups panel to draw itself once the cards are drawn", async () => {
    const seen = vi.fn(() => document.querySelector("#storageCategories [data-category='configurations'] #manualBackups"));
    document.addEventListener("mvd-storage-redraw", seen);
    await refreshStorageStatus();
    document.removeEventListener("mvd-storage-redraw", seen);
    expect(seen).toHaveBeenCalled();
    expect(seen.mock.results.at(-1)?.value).not.toBeNull();
  });

  it("puts paths from the native side in as text", async () => {
    const hostile = '<img src=x onerror="globalThis.hit=1">';
    native.answer = () => Promise.resolve({ ...RECORDED_STATUS, categories: [category({ path: hostile, canonical: hostile })] });
    await refreshStorageStatus();
    expect(document.querySelector("img")).toBeNull();
    expect(card("models")?.querySelector(".storage-card-place")?.textContent).toBe(hostile);
  });
});

describe("the migration line", () => {
  it.each([
    [{ active: true, phase: "moving" }, "Déplacement des modèles ~1,0 Go / ~4,0 Go", true],
    [{ active: false, phase: "moving" }, "Déplacement des modèles ~1,0 Go / ~4,0 Go", false],
    [{ active: false, phase: "cancelled" }, "Déplacement des modèles ~1,0 Go / ~4,0 Go", false],
    [{ active: false, phase: "failed" }, "Déplacement des modèles ~1,0 Go / ~4,0 Go", false],
    [{ active: false, phase: "available" }, null, false],
    [{ active: false, phase: "" }, null, false],
  ])("%j reads %s", async (state, line, cancelShown) => {
    const migration = { ...state, completed: 1e9, total: 4e9 };
    expect(migrationLine(migration)).toBe(line);
    native.answer = () => Promise.resolve({ ...RECORDED_STATUS, migration });
    await refreshStorageStatus();
    const progress = document.getElementById("storageProgress");
    expect(progress?.hidden).toBe(line === null);
    expect(document.getElementById("storageCancelMove")?.hidden).toBe(!cancelShown);
  });

  it("cancels through the cancel button and reloads the status", async () => {
    native.answer = (name) =>
      Promise.resolve(name === "storage_status" ? { ...RECORDED_STATUS, migration: { active: true, phase: "moving", completed: 0, total: 9 } } : null);
    await refreshStorageStatus();
    native.calls = [];
    document.getElementById("storageCancelMove")?.click();
    await settle();
    expect(native.calls.map(([n]) => n)).toEqual(["storage_migration_cancel", "storage_status"]);
  });
});

describe("changing a location", () => {
  const preparation = { managed_path: "/dest/Models", canonical: "/dest/Models", warning: "", free_bytes: 5e9, needs_choice: true, required_bytes: 3 * MIB };
  let control: ReturnType<typeof manualTimers>;

  beforeEach(async () => {
    control = manualTimers();
    useTimers(control.timers);
    await refreshStorageStatus();
  });

  it("changes nothing when the folder picker is closed", async () => {
    native.answer = (name) => Promise.resolve(name === "dialog:open" ? null : RECORDED_STATUS);
    await changeLocation("models");
    expect(callsOf("dialog:open")[0]?.[1]).toMatchObject({ directory: true, multiple: false, title: "Modifier" });
    expect(callsOf("storage_prepare")).toEqual([]);
  });

  it("applies a folder that needs no choice for future files at once", async () => {
    native.answer = (name) => {
      if (name === "dialog:open") return Promise.resolve("/dest");
      if (name === "storage_prepare") return Promise.resolve({ ...preparation, needs_choice: false });
      return Promise.resolve(RECORDED_STATUS);
    };
    await changeLocation("cache");
    expect(callsOf("storage_prepare")[0]?.[1]).toEqual({ category: "cache", path: "/dest" });
    expect(callsOf("storage_apply")[0]?.[1]).toEqual({ category: "cache", path: "/dest/Models", mode: "future" });
    expect(document.querySelector(".storage-choice")).toBeNull();
  });

  it("offers the choice with the room needed and free, and moves while polling every 700 ms", async () => {
    let finish: (value: unknown) => void = () => undefined;
    let completed = 0;
    native.answer = (name) => {
      if (name === "dialog:open") return Promise.resolve("/dest");
      if (name === "storage_prepare") return Promise.resolve({ ...preparation, warning: "removable" });
      if (name === "storage_apply") return new Promise((resolve) => (finish = resolve));
      if (name === "storage_migration_status") return Promise.resolve({ active: true, phase: "moving", completed: (completed += 1e9), total: 3e9 });
      return Promise.resolve(RECORDED_STATUS);
    };
    await changeLocation("models");
    const panel = document.querySelector(".storage-choice");
    expect(panel?.textContent).toContain("Que voulez-vous faire ?");
    expect(panel?.textContent).toContain("Ce disque peut se déconnecter");
    expect([...(panel?.querySelectorAll(".storage-metric") ?? [])].map((m) => m.textContent)).toEqual([
      "Espace requis~3 Mo",
      "Espace disponible~5,0 Go",
    ]);
    expect(buttons(panel)).toEqual(["Déplacer les fichiers existants", "Utiliser ce dossier pour les prochains téléchargements", "Annuler"]);
    click(panel, "Déplacer les fichiers existants");
    await settle();
    expect(callsOf("storage_apply")[0]?.[1]).toEqual({ category: "models", path: "/dest/Models", mode: "move" });
    expect(document.querySelector(".storage-choice")).toBeNull();
    await control.advance(699);
    expect(callsOf("storage_migration_status")).toHaveLength(0);
    await control.advance(1);
    expect(document.getElementById("storageProgress")?.textContent).toBe("Déplacement des modèles ~1,0 Go / ~3,0 Go");
    expect(document.getElementById("storageCancelMove")?.hidden).toBe(false);
    await control.advance(700);
    expect(document.getElementById("storageProgress")?.textContent).toBe("Déplacement des modèles ~2,0 Go / ~3,0 Go");
    finish(RECORDED_STATUS);
    await settle(12);
    await control.advance(2100);
    expect(callsOf("storage_migration_status")).toHaveLength(2);
    expect(callsOf("storage_status").length).toBeGreaterThanOrEqual(2);
  });

  it("closes the choice on Annuler without applying", async () => {
    native.answer = (name) => Promise.resolve(name === "dialog:open" ? "/dest" : name === "storage_prepare" ? preparation : RECORDED_STATUS);
    await changeLocation("models");
    click(document.querySelector(".storage-choice"), "Annuler");
    expect(document.querySelector(".storage-choice")).toBeNull();
    expect(callsOf("storage_apply")).toEqual([]);
  });

  it.each([
    ["busy", "Arrêtez d’abord le modèle ou le téléchargement en cours."],
    ["space", "Espace insuffisant sur le disque de destination."],
    ["invalid", "Ce dossier ne peut pas être utilisé."],
    ["failed", "Le déplacement a été interrompu. Les fichiers d’origine sont conservés."],
    ["storage", "Le déplacement a été interrompu. Les fichiers d’origine sont conservés."],
    ["toString", "Le déplacement a été interrompu. Les fichiers d’origine sont conservés."],
    [
      "Déplacement refusé : le dossier de destination contient déjà d’autres fichiers sous ces noms : /d/a.gguf. Rien n’a été déplacé.",
      "Déplacement refusé : le dossier de destination contient déjà d’autres fichiers sous ces noms : /d/a.gguf. Rien n’a été déplacé.",
    ],
    [
      "busy: Un serveur de modèle est en marche (a.gguf) : arrête-le avant de déplacer les fichiers. Rien n’a été déplacé.",
      "Un serveur de modèle est en marche (a.gguf) : arrête-le avant de déplacer les fichiers. Rien n’a été déplacé.",
    ],
  ])("a move refused with %s reads %s, stops polling and reloads the status", async (code, text) => {
    let refuse: (error: unknown) => void = () => undefined;
    native.answer = (name) => {
      if (name === "dialog:open") return Promise.resolve("/dest");
      if (name === "storage_prepare") return Promise.resolve(preparation);
      if (name === "storage_apply") return new Promise((_, reject) => (refuse = reject));
      if (name === "storage_migration_status") return Promise.resolve({ active: true, phase: "moving", completed: 0, total: 1 });
      return Promise.resolve(RECORDED_STATUS);
    };
    await changeLocation("models");
    click(document.querySelector(".storage-choice"), "Déplacer les fichiers existants");
    await control.advance(700);
    const before = callsOf("storage_status").length;
    refuse(code);
    await settle(12);
    expect(message()).toBe(text);
    expect(document.querySelector(".storage-choice")).toBeNull();
    expect(callsOf("storage_status").length).toBe(before + 1);
    await control.advance(3500);
    expect(callsOf("storage_migration_status")).toHaveLength(1);
  });

  it("shows why a write failed, with the system's words folded under the details", async () => {
    const sentence = "Les emplacements de stockage n’ont pas pu être enregistrés dans /data/storage-locations.json : un dossier occupe la place du fichier. Rien n’a été modifié.";
    native.answer = (name) => {
      if (name === "dialog:open") return Promise.resolve("/dest");
      if (name === "storage_prepare") return Promise.resolve({ ...preparation, needs_choice: false });
      if (name === "storage_apply") return Promise.reject(`storage: ${sentence}\nDétails techniques : Is a directory`);
      return Promise.resolve(RECORDED_STATUS);
    };
    await changeLocation("models");
    await settle(12);
    const line = document.getElementById("storageMessage");
    expect(line?.firstChild?.textContent).toBe(sentence);
    expect(line?.querySelector("details pre")?.textContent).toBe("Is a directory");
  });

  it("shows a refused folder's message when the preparation fails", async () => {
    native.answer = (name) =>
      name === "dialog:open" ? Promise.resolve("/") : name === "storage_prepare" ? Promise.reject("invalid") : Promise.resolve(RECORDED_STATUS);
    await changeLocation("models");
    expect(message()).toBe("Ce dossier ne peut pas être utilisé.");
    expect(callsOf("storage_apply")).toEqual([]);
  });
});

// A recorded analysis: one row of every kind.
const RECORDED_AUDIT = {
  valid: 1,
  missing: 1,
  orphans: 1,
  reused: 1,
  old_locations: 2,
  duplicates: 2,
  parts: 1,
  external: 1,
  recoverable_bytes: 5 * MIB,
  warnings: ["Lien ou jonction ignoré : /data/models/link"],
  rows: [
    { kind: "valid", path: "/data/models/a.gguf", name: "a.gguf", bytes: 1 * GIB, note: "valide" },
    { kind: "old_location", path: "/old/b.gguf", name: "b.gguf", bytes: 100, note: "" },
    { kind: "old_location", path: "/old/c.gguf", name: "c.gguf", bytes: 200, note: "" },
    { kind: "missing", path: "/data/models/gone.gguf", name: "gone.gguf", bytes: 7 * GIB, note: "" },
    { kind: "duplicate", path: "/data/models/d.gguf", name: "d.gguf", bytes: 300, note: "" },
    { kind: "duplicate", path: "/old/d.gguf", name: "d.gguf", bytes: 300, note: "" },
    { kind: "reused", path: "/else/e.gguf", name: "e.gguf", bytes: 400, note: "" },
    { kind: "orphan", path: "/data/models/f.gguf", name: "f.gguf", bytes: 500, note: "" },
    { kind: "external", path: "/home/u/.ollama/models/blobs/x.gguf", name: "x.gguf", bytes: 9 * GIB, note: "" },
    { kind: "part", path: "/data/cache/g.gguf.part", name: "g.gguf.part", bytes: 5 * MIB, note: "" },
  ],
};
const STORED = [
  { id: "a", repository: "org/a", file: "a.gguf", bytes: GIB, path: "/data/models/a.gguf" },
  { id: "b", repository: "org/b", file: "b.gguf", bytes: 100, path: "/old/b.gguf" },
  { id: "d", repository: "org/d", file: "d.gguf", bytes: 300, path: "/data/models/d.gguf" },
  { id: "gone", repository: "org/g", file: "gone.gguf", bytes: 7 * GIB, path: "/data/models/gone.gguf" },
];

describe("the model file analysis", () => {
  beforeEach(() => {
    native.answer = (name) => {
      if (name === "storage_model_audit") return Promise.resolve(RECORDED_AUDIT);
      if (name === "model_store_list") return Promise.resolve(STORED);
      return Promise.resolve(RECORDED_STATUS);
    };
  });

  it("sums the head and four figures of a recorded result", () => {
    const head = auditHead(readAudit(RECORDED_AUDIT));
    expect(head.summary).toBe("2 à l’ancien emplacement · 1 externes");
    // a, b, c, both d, e and f: 1 GiB + 1800 bytes
    expect(head.figures).toEqual([
      ["7", "fichiers IA trouvés"],
      ["~1,0 Go", "dans les dossiers MVD"],
      ["1", "téléchargements interrompus"],
      ["4", "éléments à examiner"],
    ]);
    expect(head.note).toBe(
      "Les anciens emplacements restent utilisables. Les doublons possibles ne sont pas des copies confirmées. ~5 Mo de téléchargements interrompus à examiner.",
    );
    expect(auditHead(readAudit({ ...RECORDED_AUDIT, parts: 0 })).note).toMatch(/ Aucun téléchargement interrompu à nettoyer\.$/);
  });

  const row = (path: string): AuditRow => {
    const found = RECORDED_AUDIT.rows.find((r) => r.path === path);
    if (found === undefined) throw new Error(path);
    return found;
  };
  it.each([
    ["/data/models/a.gguf", { view: true, import: false, manage: true, uninstall: true, removePart: false }],
    ["/old/b.gguf", { view: true, import: false, manage: true, uninstall: true, removePart: false }],
    ["/old/c.gguf", { view: true, import: true, manage: false, uninstall: false, removePart: false }],
    ["/data/models/gone.gguf", { view: false, import: false, manage: false, uninstall: false, removePart: false }],
    ["/data/models/d.gguf", { view: true, import: false, manage: false, uninstall: false, removePart: false }],
    ["/old/d.gguf", { view: true, import: true, manage: false, uninstall: false, removePart: false }],
    ["/else/e.gguf", { view: true, import: true, manage: true, uninstall: false, removePart: false }],
    ["/data/models/f.gguf", { view: true, import: true, manage: false, uninstall: false, removePart: false }],
    ["/home/u/.ollama/models/blobs/x.gguf", { view: true, import: false, manage: false, uninstall: false, removePart: false }],
    ["/data/cache/g.gguf.part", { view: true, import: false, manage: false, uninstall: false, removePart: true }],
  ])("the row %s offers %j", (path, expected) => {
    expect(rowActions(row(path), STORED)).toEqual({ copy: true, ...expected });
  });

  it("renders the rows with their labels, the warnings, and the scan button's states", async () => {
    let finish: (value: unknown) => void = () => undefined;
    native.answer = (name) =>
      name === "storage_model_audit" ? new Promise((resolve) => (finish = resolve)) : Promise.resolve(name === "model_store_list" ? STORED : RECORDED_STATUS);
    await refreshStorageStatus();
    const scan = () => document.querySelector<HTMLButtonElement>(".storage-audit-scan");
    const running = runAudit();
    expect(scan()?.textContent).toBe("Scan en cours…");
    expect(scan()?.disabled).toBe(true);
    finish(RECORDED_AUDIT);
    await running;
    expect(scan()?.textContent).toBe("Actualiser l’analyse");
    expect(scan()?.disabled).toBe(false);
    const rows = [...document.querySelectorAll<HTMLElement>(".storage-audit-row")];
    expect(rows.map((r) => r.querySelector(".storage-audit-label")?.textContent)).toEqual([
      "Installé",
      "Ancien emplacement",
      "Ancien emplacement",
      "Fichier manquant",
      "Doublon possible",
      "Doublon possible",
      "Utilisé par MVD",
      "À ajouter",
      "Externe à MVD",
      "Téléchargement interrompu",
    ]);
    expect(buttons(rows[9]?.querySelector(".storage-audit-actions") ?? null)).toEqual([
      "Voir le fichier",
      "Copier le chemin",
      "Supprimer le téléchargement interrompu",
    ]);
    expect(document.querySelector(".storage-audit-warning")?.textContent).toBe("Lien ou jonction ignoré : /data/models/link");
  });

  it("says so when no file was found, and shows a failed scan", async () => {
    native.answer = (name) =>
      Promise.resolve(name === "storage_model_audit" ? { ...RECORDED_AUDIT, rows: [] } : name === "model_store_list" ? [] : RECORDED_STATUS);
    await runAudit();
    expect(document.querySelector("#storageAudit .empty-state")?.textContent).toBe("Aucun fichier IA trouvé dans les emplacements connus.");
    native.answer = (name) => (name === "storage_model_audit" ? Promise.reject("task failed") : Promise.resolve([]));
    await runAudit();
    expect(message()).toBe("Scan impossible : task failed");
  });

  const rowOf = (path: string) => document.querySelector<HTMLElement>(`.storage-audit-row[data-path="${path}"]`);

  it("imports a row, reloads the store and the analysis, and restores the button on a refusal", async () => {
    await runAudit();
    native.answer = (name) => (name === "model_store_import" ? Promise.reject("déjà présent") : Promise.resolve(name === "model_store_list" ? STORED : RECORDED_AUDIT));
    click(rowOf("/data/models/f.gguf"), "Ajouter à la bibliothèque");
    expect(rowOf("/data/models/f.gguf")?.querySelector<HTMLButtonElement>(".storage-audit-import")?.textContent).toBe("Ajout en cours…");
    await settle(12);
    expect(message()).toBe("Ajout non terminé : déjà présent");
    expect(rowOf("/data/models/f.gguf")?.querySelector<HTMLButtonElement>(".storage-audit-import")?.textContent).toBe("Ajouter à la bibliothèque");
    native.answer = (name) => Promise.resolve(name === "model_store_list" ? STORED : name === "storage_model_audit" ? RECORDED_AUDIT : null);
    native.calls = [];
    let libraryRefreshed = 0;
    provideFunctions({ refreshModelStore: () => void (libraryRefreshed += 1) });
    click(rowOf("/data/models/f.gguf"), "Ajouter à la bibliothèque");
    await settle(20);
    expect(native.calls[0]).toEqual(["model_store_import", { path: "/data/models/f.gguf" }]);
    expect(callsOf("storage_model_audit")).toHaveLength(1);
    // The library (and the agent's GPU options with it) follows the import.
    expect(libraryRefreshed).toBe(1);
    expect(message()).toBe("Modèle ajouté à la bibliothèque. Le fichier reste dans son dossier actuel.");
  });

  it("confirms an uninstall under the row with the roles it clears, and waits for a running request", async () => {
    pageState.codingModel = "/data/models/a.gguf";
    pageState.fastModel = "/data/models/a.gguf";
    await runAudit();
    click(rowOf("/data/models/a.gguf"), "Désinstaller");
    const confirm = rowOf("/data/models/a.gguf")?.querySelector(".storage-audit-confirm");
    expect(confirm?.querySelector("p")?.textContent).toBe(
      "Supprimer ce fichier du disque ? Ce modèle est configuré pour Agent, Rapide. Ces rôles seront retirés.",
    );
    pageState.sending = true;
    click(confirm ?? null, "Désinstaller");
    await settle();
    expect(message()).toBe("Attendez la fin de la tâche avant de désinstaller.");
    expect(callsOf("model_store_delete")).toEqual([]);

    pageState.sending = false;
    native.answer = (name) => {
      if (name === "model_store_delete") return Promise.resolve({ removed_files: ["/data/models/a.gguf"], removed_bytes: GIB });
      if (name === "model_store_list") return Promise.resolve(STORED.slice(1));
      if (name === "storage_model_audit") return Promise.resolve(RECORDED_AUDIT);
      return Promise.resolve(RECORDED_STATUS);
    };
    click(rowOf("/data/models/a.gguf")?.querySelector(".storage-audit-confirm") ?? null, "Désinstaller");
    await settle(30);
    expect(callsOf("model_store_delete")[0]?.[1]).toEqual({ id: "a", path: "/data/models/a.gguf" });
    expect(pageState.codingModel).toBe("");
    expect(pageState.fastModel).toBe("");
    expect(message()).toBe("Modèle désinstallé : ~1,0 Go libérés.");
    expect(callsOf("storage_status").length).toBeGreaterThan(0);
  });

  it("shows a row's file through its folder and says so", async () => {
    await runAudit();
    native.calls = [];
    click(rowOf("/data/models/a.gguf"), "Voir le fichier");
    await settle();
    expect(callsOf("storage_open_location").map(([, a]) => a)).toEqual([{ path: "/data/models/a.gguf", create: false }]);
    expect(message()).toBe("Dossier du fichier ouvert dans l’explorateur de fichiers.");
  });

  it("says when the settings could not be saved after the roles were cleared", async () => {
    pageState.visionModel = "/old/b.gguf";
    provideFunctions({ saveRuntimeSettings: () => Promise.reject("disque plein") });
    await runAudit();
    click(rowOf("/old/b.gguf"), "Désinstaller");
    native.answer = (name) =>
      Promise.resolve(
        name === "model_store_delete" ? { removed_files: ["/old/b.gguf"], removed_bytes: 100 } : name === "model_store_list" ? STORED : name === "storage_model_audit" ? RECORDED_AUDIT : RECORDED_STATUS,
      );
    click(rowOf("/old/b.gguf")?.querySelector(".storage-audit-confirm") ?? null, "Désinstaller");
    await settle(30);
    delete pageFunctions.saveRuntimeSettings;
    expect(pageState.visionModel).toBe("");
    expect(message()).toBe("Modèle désinstallé : 100 octets libérés. Configuration à vérifier : disque plein");
  });

  it.each([
    ["/data/models/a.gguf", "library", "a.gguf"],
    ["/else/e.gguf", "settings", ""],
  ])("managing %s opens the %s view", async (path, viewName, search) => {
    document.body.insertAdjacentHTML("beforeend", '<input id="catalogSearch" value="" />');
    shellState.libraryTab = "explore";
    await runAudit();
    click(rowOf(path), "Gérer le modèle");
    expect(pageState.activeView).toBe(viewName);
    expect((document.getElementById("catalogSearch") as HTMLInputElement).value).toBe(search);
    if (viewName === "library") expect(shellState.libraryTab).toBe("foryou");
  });

  it("keeps the roles and says why when the uninstall is refused", async () => {
    pageState.codingModel = "/data/models/a.gguf";
    await runAudit();
    click(rowOf("/data/models/a.gguf"), "Désinstaller");
    native.answer = (name) => (name === "model_store_delete" ? Promise.reject("téléchargement ou déplacement en cours") : Promise.resolve(null));
    click(rowOf("/data/models/a.gguf")?.querySelector(".storage-audit-confirm") ?? null, "Désinstaller");
    await settle();
    expect(message()).toBe("Désinstallation non terminée : téléchargement ou déplacement en cours");
    expect(pageState.codingModel).toBe("/data/models/a.gguf");
  });

  it.each([
    [false, null, ""],
    [true, null, "Téléchargement interrompu supprimé."],
    [true, "hors emplacement MVD, lien ou fichier invalide", "Suppression refusée : hors emplacement MVD, lien ou fichier invalide"],
  ])("removing a part (yes %s, refusal %s) reads %j", async (yes, refusal, text) => {
    await runAudit();
    native.calls = [];
    native.answer = (name) => {
      if (name === "dialog:message") return Promise.resolve(yes);
      if (name === "storage_remove_part") return refusal === null ? Promise.resolve(null) : Promise.reject(refusal);
      return Promise.resolve(name === "model_store_list" ? STORED : name === "storage_model_audit" ? RECORDED_AUDIT : RECORDED_STATUS);
    };
    click(rowOf("/data/cache/g.gguf.part"), "Supprimer le téléchargement interrompu");
    await settle(20);
    expect(callsOf("dialog:message")[0]?.[1]).toMatchObject({
      message:
        "Supprimer ce téléchargement interrompu ? Cette action retire le fichier temporaire du disque.\n\n/data/cache/g.gguf.part",
      buttons: "yes_no",
    });
    expect(callsOf("storage_remove_part").map(([, a]) => a)).toEqual(yes ? [{ path: "/data/cache/g.gguf.part", confirm: true }] : []);
    expect(message()).toBe(text);
  });
});
