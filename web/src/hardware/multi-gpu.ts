// The agent model's multi-GPU offer: model_gpu_options' answer, kept in the
// page state as agentGpu for the library view (null when the call fails),
// and the one click handler that sends a choice (model_gpu_select) for any
// element carrying data-gpu-mode. The library view calls refreshAgentGpu
// after each refresh while an agent model is chosen.
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { pageFunctions, provideFunctions } from "../shell/page-functions";
import { pageState } from "../shell/state";

export async function refreshAgentGpu(): Promise<void> {
  const model = pageState.codingModel;
  if (model === "") return;
  let answer: unknown = null;
  try {
    answer = await invokeCommand<unknown>("model_gpu_options", { modelFile: model });
  } catch {
    answer = null;
  }
  // An answer for a model the user has since left is not the agent's.
  if (pageState.codingModel === model) pageState.agentGpu = answer;
}

function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export async function selectGpuMode(mode: string, model: string): Promise<void> {
  try {
    pageState.agentGpu = await invokeCommand<unknown>("model_gpu_select", { modelFile: model, mode });
    pageFunctions.showLibraryTab?.();
  } catch (err) {
    const status = findElement("hfDownloadStatus");
    if (status !== null) status.textContent = errorText(err);
  }
}

// Delegated: whatever draws such an element later gets the handler.
export function bindGpuModeChoice(root: Pick<Document, "addEventListener">): void {
  root.addEventListener("click", (event: Event) => {
    const start = event.target as Element | null;
    const button = start !== null && typeof start.closest === "function" ? start.closest("[data-gpu-mode]") : null;
    if (!(button instanceof HTMLElement)) return;
    event.preventDefault();
    const mode = button.dataset["gpuMode"] ?? "";
    const model = button.dataset["gpuModel"] || pageState.codingModel;
    void selectGpuMode(mode, model);
  });
}

if (typeof document !== "undefined") bindGpuModeChoice(document);
provideFunctions({ refreshAgentGpu });
