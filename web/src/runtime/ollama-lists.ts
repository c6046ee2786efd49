// The local Ollama model lists in the page state: the installed and the
// running models, asked of the native side while Ollama is the runtime.
import { invokeCommand } from "../shell/ipc";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";

// The "models" array of an Ollama list answer (an object), else none.
export function modelsOf(answer: unknown): unknown[] {
  const models = isRecord(answer) ? answer["models"] : undefined;
  return Array.isArray(models) ? models : [];
}

// The installed and running Ollama models while Ollama is the selected
// runtime; both emptied otherwise, without a call. The list state:
// "available", "no_models", or "unavailable" when the installed list fails
// (a failed running list only empties that one).
// The last list state while Ollama was the runtime; "" before its first
// answer, and again once another runtime is selected.
export const ollamaReach = { state: "" };

export async function refreshOllamaLists(): Promise<string> {
  if (pageState.runtimeId !== "ollama") {
    pageState.models = [];
    pageState.runningModels = [];
    ollamaReach.state = "";
    return "no_models";
  }
  try {
    pageState.models = modelsOf(await invokeCommand("ollama_models"));
  } catch {
    pageState.models = [];
    pageState.runningModels = [];
    ollamaReach.state = "unavailable";
    return "unavailable";
  }
  try {
    pageState.runningModels = modelsOf(await invokeCommand("ollama_ps"));
  } catch {
    pageState.runningModels = [];
  }
  ollamaReach.state = pageState.models.length > 0 ? "available" : "no_models";
  return ollamaReach.state;
}
