// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: { name: string; args: Record<string, unknown> }[] = [];
const answers = new Map<string, () => Promise<unknown>>();
let asked: string[] = [];
let reply = true;
vi.mock("../../src/shell/ipc", () => ({
  invokeCommand: (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    const a = answers.get(name);
    return a ? a() : Promise.resolve(null);
  },
}));
vi.mock("../../src/shell/shell", () => ({
  ask: (text: string) => {
    asked.push(text);
    return Promise.resolve(reply);
  },
}));

const { BACKUP_REDRAW, backupState, backupTime, createBackup, loadBackups, previewBackup, restoreBackup } =
  await import("../../src/models/backups");

const record = (id: string, ms: number, extra: Record<string, unknown> = {}) => ({
  schema: 1,
  id,
  created_at_ms: ms,
  result: "réussi",
  files: [{ name: "conversations.json", sha256: "0".repeat(64), bytes: 1234 }],
  models: [
    { path: "/m/a.gguf", present: true },
    { path: "/m/b.gguf", present: false },
  ],
  secrets: "Identifiants et jeton de recherche non copiés",
  ...extra,
});

function host(): HTMLElement {
  return document.getElementById("manualBackups")!;
}
function texts(selector: string): string[] {
  return [...host().querySelectorAll(selector)].map((n) => n.textContent ?? "");
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("manual backups panel", () => {
  beforeEach(() => {
    document.body.innerHTML = '<section id="storageConfigurations"><div id="manualBackups"></div></section>';
    calls.length = 0;
    answers.clear();
    asked = [];
    reply = true;
    Object.assign(backupState, {
      loaded: false,
      creating: false,
      restoring: false,
      last: null,
      items: [],
      listError: "",
      notice: "",
      preview: null,
      previewError: "",
    });
  });

  it("shows the last backup, the list newest first and the empty and failed states", async () => {
    const cases: { what: string; answer: () => Promise<unknown>; last: string; rows: string[] }[] = [
      {
        what: "two backups",
        answer: () =>
          Promise.resolve({ last: record("2", 1_700_000_100_000), items: [record("2", 1_700_000_100_000), record("1", 1_700_000_000_000)] }),
        last: `Dernière sauvegarde réussie : ${backupTime(1_700_000_100_000)} · réussi`,
        rows: ["2", "1"],
      },
      { what: "none", answer: () => Promise.resolve({ last: null, items: [] }), last: "Aucune sauvegarde réussie enregistrée.", rows: [] },
      { what: "failure", answer: () => Promise.reject(new Error("Permission denied")), last: "Aucune sauvegarde réussie enregistrée.", rows: [] },
    ];
    for (const c of cases) {
      answers.set("manual_backup_list", c.answer);
      await loadBackups();
      expect(texts(".backup-title"), c.what).toEqual(["Sauvegardes manuelles"]);
      expect(texts(".backup-last"), c.what).toEqual([c.last]);
      expect([...host().querySelectorAll<HTMLElement>(".backup-row")].map((r) => r.dataset["id"]), c.what).toEqual(c.rows);
    }
    expect(texts(".backup-list-error")).toEqual(["Liste des sauvegardes indisponible : Permission denied"]);
    answers.set("manual_backup_list", () => Promise.resolve({ last: null, items: [] }));
    await loadBackups();
    expect(texts(".backup-empty")).toEqual(["Aucune sauvegarde disponible."]);
    expect(backupTime(0)).toBe(new Date(0).toLocaleString("fr-FR"));
  });

  it("disables the button while a backup is made and reports the outcome", async () => {
    let finish: (v: unknown) => void = () => {};
    answers.set("manual_backup_create", () => new Promise((r) => (finish = r)));
    answers.set("manual_backup_list", () => Promise.resolve({ last: null, items: [] }));
    const running = createBackup();
    const button = host().querySelector<HTMLButtonElement>(".backup-create")!;
    expect(button.textContent).toBe("Créer une sauvegarde");
    expect(button.disabled).toBe(true);
    await createBackup(); // ignored while the first runs
    expect(calls.filter((c) => c.name === "manual_backup_create")).toHaveLength(1);
    finish(record("9", 1_700_000_200_000));
    await running;
    expect(host().querySelector<HTMLButtonElement>(".backup-create")!.disabled).toBe(false);
    expect(texts(".backup-notice")).toEqual([`Sauvegarde réussie · ${backupTime(1_700_000_200_000)}`]);

    answers.set("manual_backup_create", () => Promise.reject(new Error("No space left on device")));
    await createBackup();
    expect(texts(".backup-notice")).toEqual(["Sauvegarde impossible : No space left on device"]);
  });

  it("previews files, models and secrets, or says why not", async () => {
    answers.set("manual_backup_preview", () => Promise.resolve(record("5", 1)));
    await previewBackup("5");
    expect(calls.at(-1)).toEqual({ name: "manual_backup_preview", args: { id: "5" } });
    expect(texts(".backup-preview-files li")).toEqual([`conversations.json · ${(1234).toLocaleString("fr-FR")} octets`]);
    expect(texts(".backup-preview-models li")).toEqual(["/m/a.gguf · fichier présent", "/m/b.gguf · fichier manquant"]);
    expect(texts(".backup-preview-secrets")).toEqual([
      "Identifiants et jeton de recherche non copiés. Les poids ne sont pas copiés.",
    ]);

    answers.set("manual_backup_preview", () => Promise.resolve(record("6", 1, { files: [], models: [] })));
    await previewBackup("6");
    expect(texts(".backup-preview-files li")).toEqual(["Aucun fichier copié"]);
    expect(texts(".backup-preview-models li")).toEqual(["Aucune référence de modèle"]);

    answers.set("manual_backup_preview", () => Promise.reject(new Error("intégrité invalide : conversations.json")));
    await previewBackup("6");
    expect(texts(".backup-preview-error")).toEqual(["Aperçu impossible : intégrité invalide : conversations.json"]);
    expect(texts(".backup-preview")).toEqual([]);
  });

  it("restores only after the question and reads the list again", async () => {
    answers.set("manual_backup_list", () => Promise.resolve({ last: null, items: [record("5", 1)] }));
    answers.set("manual_backup_restore", () => Promise.resolve("avant-restauration-5-77"));
    reply = false;
    await restoreBackup("5");
    expect(asked).toEqual([
      "Une copie de l’état actuel sera créée avant la restauration. Une sauvegarde invalide n’écrase rien. Continuer ?",
    ]);
    expect(calls).toEqual([]);

    reply = true;
    await restoreBackup("5");
    expect(calls.map((c) => c.name)).toEqual(["manual_backup_restore", "manual_backup_list"]);
    expect(calls[0]!.args).toEqual({ id: "5" });
    expect(texts(".backup-notice")).toEqual(["Restauration terminée. État précédent conservé : avant-restauration-5-77"]);

    answers.set("manual_backup_restore", () => Promise.reject(new Error("sauvegarde introuvable")));
    await restoreBackup("5");
    expect(texts(".backup-notice")).toEqual(["Restauration arrêtée : sauvegarde introuvable"]);
  });

  it("draws into a host that appears later, and nowhere without one", async () => {
    document.body.innerHTML = "<div id='other'></div>";
    answers.set("manual_backup_list", () => Promise.resolve({ last: null, items: [record("3", 1)] }));
    document.dispatchEvent(new Event(BACKUP_REDRAW));
    await flush();
    expect(document.body.innerHTML).toBe("<div id='other'></div>".replace(/'/g, '"'));
    document.body.innerHTML = '<div id="manualBackups"></div>';
    document.dispatchEvent(new Event(BACKUP_REDRAW));
    await flush();
    await flush();
    expect([...host().querySelectorAll<HTMLElement>(".backup-row")].map((r) => r.dataset["id"])).toEqual(["3"]);
  });
});
