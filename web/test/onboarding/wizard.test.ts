// @vitest-environment happy-dom
// The first-run wizard with the native side stubbed: the issue texts of the
// download failures, the selection counts, the apply's arguments, and the
// preview walked from the first step to the last, which sends no command
// that installs, probes or writes and finishes with the preview flag.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const { applyArguments, readProposals } = await import("../../src/onboarding/auto-config");
const { readCatalogView } = await import("../../src/models/catalog");
const { downloadIssue, issueText, takeStatus } = await import("../../src/onboarding/install-run");
type FileRow = import("../../src/onboarding/install-run").FileRow;
const { readDownloadStatus } = await import("../../src/models/downloads");
const { translate } = await import("../../src/shell/dictionary");
const { choiceRoles, offeredChoices, profileForUsages, recommendedChoice, selectedCount, selectedText, startOnboarding } = await import(
  "../../src/onboarding/wizard"
);

const profile = (id: string, roles: Record<string, { file: string } | null>) => ({
  id,
  residency: "one",
  fit_reason: "",
  missing_bytes: 1000,
  estimated_ram_bytes: 0,
  estimated_vram_bytes: 0,
  front: roles["front"] ? { display_name: "Petit", repository: "o/petit", file: roles["front"].file, companion_file: "" } : null,
  agent: roles["agent"] ? { display_name: "Code", repository: "o/code", file: roles["agent"].file, companion_file: "" } : null,
  vision: null,
  fast: roles["fast"] ? { display_name: "Petit", repository: "o/petit", file: roles["fast"].file, companion_file: "" } : null,
  queue: [{ repository: "o/petit", file: "petit.gguf", role: "front", installed: false }],
});

const catalogView = {
  models: [],
  profiles: [profile("rapide", { front: { file: "petit.gguf" }, fast: { file: "petit.gguf" } }), profile("balanced", { front: { file: "petit.gguf" }, agent: { file: "code.gguf" } }), profile("max", {})],
  free_disk_bytes: 10_000_000_000,
  storage_root: "",
};

describe("the wizard's texts", () => {
  // A failed download's status as the native side sends it: its sentence
  // (the client's words beneath) and the code beside it. A failed exchange
  // is the hub's on a machine with a network, the network's without one;
  // the code decides, never the words.
  const details = (sentence: string, words: string) => `${sentence}\n${translate("net.details", { detail: words })}`;
  const refused = details(translate("net.connection", { host: "127.0.0.1" }), "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server");
  const unknownName = details(translate("net.name", { host: "huggingface.co" }), "Could not resolve host: huggingface.co");
  const issueOf = (detail: string, code: string, online: boolean): string | null => {
    const rows: FileRow[] = [{ repository: "o/petit", file: "petit.gguf", name: "Petit", bytes: 0, state: "active", line: "", percent: null }];
    const end = takeStatus(rows, { ...readDownloadStatus(null), phase: "failed", repository: "o/petit", file: "petit.gguf", detail, code });
    return end?.kind === "failed" ? downloadIssue(end.code, online) : null;
  };
  it.each([
    [refused, "net.connection", true, "hub"],
    [refused, "net.connection", false, "offline"],
    [details(translate("net.status", { host: "127.0.0.1" }), "HTTP 503 Service Unavailable"), "net.status", true, "hub"],
    [unknownName, "net.name", true, "hub"],
    [unknownName, "net.name", false, "offline"],
    [translate("net.timeout", { host: "cdn-lfs.huggingface.co" }), "net.timeout", true, "hub"],
    ["Aucune donnée reçue depuis 20 s.", "net.silent", true, "hub"],
    [translate("hf.hub_refused", { address: "http://localhost:8089" }), "hf.hub_refused", true, "hub"],
    [translate("hf.redirect_limit"), "hf.redirect_limit", true, "hub"],
    [translate("hf.redirect_refused", { host: "localhost" }), "hf.redirect_refused", false, "hub"],
    [translate("hf.disk"), "hf.disk", true, "disk"],
    [`${translate("hf.fail.install")} (No space left on device)`, "hf.disk", true, "disk"],
    [details(translate("hf.fail.hash"), "sha256 mismatch"), "hf.fail.hash", true, "invalid"],
    [translate("hf.fail.magic"), "hf.fail.magic", true, "invalid"],
    [translate("hf.fail.size"), "hf.fail.size", true, "failed"],
    [translate("hf.fail.install"), "hf.fail.install", true, "failed"],
    [details("Échec", "network unreachable"), "hf.failed", true, "failed"],
  ])("a download failure %j coded %s (online: %s) is the issue %s", (detail, code, online, issue) => {
    expect(issueOf(detail, code, online)).toBe(issue);
  });

  // The words alone decide nothing: the same sentences without their code
  // are the general failure, and a code keeps its issue under any sentence.
  it.each([refused, unknownName, "Aucune donnée reçue depuis 20 s.", translate("hf.hub_refused", { address: "http://x" }), translate("hf.disk"), translate("hf.fail.hash")])(
    "%j without a code is the general failure",
    (detail) => expect(issueOf(detail, "", true)).toBe("failed"),
  );
  it.each([
    ["net.connection", translate("hf.disk"), "hub"],
    ["hf.disk", refused, "disk"],
    ["hf.fail.hash", "Échec", "invalid"],
    ["hf.redirect_limit", "", "hub"],
  ])("the code %s under %j is the issue %s", (code, detail, issue) => expect(issueOf(detail, code, true)).toBe(issue));

  it.each([
    ["disk", "Espace disque insuffisant."],
    ["offline", "Les modèles requis ne sont pas tous installés et le réseau est indisponible."],
    ["hub", "Le hub de modèles (Hugging Face) n’a pas fourni les fichiers : les modèles requis ne sont pas tous installés."],
    ["probe", "La vérification n'a pas certifié ce rôle."],
    ["unknown", "L'installation n'a pas abouti."],
  ])("the issue %s reads %j", (code, text) => {
    expect(issueText(code)).toBe(text);
  });

  it("counts the distinct files a profile installs", () => {
    const profiles = readCatalogView(catalogView)?.profiles ?? [];
    const rapide = { kind: "profile" as const, profile: profiles[0] as (typeof profiles)[number] };
    expect(choiceRoles(rapide).map(([role]) => role)).toEqual(["front", "fast"]);
    expect(selectedCount(rapide)).toBe(1);
    expect(selectedText(1)).toBe("1 IA sélectionnée");
    expect(selectedText(3)).toBe("3 IA sélectionnées");
  });

  it("applies a proposal as the page saw it", () => {
    const p = readProposals([
      { id: "balanced", title: "Équilibré", agent: { name: "Code", catalog_id: "c", path: "/m/code.gguf", file: "code.gguf", installed: true, context: 8192 }, gpu_ids: ["gpu0"] },
    ])[0];
    if (p === undefined) throw new Error("no proposal read");
    expect(applyArguments(p)).toEqual({ proposalId: "balanced", expectedFile: "code.gguf", expectedPath: "/m/code.gguf", expectedGpuIds: ["gpu0"], expectedContext: 8192 });
    expect(readProposals({ not: "a list" })).toEqual([]);
  });
});

describe("the profile step's offer", () => {
  const profiles = readCatalogView(catalogView)?.profiles ?? [];
  const proposal = (id: string, covers: string[]) =>
    readProposals([{ id, title: "Équilibré", agent: { name: id, catalog_id: id, path: "", file: `${id}.gguf`, installed: false, context: 0, covers } }])[0];
  const choices = [proposal("choice:code", ["Code", "Agent"]), proposal("choice:chat", ["Discussion", "Agent"]), proposal("choice:think", ["Raisonnement", "Agent"])].flatMap((p) => p ?? []);

  it.each([
    [["assistant"], []],
    [["coder"], ["choice:code"]],
    [["raisonnement", "coder"], ["choice:code", "choice:think"]],
    [["polyvalent"], ["choice:code", "choice:chat", "choice:think"]],
  ])("the usages %j offer the automatic choices %j", (usages, ids) => {
    expect(offeredChoices(choices, new Set(usages)).map((p) => p.id)).toEqual(ids);
  });

  it("ranks the choices the library judges very slow here after those that fit", () => {
    const view = readCatalogView({
      ...catalogView,
      models: ["choice:code", "choice:chat", "choice:think"].map((id, i) => ({
        catalog_id: id,
        display_name: id,
        fit: i === 0 ? "very_slow" : "recommended",
        variants: [{ file: `${id}.gguf`, fit: i === 2 ? "very_slow" : "", bytes: 1, installed: false }],
      })),
    });
    expect(offeredChoices(choices, new Set(["polyvalent"]), view).map((p) => p.id)).toEqual(["choice:chat", "choice:code", "choice:think"]);
  });

  const all = () => true;
  it.each([
    ["Discussion alone: the most capable profile that fits", ["front"], all, "balanced"],
    ["an Agent: the profile that has one", ["agent"], all, "balanced"],
    ["the agent's file does not fit: the profile that fits", ["front"], (file: string) => file !== "code.gguf", "rapide"],
    ["nothing fits: the lightest that fills the roles", ["front", "agent"], () => false, "balanced"],
  ])("%s", (_what, needs, fits, id) => {
    expect(recommendedChoice(profiles, [], new Set(needs), fits)).toBe(id);
  });

  it("recommends the lighter of two profiles that hold the same files", () => {
    const same = readCatalogView({ ...catalogView, profiles: [profile("balanced", { front: { file: "petit.gguf" } }), profile("max", { front: { file: "petit.gguf" } })] })?.profiles ?? [];
    expect(recommendedChoice(same, [], new Set(["front"]), all)).toBe("balanced");
  });

  it("recommends the first automatic choice when no profile fills a role", () => {
    expect(recommendedChoice([], choices, new Set(["agent"]), all)).toBe("choice:code");
  });
});

describe("a profile as the usages ask for it", () => {
  const full = readCatalogView({
    ...catalogView,
    profiles: [
      {
        ...profile("balanced", { front: { file: "petit.gguf" }, agent: { file: "code.gguf" }, fast: { file: "rapide.gguf" } }),
        vision: { display_name: "Voir", repository: "o/voir", file: "voir.gguf", companion_file: "mmproj.gguf" },
        missing_bytes: 1111,
        queue: [
          { repository: "o/petit", file: "petit.gguf", role: "front", bytes: 1, installed: false },
          { repository: "o/code", file: "code.gguf", role: "agent", bytes: 10, installed: false },
          { repository: "o/voir", file: "voir.gguf", role: "vision", bytes: 100, installed: false },
          { repository: "o/voir", file: "mmproj.gguf", role: "vision", bytes: 200, installed: false },
          { repository: "o/petit", file: "rapide.gguf", role: "fast", bytes: 800, installed: false },
        ],
      },
    ],
  })?.profiles[0];
  if (full === undefined) throw new Error("no profile read");
  const roles = (p: typeof full) => p.roles.filter(([, pick]) => pick !== null).map(([role]) => role);

  it.each([
    [["front", "agent"], ["front", "agent"], ["petit.gguf", "code.gguf"], 11],
    [["front", "vision"], ["front", "vision"], ["petit.gguf", "voir.gguf", "mmproj.gguf"], 301],
    [["agent"], ["agent"], ["code.gguf"], 10],
    [[], ["front", "agent", "vision", "fast"], ["petit.gguf", "code.gguf", "voir.gguf", "mmproj.gguf", "rapide.gguf"], 1111],
  ])("the roles %j keep the roles %j, the files %j and their download", (needs, kept, files, bytes) => {
    const offered = profileForUsages(full, new Set(needs));
    expect(roles(offered)).toEqual(kept);
    expect(offered.queue.map((q) => q.file)).toEqual(files);
    expect(offered.missing_bytes).toBe(bytes);
  });

  it("keeps a file that a kept role shares with a dropped one, and counts only what is missing", () => {
    const shared = {
      ...full,
      roles: full.roles.map(([role, pick]): [string, typeof pick] => [role, role === "agent" && pick !== null ? { ...pick, file: "petit.gguf" } : pick]),
      queue: [
        { repository: "o/petit", file: "petit.gguf", role: "front", bytes: 5, installed: false },
        { repository: "o/voir", file: "voir.gguf", role: "vision", bytes: 100, installed: true },
      ],
    };
    const offered = profileForUsages(shared, new Set(["agent"]));
    expect(offered.queue.map((q) => q.file)).toEqual(["petit.gguf"]);
    expect(offered.missing_bytes).toBe(5);
  });
});

describe("the preview", () => {
  beforeEach(() => {
    document.body.replaceChildren();
    native.calls = [];
    native.answer = (name) => {
      switch (name) {
        case "onboarding_status":
          return Promise.resolve({ required: false, completed_version: 1, existing_install: true, manual_placement: false, preview: true });
        case "model_catalog_view":
          return Promise.resolve(catalogView);
        case "storage_status":
          return Promise.resolve({ categories: [{ category: "models", path: "/home/u/modeles", exists: true }], migration: {} });
        case "auto_config_choices":
        case "model_store_list":
          return Promise.resolve([]);
        default:
          return Promise.resolve({});
      }
    };
  });

  const click = (selector: string) => (document.querySelector(selector) as HTMLElement).click();
  const step = () => document.querySelector("#onboarding .onboard-step.is-current")?.getAttribute("data-step");
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("walks every step without a command that installs, probes or writes", async () => {
    await startOnboarding(true);
    expect(native.calls.find(([n]) => n === "onboarding_status")?.[1]).toEqual({ replay: false, preview: true });
    expect(step()).toBe("hardware");
    expect(document.querySelector("#onboarding .onboard-path")?.textContent).toBe("/home/u/modeles");
    click("#onboarding .onboard-next");
    expect(step()).toBe("usage");
    expect((document.querySelector("#onboarding .onboard-next") as HTMLButtonElement).disabled).toBe(true);
    click('#onboarding .onboard-usage input[value="vision"]');
    click("#onboarding .onboard-next");
    await settle();
    expect(step()).toBe("profile");
    // "Vision" asks for a Discussion and a Vision model: the profile's Agent is not added.
    expect(document.querySelector("#onboarding .onboard-selected")?.textContent).toBe("1 IA sélectionnée");
    (document.querySelector("#onboardingSimulation") as HTMLSelectElement).value = "cancel";
    document.querySelector("#onboardingSimulation")?.dispatchEvent(new Event("change"));
    click("#onboarding .onboard-next");
    await settle();
    expect(step()).toBe("install");
    expect(document.querySelector("#onboarding .onboard-issue-text")?.textContent).toBe("Le téléchargement a été annulé. Les modèles déjà valides sont conservés.");
    (document.querySelector("#onboardingSimulation") as HTMLSelectElement).value = "";
    document.querySelector("#onboardingSimulation")?.dispatchEvent(new Event("change"));
    click("#onboarding .onboard-retry");
    await settle();
    click("#onboarding .onboard-next");
    await settle();
    expect(step()).toBe("verify");
    expect([...document.querySelectorAll("#onboarding .onboard-check")].map((n) => n.getAttribute("data-role"))).toEqual(["front"]);
    click("#onboarding .onboard-next");
    click("#onboarding .onboard-skip");
    expect(step()).toBe("ready");
    expect(document.querySelector("#onboarding .onboard-ready")?.textContent).toBe("Mirvalde est prêt.");
    click("#onboarding .onboard-next");
    await settle();
    await settle();
    expect(document.querySelector("#onboarding")).toBeNull();
    const sent = native.calls.map(([n]) => n);
    for (const writing of ["model_download_start", "model_capability_probe", "runtime_settings_save", "residency_save", "auto_config_apply", "model_benchmark_start"]) {
      expect(sent).not.toContain(writing);
    }
    // Without its Agent, "Équilibré" holds the files of "Rapide", which is then the one recommended.
    expect(native.calls.filter(([n]) => n === "onboarding_finish")).toEqual([["onboarding_finish", { profile: "rapide", preview: true }]]);
  });

  it("shows the storage check's notice on the step that shows the storage, and nothing without one", async () => {
    const notice = "Le fichier des emplacements de stockage est endommagé. Il est conservé ici : /d/storage-locations.damaged-1.json";
    const plain = native.answer;
    native.answer = (name, args) =>
      name === "storage_status"
        ? Promise.resolve({ categories: [{ category: "models", path: "/home/u/modeles", exists: true }], migration: {}, notice })
        : plain(name, args);
    await startOnboarding(true);
    expect(step()).toBe("hardware");
    const shown = document.querySelector("#onboarding .onboard-storage-notice");
    expect(shown?.textContent).toBe(notice);
    expect(shown?.getAttribute("role")).toBe("status");
    native.answer = plain;
    await startOnboarding(true);
    expect(document.querySelector("#onboarding .onboard-path")?.textContent).toBe("/home/u/modeles");
    expect(document.querySelector("#onboarding .onboard-storage-notice")).toBeNull();
  });

  it("says on the last step which role failed its check, each role once with its own reason", async () => {
    await startOnboarding(true);
    click("#onboarding .onboard-next");
    click('#onboarding .onboard-usage input[value="coder"]');
    click("#onboarding .onboard-next");
    await settle();
    // Usage "Coder": the profile that has an Agent is the one recommended.
    expect([...document.querySelectorAll("#onboarding .onboard-choice.is-recommended")].map((n) => n.getAttribute("data-choice"))).toEqual(["balanced"]);
    (document.querySelector("#onboardingSimulation") as HTMLSelectElement).value = "probe";
    document.querySelector("#onboardingSimulation")?.dispatchEvent(new Event("change"));
    click("#onboarding .onboard-next");
    await settle();
    click("#onboarding .onboard-next");
    await settle();
    expect(step()).toBe("verify");
    click("#onboarding .onboard-next");
    click("#onboarding .onboard-skip");
    expect(step()).toBe("ready");
    // "Coder" asks for an Agent alone: the profile's Discussion model is not added.
    expect(document.querySelector("#onboarding .onboard-ready")?.textContent).toBe("Prêt, sauf : Agent.");
    const rows = [...document.querySelectorAll("#onboarding .onboard-role")].map((n) => [
      n.getAttribute("data-role"),
      n.querySelector(".onboard-role-state")?.textContent,
    ]);
    expect(rows).toEqual([["agent", "la vérification ne l'a pas certifié"]]);
  });

  it("opens at start only when the status asks for it", async () => {
    await startOnboarding(false);
    expect(document.querySelector("#onboarding")).toBeNull();
  });
});
