// The offload measurement dialog of one model file: its three profiles
// (speed, balanced, context) with what was measured of each and the one
// the measurements recommend, and the profile the user picks recorded on
// the model's instance for its next start (apply_offload_for_model; the
// running model is not restarted). The rows' texts come from the native
// side: every text goes in as text.
import "../../styles/offload.css";
import { translate as t } from "../shell/dictionary";
import { make, makeButton } from "../shell/dom-build";
import { invokeCoded } from "../shell/ipc";
import { isRecord } from "../shell/storage";
import { REFUSAL } from "../shell/refusal-codes";
import { errorText, refusalCode } from "../shell/text";
import { modelDisplayName } from "../shell/model-names";

export interface OffloadRow {
  id: string;
  title: string;
  objective: string;
  available: boolean;
  parameter: string;
  status: string;
  context_text: string;
  speed_text: string;
  memory_text: string;
  tradeoff: string;
  recommended: boolean;
}

const text = (v: Record<string, unknown>, key: string): string => (typeof v[key] === "string" ? (v[key] as string) : "");

export function readOffloadRows(value: unknown): OffloadRow[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isRecord).map((v) => ({
    id: text(v, "id"),
    title: text(v, "title"),
    objective: text(v, "objective"),
    available: v["available"] === true,
    parameter: text(v, "parameter"),
    status: text(v, "status"),
    context_text: text(v, "context_text"),
    speed_text: text(v, "speed_text"),
    memory_text: text(v, "memory_text"),
    tradeoff: text(v, "tradeoff"),
    recommended: v["recommended"] === true,
  }));
}

// The profile checked when the dialog opens: the recommended one when it
// can be applied, else the first that can.
export function initialChoice(rows: readonly OffloadRow[]): string {
  return (rows.find((r) => r.recommended && r.available) ?? rows.find((r) => r.available))?.id ?? "";
}

function rowNode(row: OffloadRow, group: string, checked: boolean): HTMLElement {
  const label = make("label", `offload-row${row.available ? "" : " is-unavailable"}`);
  label.dataset["offloadProfile"] = row.id;
  const input = make("input");
  input.type = "radio";
  input.name = group;
  input.value = row.id;
  input.disabled = !row.available;
  input.checked = checked;
  const head = make("p", "offload-row-head");
  head.append(make("span", "offload-row-title", row.title), make("span", "offload-row-status", row.status));
  label.append(input, head, make("p", "offload-row-objective", row.objective));
  if (row.parameter !== "") label.append(make("p", "offload-row-parameter", row.parameter));
  label.append(make("p", "offload-row-facts", [row.context_text, row.speed_text, row.memory_text].filter((x) => x !== "").join(" · ")));
  if (row.tradeoff !== "") label.append(make("p", "offload-row-tradeoff", row.tradeoff));
  return label;
}

let dialog: HTMLDialogElement | null = null;

function closeDialog(): void {
  if (dialog?.open) dialog.close();
  dialog?.remove();
  dialog = null;
}

// Opens the dialog for the model file; settles once its rows are drawn.
// The calls' refusals come with their reason codes.
export async function openOffloadDialog(modelFile: string, invoke = invokeCoded): Promise<HTMLDialogElement> {
  closeDialog();
  const box = make("dialog", "offload-dialog");
  box.setAttribute("aria-label", t("offload.title"));
  dialog = box;
  const note = make("p", "offload-note");
  note.setAttribute("role", "status");
  const rowsBox = make("div", "offload-rows");
  rowsBox.append(make("p", "offload-loading", t("live.loading")));
  const apply = makeButton("offload-apply", t("offload.apply"));
  apply.disabled = true;
  const close = makeButton("offload-close", t("offload.close"));
  close.addEventListener("click", closeDialog);
  const actions = make("div", "offload-actions");
  actions.append(apply, close);
  const fileLine = make("p", "offload-file", modelDisplayName(modelFile));
  fileLine.title = modelFile;
  box.append(make("h2", "offload-title", t("offload.title")), fileLine, rowsBox, note, actions);
  document.body.append(box);
  box.showModal();

  const group = `offload-${Math.random().toString(36).slice(2)}`;
  const chosen = () => box.querySelector<HTMLInputElement>(`input[name="${group}"]:checked`)?.value ?? "";
  let rows: OffloadRow[] = [];
  try {
    rows = readOffloadRows(await invoke<unknown>("offload_profile_status", { modelFile }));
  } catch (error) {
    note.textContent = errorText(error);
  }
  if (dialog !== box) return box;
  const first = initialChoice(rows);
  rowsBox.replaceChildren(...rows.map((r) => rowNode(r, group, r.id === first)));
  apply.disabled = chosen() === "";
  rowsBox.addEventListener("change", () => {
    apply.disabled = chosen() === "";
  });
  apply.addEventListener("click", () => {
    const profile = chosen();
    if (profile === "") return;
    apply.disabled = true;
    invoke<unknown>("apply_offload_for_model", { modelFile, profile }).then(
      (answer) => {
        note.textContent = typeof answer === "string" ? answer : "";
        apply.disabled = false;
      },
      (error: unknown) => {
        note.textContent = errorText(error);
        apply.disabled = false;
        // A model never started has no instance yet: starting it is what works.
        if (refusalCode(error) === REFUSAL.notStarted) note.append(" ", startButton(modelFile, note, invoke));
      },
    );
  });
  return box;
}

function startButton(modelFile: string, note: HTMLElement, invoke: typeof invokeCoded): HTMLButtonElement {
  const start = makeButton("offload-start", t("offload.start"));
  start.addEventListener("click", () => {
    start.disabled = true;
    invoke<unknown>("local_model_start", { modelFile }).then(
      () => {
        note.textContent = t("ux.model_starting");
      },
      (error: unknown) => {
        note.textContent = errorText(error);
      },
    );
  });
  return start;
}

// The button that opens the dialog for a model file; the one click handler
// below takes every such button.
export function offloadButton(modelFile: string): HTMLButtonElement {
  const button = makeButton("offload-open", t("offload.action"));
  button.dataset["offloadModel"] = modelFile;
  return button;
}

export function bindOffloadButtons(root: Pick<Document, "addEventListener">): void {
  root.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target.closest<HTMLElement>("[data-offload-model]") : null;
    const model = target?.dataset["offloadModel"] ?? "";
    if (model !== "") void openOffloadDialog(model);
  });
}

if (typeof document !== "undefined") bindOffloadButtons(document);
