// @vitest-environment happy-dom
// The automatic configuration dialog with the native side stubbed: a
// proposal whose model is not on disk says its download, is installed with
// the wizard's file rows and "Annuler", then asked again and applied with
// the path the installation gave; a cancelled installation applies
// nothing.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const { openAutoConfigDialog } = await import("../../src/onboarding/auto-config");
const { DOWNLOAD_EVENT } = await import("../../src/models/downloads");
const { pageState } = await import("../../src/shell/state");

const proposal = (installed: boolean) => ({
  id: "balanced",
  title: "Équilibré",
  agent: { name: "Code", catalog_id: "c", path: installed ? "/m/code.gguf" : "", file: "code.gguf", installed, context: 0 },
  backend: "CPU",
  gpu_ids: [],
  quant: "Q4_K_M",
  weight_bytes: 500_000_000,
  download_bytes: installed ? 0 : 500_000_000,
  memory_note: "",
  reasons: [],
});

const model = {
  catalog_id: "c",
  display_name: "Code",
  repository: "o/code",
  selected_file: "code.gguf",
  selected_bytes: 500_000_000,
  variants: [{ file: "code.gguf", quant: "Q4_K_M", bytes: 500_000_000, fit: "recommended", context_auto: 0, installed: false, installed_path: "" }],
  candidate_roles: ["agent"],
  companion_file: "",
};

let onDisk = false;
const settle = () => new Promise((r) => setTimeout(r, 0));
const text = (selector: string) => document.querySelector(selector)?.textContent ?? "";
const status = (phase: string) =>
  document.dispatchEvent(
    new CustomEvent(DOWNLOAD_EVENT, {
      detail: { phase, completed: phase === "downloading" ? 50 : 0, total: 100, percent: null, detail: "", repository: "o/code", file: "code.gguf", bytes_per_sec: null, eta_seconds: null },
    }),
  );

async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 5));
  expect(check()).toBe(true);
}

describe("the automatic configuration dialog", () => {
  beforeEach(() => {
    document.body.replaceChildren();
    native.calls = [];
    onDisk = false;
    // The download the last test left started is not this one's.
    pageState.hfPhase = "";
    pageState.downloadQueue = [];
    native.answer = (name) => {
      switch (name) {
        case "auto_config_preview":
          return Promise.resolve([proposal(onDisk)]);
        case "model_catalog_view":
          return Promise.resolve({ models: [model], profiles: [], free_disk_bytes: 10_000_000_000, storage_root: "" });
        case "model_store_list":
          return Promise.resolve(onDisk ? [{ id: "1", repository: "o/code", file: "code.gguf", bytes: 500_000_000, path: "/m/code.gguf" }] : []);
        case "model_download_start":
          return Promise.resolve({ phase: "downloading", completed: 0, total: 100, repository: "o/code", file: "code.gguf", detail: "" });
        default:
          return Promise.resolve({});
      }
    };
  });

  it("installs the proposal's model, then applies it with the installed path", async () => {
    await openAutoConfigDialog();
    await settle();
    expect(text("#iaAutoDialog .ia-auto-choice-download")).toBe("Téléchargement nécessaire : 500,0 Mo");
    expect(text("#iaAutoDialog .ia-auto-apply")).toBe("Installer puis appliquer");
    (document.querySelector("#iaAutoDialog .ia-auto-apply") as HTMLButtonElement).click();
    await until(() => native.calls.some(([n]) => n === "model_download_start"));
    status("downloading");
    // The row names the catalog's model and its size; the file is one hover away.
    expect(text("#iaAutoDialog .ia-auto-progress .onboard-file-name")).toBe("Code · 500,0 Mo");
    expect(document.querySelector<HTMLElement>("#iaAutoDialog .ia-auto-progress .onboard-file-name")?.title).toBe("code.gguf");
    expect(document.querySelector("#iaAutoDialog .ia-auto-cancel-download")).not.toBeNull();
    expect(native.calls.some(([n]) => n === "auto_config_apply")).toBe(false);
    onDisk = true;
    status("available");
    await until(() => text("#iaAutoDialog .ia-auto-result").startsWith("Appliqué"));
    const apply = native.calls.find(([n]) => n === "auto_config_apply")?.[1];
    expect(apply).toMatchObject({ proposalId: "balanced", expectedFile: "code.gguf", expectedPath: "/m/code.gguf" });
  });

  it("marks a proposal whose model will be very slow here, after those that fit", async () => {
    const slow = { ...proposal(true), id: "quality", title: "Qualité", agent: { ...proposal(true).agent, name: "Grand", catalog_id: "big", file: "big.gguf" } };
    const big = { ...model, catalog_id: "big", display_name: "Grand", variants: [{ ...model.variants[0]!, file: "big.gguf", fit: "very_slow" }] };
    native.answer = (name) => {
      if (name === "auto_config_preview") return Promise.resolve([slow, proposal(true)]);
      if (name === "model_catalog_view") return Promise.resolve({ models: [model, big], profiles: [], free_disk_bytes: 1, storage_root: "" });
      return Promise.resolve({});
    };
    await openAutoConfigDialog();
    await settle();
    const cards = [...document.querySelectorAll<HTMLElement>("#iaAutoDialog .ia-auto-choice")];
    expect(cards.map((c) => c.dataset["proposal"])).toEqual(["balanced", "quality"]);
    expect(cards.map((c) => c.querySelector(".ia-auto-choice-fit")?.textContent ?? "")).toEqual(["", "⚠ Très lent probable"]);
    // The first one, which fits, is the one chosen.
    expect(cards[0]!.querySelector<HTMLInputElement>("input")!.checked).toBe(true);
  });

  it("applies nothing when the installation is cancelled", async () => {
    await openAutoConfigDialog();
    await settle();
    (document.querySelector("#iaAutoDialog .ia-auto-apply") as HTMLButtonElement).click();
    await until(() => native.calls.some(([n]) => n === "model_download_start"));
    status("cancelled");
    await until(() => text("#iaAutoDialog .ia-auto-result") === "Le téléchargement a été annulé. Les modèles déjà valides sont conservés.");
    expect(native.calls.some(([n]) => n === "auto_config_apply")).toBe(false);
    expect(document.querySelector("#iaAutoDialog .ia-auto-cancel-download")).toBeNull();
  });
});
