// The guardrail settings' live part: the status line and the technical
// lines from the last `guardrail_backend_status` answer, the note for an
// unset personal checker, and the "Tester" probe of a typed program path.
// The native side decides everything; the page only words it.
import { findElement } from "../shell/elements";
import { showFailure } from "../shell/failure-note";
import { invokeCommand } from "../shell/ipc";
import { REFUSAL } from "../shell/refusal-codes";
import { errorText } from "../shell/text";

export interface GuardrailBackendRow {
  mode?: string;
  state?: string;
  verdict?: string;
  reason?: string;
  reason_code?: string;
}

// The last answer, or the error text of the last call; undefined before the first.
export type GuardrailAnswer = { row: GuardrailBackendRow } | { error: string } | undefined;

export const GUARDRAIL_TEXT = {
  loading: "Chargement…",
  noPersonalChecker: "Aucun vérificateur personnel n’est configuré.",
  externalFailed: "Le vérificateur personnel est indisponible. Les modifications ne sont pas contrôlées par ce programme.",
  noGuardrail: "Garde-fou…",
  basic: "MVD Basic — contrôle avant modification et relecture après. Le projet n’est pas validé.",
  standard: "MVD Standard — contrôles supplémentaires et test ciblé s’il existe. Sans test réussi, le changement n’est pas validé.",
  off: "Vérification désactivée — les permissions et les autres protections restent actives.",
  noExternal: "Aucun garde-fou externe configuré",
  waiting: "En attente de connexion",
  unavailable: "Indisponible",
  unverified: "Désactivé — UNVERIFIED",
  notConfirmed: "Programme non confirmé : vérifiez le chemin puis cliquez sur Enregistrer.",
} as const;

const BUILTIN_LABELS = ["MVD Standard", "MVD Basic", "External / Custom"];

// A provider that is blank or one of the built-in labels counts as none.
export function personalProvider(provider: string): string {
  const trimmed = provider.trim();
  return BUILTIN_LABELS.includes(trimmed) ? "" : trimmed;
}

export interface ProfileGuardrail {
  mode: string;
  provider: string;
  endpoint: string;
}

// The status line, by the first rule that applies.
export function guardrailStatusLine(guardrail: ProfileGuardrail | null, answer: GuardrailAnswer): string {
  const mode = guardrail?.mode ?? "";
  if (mode === "external" && answer !== undefined && "error" in answer) return GUARDRAIL_TEXT.externalFailed;
  if (guardrail === null) return GUARDRAIL_TEXT.noGuardrail;
  if (mode === "basic") return GUARDRAIL_TEXT.basic;
  if (mode === "standard") return GUARDRAIL_TEXT.standard;
  if (mode === "off") return GUARDRAIL_TEXT.off;
  if (mode === "external" && personalProvider(guardrail.provider) === "" && guardrail.endpoint.trim() === "")
    return GUARDRAIL_TEXT.noExternal;
  if (answer === undefined || "error" in answer) return GUARDRAIL_TEXT.waiting;
  const row = answer.row;
  // A program that reached the profile without the user's save waits for it.
  if (row.reason_code === REFUSAL.guardrailUnconfirmed) return GUARDRAIL_TEXT.notConfirmed;
  const word = row.verdict !== undefined && row.verdict !== "" ? row.verdict : (row.state ?? "");
  if (word === "UNAVAILABLE") return GUARDRAIL_TEXT.unavailable;
  if (word === "UNVERIFIED") return GUARDRAIL_TEXT.unverified;
  return GUARDRAIL_TEXT.waiting;
}

// State, verdict, reason and error, one per line, empty ones left out.
export function guardrailTechnicalLines(answer: GuardrailAnswer): string[] {
  if (answer === undefined) return [];
  if ("error" in answer) return answer.error === "" ? [] : [answer.error];
  return [answer.row.state, answer.row.verdict, answer.row.reason].filter((t): t is string => typeof t === "string" && t !== "");
}

let lastAnswer: GuardrailAnswer;
let lastGuardrail: ProfileGuardrail | null = null;

// The status line, a failure's technical details folded beneath its
// sentence; whatever it showed before (a refused save) is replaced.
function showStatus(text: string): void {
  const status = findElement("guardrailStatus");
  if (status === null) return;
  delete status.dataset["refused"];
  showFailure(status, text);
}

function render(): void {
  showStatus(lastAnswer === undefined ? GUARDRAIL_TEXT.loading : guardrailStatusLine(lastGuardrail, lastAnswer));
  const technical = findElement("guardrailTechnical");
  if (technical !== null) technical.textContent = guardrailTechnicalLines(lastAnswer).join("\n");
}

// The note shows while both personal fields count as empty.
export function renderPersonalNote(provider: string, endpoint: string): void {
  const note = findElement("guardrailPersonalNote");
  if (note !== null) note.hidden = !(personalProvider(provider) === "" && endpoint.trim() === "");
}

// Asked whenever the profile is loaded; the answer (or its error) is kept.
export async function refreshGuardrailStatus(guardrail: ProfileGuardrail | null): Promise<void> {
  lastGuardrail = guardrail;
  lastAnswer = undefined;
  showStatus(GUARDRAIL_TEXT.loading);
  try {
    const row = await invokeCommand<GuardrailBackendRow>("guardrail_backend_status");
    lastAnswer = { row };
  } catch (error) {
    lastAnswer = { error: errorText(error) };
  }
  render();
}

// "Tester": the probe's sentence in the status line; nothing starts.
export async function testGuardrailPath(endpoint: string): Promise<void> {
  try {
    showStatus(await invokeCommand<string>("guardrail_probe_path", { path: endpoint.trim() }));
  } catch (error) {
    showStatus(errorText(error));
  }
}
