// What a role card says of its model's capability state.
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
