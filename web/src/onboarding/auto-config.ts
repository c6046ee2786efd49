// The automatic configuration dialog of the general settings (#iaAutoDialog):
// the preset proposals of auto_config_preview, one of them chosen and sent
// to auto_config_apply exactly as the page saw it; the native side checks
// it again and either answers the new runtime settings, which the page
// takes as its roles, or refuses with a sentence shown as it came. The
// wizard's automatic choices are applied the same way.
import { translate as t } from "../shell/dictionary";
import { make, makeButton } from "../shell/dom-build";
import { invokeCommand } from "../shell/ipc";
import { pageFunctions as fns } from "../shell/page-functions";
import { isRecord } from "../shell/storage";
import { errorText } from "../shell/text";

export interface ProposalAgent {
  name: string;
  catalog_id: string;
  path: string;
  file: string;
  installed: boolean;
  context: number;
}

export interface Proposal {
  id: string;
  title: string;
  agent: ProposalAgent;
  backend: string;
  gpu_ids: string[];
  gpu_label: string;
  quant: string;
  download_bytes: number;
  memory_note: string;
  reasons: string[];
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);
const strs = (v: unknown): string[] => (Array.isArray(v) ? v.filter((s): s is string => typeof s === "string") : []);

export function readProposals(value: unknown): Proposal[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isRecord).map((p) => {
    const a = isRecord(p["agent"]) ? p["agent"] : {};
    return {
      id: str(p["id"]),
      title: str(p["title"]),
      agent: {
        name: str(a["name"]),
        catalog_id: str(a["catalog_id"]),
        path: str(a["path"]),
        file: str(a["file"]),
        installed: a["installed"] === true,
        context: num(a["context"]),
      },
      backend: str(p["backend"]),
      gpu_ids: strs(p["gpu_ids"]),
      gpu_label: str(p["gpu_label"]),
      quant: str(p["quant"]),
      download_bytes: num(p["download_bytes"]),
      memory_note: str(p["memory_note"]),
      reasons: strs(p["reasons"]),
    };
  });
}

// The apply's arguments: the proposal as the page saw it.
export function applyArguments(p: Proposal): Record<string, unknown> {
  return {
    proposalId: p.id,
    expectedFile: p.agent.file,
    expectedPath: p.agent.path,
    expectedGpuIds: p.gpu_ids,
    expectedContext: p.agent.context,
  };
}

// Applies one proposal; "" when it was applied, else the refusal's text.
// The page's settings, residency, capabilities and role cards are read
// again after a success.
export async function applyProposal(p: Proposal): Promise<string> {
  let view: unknown;
  try {
    view = await invokeCommand("auto_config_apply", applyArguments(p));
  } catch (error) {
    return errorText(error);
  }
  fns.applyRuntimeSettings?.(view);
  await Promise.all([fns.loadResidency?.(), fns.loadCapabilities?.()]).catch(() => undefined);
  fns.renderComposerRoles?.();
  return "";
}

let dialog: HTMLDialogElement | null = null;

function proposalCard(p: Proposal, checked: boolean): HTMLElement {
  const card = make("label", "ia-auto-choice");
  card.dataset["proposal"] = p.id;
  const radio = make("input");
  radio.type = "radio";
  radio.name = "ia-auto-choice";
  radio.value = p.id;
  radio.checked = checked;
  const body = make("span", "ia-auto-choice-body");
  body.append(make("span", "ia-auto-choice-title", p.title));
  body.append(make("span", "ia-auto-choice-model", [p.agent.name, p.quant, p.backend, p.gpu_label].filter((x) => x !== "").join(" · ")));
  const reasons = make("ul", "ia-auto-reasons");
  for (const reason of p.reasons) reasons.append(make("li", "", reason));
  body.append(reasons);
  card.append(radio, body);
  return card;
}

export async function openAutoConfigDialog(): Promise<void> {
  if (typeof document === "undefined") return;
  dialog?.remove();
  const box = make("dialog", "ia-auto-dialog");
  box.id = "iaAutoDialog";
  box.setAttribute("aria-labelledby", "iaAutoTitle");
  dialog = box;
  const title = make("h2", "ia-auto-title", t("onboarding.auto"));
  title.id = "iaAutoTitle";
  const list = make("div", "ia-auto-list");
  list.append(make("p", "ia-auto-loading", t("runtime.loading")));
  const result = make("p", "ia-auto-result");
  result.setAttribute("role", "status");
  const close = makeButton("ia-auto-close", t("hf.cancel"));
  const apply = makeButton("ia-auto-apply", t("single.apply"));
  apply.disabled = true;
  const actions = make("div", "ia-auto-actions");
  actions.append(close, apply);
  box.append(title, list, result, actions);
  document.body.append(box);
  close.addEventListener("click", () => box.close());
  box.addEventListener("close", () => {
    box.remove();
    if (dialog === box) dialog = null;
  });
  box.showModal();

  let proposals: Proposal[] = [];
  try {
    proposals = readProposals(await invokeCommand("auto_config_preview"));
  } catch (error) {
    list.replaceChildren();
    result.textContent = errorText(error);
    return;
  }
  list.replaceChildren(...proposals.map((p, i) => proposalCard(p, i === 0)));
  if (proposals.length === 0) list.append(make("p", "ia-auto-empty", t("status.none")));
  apply.disabled = proposals.length === 0;
  apply.addEventListener("click", () => {
    const id = list.querySelector<HTMLInputElement>("input:checked")?.value ?? "";
    const chosen = proposals.find((p) => p.id === id);
    if (chosen === undefined) return;
    apply.disabled = true;
    result.textContent = t("runtime.loading");
    void applyProposal(chosen).then((refusal) => {
      apply.disabled = false;
      result.classList.toggle("is-refused", refusal !== "");
      result.textContent = refusal !== "" ? refusal : `${t("changes.applied")} · ${chosen.title} · ${chosen.agent.name}`;
    });
  });
}
