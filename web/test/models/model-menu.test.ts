// @vitest-environment happy-dom
// The composer's model menu over the installed files: a vision projector
// is stored beside the models but is never offered as one.
import { describe, expect, it, vi } from "vitest";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

await import("../../src/models/preset-switch");
const { keepStoredModels } = await import("../../src/models/downloads");
const { catalogState, readCatalogView } = await import("../../src/models/catalog");
const { provideFunctions } = await import("../../src/shell/page-functions");
const { pageState } = await import("../../src/shell/state");

const stored = (repository: string, file: string) => ({ id: `${repository}/${file}`, repository, file, bytes: 1, path: `/s/${repository}/${file}` });

describe("the composer's model menu", () => {
  it("lists the installed models and leaves the projectors out", async () => {
    document.body.innerHTML = '<button id="profileTrigger"><span id="profileModel"></span></button><div id="profileMenu" hidden></div>';
    catalogState.view = readCatalogView({
      models: [{ catalog_id: "vl", repository: "org/vl", companion_file: "vision-projector-f16.gguf", variants: [] }],
    });
    provideFunctions({
      refreshModelStore: async () =>
        keepStoredModels([
          stored("org/vl", "Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf"),
          stored("org/vl", "mmproj-model-f16.gguf"),
          stored("org/vl", "vision-projector-f16.gguf"),
          stored("org/other", "vision-projector-f16.gguf"),
        ]),
    });
    native.answer = () => Promise.resolve([]);
    pageState.interactionMode = "agent";
    pageState.agentRuntimeId = "mvd-local-gguf";
    document.getElementById("profileTrigger")?.click();
    const rows = () => [...document.querySelectorAll("#profileMenu [data-choose-model]")].map((b) => b.getAttribute("data-choose-model"));
    await vi.waitFor(() => expect(rows().length).toBeGreaterThan(0));
    // Another repository's file of the projector's name is that repository's
    // own model file, as far as the page knows.
    expect(rows()).toEqual(["/s/org/vl/Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf", "/s/org/other/vision-projector-f16.gguf"]);
  });
});
