import { describe, expect, it } from "vitest";
import { backendView, readBackendStatus } from "../../src/runtime/local-backend";

const GIB = 1024 ** 3;

function status(over: Record<string, unknown>) {
  const s = readBackendStatus({
    os: "linux",
    architecture: "x86_64",
    total_ram_bytes: 32 * GIB,
    available_ram_bytes: 16 * GIB,
    pagefile_total_bytes: 0,
    gpus: [],
    recommended_backend: "cpu",
    saved_backend: "",
    requested_backend: "cpu",
    effective_backend: "cpu",
    packaged_backends: ["cpu"],
    accelerator_detected: "",
    acceleration_claimed: false,
    compatibility: "",
    estimate_bytes: 0,
    gpu_layers: 0,
    gpu_layers_max: 64,
    try_anyway: false,
    silent_fallback: false,
    nvidia_kind: "",
    amd_kind: "",
    ...over,
  });
  if (s === null) throw new Error("unread");
  return s;
}

describe("backendView", () => {
  it("writes the machine, the builds and the recommendation", () => {
    const cases: Array<[string, Record<string, unknown>, { hardware: string; availability: string; recommendation: string }]> = [
      [
        "a processor-only machine",
        {},
        {
          hardware: "Matériel détecté : linux x86_64 · RAM : 16,0 Go / 32,0 Go · Aucun GPU détecté",
          availability: "NVIDIA : Non disponible avec cette version · Accélération AMD : Non disponible avec cette version · CPU : Disponible",
          recommendation: "Backend recommandé : CPU",
        },
      ],
      [
        "an AMD card with a cpu-only package, swap and an Intel GPU first",
        {
          pagefile_total_bytes: 2 * GIB,
          gpus: [
            { vendor: "intel", name: "", vram_bytes: null },
            { vendor: "amd", name: "AMD Radeon 780M", vram_bytes: null },
          ],
          accelerator_detected: "amd",
        },
        {
          hardware: "Matériel détecté : linux x86_64 · RAM : 16,0 Go / 32,0 Go · Mémoire virtuelle : 2,0 Go · GPU / VRAM : Intel, VRAM non mesurée",
          availability:
            "GPU détecté : AMD Radeon 780M · NVIDIA : Non disponible avec cette version · Accélération AMD : Non disponible avec cette version · CPU : Disponible",
          recommendation: "Backend recommandé : CPU GPU détecté. Le paquet MVD actuel est CPU.",
        },
      ],
      [
        "an NVIDIA card with its CUDA and Vulkan builds",
        {
          gpus: [{ vendor: "nvidia", name: "RTX 4090", vram_bytes: 24 * GIB }],
          accelerator_detected: "nvidia",
          recommended_backend: "nvidia",
          effective_backend: "nvidia",
          packaged_backends: ["cpu", "nvidia", "amd"],
          nvidia_kind: "cuda",
          amd_kind: "vulkan",
        },
        {
          hardware: "Matériel détecté : linux x86_64 · RAM : 16,0 Go / 32,0 Go · GPU / VRAM : RTX 4090, 24,0 Go",
          availability: "GPU détecté : RTX 4090 · NVIDIA – CUDA : Disponible · AMD – Vulkan : Disponible · CPU : Disponible",
          recommendation: "Backend recommandé : NVIDIA",
        },
      ],
    ];
    for (const [what, over, want] of cases) {
      const v = backendView(status(over));
      expect({ hardware: v.hardware, availability: v.availability, recommendation: v.recommendation }, what).toEqual(want);
    }
  });

  it("gives each verdict its text, the warning only when not recommended, the layers only on a GPU back end", () => {
    const cases: Array<[Record<string, unknown>, string, string, boolean]> = [
      [{ compatibility: "" }, "", "", false],
      [{ compatibility: "recommended" }, "Recommandé : Votre PC devrait pouvoir utiliser cette configuration confortablement.", "", false],
      [{ compatibility: "limited", effective_backend: "amd" }, "Limite : Peut fonctionner, mais la mémoire sera fortement utilisée.", "", true],
      [
        { compatibility: "slow", pagefile_total_bytes: 4 * GIB },
        "Très lent probable : Le fichier d’échange du système peut être utilisé et ralentir fortement le système.",
        "",
        false,
      ],
      [
        { compatibility: "slow" },
        "Très lent probable : La mémoire sera presque pleine et ce système n’a pas de mémoire d’échange : le système peut ralentir fortement ou arrêter le modèle.",
        "",
        false,
      ],
      [
        { compatibility: "not_recommended", effective_backend: "nvidia" },
        "Non recommandé : Cette configuration peut manquer de mémoire ou rendre le système très lent.",
        "Cette configuration peut manquer de mémoire ou rendre le système très lent.",
        true,
      ],
    ];
    for (const [over, verdict, warning, layers] of cases) {
      const v = backendView(status(over));
      expect([v.verdict, v.warning, v.layersShown]).toEqual([verdict, warning, layers]);
    }
    const saved = backendView(status({ saved_backend: "amd", gpu_layers: 12, gpu_layers_max: 40 }));
    expect([saved.selectValue, saved.layersValue, saved.layersMax]).toEqual(["amd", 12, 40]);
    expect(readBackendStatus("nope")).toBeNull();
  });
});
