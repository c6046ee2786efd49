// Area: the embedded browser: the workbench's browser tabs and the web access setting.
// May import: shell/.
// Browser documents of the workbench. The page of a tab is a native web
// view laid over this page (the window's own widget, not an element here):
// the page reserves a box, tells the native side where it is, and hides
// every native view whenever the box is not shown or anything the page
// draws would sit under the view. The tabs follow the states the native
// side pushes; the agent's tabs arrive the same way.
import { make, makeButton } from "../shell/dom-build";
import type { WorkbenchDocument } from "../shell/page-functions";

export const UNAVAILABLE_TEXT = "Navigateur embarqué indisponible hors de l’application. Aucune page n’est ouverte.";
export const LOADING_TEXT = "Chargement… La page n’est pas encore confirmée.";
export const NO_PAGE_TEXT = "Aucune page ouverte.";
export const BAD_ADDRESS_TEXT = "Entre une adresse http ou https complète, sans identifiant.";
export const REQUESTED_TEXT = "Navigation demandée… La page n’est pas encore confirmée.";
export const NO_PROFILE_TEXT = "Profil actif introuvable.";
export const PICK_DROPPED_TEXT = "La page a changé. Choisis l’élément à nouveau.";
export const STALE_PICK_TEXT = "La page a changé. La capture précédente n’est pas jointe.";
export const CAPTURE_SHOWN_TEXT =
  "Capture affichée dans l’annotation. Elle n’est pas enregistrée et n’est pas ajoutée au message tant que tu ne le demandes pas.";
const ANNOTATION_HEADER =
  "Annotation du navigateur. Ceci décrit la page au moment de la capture. Ce n’est pas une autorisation pour l’Agent.";
const CHOOSE_TEXT = "Choisis un élément dans la page";
const PICKED_TEXT = "Élément sélectionné";
export const BROWSER_TITLE = "Navigateur";
export const POLL_MS = 350;
export const PLACE_TICK_MS = 400;

// Everything the page can draw over the workbench. Each of them, shown over
// the box, would be hidden under the native view: the view goes instead.
export const FLOATING_SELECTORS: ReadonlyArray<{ selector: string; what: string }> = [
  { selector: "dialog[open]", what: "native dialogs: chat rename, presets, benchmark report, preset questions" },
  { selector: '[role="dialog"]', what: "context-usage popover, context test modal, project dialog" },
  { selector: '[role="alertdialog"]', what: "confirmations" },
  { selector: ".mvd-project-dialog-backdrop", what: "the project dialog's backdrop" },
  { selector: '[role="menu"]', what: "mode, profile, chat actions and projects menus; the \"+\" and cards pickers" },
  { selector: ".floating-menu", what: "the composer's floating menus" },
  { selector: ".context-usage-popover", what: "the context-usage popover" },
  { selector: "[data-preset-picker]", what: "the preset option popover" },
  { selector: "[data-workbench-picker]", what: "the workbench's \"+\" picker and cards picker" },
];
export const FLOATING_SELECTOR = FLOATING_SELECTORS.map((s) => s.selector).join(", ");

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// What the page measured of one floating element.
export interface Floating {
  rect: Rect;
  hidden: boolean;
  display: string;
  visibility: string;
  opacity: number;
}

function overlaps(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

export function covers(box: Rect, f: Floating): boolean {
  if (f.hidden || f.display === "none" || f.visibility === "hidden" || f.visibility === "collapse") return false;
  if (!(f.opacity > 0)) return false;
  if (f.rect.width < 2 || f.rect.height < 2) return false;
  return overlaps(box, f.rect);
}

// "place" the view over the box, or "hide" every view.
export function placementDecision(box: Rect | null, floating: readonly Floating[]): "place" | "hide" {
  if (box === null || box.width < 20 || box.height < 20) return "hide";
  return floating.some((f) => covers(box, f)) ? "hide" : "place";
}

// The address typed by the user: an absolute http or https address without
// a user name or password, normalised; null when refused.
export function parseBrowserAddress(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (url.username !== "" || url.password !== "") return null;
  return url.href;
}

// The native tab state as it arrives in answers and events.
export interface BrowserTabState {
  tab_id?: unknown;
  profile_id?: unknown;
  url?: unknown;
  title?: unknown;
  error?: unknown;
  notice?: unknown;
  generation?: unknown;
  loading?: unknown;
  can_back?: unknown;
  can_forward?: unknown;
}

type BrowserFields = Pick<
  WorkbenchDocument,
  "title" | "address" | "browserId" | "profileId" | "generation" | "canBack" | "canForward" | "loading" | "browserError"
>;

export interface BrowserPick {
  selector: string;
  text: string;
  tag: string;
  rect: Rect | null;
  browser: true;
  url: string;
  title: string;
  tabId: string;
  generation: number;
}

// The page side of the annotation: the current pick, and per native tab the
// generation for which the in-page annotator was last switched on.
export interface AnnotationMemory {
  on: boolean;
  pick: BrowserPick | null;
  annotated: Map<string, number>;
}

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}
function num(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

export function browserStatusText(doc: BrowserFields | undefined, inApp: boolean): string {
  if (!inApp) return UNAVAILABLE_TEXT;
  if (doc === undefined) return NO_PAGE_TEXT;
  if (doc.browserError !== "") return doc.browserError;
  if (doc.loading) return LOADING_TEXT;
  if (doc.address !== "") return `${doc.title !== "" && doc.title !== BROWSER_TITLE ? doc.title : "Page"} · ${doc.address}`;
  return NO_PAGE_TEXT;
}

// Applies one state to the document and the annotation memory. Says whether
// the pick was dropped and whether the annotator must be switched on.
export function applyBrowserState(
  doc: BrowserFields,
  state: BrowserTabState,
  memory: AnnotationMemory,
): { pickDropped: boolean; annotate: boolean } {
  const url = str(state.url);
  const title = str(state.title);
  if (url !== "") doc.address = url;
  if (title !== "") doc.title = title;
  const before = doc.generation;
  const generation = num(state.generation);
  if (generation !== 0) doc.generation = generation;
  const tab = doc.browserId;
  let pickDropped = false;
  if (memory.pick !== null && memory.pick.tabId === tab && before !== 0 && generation !== 0 && generation !== before) {
    memory.pick = null;
    memory.annotated.delete(tab);
    pickDropped = true;
  }
  let annotate = false;
  if (!memory.on) memory.annotated.delete(tab);
  else if (state.loading !== true && tab !== "" && memory.annotated.get(tab) !== doc.generation) {
    memory.annotated.set(tab, doc.generation);
    annotate = true;
  }
  doc.canBack = state.can_back === true;
  doc.canForward = state.can_forward === true;
  doc.loading = state.loading === true;
  doc.browserError = str(state.error);
  const profile = str(state.profile_id);
  if (profile !== "") doc.profileId = profile;
  if (doc.title === "") doc.title = BROWSER_TITLE;
  return { pickDropped, annotate };
}

export function captureNote(file: string, at: string, generation: number): string {
  return `Capture jointe : ${file} · instantané ${at} · génération ${generation}. Ce n’est pas l’état de la page après un changement ultérieur.`;
}

export function captureFailedNote(message: string): string {
  return `Capture impossible (${message}). Aucune pièce jointe n’a été créée.`;
}

// The remark appended to the message field.
export function annotationText(
  pick: BrowserPick,
  comment: string,
  capturedAt: string,
  file: string | null,
  note: string,
): string {
  const record = {
    tab: pick.tabId,
    url: pick.url,
    title: pick.title,
    generation: pick.generation,
    selector: pick.selector,
    text: pick.text,
    rect: pick.rect,
    capturedAt,
    file,
    capture: note,
  };
  return `${ANNOTATION_HEADER}\n${comment}\n\n${JSON.stringify(record, null, 2)}`;
}

// The pick of one `browser_annotation` answer, cut to its lengths; null
// when the answer holds none.
export function pickFromAnswer(answer: unknown, tabId: string): BrowserPick | null {
  if (typeof answer !== "object" || answer === null) return null;
  const a = answer as Record<string, unknown>;
  const p = a["pick"];
  if (typeof p !== "object" || p === null) return null;
  const pick = p as Record<string, unknown>;
  const selector = str(pick["selector"]);
  if (selector === "") return null;
  const r = pick["rect"] as Record<string, unknown> | null | undefined;
  const rect =
    typeof r === "object" && r !== null
      ? { x: num(r["x"]), y: num(r["y"]), width: num(r["width"]), height: num(r["height"]) }
      : null;
  return {
    selector: selector.slice(0, 1200),
    text: str(pick["text"]).slice(0, 600),
    tag: str(pick["tag"]).slice(0, 40),
    rect,
    browser: true,
    url: str(a["url"]),
    title: str(a["title"]),
    tabId,
    generation: num(a["generation"]),
  };
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  return String(error);
}

// What the workbench gives its browser tabs.
export interface BrowserTabsHost {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): () => void;
  attachCapture(path: string): void;
  // Inside the application window, where the native views exist.
  inApp(): boolean;
  documents(): WorkbenchDocument[];
  selected(): WorkbenchDocument | undefined;
  open(fields: Partial<WorkbenchDocument>): WorkbenchDocument;
  select(id: number): void;
  shown(): boolean;
  renderTabs(): void;
  setStatus(text: string): void;
}

export interface BrowserTabs {
  newTab(): void;
  render(doc: WorkbenchDocument, into: HTMLElement): void;
  // The tabs were rendered again: polling stops, "Annoter" starts off.
  rendered(): void;
  closed(doc: WorkbenchDocument): void;
  schedulePlacement(): void;
  navigate(doc: WorkbenchDocument, text: string): Promise<void>;
}

function measure(el: Element): Floating {
  const r = el.getBoundingClientRect();
  const style = getComputedStyle(el);
  return {
    rect: { x: r.left, y: r.top, width: r.width, height: r.height },
    hidden: (el as HTMLElement).hidden === true || el.classList.contains("hidden"),
    display: style.display,
    visibility: style.visibility,
    opacity: Number.parseFloat(style.opacity),
  };
}

export function createBrowserTabs(host: BrowserTabsHost): BrowserTabs {
  const memory: AnnotationMemory = { on: false, pick: null, annotated: new Map() };
  let poll: ReturnType<typeof setInterval> | null = null;
  let tick: ReturnType<typeof setInterval> | null = null;
  let placeSeq = 0;
  let profileAsked: Promise<string> | null = null;
  let view: {
    doc: WorkbenchDocument;
    box: HTMLElement;
    back: HTMLButtonElement;
    forward: HTMLButtonElement;
    address: HTMLInputElement;
    annotate: HTMLButtonElement;
    panel: HTMLElement;
    panelText: HTMLElement;
    selector: HTMLElement;
    image: HTMLImageElement;
    comment: HTMLTextAreaElement;
    add: HTMLButtonElement;
  } | null = null;

  function status(doc: WorkbenchDocument): void {
    if (host.selected()?.id === doc.id) host.setStatus(browserStatusText(doc, host.inApp()));
  }

  function refreshView(): void {
    if (view === null) return;
    view.back.disabled = !view.doc.canBack;
    view.forward.disabled = !view.doc.canForward;
    if (document.activeElement !== view.address) view.address.value = view.doc.address;
  }

  function dropPick(text: string): void {
    memory.pick = null;
    if (view === null) return;
    view.add.disabled = true;
    view.image.hidden = true;
    view.image.removeAttribute("src");
    view.selector.textContent = "";
    view.panelText.textContent = text;
  }

  function apply(doc: WorkbenchDocument, state: BrowserTabState): void {
    const { pickDropped, annotate } = applyBrowserState(doc, state, memory);
    if (pickDropped && view?.doc === doc) dropPick(PICK_DROPPED_TEXT);
    if (annotate) host.invoke("browser_annotate", { tabId: doc.browserId, enabled: true }).catch(() => undefined);
    host.renderTabs();
    if (view?.doc === doc) refreshView();
    const notice = str(state.notice);
    if (host.selected()?.id === doc.id) {
      if (notice !== "" && doc.browserError === "") host.setStatus(notice);
      else status(doc);
    }
  }

  async function activeProfile(): Promise<string> {
    profileAsked ??= host
      .invoke("profile_get_active", {})
      .then((answer) => str((answer as { profile?: { id?: unknown } } | null)?.profile?.id))
      .catch(() => "");
    const id = await profileAsked;
    if (id === "") profileAsked = null;
    return id;
  }

  async function navigate(doc: WorkbenchDocument, text: string): Promise<void> {
    if (!host.inApp()) {
      host.setStatus(UNAVAILABLE_TEXT);
      return;
    }
    const address = parseBrowserAddress(text);
    if (address === null) {
      host.setStatus(BAD_ADDRESS_TEXT);
      return;
    }
    doc.address = address;
    doc.loading = true;
    doc.browserError = "";
    host.setStatus(REQUESTED_TEXT);
    try {
      const profile = doc.profileId !== "" ? doc.profileId : await activeProfile();
      if (profile === "") throw new Error(NO_PROFILE_TEXT);
      doc.profileId = profile;
      if (doc.browserId === "") doc.browserId = `tab-${doc.id}`;
      const state = await host.invoke("browser_open", { tabId: doc.browserId, profileId: profile, url: address });
      apply(doc, (state ?? {}) as BrowserTabState);
    } catch (error) {
      doc.loading = false;
      doc.browserError = errorText(error);
      status(doc);
    }
    schedulePlacement();
  }

  async function step(doc: WorkbenchDocument, command: "browser_back" | "browser_forward" | "browser_reload"): Promise<void> {
    if (doc.browserId === "") {
      host.setStatus(NO_PAGE_TEXT);
      return;
    }
    host.setStatus(command === "browser_reload" ? "Actualisation demandée…" : "Navigation demandée…");
    try {
      apply(doc, ((await host.invoke(command, { tabId: doc.browserId })) ?? {}) as BrowserTabState);
    } catch (error) {
      host.setStatus(errorText(error));
    }
    schedulePlacement();
  }

  // Placement.
  let frame = 0;
  function schedulePlacement(): void {
    if (frame !== 0) return;
    const raf = typeof requestAnimationFrame === "function" ? requestAnimationFrame : (f: () => void) => setTimeout(f, 16);
    frame = 1;
    raf(() =>
      raf(() => {
        frame = 0;
        place();
      }),
    );
  }

  function wantedDoc(): WorkbenchDocument | undefined {
    const doc = host.selected();
    return host.shown() && doc?.kind === "browser" && doc.browserId !== "" && view?.doc === doc ? doc : undefined;
  }

  function place(): void {
    const doc = wantedDoc();
    keepTicking(doc !== undefined);
    placeSeq += 1;
    const mine = placeSeq;
    let box: Rect | null = null;
    if (doc !== undefined && view !== null && view.box.isConnected) {
      const r = view.box.getBoundingClientRect();
      box = { x: r.left, y: r.top, width: r.width, height: r.height };
    }
    const floating = box === null ? [] : [...document.querySelectorAll(FLOATING_SELECTOR)].map(measure);
    if (doc === undefined || placementDecision(box, floating) === "hide" || box === null) {
      host.invoke("browser_hide_all", {}).catch(() => undefined);
      return;
    }
    host
      .invoke("browser_place", { tabId: doc.browserId, profileId: doc.profileId, ...box, visible: true })
      .catch((error: unknown) => {
        if (mine === placeSeq) host.setStatus(errorText(error));
      });
  }

  function keepTicking(on: boolean): void {
    if (on && tick === null) tick = setInterval(place, PLACE_TICK_MS);
    else if (!on && tick !== null) {
      clearInterval(tick);
      tick = null;
    }
  }

  // Annotation.
  function stopPolling(): void {
    if (poll !== null) clearInterval(poll);
    poll = null;
  }

  function setAnnotating(doc: WorkbenchDocument, on: boolean): void {
    memory.on = on;
    if (view !== null) {
      view.annotate.setAttribute("aria-pressed", on ? "true" : "false");
      view.panel.hidden = !on;
    }
    stopPolling();
    if (!on) memory.annotated.delete(doc.browserId);
    if (doc.browserId === "") {
      schedulePlacement();
      return;
    }
    host
      .invoke("browser_annotate", { tabId: doc.browserId, enabled: on })
      .then(() => {
        if (on) memory.annotated.set(doc.browserId, doc.generation);
      })
      .catch((error: unknown) => host.setStatus(errorText(error)));
    if (on) {
      poll = setInterval(() => {
        host
          .invoke("browser_annotation", { tabId: doc.browserId })
          .then((answer) => {
            const pick = pickFromAnswer(answer, doc.browserId);
            if (pick === null || !memory.on || view?.doc !== doc) return;
            memory.pick = pick;
            view.panelText.textContent = PICKED_TEXT;
            view.selector.textContent = pick.selector;
            view.add.disabled = false;
          })
          .catch(() => undefined);
      }, POLL_MS);
    }
    schedulePlacement();
  }

  function resetPanel(doc: WorkbenchDocument): void {
    dropPick(CHOOSE_TEXT);
    if (view !== null) view.comment.value = "";
    setAnnotating(doc, false);
  }

  async function showCapture(doc: WorkbenchDocument): Promise<void> {
    if (doc.browserId === "") {
      host.setStatus(NO_PAGE_TEXT);
      return;
    }
    try {
      const answer = (await host.invoke("browser_capture", {
        tabId: doc.browserId,
        generation: doc.generation,
        includeImage: true,
      })) as { image?: unknown } | null;
      const image = str(answer?.image);
      if (image === "") throw new Error("Capture vide");
      if (view?.doc === doc) {
        view.image.src = `data:image/png;base64,${image}`;
        view.image.hidden = false;
      }
      host.setStatus(CAPTURE_SHOWN_TEXT);
    } catch (error) {
      host.setStatus(errorText(error));
    }
  }

  async function addToMessage(doc: WorkbenchDocument): Promise<void> {
    const pick = memory.pick;
    if (pick === null || view === null) {
      host.setStatus("Aucun élément sélectionné.");
      return;
    }
    const comment = view.comment.value.trim();
    if (comment === "") {
      view.comment.focus();
      return;
    }
    const prompt = document.getElementById("prompt") as HTMLTextAreaElement | null;
    if (prompt === null || prompt.disabled) {
      host.setStatus("Le message n’est pas disponible pour le moment.");
      return;
    }
    if (doc.browserId === "" || pick.tabId !== doc.browserId || pick.generation !== doc.generation) {
      dropPick(CHOOSE_TEXT);
      host.setStatus(STALE_PICK_TEXT);
      return;
    }
    const capturedAt = new Date().toISOString();
    let note: string;
    let file: string | null = null;
    try {
      const answer = (await host.invoke("browser_capture", {
        tabId: doc.browserId,
        generation: pick.generation,
        includeImage: true,
      })) as { image?: unknown } | null;
      const image = str(answer?.image);
      if (image === "") throw new Error("Capture vide");
      const path = str(await host.invoke("save_annotation_png", { image }));
      if (path === "") throw new Error("Chemin vide");
      host.attachCapture(path);
      if (view?.doc === doc) {
        view.image.src = `data:image/png;base64,${image}`;
        view.image.hidden = false;
      }
      file = path.split(/[/\\]/).pop() ?? path;
      note = captureNote(file, capturedAt, pick.generation);
    } catch (error) {
      note = captureFailedNote(errorText(error));
      host.setStatus(note);
    }
    const remark = annotationText(pick, comment, capturedAt, file, note);
    prompt.value = prompt.value === "" ? remark : `${prompt.value}\n\n${remark}`;
    prompt.dispatchEvent(new Event("input", { bubbles: true }));
    resetPanel(doc);
    prompt.focus();
    host.setStatus(
      file !== null
        ? "Annotation et capture ajoutées au message. Rien n’est envoyé."
        : "Annotation ajoutée au message. La capture n’a pas été jointe. Rien n’est envoyé.",
    );
  }

  function render(doc: WorkbenchDocument, into: HTMLElement): void {
    const wrap = make("div", "awb-browser");
    const bar = make("div", "awb-browser-bar");
    const back = makeButton("awb-browser-back", "←", "Page précédente");
    const forward = makeButton("awb-browser-forward", "→", "Page suivante");
    const reload = makeButton("awb-browser-reload", "↻", "Actualiser");
    const address = make("input", "awb-browser-address");
    address.type = "url";
    address.placeholder = "https://…";
    address.setAttribute("aria-label", "Adresse du site");
    address.value = doc.address;
    const go = makeButton("awb-browser-go", "Ouvrir");
    const annotate = makeButton("awb-browser-annotate", "Annoter");
    annotate.setAttribute("aria-pressed", "false");
    bar.append(back, forward, reload, address, go, annotate);
    const box = make("div", "awb-browser-box");
    const empty = make("div", "awb-browser-empty");
    empty.append(
      make("div", "awb-browser-mark", "◎"),
      make("h3", "", "Les sites, à côté du chat"),
      make("p", "", "Ouvre une adresse http ou https. La page s’affiche ici et reste isolée des fichiers et des commandes d’MVD."),
    );
    box.append(empty);
    const panel = make("div", "awb-browser-annotation");
    panel.hidden = true;
    const panelText = make("p", "awb-browser-annotation-text", CHOOSE_TEXT);
    const selector = make("code", "awb-browser-selector");
    const image = make("img", "awb-browser-capture");
    image.alt = "Capture de la page";
    image.hidden = true;
    const comment = make("textarea", "awb-browser-comment");
    comment.placeholder = "Que veux-tu signaler ?";
    comment.setAttribute("aria-label", "Que veux-tu signaler ?");
    const capture = makeButton("awb-browser-capture-btn", "Capturer");
    const cancel = makeButton("awb-browser-cancel", "Annuler");
    const add = makeButton("awb-browser-add", "Ajouter au message");
    add.disabled = true;
    const buttons = make("div", "awb-browser-annotation-actions");
    buttons.append(capture, cancel, add);
    panel.append(panelText, selector, image, comment, buttons);
    wrap.append(bar, box, panel);
    into.replaceChildren(wrap);
    view = { doc, box, back, forward, address, annotate, panel, panelText, selector, image, comment, add };
    refreshView();

    address.addEventListener("keydown", (event) => {
      if (event.key !== "Enter") return;
      event.preventDefault();
      void navigate(doc, address.value);
    });
    go.addEventListener("click", () => void navigate(doc, address.value));
    back.addEventListener("click", () => void step(doc, "browser_back"));
    forward.addEventListener("click", () => void step(doc, "browser_forward"));
    reload.addEventListener("click", () => void step(doc, "browser_reload"));
    annotate.addEventListener("click", () => setAnnotating(doc, !memory.on));
    capture.addEventListener("click", () => void showCapture(doc));
    cancel.addEventListener("click", () => resetPanel(doc));
    add.addEventListener("click", () => void addToMessage(doc));
    status(doc);
    schedulePlacement();
  }

  function rendered(): void {
    stopPolling();
    memory.on = false;
    memory.pick = null;
    view = null;
    schedulePlacement();
  }

  function newTab(): void {
    const doc = host.open({ kind: "browser", title: BROWSER_TITLE, path: "" });
    host.select(doc.id);
  }

  function closed(doc: WorkbenchDocument): void {
    if (doc.browserId !== "") host.invoke("browser_close", { tabId: doc.browserId }).catch(() => undefined);
    schedulePlacement();
  }

  host.listen("mvd-browser", (payload) => {
    if (typeof payload !== "object" || payload === null) return;
    const p = payload as { kind?: unknown; tab_id?: unknown; state?: unknown };
    const kind = str(p.kind);
    if (kind === "closed") {
      const tab = str(p.tab_id);
      for (const doc of host.documents())
        if (doc.kind === "browser" && tab !== "" && doc.browserId === tab) {
          doc.browserId = "";
          doc.loading = false;
          status(doc);
        }
      schedulePlacement();
      return;
    }
    const state = (typeof p.state === "object" && p.state !== null ? p.state : null) as BrowserTabState | null;
    const tab = str(state?.tab_id);
    if (state === null || tab === "") return;
    let doc = host.documents().find((d) => d.kind === "browser" && d.browserId === tab);
    if (doc === undefined) {
      if (kind !== "open") return;
      doc = host.open({
        kind: "browser",
        title: str(state.title) !== "" ? str(state.title) : BROWSER_TITLE,
        path: "",
        address: str(state.url),
        browserId: tab,
        profileId: str(state.profile_id),
      });
    }
    apply(doc, state);
    if (kind === "open" || kind === "selected") host.select(doc.id);
    else schedulePlacement();
  });

  window.addEventListener("resize", () => schedulePlacement());

  return { newTab, render, rendered, closed, schedulePlacement, navigate };
}
