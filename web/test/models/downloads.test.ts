// @vitest-environment happy-dom
// The download panels with the native side stubbed: the progress texts, the
// status line, the progress panel per phase, and the installation queue of
// a catalog model or profile against a small stand-in of the download and
// store commands (a file is stored once its download is polled, unless the
// test makes it fail).
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { CatalogModelView, CatalogProfileView } from "../../src/models/catalog";
import {
  DOWNLOAD_EVENT,
  type DownloadStatus,
  bindDownloads,
  modelInstallPlan,
  profileInstallPlan,
  progressText,
  readDownloadStatus,
  refreshModelStore,
  renderDownloadStatus,
  renderProgressPanel,
  runInstallPlan,
  sameRepositoryFile,
  startDownload,
  statusLine,
  useTimers,
} from "../../src/models/downloads";
import { decimalSize, decimalSpeed, remaining } from "../../src/shell/figures";
import { pageState } from "../../src/shell/state";
import { manualTimers, settle } from "../manual-timers";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const status = (fields: Partial<DownloadStatus>): DownloadStatus => ({ ...readDownloadStatus({}), ...fields });

describe("progress texts", () => {
  it.each([
    [999, "999 o"],
    [1_000, "1 Ko"],
    [1_499, "1 Ko"],
    [999_999, "1000 Ko"],
    [1_500_000, "1,5 Mo"],
    [2_500_000_000, "2,5 Go"],
  ])("size %d is %s", (bytes, text) => expect(decimalSize(bytes)).toBe(text));

  it.each([
    [999, "999 o/s"],
    [1_500, "2 Ko/s"],
    [2_340_000, "2,3 Mo/s"],
  ])("speed %d is %s", (rate, text) => expect(decimalSpeed(rate)).toBe(text));

  it.each([
    [59, "~59 s"],
    [60, "~1 min"],
    [0.4, "~1 s"],
    [3_599, "~60 min"],
  ])("remaining %d s is %s", (seconds, text) => expect(remaining(seconds)).toBe(text));

  it("shows the share, the speed and the time left with a total", () => {
    const p = progressText(status({ completed: 500_000_000, total: 2_000_000_000, bytes_per_sec: 10_000_000 }));
    expect(p).toEqual({ percent: 25, line: "500,0 Mo / 2,0 Go · 10,0 Mo/s", remaining: "~3 min" });
  });

  it("shows the bytes received and no share without a total", () => {
    expect(progressText(status({ completed: 4_200, total: 0, bytes_per_sec: 800 }))).toEqual({
      percent: null,
      line: "4 Ko téléchargés · 800 o/s",
      remaining: null,
    });
  });

  it.each([
    [{ phase: "downloading", completed: 1_000, total: 4_000 }, "Téléchargement… — 1 Ko / 4 Ko — 25 %"],
    [{ phase: "failed", completed: 10, total: 0, detail: "Vérification du fichier : l’empreinte ne correspond pas." }, "Vérification du fichier : l’empreinte ne correspond pas. — 10 o téléchargés"],
    [{ phase: "failed", completed: 10, total: 0 }, "Échec — 10 o téléchargés"],
    [{ phase: "something", completed: 0 }, "En attente — 0 o téléchargés"],
  ])("status line of %j", (fields, line) => expect(statusLine(status(fields))).toBe(line));
});

describe("the repository and file rule", () => {
  it.each([
    ["Org/Repo", "Model.GGUF", "org/repo", "model.gguf", true],
    ["org/a", "mmproj.gguf", "org/b", "mmproj.gguf", false],
    ["local", "x.gguf", "local", "x.gguf", false],
    ["", "x.gguf", "", "x.gguf", false],
    ["org/repo", "x.gguf", "org/repo", "y.gguf", false],
    ["org/é", "x.gguf", "org/É", "x.gguf", false],
  ])("%s %s against %s %s: %s", (ra, fa, rb, fb, same) => expect(sameRepositoryFile(ra, fa, rb, fb)).toBe(same));
});

describe("the progress panel", () => {
  beforeEach(() => {
    document.body.innerHTML = '<div id="downloadProgress" hidden></div>';
  });
  const panel = () => document.getElementById("downloadProgress") as HTMLElement;
  const buttons = () => [...panel().querySelectorAll("button")].map((b) => b.textContent);

  it.each([
    [{ phase: "downloading", completed: 1_000, total: 2_000, bytes_per_sec: 500, file: "m.gguf" }, ["Annuler"], "Temps restant : ~2 s"],
    [{ phase: "cancelled", completed: 1_000, total: 2_000, bytes_per_sec: 500 }, ["Reprendre", "Supprimer"], null],
    [{ phase: "cancelled", completed: 0 }, [], null],
    [{ phase: "failed", completed: 3, detail: "Espace disque insuffisant." }, [], null],
    [{ phase: "available", completed: 2_000, total: 2_000 }, [], null],
  ])("%j", (fields, wanted, eta) => {
    renderProgressPanel(status(fields));
    expect(panel().hidden).toBe(false);
    expect(buttons()).toEqual(wanted);
    expect(panel().querySelector(".download-progress-eta")?.textContent ?? null).toBe(eta);
    // The speed is left out once the download is over.
    if (fields.phase !== "downloading") expect(panel().textContent).not.toContain("/s");
  });

  it("keeps its button and its texts across polls that say the same, and the button across progress", () => {
    renderProgressPanel(status({ phase: "downloading", completed: 1_000, total: 4_000, bytes_per_sec: 500, file: "m.gguf" }));
    const cancel = panel().querySelector("button");
    const line = panel().querySelector(".download-progress-line");
    renderProgressPanel(status({ phase: "downloading", completed: 1_000, total: 4_000, bytes_per_sec: 500, file: "m.gguf" }));
    expect(panel().querySelector(".download-progress-line")).toBe(line);
    renderProgressPanel(status({ phase: "downloading", completed: 2_000, total: 4_000, bytes_per_sec: 500, file: "m.gguf" }));
    expect(panel().querySelector("progress")?.getAttribute("value") ?? String((panel().querySelector("progress") as HTMLProgressElement).value)).toBe("50");
    expect(panel().querySelector("button")).toBe(cancel);
    renderProgressPanel(status({ phase: "cancelled", completed: 2_000, total: 4_000, file: "m.gguf" }));
    const resume = panel().querySelector("button");
    expect(resume?.textContent).toBe("Reprendre");
    renderProgressPanel(status({ phase: "cancelled", completed: 2_000, total: 4_000, file: "m.gguf" }));
    expect(panel().querySelector("button")).toBe(resume);
  });

  it.each([
    ["removed once the user said yes", true, () => Promise.resolve(null), [], "Téléchargement interrompu supprimé."],
    ["kept when the user said no", false, () => Promise.resolve(null), ["Reprendre", "Supprimer"], null],
    ["kept with the refusal's words", true, () => Promise.reject(new Error("téléchargement ou déplacement en cours")), ["Reprendre", "Supprimer"], "Suppression refusée : téléchargement ou déplacement en cours"],
  ] as const)("a cancelled download's partial file is %s, from the panel's Supprimer", async (_title, yes, removal, after, note) => {
    native.calls.length = 0;
    native.answer = (name) => (name === "dialog:message" ? Promise.resolve(yes) : name === "model_download_remove_partial" ? removal() : Promise.resolve(null));
    const cancelled = status({ phase: "cancelled", completed: 800_000_000, total: 1_000_000_000, repository: "org/removal", file: `m-${String(yes)}-${String(note)}.gguf` });
    await renderDownloadStatus(cancelled);
    const remove = [...panel().querySelectorAll("button")].find((b) => b.textContent === "Supprimer");
    remove?.click();
    await vi.waitFor(() => expect(native.calls.some(([n]) => n === "dialog:message")).toBe(true));
    await settle();
    expect(calls("model_download_remove_partial")).toEqual(yes ? [{ repository: "org/removal", file: cancelled.file }] : []);
    expect(buttons()).toEqual(after);
    expect(panel().querySelector(".download-progress-partial")?.textContent ?? null).toBe(note);
  });

  it("removes a partial file once however often Supprimer is pressed meanwhile", async () => {
    native.calls.length = 0;
    let answerRemoval: (value: unknown) => void = () => undefined;
    native.answer = (name) =>
      name === "dialog:message" ? Promise.resolve(true) : name === "model_download_remove_partial" ? new Promise((r) => (answerRemoval = r)) : Promise.resolve(null);
    await renderDownloadStatus(status({ phase: "cancelled", completed: 5, total: 10, repository: "org/removal", file: "twice.gguf" }));
    const remove = () => [...panel().querySelectorAll("button")].find((b) => b.textContent === "Supprimer");
    remove()?.click();
    await vi.waitFor(() => expect(calls("model_download_remove_partial")).toHaveLength(1));
    expect(remove()?.disabled).toBe(true);
    remove()?.click();
    answerRemoval(null);
    await vi.waitFor(() => expect(panel().querySelector(".download-progress-partial")?.textContent).toBe("Téléchargement interrompu supprimé."));
    await settle();
    expect(calls("model_download_remove_partial")).toHaveLength(1);
    expect(buttons()).toEqual([]);
  });

  it("names the file or says Téléchargement, and shows the failure", () => {
    renderProgressPanel(status({ phase: "failed", completed: 0 }));
    expect(panel().querySelector(".download-progress-file")?.textContent).toBe("Téléchargement");
    expect(panel().querySelector(".download-progress-error")?.textContent).toBe("Échec");
    expect(panel().querySelector("progress")).toBeNull();
  });

  it("folds the program's words of a failure under its sentence, in the panel and out of the status line", () => {
    const detail = "Le hub a renvoyé le téléchargement d’adresse en adresse plus de trois fois : le téléchargement est arrêté.\nDétails techniques : redirect limit";
    renderProgressPanel(status({ phase: "failed", completed: 0, detail, file: "m.gguf" }));
    const error = panel().querySelector(".download-progress-error");
    expect(error?.firstChild?.textContent).toBe("Le hub a renvoyé le téléchargement d’adresse en adresse plus de trois fois : le téléchargement est arrêté.");
    const folded = error?.querySelector("details.failure-details");
    expect(folded?.hasAttribute("open")).toBe(false);
    expect(folded?.querySelector("summary")?.textContent).toBe("Détails techniques");
    expect(folded?.querySelector("pre")?.textContent).toBe("redirect limit");
    expect(statusLine(status({ phase: "failed", completed: 0, detail, file: "m.gguf" }))).not.toContain("redirect limit");
  });

  it("shows what a finished download has to say, and nothing when it has nothing", () => {
    const notice = "Le fichier « m.gguf » déjà présent n’était pas la copie vérifiée du modèle : mis de côté.";
    renderProgressPanel(status({ phase: "available", completed: 2, total: 2, detail: notice }));
    expect(panel().querySelector(".download-progress-notice")?.textContent).toBe(notice);
    expect(panel().querySelector(".download-progress-error")).toBeNull();
    renderProgressPanel(status({ phase: "available", completed: 2, total: 2 }));
    expect(panel().querySelector(".download-progress-notice")).toBeNull();
  });

  it("is emptied and hidden when nothing was started", () => {
    renderProgressPanel(status({ phase: "downloading", completed: 1, total: 2 }));
    expect(panel().querySelector("progress")?.getAttribute("value") ?? String((panel().querySelector("progress") as HTMLProgressElement).value)).toBe("50");
    renderProgressPanel(status({ phase: "" }));
    expect(panel().hidden).toBe(true);
    expect(panel().childElementCount).toBe(0);
  });
});

// --- the queue against a stand-in of the native side ---------------------------------

interface Stored {
  id: string;
  repository: string;
  file: string;
  bytes: number;
  path: string;
}

let stored: Stored[] = [];
let failing = new Set<string>();
let current = { repository: "", file: "" };

function storedAt(repository: string, file: string): Stored {
  return { id: `${repository}/${file}`, repository, file, bytes: 1, path: `/store/${repository}/${file}` };
}

function fakeNative(name: string, args: Record<string, unknown>): Promise<unknown> {
  const base = { completed: 0, total: null, percent: null, detail: "", bytes_per_sec: null, eta_seconds: null };
  if (name === "model_download_start") {
    current = { repository: String(args["repository"]), file: String(args["file"]) };
    return Promise.resolve({ ...base, phase: "downloading", ...current });
  }
  if (name === "model_download_status") {
    if (failing.has(current.file)) return Promise.resolve({ ...base, phase: "failed", detail: "coupure", ...current });
    if (!stored.some((s) => s.repository === current.repository && s.file === current.file)) stored.push(storedAt(current.repository, current.file));
    return Promise.resolve({ ...base, phase: "available", ...current });
  }
  if (name === "model_store_list") return Promise.resolve(stored.map((s) => ({ ...s })));
  return Promise.resolve(null);
}

const calls = (name: string) => native.calls.filter(([n]) => n === name).map(([, a]) => a);
const started = () => calls("model_download_start").map((a) => `${String(a["repository"])}/${String(a["file"])}`);

function catalogModel(repository: string, fields: Partial<CatalogModelView> = {}): CatalogModelView {
  return {
    catalog_id: repository,
    family: "",
    display_name: repository,
    description_key: "",
    parameter_class: "",
    selected_file: "model-Q4_K_M.gguf",
    selected_quant: "Q4_K_M",
    selected_bytes: 1_000,
    installed: false,
    missing_bytes: 1_500,
    fit: "",
    context_auto: 0,
    license: "",
    in_catalog: true,
    variants: [
      { file: "model-Q8_0.gguf", quant: "Q8_0", bytes: 2_000, fit: "", context_auto: 0, installed: false, installed_path: "" },
      { file: "model-Q4_K_M.gguf", quant: "Q4_K_M", bytes: 1_000, fit: "", context_auto: 0, installed: false, installed_path: "" },
    ],
    repository,
    companion_file: "mmproj-F16.gguf",
    companion_bytes: 500,
    candidate_roles: ["agent", "vision"],
    ...fields,
  };
}

let timers = manualTimers();

async function install(plan: ReturnType<typeof profileInstallPlan> | null, free = 1e12): Promise<void> {
  await refreshModelStore();
  if (plan === null) throw new Error("no plan");
  await runInstallPlan(plan, free);
  // Each file is polled once to its end; a few more ticks change nothing.
  for (let i = 0; i < 5; i += 1) await timers.advance(800);
  await settle();
}

describe("the installation queue", () => {
  beforeEach(() => {
    document.body.innerHTML = '<span id="hfDownloadStatus"></span><div id="catalogQueue"></div><div id="downloadProgress"></div>';
    timers = manualTimers();
    useTimers(timers.timers);
    native.calls.length = 0;
    native.answer = fakeNative;
    stored = [];
    failing = new Set();
    pageState.hfPhase = "";
    pageState.hfTimer?.stop();
    pageState.hfTimer = null;
    pageState.downloadQueue = [];
    pageState.suggestAssociate = null;
    pageState.storedModels = [];
  });

  it("downloads the chosen variant, then its projector, and binds the pair", async () => {
    const plan = modelInstallPlan(catalogModel("org/a"));
    expect(plan?.entries.map((e) => [e.file, e.role])).toEqual([
      ["model-Q4_K_M.gguf", "agent"],
      ["mmproj-F16.gguf", "vision"],
    ]);
    expect(plan?.neededBytes).toBe(1_500);
    await install(plan);
    expect(started()).toEqual(["org/a/model-Q4_K_M.gguf", "org/a/mmproj-F16.gguf"]);
    expect(calls("model_projector_associate")).toEqual([
      { modelPath: "/store/org/a/model-Q4_K_M.gguf", projectorPath: "/store/org/a/mmproj-F16.gguf" },
    ]);
    expect(pageState.downloadQueue).toEqual([]);
    expect(document.getElementById("catalogQueue")?.textContent).toContain("Installé");
  });

  it.each([
    ["Identifiant de modèle refusé.", "Échec — Identifiant de modèle refusé."],
    [
      "Échec. Disque plein : impossible d'enregistrer les projecteurs associés aux modèles.",
      "Échec. Disque plein : impossible d'enregistrer les projecteurs associés aux modèles.",
    ],
  ])("says a refused binding once (%s)", async (refusal, shown) => {
    native.answer = (name, args) =>
      name === "model_projector_associate" ? Promise.reject(refusal) : fakeNative(name, args);
    await install(modelInstallPlan(catalogModel("org/a")));
    expect(calls("model_projector_associate")).toHaveLength(1);
    expect(document.getElementById("catalogQueue")?.textContent).toContain(shown);
    expect(document.getElementById("catalogQueue")?.textContent).not.toContain("Échec — Échec");
  });

  it("downloads only the model when the projector is stored, and still binds the pair", async () => {
    stored = [storedAt("org/a", "mmproj-F16.gguf")];
    await install(modelInstallPlan(catalogModel("org/a")));
    expect(started()).toEqual(["org/a/model-Q4_K_M.gguf"]);
    expect(calls("model_projector_associate")).toHaveLength(1);
  });

  it("starts nothing when both files are stored", async () => {
    stored = [storedAt("org/a", "model-Q4_K_M.gguf"), storedAt("ORG/A", "MMPROJ-F16.GGUF")];
    await install(modelInstallPlan(catalogModel("org/a")));
    expect(started()).toEqual([]);
    expect(calls("model_projector_associate")).toEqual([]);
  });

  it("drops the rest of the queue and binds nothing after a failure", async () => {
    failing = new Set(["model-Q4_K_M.gguf"]);
    await install(modelInstallPlan(catalogModel("org/a")));
    expect(started()).toEqual(["org/a/model-Q4_K_M.gguf"]);
    expect(calls("model_projector_associate")).toEqual([]);
    expect(pageState.downloadQueue).toEqual([]);
    expect(pageState.suggestAssociate).toBeNull();
  });

  it("stops a profile's queue at the file that failed", async () => {
    const profile: CatalogProfileView = {
      id: "balanced",
      residency: "",
      fit_reason: "",
      missing_bytes: 10,
      estimated_ram_bytes: 0,
      estimated_vram_bytes: 0,
      roles: [["vision", { display_name: "V", file: "v.gguf", repository: "org/v", companion_file: "mmproj.gguf" }]],
      queue: [
        { repository: "org/f", file: "f.gguf", role: "front", bytes: 1, installed: false },
        { repository: "org/v", file: "v.gguf", role: "vision", bytes: 1, installed: false },
        { repository: "org/v", file: "mmproj.gguf", role: "vision", bytes: 1, installed: false },
      ],
    };
    failing = new Set(["v.gguf"]);
    await install(profileInstallPlan(profile));
    expect(started()).toEqual(["org/f/f.gguf", "org/v/v.gguf"]);
    expect(calls("model_projector_associate")).toEqual([]);
  });

  it.each([
    [1_500 + 67_108_864, true],
    [1_500 + 67_108_863, false],
  ])("with %d bytes free the queue starts: %s", async (free, starts) => {
    await install(modelInstallPlan(catalogModel("org/a")), free);
    expect(started().length > 0).toBe(starts);
    if (!starts) expect(document.getElementById("hfDownloadStatus")?.textContent).toBe("Espace disque insuffisant pour cette installation.");
  });

  it("gives each of two models its own projector when both projectors share one name", async () => {
    await install(modelInstallPlan(catalogModel("org/a")));
    await install(modelInstallPlan(catalogModel("org/b")));
    expect(started()).toEqual([
      "org/a/model-Q4_K_M.gguf",
      "org/a/mmproj-F16.gguf",
      "org/b/model-Q4_K_M.gguf",
      "org/b/mmproj-F16.gguf",
    ]);
    expect(calls("model_projector_associate")).toEqual([
      { modelPath: "/store/org/a/model-Q4_K_M.gguf", projectorPath: "/store/org/a/mmproj-F16.gguf" },
      { modelPath: "/store/org/b/model-Q4_K_M.gguf", projectorPath: "/store/org/b/mmproj-F16.gguf" },
    ]);
  });

  it("starts nothing while a download runs", async () => {
    pageState.hfPhase = "downloading";
    await runInstallPlan(modelInstallPlan(catalogModel("org/a")) as NonNullable<ReturnType<typeof modelInstallPlan>>, 1e12);
    expect(started()).toEqual([]);
  });
});

describe("the download form", () => {
  let statuses: unknown[] = [];
  beforeEach(() => {
    document.body.innerHTML =
      '<input id="hfRepoInput" /><input id="hfFileInput" /><button id="hfDownloadBtn"></button><button id="hfCancelBtn" hidden></button><span id="hfDownloadStatus"></span>';
    timers = manualTimers();
    useTimers(timers.timers);
    native.calls.length = 0;
    pageState.hfPhase = "";
    pageState.hfTimer?.stop();
    pageState.hfTimer = null;
    statuses = [];
    native.answer = (name) => {
      if (name === "model_download_start") return Promise.resolve({ phase: "pending", completed: 0, repository: "o/r", file: "m.gguf" });
      if (name === "model_download_status") {
        const next = statuses.shift();
        return next instanceof Error ? Promise.reject(next.message) : Promise.resolve(next);
      }
      return Promise.resolve([]);
    };
  });
  const polls = () => native.calls.filter(([n]) => n === "model_download_status").length;
  const line = () => document.getElementById("hfDownloadStatus")?.textContent;
  const cancelShown = () => !(document.getElementById("hfCancelBtn") as HTMLElement).hidden;

  it("polls every 800 ms while active, with one timer, and stops when idle", async () => {
    statuses = [
      { phase: "downloading", completed: 500, total: 1_000, bytes_per_sec: 250 },
      { phase: "available", completed: 1_000, total: 1_000 },
    ];
    await startDownload(" o/r ", " m.gguf ");
    await startDownload("o/r", "m.gguf");
    expect(native.calls[0]).toEqual(["model_download_start", { repository: "o/r", file: "m.gguf" }]);
    expect(cancelShown()).toBe(true);
    await timers.advance(800);
    expect(polls()).toBe(1);
    expect(line()).toBe("Téléchargement… — 500 o / 1 Ko · 250 o/s — 50 %");
    await timers.advance(800);
    expect(line()).toBe("Terminé — 1 Ko / 1 Ko — 100 %");
    expect(cancelShown()).toBe(false);
    await timers.advance(8_000);
    expect(polls()).toBe(2);
  });

  it("says that a transfer receiving nothing for 15 s waits for data, and its Réessayer starts the file again", async () => {
    document.body.insertAdjacentHTML("beforeend", '<div id="downloadProgress"></div>');
    const still = { phase: "downloading", completed: 500, total: 1_000, bytes_per_sec: 250, repository: "o/r", file: "m.gguf" };
    statuses = Array.from({ length: 40 }, () => still);
    await startDownload("o/r", "m.gguf");
    await timers.advance(14_400);
    expect(line()).toBe("Téléchargement… — 500 o / 1 Ko · 250 o/s — 50 %");
    expect(document.querySelector("#downloadProgress .download-retry")).toBeNull();
    await timers.advance(1_600);
    expect(line()).toBe("En attente de données — 500 o / 1 Ko — 50 %");
    const panel = document.getElementById("downloadProgress") as HTMLElement;
    expect(panel.querySelector(".download-progress-stalled")?.textContent).toBe("En attente de données");
    expect(panel.querySelector(".download-progress-eta")).toBeNull();
    // Bytes that move again end the wait.
    statuses.unshift({ ...still, completed: 600 });
    await timers.advance(800);
    expect(line()).toBe("Téléchargement… — 600 o / 1 Ko · 250 o/s — 60 %");
    await timers.advance(16_000);
    native.calls.length = 0;
    native.answer = (name) =>
      Promise.resolve(name === "model_download_cancel" ? { ...still, phase: "cancelled", completed: 600 } : { phase: "resuming", completed: 600, repository: "o/r", file: "m.gguf" });
    (panel.querySelector(".download-retry") as HTMLElement).click();
    await settle(20);
    expect(native.calls.map(([n]) => n)).toEqual(["model_download_cancel", "model_download_start"]);
    expect(native.calls[1]?.[1]).toEqual({ repository: "o/r", file: "m.gguf" });
    expect(line()).toBe("Reprise… — 600 o téléchargés");
  });

  it("offers Réessayer on a failed transfer, which starts the same file", async () => {
    document.body.insertAdjacentHTML("beforeend", '<div id="downloadProgress"></div>');
    statuses = [{ phase: "failed", completed: 10, detail: "Connexion perdue.", repository: "o/r", file: "m.gguf" }];
    await startDownload("o/r", "m.gguf");
    await timers.advance(800);
    const retry = document.querySelector("#downloadProgress .download-retry") as HTMLElement;
    expect(retry.textContent).toBe("Réessayer");
    native.calls.length = 0;
    retry.click();
    await settle(20);
    expect(native.calls).toEqual([["model_download_start", { repository: "o/r", file: "m.gguf" }]]);
  });

  it("stops on a failed poll", async () => {
    statuses = [new Error("gone")];
    await startDownload("o/r", "m.gguf");
    await timers.advance(8_000);
    expect(polls()).toBe(1);
  });

  it("asks again when its start meets the last transfer's task still ending, and tells only its own start", async () => {
    const told: string[] = [];
    const listen = (event: Event) => told.push((event as CustomEvent<{ phase: string }>).detail.phase);
    document.addEventListener(DOWNLOAD_EVENT, listen);
    // The last transfer's words: cancelled, failed, another file installed.
    const answers = [
      { phase: "cancelled", file: "m.gguf" },
      { phase: "failed", file: "m.gguf" },
      { phase: "available", file: "other.gguf" },
      { phase: "pending", file: "m.gguf" },
    ];
    native.answer = (name) =>
      name === "model_download_start" ? Promise.resolve({ ...answers.shift(), completed: 0, repository: "o/r" }) : Promise.resolve(null);
    // The gap between two asks passes at once.
    useTimers({ ...timers.timers, setTimeout: (fn) => (fn(), null) });
    await startDownload("o/r", "m.gguf");
    document.removeEventListener(DOWNLOAD_EVENT, listen);
    expect(native.calls.filter(([n]) => n === "model_download_start")).toHaveLength(4);
    expect(told).toEqual(["pending"]);
    expect(pageState.hfPhase).toBe("pending");
  });

  it("shows a refused start and gives the buttons back", async () => {
    native.answer = () => Promise.reject("Identifiant de modèle refusé.");
    await startDownload("o/r", "m.gguf");
    expect(line()).toBe("Échec — Identifiant de modèle refusé.");
    expect(cancelShown()).toBe(false);
    expect((document.getElementById("hfDownloadBtn") as HTMLButtonElement).disabled).toBe(false);
    await timers.advance(8_000);
    expect(polls()).toBe(0);
  });
});

describe("the installed models after a refresh", () => {
  it("draws each file's measuring buttons and its calibration line, and asks the agent's GPU options", async () => {
    await import("../../src/hardware/multi-gpu");
    // The library redraws its rows when a stored record arrives.
    bindDownloads();
    document.body.innerHTML = `<div id="modelStorage"></div>`;
    pageState.codingModel = "/s/a.gguf";
    native.calls.length = 0;
    native.answer = (name, args) => {
      if (name === "model_store_list")
        return Promise.resolve([
          { id: "a", repository: "o/a", file: "a.gguf", bytes: 1, path: "/s/a.gguf" },
          { id: "b", repository: "o/b", file: "b.gguf", bytes: 1, path: "/s/b.gguf" },
        ]);
      if (name === "model_calibration_status")
        return Promise.resolve({ record: args["modelFile"] === "/s/a.gguf" ? { recommended_context: 8192, recommended_class: "recommended", tiers: [] } : null });
      if (name === "model_gpu_options") return Promise.resolve({ mode: "single", available: false, gpus: [] });
      return Promise.resolve({});
    };
    // A machine with a GPU offers its placements.
    pageState.hardwareGpus = { gpus: [{ id: "nvidia-0", vendor: "nvidia", name: "RTX", vram_bytes: 8e9, compatible: true }] };
    await refreshModelStore();
    await settle();
    const rows = [...document.querySelectorAll<HTMLElement>("#modelStorage .stored-model")];
    expect(rows.map((r) => [...r.querySelectorAll("button")].map((b) => b.textContent))).toEqual([
      ["Utiliser", "Calibrer", "Tester", "Optimiser", "Profils GPU / RAM", "Désinstaller"],
      ["Utiliser", "Calibrer", "Tester", "Optimiser", "Profils GPU / RAM", "Désinstaller"],
    ]);
    expect(rows[0]!.querySelector("[data-calibrate]")?.getAttribute("data-calibrate")).toBe("/s/a.gguf");
    expect(rows[0]!.querySelector("[data-bench-model]")?.getAttribute("data-bench-model")).toBe("/s/a.gguf");
    expect(rows.map((r) => r.querySelector(".calibration-card-result")?.textContent ?? null)).toEqual([
      "Réglage recommandé : Contexte 8K · Recommandé",
      null,
    ]);
    expect(native.calls.filter(([n]) => n === "model_gpu_options")).toEqual([["model_gpu_options", { modelFile: "/s/a.gguf" }]]);
    expect(pageState.agentGpu).toEqual({ mode: "single", available: false, gpus: [] });
    pageState.hardwareGpus = null;
  });

  it("shows a projector as a part of its model, with no model action, and no GPU action without a GPU", async () => {
    bindDownloads();
    document.body.innerHTML = `<div id="modelStorage"></div>`;
    pageState.hardwareGpus = { gpus: [] };
    native.answer = (name) => {
      if (name === "model_store_list")
        return Promise.resolve([
          { id: "p", repository: "ggml-org/gemma-3-4b-it-GGUF", file: "mmproj-model-f16.gguf", bytes: 473_000, path: "/s/ggml-org/gemma-3-4b-it-GGUF/mmproj-model-f16.gguf" },
          { id: "g", repository: "ggml-org/gemma-3-4b-it-GGUF", file: "gemma-3-4b-it-Q4_K_M.gguf", bytes: 2_489_757_856, path: "/s/ggml-org/gemma-3-4b-it-GGUF/gemma-3-4b-it-Q4_K_M.gguf" },
          { id: "q", repository: "o/alone", file: "mmproj-alone.gguf", bytes: 900_000, path: "/s/o/alone/mmproj-alone.gguf" },
        ]);
      return Promise.resolve({ record: null });
    };
    await refreshModelStore();
    await settle();
    const rows = [...document.querySelectorAll<HTMLElement>("#modelStorage > .stored-model")];
    expect(rows.map((r) => r.dataset["path"])).toEqual(["/s/ggml-org/gemma-3-4b-it-GGUF/gemma-3-4b-it-Q4_K_M.gguf", "/s/o/alone/mmproj-alone.gguf"]);
    // The model's own actions, without « Profils GPU / RAM » on this machine.
    expect([...rows[0]!.querySelectorAll(":scope > button")].map((b) => b.textContent)).toEqual(["Utiliser", "Calibrer", "Tester", "Optimiser", "Désinstaller"]);
    const part = rows[0]!.querySelector<HTMLElement>(".stored-model-part")!;
    expect(part.textContent).toBe(`Composant associé${decimalSize(473_000)}Désinstaller`);
    expect(part.querySelector<HTMLElement>(".stored-model-part-name")?.title).toBe("mmproj-model-f16.gguf");
    // A projector without its model is no model either.
    expect([...rows[1]!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Désinstaller"]);
    pageState.hardwareGpus = null;
  });

  it("a failing list keeps the rows it had and shows its text above them, until a list arrives", async () => {
    document.body.innerHTML = `<div id="modelStorage"></div>`;
    const damaged = "L’index de la bibliothèque de modèles est endommagé. Il est conservé tel quel à sa place : /s/index.json. Rien n’y a été écrit.";
    let failing = false;
    native.answer = (name) => {
      if (name === "model_store_list")
        return failing ? Promise.reject(damaged) : Promise.resolve([{ id: "a", repository: "o/a", file: "a.gguf", bytes: 1, path: "/s/a.gguf" }]);
      if (name === "model_gpu_options") return Promise.resolve({ mode: "single", available: false, gpus: [] });
      return Promise.resolve({});
    };
    const texts = () => [...document.querySelectorAll("#modelStorage > *")].map((n) => (n.classList.contains("stored-model") ? "row" : n.textContent));
    await refreshModelStore();
    expect(texts()).toEqual(["row"]);
    failing = true;
    await refreshModelStore();
    expect(texts()).toEqual([damaged, "row"]);
    failing = false;
    await refreshModelStore();
    await settle();
    expect(texts()).toEqual(["row"]);
  });
});
