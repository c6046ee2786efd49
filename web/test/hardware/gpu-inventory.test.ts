// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { type InventoryGpu, detailLines, formatVram, localStatusText, modelFileName, readInventory, renderInventory } from "../../src/hardware/gpu-inventory";

function inventory(gpu: Record<string, unknown>, over: Record<string, unknown> = {}) {
  const inv = readInventory({
    driver_installed: "580.97",
    driver_minimum: "580",
    driver_recommended: "",
    driver_status: "compatible",
    recommended_defined: false,
    cuda_runtime: "12.4",
    runtime_version: "b10793",
    single_model_split: false,
    gpus: [
      {
        id: "nvidia-0",
        vendor: "nvidia",
        name: "RTX",
        vram_bytes: 0,
        vram_free_bytes: null,
        compute_capability: "",
        driver: "",
        compatible: true,
        reason: "",
        backend: "",
        device_index: 0,
        active_models: [],
        ...gpu,
      },
    ],
    ...over,
  });
  if (inv === null) throw new Error("unread");
  return { inv, gpu: inv.gpus[0] as InventoryGpu };
}

describe("the drivers panel", () => {
  it("says what the local runtime makes of each card", () => {
    const cases: Array<[string, Record<string, unknown>, string, string]> = [
      ["refused for its driver", { compatible: false, reason: "driver", backend: "cuda" }, "compatible", "✗ Pilote trop ancien"],
      ["refused for compute", { compatible: false, reason: "compute" }, "compatible", "✗ Non pris en charge"],
      ["refused for the package", { compatible: false, reason: "package" }, "unknown", "✗ Non pris en charge"],
      ["Vulkan", { backend: "vulkan" }, "unknown", "Local MVD Vulkan"],
      ["CUDA", { backend: "cuda" }, "too_old", "Local MVD NVIDIA"],
      ["other backend, compatible driver", { backend: "amd" }, "compatible", "✓ Compatible"],
      ["other backend, update recommended", { backend: "amd" }, "update_recommended", "⚠ Mise à jour recommandée"],
      ["other backend, unknown driver", { backend: "amd" }, "unknown", "Pilote non détecté"],
      ["a compatible flag that is not true", { compatible: "yes", backend: "cuda" }, "compatible", "✗ Non pris en charge"],
    ];
    for (const [what, gpu, status, want] of cases) {
      const { inv, gpu: g } = inventory(gpu, { driver_status: status });
      expect(localStatusText(g, inv.driverStatus), what).toBe(want);
    }
  });

  it("writes the memory in decimal gigabytes with a comma", () => {
    const cases: Array<[number, string]> = [
      [0, "0 Go"],
      [25_769_803_776, "~25,8 Go"],
      [8 * 1024 ** 3, "~8,6 Go"],
      [1_000_000_000, "~1,0 Go"],
      [49_999_999, "~50 Mo"],
      [50_000_000, "~50 Mo"],
    ];
    for (const [bytes, want] of cases) expect(formatVram(bytes), String(bytes)).toBe(want);
  });

  it("names active models by their file and lists the details", () => {
    expect(["C:\\models\\a.gguf", "/m/sub/b.gguf", "mixed\\dir/c.gguf", "plain.gguf"].map(modelFileName)).toEqual([
      "a.gguf",
      "b.gguf",
      "c.gguf",
      "plain.gguf",
    ]);
    const refused = inventory({ compute_capability: "6.0", compatible: false, reason: "compute" });
    expect(detailLines(refused.gpu, refused.inv)).toEqual([
      "Capacité de calcul : 6.0",
      "Runtime : b10793",
      "CUDA : 12.4",
      "Pilote minimum : 580",
      "Version recommandée non définie",
      "Non pris en charge par le runtime NVIDIA actuel",
    ]);
    const amd = inventory({ backend: "amd" }, { cuda_runtime: "", recommended_defined: true, driver_recommended: "590.1" });
    expect(detailLines(amd.gpu, amd.inv)).toEqual(["Runtime : b10793", "Pilote minimum : 580", "Pilote recommandé : 590.1"]);
    const pkg = inventory({ compatible: false, reason: "package" });
    expect(detailLines(pkg.gpu, pkg.inv).at(-1)).toBe("Runtime non disponible");
    const drv = inventory({ compatible: false, reason: "driver" });
    expect(detailLines(drv.gpu, drv.inv).at(-1)).toBe("Le pilote installé est plus ancien que le minimum du runtime");
  });

  it("refuses an answer without a GPU list", () => {
    expect(readInventory({ driver_installed: "" })).toBeNull();
    expect(readInventory("panne")).toBeNull();
  });

  // Driver advice only for hardware that is there: the NVIDIA driver's
  // summary and "Voir le pilote recommandé" come with an NVIDIA card.
  it.each([
    ["an NVIDIA card", [{ vendor: "nvidia", name: "RTX" }], ["RTX"], true],
    ["an AMD card alone", [{ id: "amd-0", vendor: "amd", name: "Radeon", backend: "amd" }], ["Radeon"], false],
    ["no card", [], [], false],
  ] as const)("draws the panel for %s", (_what, gpus, names, advice) => {
    const base = inventory({}).inv;
    const inv = { ...base, driverInstalled: advice ? "580.97" : "", gpus: gpus.map((g) => ({ ...(base.gpus[0] as InventoryGpu), id: "nvidia-0", ...g })) };
    const target = document.createElement("div");
    renderInventory(target, inv);
    expect([...target.querySelectorAll(".gpu-name")].map((n) => n.textContent)).toEqual(names);
    expect(target.querySelector(".gpu-recommended-toggle")?.textContent ?? null).toBe(advice ? "Voir le pilote recommandé" : null);
    expect(target.querySelector(".gpu-summary")?.textContent ?? null).toBe(advice ? "Pilote NVIDIA 580.97" : null);
    expect(target.querySelector(".gpu-none")?.textContent ?? null).toBe(names.length === 0 ? "Aucune carte graphique détectée." : null);
  });
});
