// @vitest-environment happy-dom
// The Ollama panel with the native side stubbed and the poll driven by
// hand: the status text per phase, an empty reference that calls nothing,
// polling only while the pull is active, and one reload of the runtime's
// model lists on the first success.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { acquireStatusText, cancelAcquire, readAcquireStatus, startAcquire, useTimers } from "../../src/models/model-acquire";
import { provideFunctions } from "../../src/shell/page-functions";
import { pageState } from "../../src/shell/state";
import { manualTimers, settle } from "../manual-timers";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

describe("the acquisition status text", () => {
  it.each([
    [{ phase: "pending", percent: null }, "En attente"],
    [{ phase: "downloading", percent: 42 }, "Téléchargement… 42 %"],
    [{ phase: "installing", percent: 0 }, "Installation… 0 %"],
    [{ phase: "succeeded", percent: null }, "Terminé"],
    [{ phase: "failed", percent: null, detail: "pull model manifest: file does not exist" }, "Échec — pull model manifest: file does not exist"],
    [{ phase: "failed", percent: null }, "Échec"],
    [{ phase: "cancelled", percent: null }, "Annulé"],
    [{ phase: "", percent: null }, ""],
    [{ phase: "unknown", percent: null }, ""],
  ])("%j", (fields, text) => expect(acquireStatusText(readAcquireStatus(fields))).toBe(text));
});

describe("the acquisition panel", () => {
  let timers = manualTimers();
  let statuses: unknown[] = [];
  const refreshed: string[] = [];
  provideFunctions({
    refreshOllamaModels: () => void refreshed.push("ollama"),
    refreshRuntimeModels: () => void refreshed.push("runtime"),
  });

  beforeEach(() => {
    document.body.innerHTML =
      '<input id="modelAcquireInput" /><button id="modelAcquireBtn"></button><button id="modelAcquireCancelBtn" hidden></button><span id="modelAcquireStatus"></span>';
    timers = manualTimers();
    useTimers(timers.timers);
    native.calls.length = 0;
    refreshed.length = 0;
    pageState.acquireTimer?.stop();
    pageState.acquireTimer = null;
    native.answer = (name) => {
      if (name === "model_acquire_start") return Promise.resolve({ phase: "pending", percent: null, model_ref: "llama3.2", detail: "" });
      if (name === "model_acquire_status") return Promise.resolve(statuses.shift() ?? { phase: "succeeded", percent: null, model_ref: "llama3.2", detail: "" });
      return Promise.resolve({ phase: "cancelled", percent: null, model_ref: "llama3.2", detail: "" });
    };
  });
  const status = () => document.getElementById("modelAcquireStatus")?.textContent;
  const polls = () => native.calls.filter(([n]) => n === "model_acquire_status").length;

  it("refuses an empty reference without a call", async () => {
    await startAcquire("   ");
    expect(native.calls).toEqual([]);
    expect(status()).toBe("Identifiant de modèle refusé");
  });

  it("polls to the end, then reloads the model lists once", async () => {
    statuses = [
      { phase: "downloading", percent: 50, model_ref: "llama3.2", detail: "" },
      { phase: "succeeded", percent: null, model_ref: "llama3.2", detail: "" },
    ];
    await startAcquire(" llama3.2 ");
    expect(native.calls[0]).toEqual(["model_acquire_start", { modelRef: "llama3.2" }]);
    expect(document.getElementById("modelAcquireCancelBtn")?.hidden).toBe(false);
    await timers.advance(800);
    expect(status()).toBe("Téléchargement… 50 %");
    await timers.advance(800);
    await settle();
    expect(status()).toBe("Terminé");
    expect(refreshed).toEqual(["ollama", "runtime"]);
    await timers.advance(8000);
    expect(polls()).toBe(2);
    expect(document.getElementById("modelAcquireCancelBtn")?.hidden).toBe(true);
    expect((document.getElementById("modelAcquireBtn") as HTMLButtonElement).disabled).toBe(false);
  });

  it("stops on a failed poll and says Échec", async () => {
    await startAcquire("llama3.2");
    native.answer = () => Promise.reject("gone");
    await timers.advance(800);
    await timers.advance(8000);
    expect(polls()).toBe(1);
    expect(status()).toBe("Échec");
  });

  it("shows the refused start's error", async () => {
    native.answer = () => Promise.reject("Ce runtime ne permet pas à MVD d’installer des modèles.");
    await startAcquire("llama3.2");
    expect(status()).toBe("Échec — Ce runtime ne permet pas à MVD d’installer des modèles.");
    await timers.advance(8000);
    expect(polls()).toBe(0);
  });

  it("folds the runtime's words of a failed pull under its sentence", async () => {
    statuses = [{ phase: "failed", percent: null, model_ref: "nope", detail: "127.0.0.1 a refusé la demande.\nDétails techniques : runtime pull HTTP 404 Not Found" }];
    await startAcquire("nope");
    await timers.advance(800);
    await settle();
    const line = document.getElementById("modelAcquireStatus");
    expect(line?.firstChild?.textContent).toBe("Échec — 127.0.0.1 a refusé la demande.");
    expect(line?.querySelector("details.failure-details pre")?.textContent).toBe("runtime pull HTTP 404 Not Found");
    expect(line?.querySelector("details")?.hasAttribute("open")).toBe(false);
  });

  it("shows Annulé when the cancel call fails", async () => {
    await startAcquire("llama3.2");
    native.answer = () => Promise.reject("x");
    await cancelAcquire();
    expect(status()).toBe("Annulé");
    expect(document.getElementById("modelAcquireCancelBtn")?.hidden).toBe(true);
  });
});
