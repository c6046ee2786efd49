// @vitest-environment happy-dom
// The roles that use a model and the library's uninstall: the confirmation
// names the roles, and a confirmed removal clears exactly the roles that
// pointed at the removed file before the settings are saved.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { uninstallModel, uninstallQuestion } from "../../src/models/downloads";
import { clearRolesUsing, rolesUsingModel } from "../../src/models/model-roles";
import { provideFunctions } from "../../src/shell/page-functions";
import { pageState } from "../../src/shell/state";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const roles = { agent: "/m/A.gguf", vision: "/m/v.gguf", front: "/m/A.gguf", fast: "" };

describe("roles using a model", () => {
  it.each([
    ["/m/A.gguf", ["agent", "front"]],
    ["/m/a.gguf", []],
    ["\\m\\A.gguf", []],
    ["/m/v.gguf", ["vision"]],
    ["", []],
  ])("%s", (path, wanted) => expect(rolesUsingModel(path, roles)).toEqual(wanted));

  it("clears only the roles naming a removed file", () => {
    const state = { codingModel: "/m/A.gguf", visionModel: "/m/v.gguf", selectedModel: "/m/B.gguf", fastModel: "/m/A.gguf" };
    expect(clearRolesUsing(["/m/A.gguf", "/m/A.gguf.part"], state)).toEqual(["agent", "fast"]);
    expect(state).toEqual({ codingModel: "", visionModel: "/m/v.gguf", selectedModel: "/m/B.gguf", fastModel: "" });
  });
});

describe("the uninstall", () => {
  let saved: Array<[string, string]> = [];
  provideFunctions({
    saveRuntimeSettings: () => {
      saved.push([pageState.codingModel, pageState.visionModel]);
      return Promise.resolve(true);
    },
  });
  const model = { id: "org/r/A.gguf", repository: "org/r", file: "A.gguf", bytes: 5, path: "/m/A.gguf" };

  beforeEach(() => {
    document.body.innerHTML = '<div id="modelStorage"></div>';
    native.calls.length = 0;
    saved = [];
    Object.assign(pageState, { codingModel: "/m/A.gguf", visionModel: "/m/v.gguf", selectedModel: "", fastModel: "" });
  });

  it("asks with the roles, or says the file goes", () => {
    expect(uninstallQuestion("/m/A.gguf")).toEqual({
      text: "Ce modèle est actuellement utilisé par Agent. Sa désinstallation retirera cette configuration.",
      confirm: "Désinstaller quand même",
    });
    pageState.selectedModel = "/m/A.gguf";
    expect(uninstallQuestion("/m/A.gguf").text).toBe(
      "Ce modèle est actuellement utilisé par Agent, Discussion. Sa désinstallation retirera cette configuration.",
    );
    expect(uninstallQuestion("/m/other.gguf")).toEqual({ text: "Le fichier du modèle sera supprimé du disque.", confirm: "Désinstaller" });
  });

  it("clears the roles of the removed file and saves them, then reloads the list", async () => {
    native.answer = (name) =>
      Promise.resolve(name === "model_store_delete" ? { removed_files: ["/m/A.gguf"], removed_bytes: 5 } : []);
    await uninstallModel(model);
    expect(native.calls.map(([n]) => n).slice(0, 2)).toEqual(["model_store_delete", "model_store_list"]);
    expect(native.calls[0]?.[1]).toEqual({ id: "org/r/A.gguf", path: "/m/A.gguf" });
    expect(saved).toEqual([["", "/m/v.gguf"]]);
  });

  it("keeps the roles and shows the error when the removal is refused", async () => {
    native.answer = () => Promise.reject("Arrêtez le runtime local avant de retirer ce modèle.");
    pageState.storedModels = [model];
    await uninstallModel(model);
    expect(pageState.codingModel).toBe("/m/A.gguf");
    expect(saved).toEqual([]);
    expect(document.querySelector("#modelStorage .stored-model-error")?.textContent).toBe("Arrêtez le runtime local avant de retirer ce modèle.");
  });
});
