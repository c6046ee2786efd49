// The automatic configuration dialog of the general settings (#iaAutoDialog):
// the preset proposals of auto_config_preview, one of them chosen and sent
// to auto_config_apply exactly as the page saw it; the native side checks
// it again and either answers the new runtime settings, which the page
// takes as its roles, or refuses with a sentence shown as it came. The
// wizard's automatic choices are applied the same way. A proposal whose
// model is not on disk is installed first, with the wizard's file rows,
// progress and cancel, then asked again and applied.
import { type CatalogView, readCatalogView } from "../models/catalog";
import { DOWNLOAD_EVENT, type DownloadStatus, type InstallPlan, cancelDownload, modelInstallPlan, refreshModelStore, runInstallPlan } from "../models/downloads";
import { decimalSize } from "../shell/figures";
import { showFailure, splitFailure, withTechnicalDetails } from "../shell/failure-note";
import { translate as t } from "../shell/dictionary";
import { make, makeButton } from "../shell/dom-build";
import { invokeCommand } from "../shell/ipc";
import { pageFunctions as fns } from "../shell/page-functions";
import { isRecord } from "../shell/storage";
import { errorText } from "../shell/text";
import { type FileRow, type InstallEnd, downloadIssue, fileList, issueText, needsDownload, rowsFor, startRefusal, takeStatus } from "./install-run";

export interface ProposalAgent {
  name: string;
  catalog_id: string;
  path: string;
  file: string;
  installed: boolean;
  context: number;
  // The uses its model covers ("Discussion", "Code", "Agent", …).
  covers: string[];
}

export interface Proposal {
  id: string;
  title: string;
  agent: ProposalAgent;
  backend: string;
  gpu_ids: string[];
  gpu_label: string;
  quant: string;
  weight_bytes: number;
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
        covers: strs(a["covers"]),
      },
      backend: str(p["backend"]),
      gpu_ids: strs(p["gpu_ids"]),
      gpu_label: str(p["gpu_label"]),
      quant: str(p["quant"]),
      weight_bytes: num(p["weight_bytes"]),
      download_bytes: num(p["download_bytes"]),
      memory_note: str(p["memory_note"]),
      reasons: strs(p["reasons"]),
    };
  });
}

// The library's verdict on the proposal's model on this machine: its
// chosen file's fit in the catalog view, else its model's; "" when the view
// does not describe it.
export function proposalFit(p: Proposal, view: CatalogView | null): string {
  const model = view?.models.find((m) => m.catalog_id === p.agent.catalog_id);
  if (model === undefined) return "";
  return model.variants.find((v) => v.file === p.agent.file)?.fit || model.fit;
}

// Models the library judges « Très lent probable » here come after the
// others, each part in its order.
export function rankByFit(list: readonly Proposal[], view: CatalogView | null): Proposal[] {
  const slow = (p: Proposal) => proposalFit(p, view) === "very_slow";
  return [...list.filter((p) => !slow(p)), ...list.filter(slow)];
}

// The verdict a card carries, when the library says the model will be slow.
export function slowMark(p: Proposal, view: CatalogView | null): string {
  return proposalFit(p, view) === "very_slow" ? t("catalog.fit.very_slow") : "";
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

function proposalCard(p: Proposal, checked: boolean, view: CatalogView | null): HTMLElement {
  const card = make("label", "ia-auto-choice");
  card.dataset["proposal"] = p.id;
  const radio = make("input");
  radio.type = "radio";
  radio.name = "ia-auto-choice";
  radio.value = p.id;
  radio.checked = checked;
  const body = make("span", "ia-auto-choice-body");
  body.append(make("span", "ia-auto-choice-title", p.title));
  const size = p.weight_bytes > 0 ? decimalSize(p.weight_bytes) : "";
  body.append(make("span", "ia-auto-choice-model", [p.agent.name, p.quant, size, p.backend, p.gpu_label].filter((x) => x !== "").join(" · ")));
  const download = p.agent.installed ? t("single.all_installed") : `${t("onboarding.download_required")} : ${decimalSize(p.download_bytes)}`;
  body.append(make("span", `ia-auto-choice-download${p.agent.installed ? "" : " is-needed"}`, download));
  const slow = slowMark(p, view);
  if (slow !== "") body.append(make("span", "ia-auto-choice-fit is-slow", slow));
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
  let view: CatalogView | null = null;
  try {
    const [preview, catalog] = await Promise.all([
      invokeCommand("auto_config_preview"),
      invokeCommand("model_catalog_view").then(readCatalogView, () => null),
    ]);
    view = catalog;
    proposals = rankByFit(readProposals(preview), view);
  } catch (error) {
    list.replaceChildren();
    result.textContent = errorText(error);
    return;
  }
  list.replaceChildren(...proposals.map((p, i) => proposalCard(p, i === 0, view)));
  if (proposals.length === 0) list.append(make("p", "ia-auto-empty", t("status.none")));
  const progress = make("div", "ia-auto-progress");
  progress.hidden = true;
  box.insertBefore(progress, result);
  const chosenOne = () => proposals.find((p) => p.id === (list.querySelector<HTMLInputElement>("input:checked")?.value ?? ""));
  const label = () => {
    const chosen = chosenOne();
    apply.textContent = chosen !== undefined && !chosen.agent.installed ? t("onboarding.install_first") : t("single.apply");
  };
  label();
  list.addEventListener("change", label);
  apply.disabled = proposals.length === 0;
  const finish = (refusal: string, chosen: Proposal) => {
    apply.disabled = false;
    result.classList.toggle("is-refused", refusal !== "");
    showFailure(result, refusal !== "" ? refusal : `${t("changes.applied")} · ${chosen.title} · ${chosen.agent.name}`);
  };
  apply.addEventListener("click", () => {
    const chosen = chosenOne();
    if (chosen === undefined) return;
    apply.disabled = true;
    result.classList.remove("is-refused");
    result.textContent = t("runtime.loading");
    const run = chosen.agent.installed ? applyProposal(chosen) : installThenApply(chosen, progress, result, box);
    void run.then((refusal) => finish(refusal, chosen));
  });
}

// Installs the proposal's model as the wizard's Installation step does (the
// rows, their progress, "Annuler"), then asks the proposals again now that
// the file is on disk and applies the same one; "" once applied, else the
// sentence that says why not.
async function installThenApply(chosen: Proposal, progress: HTMLElement, result: HTMLElement, box: HTMLDialogElement): Promise<string> {
  const view = await invokeCommand("model_catalog_view").then(readCatalogView, () => null);
  const model = view?.models.find((m) => m.catalog_id === chosen.agent.catalog_id) ?? null;
  const plan = model === null ? null : modelInstallPlan(model, chosen.agent.file);
  if (view === null || plan === null) return issueText("failed");
  await refreshModelStore();
  const rows: FileRow[] = rowsFor(plan, view);
  const refusal = startRefusal(plan, view.free_disk_bytes);
  if (refusal !== null && needsDownload(rows)) return [issueText(refusal.code), refusal.detail].filter((x) => x !== "").join(" ");
  const ended = needsDownload(rows) ? await download(plan, rows, view.free_disk_bytes, progress, result, box) : ({ kind: "done" } as const);
  if (ended.kind === "cancelled") return issueText("cancelled");
  if (ended.kind !== "done") {
    // Which thing failed and the download's sentence; the program's words stay folded.
    const { line, details } = splitFailure(ended.detail);
    return withTechnicalDetails([issueText(downloadIssue(ended.code)), line].filter((x) => x !== "").join(" — "), details);
  }
  await refreshModelStore();
  let fresh: Proposal | null = null;
  try {
    fresh = readProposals(await invokeCommand("auto_config_preview")).find((p) => p.id === chosen.id) ?? null;
  } catch (error) {
    return errorText(error);
  }
  if (fresh === null) return issueText("failed");
  result.textContent = t("runtime.loading");
  return applyProposal(fresh);
}

// The plan's files downloaded one after the other, their rows drawn in
// `progress` with "Annuler"; closing the dialog cancels too.
async function download(
  plan: InstallPlan,
  rows: FileRow[],
  freeDisk: number,
  progress: HTMLElement,
  result: HTMLElement,
  box: HTMLDialogElement,
): Promise<InstallEnd> {
  const cancel = makeButton("ia-auto-cancel-download", t("hf.cancel"));
  cancel.addEventListener("click", () => void cancelDownload());
  const draw = () => progress.replaceChildren(fileList(rows), cancel);
  progress.hidden = false;
  result.textContent = t("onboarding.installing");
  draw();
  const ended = await new Promise<InstallEnd>((resolve) => {
    const onStatus = (event: Event) => {
      const status = (event as CustomEvent<DownloadStatus>).detail;
      if (status === undefined) return;
      const end = takeStatus(rows, status);
      draw();
      if (end === null) return;
      document.removeEventListener(DOWNLOAD_EVENT, onStatus);
      box.removeEventListener("close", onClose);
      resolve(end);
    };
    // Closing the dialog stops the download it started.
    const onClose = () => {
      document.removeEventListener(DOWNLOAD_EVENT, onStatus);
      void cancelDownload();
      resolve({ kind: "cancelled", detail: "", code: "" });
    };
    document.addEventListener(DOWNLOAD_EVENT, onStatus);
    box.addEventListener("close", onClose);
    void runInstallPlan(plan, freeDisk);
  });
  cancel.remove();
  return ended;
}
