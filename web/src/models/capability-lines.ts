// What a role card says of its model's capability state.
import { REFUSAL } from "../shell/refusal-codes";
import { isRecord } from "../shell/storage";

export interface CapabilityLine {
  line: string;
  detail: string;
}

export function capabilityLine(state: unknown): CapabilityLine {
  if (!isRecord(state)) return { line: "", detail: "" };
  const detail = typeof state["detail"] === "string" ? state["detail"] : "";
  switch (state["state"]) {
    case "ready":
      return { line: "✓ Compatible", detail };
    case "unprobed":
      return { line: "Non testé", detail };
    case "unavailable":
      return { line: "Modèle indisponible", detail };
    case "incompatible":
      return { line: detail, detail: "" };
    default:
      return { line: "", detail };
  }
}

// Whether the role state says that `model`, the role's local model file,
// is gone.
export function modelFileMissing(state: unknown, model: string): boolean {
  return (
    isRecord(state) &&
    state["state"] === "unavailable" &&
    state["detail_code"] === REFUSAL.modelMissing &&
    typeof state["model_id"] === "string" &&
    model.trim() !== "" &&
    state["model_id"].trim() === model.trim()
  );
}
