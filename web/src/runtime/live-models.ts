// Area: the runtimes: live model cards, the runtime settings and panel, the local back end and the Ollama lists.
// May import: shell/.
// The live model cards: on the hardware view every role model and running
// server with its state, hardware line, speed and figures, started and
// stopped from its card; in the side panel the busy and pinned ones; in the
// composer the speed of the current role's model while it generates. The
// cards come from model_live_cards on the page's 0.8 s poll.
import "../../styles/live-models.css";
import { translate as t } from "../shell/dictionary";
import { setText } from "../shell/dom-build";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { saveLivePins } from "../shell/preferences";
import { ask } from "../shell/shell";
import { pageState } from "../shell/state";
import { browserStorage, isRecord } from "../shell/storage";
import { binarySize, decimal, percent, tokensPerSecond } from "../shell/figures";
import { modelDisplayName } from "../shell/model-names";

export interface LiveGpu {
  name: string;
  vram_bytes: number | null;
  gpu_pct: number | null;
}

export interface LiveCard {
  model_file: string;
  roles: string[];
  state: string;
  backend_line: string;
  tokens_per_second: number | null;
  ram_bytes: number | null;
  vram_bytes: number | null;
  cpu_pct: number | null;
  gpu_pct: number | null;
  pid: number | null;
  instance_id: string;
  endpoint: string;
  stop_warning: string;
  can_start: boolean;
  can_stop: boolean;
  gpus: LiveGpu[];
}

export const liveState = {
  cards: null as LiveCard[] | null,
  stopping: new Set<string>(),
  stopErrors: new Map<string, string>(),
};

const STATE_KEYS: Readonly<Record<string, string>> = {
  starting: "live.starting",
  loading: "live.loading",
  ready: "live.ready",
  generating: "live.generating",
  stopping: "live.stopping",
  stop_failed: "live.stop_failed",
  failed: "live.failed",
};

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export function roleLabel(role: string): string {
  if (role === "front") return t("model.front_heading");
  if (role === "agent" || role === "coding") return t("model.agent_heading");
  if (role === "vision") return t("runtime.capability.vision");
  if (role === "fast") return t("composer.fast");
  return role;
}

// Figures of a stopped or failed card read 0; a missing one reads "—".
export function formatBytes(value: number | null): string {
  if (value === null || !Number.isFinite(value)) return t("live.unavailable");
  if (value <= 0) return "0 Go";
  return binarySize(value, { atLeastOne: true });
}

export function formatDecimal(value: number | null): string {
  if (value === null || !Number.isFinite(value)) return t("live.unavailable");
  return decimal(value, 1);
}

export function formatPercent(value: number | null): string {
  if (value === null || !Number.isFinite(value)) return t("live.unavailable");
  return percent(value);
}

function idle(card: LiveCard): boolean {
  return card.state === "stopped" || card.state === "failed";
}

function figure<T>(card: LiveCard, value: T | null): T | number | null {
  return idle(card) ? 0 : value;
}

export function stateText(card: LiveCard): string {
  if (liveState.stopping.has(card.model_file)) return t("live.stopping");
  if (liveState.stopErrors.has(card.model_file)) return t("live.stop_failed");
  return t(STATE_KEYS[card.state] ?? "live.stopped");
}

function pinKey(card: LiveCard): string {
  return `model:${card.model_file}`;
}

export function detailsLine(card: LiveCard): string {
  const line = card.backend_line === "" ? "CPU" : card.backend_line;
  return [`PID ${card.pid ?? "—"}`, card.instance_id, line, card.endpoint, card.model_file].join(" · ");
}

function figureRow(label: string, value: string): string {
  return `<div class="live-figure"><span>${escapeHtml(label)}</span><b>${escapeHtml(value)}</b></div>`;
}

function cardHtml(card: LiveCard, index: number): string {
  const roles = card.roles.length > 0 ? card.roles.map(roleLabel).join(" + ") : "MODÈLE";
  const pinned = pageState.livePins.has(pinKey(card));
  const multi = card.gpus.length > 1;
  const rows = [
    figureRow(t("live.toks"), formatDecimal(figure(card, card.tokens_per_second) as number | null)),
    figureRow(t("live.ram"), formatBytes(figure(card, card.ram_bytes) as number | null)),
  ];
  if (!multi) {
    rows.push(figureRow(t("live.vram"), formatBytes(figure(card, card.vram_bytes) as number | null)));
    rows.push(figureRow(t("live.gpu"), formatPercent(figure(card, card.gpu_pct) as number | null)));
  }
  rows.push(figureRow(t("live.cpu"), formatDecimal(figure(card, card.cpu_pct) as number | null)));
  const gpuLines = multi
    ? card.gpus
        .map(
          (g) =>
            `<div class="live-gpu">${escapeHtml(g.name)} · ${t("live.vram")} ${escapeHtml(
              formatBytes(figure(card, g.vram_bytes) as number | null),
            )} · ${t("live.gpu")} ${escapeHtml(formatPercent(figure(card, g.gpu_pct) as number | null))}</div>`,
        )
        .join("")
    : "";
  const error = liveState.stopErrors.get(card.model_file) ?? "";
  const actions = [
    card.can_start ? `<button type="button" data-live-action="start" data-live-index="${index}">${t("live.start")}</button>` : "",
    card.can_stop ? `<button type="button" data-live-action="stop" data-live-index="${index}">${t("live.stop")}</button>` : "",
    card.can_stop ? `<button type="button" data-live-action="force" data-live-index="${index}">${t("live.force")}</button>` : "",
  ].join("");
  // Each changing part is a region of its own, so a refresh replaces only
  // what changed: buttons under the pointer and an open details block stay.
  return `<article class="live-card" data-state="${escapeHtml(card.state)}" data-model-file="${escapeHtml(card.model_file)}">
  <header><span class="live-roles" data-region="roles">${escapeHtml(roles)}</span>
    <button type="button" class="live-pin" data-region="pin" data-live-action="pin" data-live-index="${index}" aria-pressed="${pinned}" title="Épingler">${pinned ? "★" : "☆"}</button></header>
  <div class="live-name" data-region="name">${escapeHtml(modelDisplayName(card.model_file))}</div>
  <div class="live-backend" data-region="backend">${escapeHtml(card.backend_line === "" ? "CPU" : card.backend_line)}</div>
  <div class="live-state" data-region="state">${escapeHtml(stateText(card))}</div>
  <div class="live-error" data-region="error"${error === "" ? " hidden" : ""}>${escapeHtml(error)}</div>
  <div class="live-figures" data-region="figures">${rows.join("")}</div>
  <details class="live-details"><summary>${t("live.details")}</summary><div data-region="gpus">${gpuLines}</div><div class="live-details-line" data-region="line">${escapeHtml(detailsLine(card))}</div></details>
  <div class="live-actions" data-region="actions">${actions}</div>
</article>`;
}

// Puts the cards into `container`, patching the regions of cards already
// shown in the same order, rebuilding the list otherwise.
function patchCards(container: HTMLElement, html: string[], files: string[]): void {
  const shown = [...container.children].filter((el): el is HTMLElement => el instanceof HTMLElement);
  const same = shown.length === files.length && shown.every((el, i) => el.dataset["modelFile"] === files[i]);
  if (!same) {
    container.innerHTML = html.join("");
    return;
  }
  const template = document.createElement("template");
  shown.forEach((el, i) => {
    template.innerHTML = html[i] ?? "";
    const fresh = template.content.firstElementChild;
    if (!(fresh instanceof HTMLElement)) return;
    if (el.dataset["state"] !== fresh.dataset["state"]) el.dataset["state"] = fresh.dataset["state"] ?? "";
    for (const region of fresh.querySelectorAll<HTMLElement>("[data-region]")) {
      const old = el.querySelector<HTMLElement>(`[data-region="${region.dataset["region"] ?? ""}"]`);
      if (old !== null && old.outerHTML !== region.outerHTML) old.replaceWith(region);
    }
  });
}

function heading(): string {
  return `<div class="live-head"><h2>${t("live.title")}</h2><span class="live-manage">${t("live.manage")}</span><span class="live-mode">${escapeHtml(
    t(`residency.${pageState.residencyMode}`),
  )}</span></div>`;
}

export function renderLiveModels(): void {
  const view = findElement("liveModels");
  if (view !== null) {
    const cards = liveState.cards ?? [];
    let list = view.querySelector<HTMLElement>(":scope > .live-cards");
    const head = heading();
    if (list === null || view.dataset["liveHead"] !== head) {
      view.innerHTML = `${head}<div class="live-cards"></div>`;
      view.dataset["liveHead"] = head;
      list = view.querySelector<HTMLElement>(":scope > .live-cards");
    }
    if (list !== null) patchCards(list, cards.map(cardHtml), cards.map((c) => c.model_file));
  }
  renderLivePanel();
  renderComposerSpeed();
  fns.renderHardware?.(pageState.hardware);
}

export function panelCards(cards: LiveCard[], pins: ReadonlySet<string>): LiveCard[] {
  return cards.filter((c) => !idle(c) || pins.has(pinKey(c)));
}

export function renderLivePanel(): void {
  const panel = findElement("liveModelsMini");
  if (panel === null) return;
  const cards = liveState.cards ?? [];
  const shown = panelCards(cards, pageState.livePins);
  patchCards(
    panel,
    shown.map((c) => cardHtml(c, cards.indexOf(c))),
    shown.map((c) => c.model_file),
  );
}

// Linux paths: two spellings are two files, so the text must match exactly.
function sameModel(a: string, b: string): boolean {
  return a !== "" && a === b;
}

function currentRoleModel(): string {
  return fns.currentRoleModel?.() ?? pageState.selectedModel;
}

export function composerSpeedText(cards: LiveCard[] | null, sending: boolean, model: string): string {
  if (!sending || cards === null) return "";
  const card = cards.find((c) => sameModel(c.model_file, model));
  const rate = card?.tokens_per_second;
  if (card === undefined || card.state !== "generating" || typeof rate !== "number" || !Number.isFinite(rate) || rate <= 0) return "";
  return `≈ ${tokensPerSecond(rate)}`;
}

function renderComposerSpeed(): void {
  const speed = findElement("composerSpeed");
  if (speed === null) return;
  const text = composerSpeedText(liveState.cards, pageState.sending, currentRoleModel());
  setText(speed, text);
  if (speed.hidden !== (text === "")) speed.hidden = text === "";
}

function asCards(value: unknown): LiveCard[] {
  return Array.isArray(value) ? (value.filter((c) => isRecord(c) && typeof c["model_file"] === "string") as LiveCard[]) : [];
}

// What the cards were last drawn from: the answer and the page state the
// cards show, and the two places they went to. An idle poll mostly gets the
// same answer again; then the cards stay as they are and only the composer
// speed, which also follows the sending state, is looked at.
let drawnFrom: { key: string; view: HTMLElement | null; panel: HTMLElement | null } | null = null;

function drawKey(cards: LiveCard[]): string {
  return JSON.stringify([
    cards,
    [...pageState.livePins],
    [...liveState.stopping],
    [...liveState.stopErrors],
    pageState.residencyMode,
  ]);
}

// Each ask is numbered: an answer asked before the last one drawn (the
// poll's, sent before a stop and answered after the stop's own refresh)
// would put the card back as it was, and is dropped.
let asked = 0;
let drawnAsk = 0;

export async function refreshLiveModelCards(): Promise<void> {
  const mine = ++asked;
  let cards: LiveCard[];
  try {
    cards = asCards(await invokeCommand("model_live_cards"));
  } catch (error) {
    if (mine < drawnAsk) return;
    drawnAsk = mine;
    liveState.cards = null;
    drawnFrom = null;
    renderLiveModels();
    throw error;
  }
  if (mine < drawnAsk) return;
  drawnAsk = mine;
  liveState.cards = cards;
  const drawn = { key: drawKey(cards), view: findElement("liveModels"), panel: findElement("liveModelsMini") };
  if (drawnFrom !== null && drawnFrom.key === drawn.key && drawnFrom.view === drawn.view && drawnFrom.panel === drawn.panel) {
    renderComposerSpeed();
    return;
  }
  drawnFrom = drawn;
  renderLiveModels();
}

async function act(card: LiveCard, action: string): Promise<void> {
  if (action === "pin") {
    const key = pinKey(card);
    if (pageState.livePins.has(key)) pageState.livePins.delete(key);
    else pageState.livePins.add(key);
    saveLivePins(browserStorage(), pageState.livePins);
    renderLiveModels();
    await refreshLiveModelCards();
    return;
  }
  const args = { modelFile: card.model_file };
  if (action === "start") {
    liveState.stopErrors.delete(card.model_file);
    try {
      await invokeCommand("local_model_start", args);
    } finally {
      await refreshLiveModelCards();
    }
    return;
  }
  if (card.stop_warning !== "" && !(await ask(card.stop_warning, { kind: "warning" }))) return;
  liveState.stopping.add(card.model_file);
  liveState.stopErrors.delete(card.model_file);
  renderLiveModels();
  try {
    await invokeCommand(action === "force" ? "local_model_force_stop" : "local_model_stop", args);
  } catch (error) {
    liveState.stopErrors.set(card.model_file, error instanceof Error ? error.message : String(error));
  } finally {
    liveState.stopping.delete(card.model_file);
  }
  await refreshLiveModelCards();
}

function wireActions(): void {
  document.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target.closest<HTMLElement>("[data-live-action]") : null;
    if (target === null) return;
    const card = liveState.cards?.[Number(target.dataset["liveIndex"])];
    if (card === undefined) return;
    act(card, target.dataset["liveAction"] ?? "").catch(() => undefined);
  });
}

// Outside a document (unit tests) there is nothing to wire.
if (typeof document !== "undefined") wireActions();
registerFeature("live-models", { refreshLiveModelCards, renderLivePanel });
