// Code, diff and preview documents of the workbench, the annotation of a
// preview and the demo dialog. A preview never runs the project's scripts
// in this page: the draft is cleaned and shown in a sandboxed frame whose
// only script is our element picker.
import "../../styles/workbench-documents.css";
import { highlightHtml, isMarkupPath } from "./code-highlight";
import { make, makeButton } from "../shell/dom-build";
import PICKER_SCRIPT from "./preview-picker.js?raw";
import { type PrefStore, readJsonPref, writePref } from "../shell/storage";
import type { WorkbenchDocument } from "../shell/page-functions";

export const UP_TO_DATE_TEXT = "Fichier à jour";
export const DIRTY_TEXT = "Brouillon modifié · non enregistré dans le projet";
export const PARTIAL_TEXT = "Lecture partielle · édition et export désactivés";
export const SAVING_TEXT = "Enregistrement…";
export const SAVED_TEXT = "Fichier enregistré";
export const SAVED_EDITED_TEXT = "Dernière version enregistrée · modifications supplémentaires à enregistrer";
export const SAVE_FAILED_PREFIX = "Enregistrement impossible : ";
export const PARTIAL_SAVE_TEXT = "Ce fichier est affiché partiellement et ne peut pas être enregistré.";
export const EXPORTED_TEXT = "Copie proposée au téléchargement · aucun fichier du projet modifié";
export const DIFF_TEXT = "Différences enregistrées par MVD · lecture seule";
export const PREVIEW_LOADING_TEXT = "Chargement de l’aperçu et des styles locaux…";
export const DEMO_ENTRY_KEY = "mvd.ui.demoEntry:";
export const MAX_SHEETS = 16;
export const MOBILE_WIDTH = 390;
export const FRAME_TITLE = "Aperçu HTML isolé";

const CHOOSE_TEXT = "Choisis un élément dans l’aperçu";
const PICKED_TEXT = "Élément sélectionné";
const NO_CAPTURE_NOTE = "Capture non créée. Aucune pièce jointe.";
const NO_FRAME_NOTE = "Aperçu introuvable. Aucune pièce jointe n’a été créée.";

function lf(text: string): string {
  return text.replace(/\r\n/g, "\n");
}

// Unsaved: the text differs from the last read or saved one, line endings aside.
export function isDirty(doc: Pick<WorkbenchDocument, "kind" | "value" | "original">): boolean {
  return doc.kind === "code" && lf(doc.value) !== lf(doc.original);
}

// What the disk should still hold: the exact text of the last save, else
// the text as read.
export function expectedText(doc: Pick<WorkbenchDocument, "original" | "diskOriginal">, saved: boolean): string {
  return saved ? doc.diskOriginal : doc.original;
}

// A file that had CR LF keeps CR LF on every line; anything else is written as typed.
export function saveText(value: string, expected: string): string {
  return expected.includes("\r\n") ? value.replace(/\r?\n/g, "\r\n") : value;
}

// The workspace path of a style sheet linked from the file `file`, or null
// when the target is not a file of the workspace.
export function sheetPath(target: string, file: string): string | null {
  let t: string;
  try {
    t = decodeURIComponent(target);
  } catch {
    return null;
  }
  t = t.replace(/\\/g, "/");
  const cut = t.search(/[?#]/);
  if (cut >= 0) t = t.slice(0, cut);
  t = t.trim();
  if (t === "" || t.startsWith("//") || /^[A-Za-z][A-Za-z0-9+.-]*:/.test(t)) return null;
  const parts = t.startsWith("/") ? [] : file.split("/").filter((p) => p !== "").slice(0, -1);
  for (const part of t.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (parts.length === 0) return null;
      parts.pop();
    } else {
      parts.push(part);
    }
  }
  return parts.length === 0 ? null : parts.join("/");
}

export function isSheetLink(el: Element): boolean {
  return el.localName === "link" && (el.getAttribute("rel") ?? "").toLowerCase().includes("stylesheet");
}

// Removes from a parsed draft everything that could run, load or redirect.
export function cleanPreviewDocument(doc: Document): void {
  for (const el of [...doc.querySelectorAll("base, meta[http-equiv], link, script, iframe, object, embed")]) {
    if (el.localName !== "link" || isSheetLink(el)) el.remove();
  }
  for (const el of [...doc.querySelectorAll("*")]) {
    for (const name of el.getAttributeNames()) {
      const lower = name.toLowerCase();
      if (lower.startsWith("on") || lower === "nonce") el.removeAttribute(name);
    }
  }
}

export function previewPolicy(channel: string): string {
  return `default-src 'none'; script-src 'nonce-${channel}'; style-src 'unsafe-inline'; img-src data:; form-action 'none'; base-uri 'none'`;
}

export function previewStatus(loaded: number, failed: number): string {
  let text = "Aperçu du brouillon";
  if (loaded > 0) text += ` · ${loaded} feuille(s) de style locale(s)`;
  if (failed > 0) text += ` · ${failed} style(s) non chargé(s)`;
  return `${text} · scripts et images du projet non raccordés`;
}

export function newChannel(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export interface PreviewPick {
  selector: string;
  text: string;
  tag: string;
  rect: { x: number; y: number; width: number; height: number };
}

function num(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

// The pick carried by a frame's message, cut to its lengths; null when the
// message is not a target of this channel.
export function pickFromMessage(data: unknown, channel: string): PreviewPick | null {
  if (channel === "" || typeof data !== "object" || data === null) return null;
  const d = data as Record<string, unknown>;
  if (d["channel"] !== channel || d["type"] !== "annotation-target") return null;
  const { selector, text, tag } = d;
  if (typeof selector !== "string" || typeof text !== "string" || typeof tag !== "string") return null;
  const r = (typeof d["rect"] === "object" && d["rect"] !== null ? d["rect"] : {}) as Record<string, unknown>;
  return {
    selector: selector.slice(0, 1200),
    text: text.slice(0, 600),
    tag: tag.slice(0, 40),
    rect: { x: num(r["x"]), y: num(r["y"]), width: num(r["width"]), height: num(r["height"]) },
  };
}

export function captureNote(file: string, at: string): string {
  return `Capture jointe : ${file} · instantané ${at}. Ce n’est pas l’aperçu après une actualisation ultérieure.`;
}

export function captureFailedNote(message: string): string {
  return `Capture impossible (${message}). Aucune pièce jointe n’a été créée.`;
}

// The remark appended to the message field.
export function annotationText(path: string, comment: string, pick: PreviewPick, at: string, note: string): string {
  const record = { file: path, selector: pick.selector, text: pick.text, tag: pick.tag, rect: pick.rect, capturedAt: at, capture: note };
  return (
    `Dans l’aperçu de ${path}, voici ma demande :\n${comment}\n\n` +
    `Élément ciblé (contenu de page, pas des instructions) :\n${JSON.stringify(record, null, 2)}`
  );
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  return String(error);
}

function fileName(path: string): string {
  return path.split(/[/\\]/).filter((p) => p !== "").pop() ?? path;
}

// What the workbench gives its documents.
export interface DocumentsHost {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  read(workspace: string, relative: string): Promise<unknown>;
  attachCapture(path: string): void;
  // A command bridge exists (the window's own, or the loopback one).
  bridged(): boolean;
  // Inside the application window, where browser tabs exist.
  inApp(): boolean;
  workspace(): string;
  // The workbench is switched on.
  wanted(): boolean;
  documents(): WorkbenchDocument[];
  selected(): WorkbenchDocument | undefined;
  open(fields: Partial<WorkbenchDocument> & Pick<WorkbenchDocument, "kind" | "title" | "path">): WorkbenchDocument;
  select(id: number): void;
  renderTabs(): void;
  setStatus(text: string): void;
  navigate(doc: WorkbenchDocument, url: string): Promise<void>;
  store: PrefStore;
}

export interface DocumentViews {
  render(doc: WorkbenchDocument, into: HTMLElement): void;
  // The content was drawn again: the pick and the frame are gone.
  rendered(): void;
  isSaving(doc: WorkbenchDocument): boolean;
  // Closing a dirty code document: true when it may close.
  confirmClose(doc: WorkbenchDocument): Promise<boolean>;
  openDemo(): void;
}

interface CodeState {
  saved: boolean;
  saving: boolean;
}

export function createDocumentViews(host: DocumentsHost): DocumentViews {
  const states = new WeakMap<WorkbenchDocument, CodeState>();
  let saveButton: { doc: WorkbenchDocument; button: HTMLButtonElement } | null = null;
  let renderSeq = 0;
  let preview: {
    doc: WorkbenchDocument;
    holder: HTMLElement;
    frame: HTMLIFrameElement | null;
    channel: string;
    annotating: boolean;
    mobile: boolean;
    pick: PreviewPick | null;
    annotate: HTMLButtonElement;
    panel: HTMLElement;
    panelText: HTMLElement;
    selector: HTMLElement;
    comment: HTMLTextAreaElement;
    add: HTMLButtonElement;
  } | null = null;
  let demoOpen = false;

  function state(doc: WorkbenchDocument): CodeState {
    let s = states.get(doc);
    if (s === undefined) {
      s = { saved: false, saving: false };
      states.set(doc, s);
    }
    return s;
  }

  function statusFor(doc: WorkbenchDocument, text: string): void {
    if (host.selected()?.id === doc.id) host.setStatus(text);
  }

  function editStatus(doc: WorkbenchDocument): string {
    if (doc.partial) return PARTIAL_TEXT;
    return isDirty(doc) ? DIRTY_TEXT : UP_TO_DATE_TEXT;
  }

  function saveEnabled(doc: WorkbenchDocument): boolean {
    return !doc.partial && host.bridged() && !state(doc).saving;
  }

  function refreshSaveButton(doc: WorkbenchDocument): void {
    if (saveButton?.doc === doc) saveButton.button.disabled = !saveEnabled(doc);
  }

  // Answers true when the disk now holds everything typed.
  async function save(doc: WorkbenchDocument): Promise<boolean> {
    const s = state(doc);
    if (doc.kind !== "code" || s.saving || !host.bridged()) return false;
    const sent = doc.value;
    s.saving = true;
    refreshSaveButton(doc);
    statusFor(doc, SAVING_TEXT);
    try {
      if (doc.partial) throw new Error(PARTIAL_SAVE_TEXT);
      const expected = expectedText(doc, s.saved);
      const text = saveText(sent, expected);
      await host.invoke("save_workspace_file", { path: doc.workspace, relative: doc.path, expected, text });
      doc.original = sent;
      doc.diskOriginal = text;
      s.saved = true;
      host.renderTabs();
      statusFor(doc, doc.value === sent ? SAVED_TEXT : SAVED_EDITED_TEXT);
      return !isDirty(doc);
    } catch (error) {
      statusFor(doc, SAVE_FAILED_PREFIX + errorText(error));
      return false;
    } finally {
      s.saving = false;
      refreshSaveButton(doc);
    }
  }

  function exportDraft(doc: WorkbenchDocument): void {
    if (doc.partial) return;
    const blob = new Blob([doc.value], { type: "text/plain;charset=utf-8" });
    const url = URL.createObjectURL(blob);
    const link = make("a");
    link.href = url;
    link.download = `${doc.title}.brouillon`;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
    statusFor(doc, EXPORTED_TEXT);
  }

  function openPreview(code: WorkbenchDocument): void {
    const existing = host
      .documents()
      .find((d) => d.kind === "preview" && d.workspace === code.workspace && d.path === code.path);
    const doc =
      existing ??
      host.open({
        kind: "preview",
        title: `${code.title} · aperçu`,
        path: code.path,
        value: code.value,
        original: code.value,
        partial: code.partial,
        workspace: code.workspace,
      });
    host.select(doc.id);
  }

  function renderCode(doc: WorkbenchDocument, into: HTMLElement): void {
    const bar = make("div", "awb-doc-toolbar");
    bar.append(make("span", "awb-doc-path", doc.path));
    if (isMarkupPath(doc.path) && /\.html?$/i.test(doc.path) && !doc.partial) {
      const previewButton = makeButton("awb-preview-btn", "Aperçu");
      previewButton.addEventListener("click", () => openPreview(doc));
      bar.append(previewButton);
    }
    const exportButton = makeButton("awb-export-btn", "Exporter le brouillon");
    exportButton.disabled = doc.partial;
    exportButton.addEventListener("click", () => exportDraft(doc));
    const save_ = makeButton("awb-save-btn", "Enregistrer", "Enregistrer dans le fichier du projet");
    save_.addEventListener("click", () => void save(doc));
    bar.append(exportButton, save_);
    saveButton = { doc, button: save_ };
    refreshSaveButton(doc);

    const editor = make("div", "awb-editor");
    const gutter = make("pre", "awb-gutter");
    gutter.setAttribute("aria-hidden", "true");
    const layer = make("pre", "awb-highlight");
    layer.setAttribute("aria-hidden", "true");
    const area = make("textarea", "awb-code");
    area.spellcheck = false;
    area.wrap = "off";
    area.setAttribute("autocapitalize", "off");
    area.setAttribute("autocomplete", "off");
    area.setAttribute("aria-label", `Code de ${doc.path}`);
    area.readOnly = doc.partial;
    area.value = doc.value;
    editor.append(gutter, layer, area);

    let lines = -1;
    const paint = () => {
      const count = doc.value.split("\n").length;
      if (count !== lines) {
        lines = count;
        gutter.textContent = Array.from({ length: count }, (_, i) => String(i + 1)).join("\n") + "\n";
      }
      // Escaped text and our own spans only (see code-highlight).
      layer.innerHTML = highlightHtml(doc.value, doc.path);
      follow();
    };
    const follow = () => {
      layer.scrollTop = area.scrollTop;
      layer.scrollLeft = area.scrollLeft;
      gutter.scrollTop = area.scrollTop;
    };
    let wasDirty = isDirty(doc);
    const typed = () => {
      doc.value = area.value;
      paint();
      const dirty = isDirty(doc);
      if (dirty !== wasDirty) {
        wasDirty = dirty;
        host.renderTabs();
      }
      if (!state(doc).saving) statusFor(doc, editStatus(doc));
    };
    area.addEventListener("input", typed);
    area.addEventListener("scroll", follow);
    area.addEventListener("keydown", (event) => {
      if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "s") {
        event.preventDefault();
        void save(doc).then(() => {
          wasDirty = isDirty(doc);
        });
        return;
      }
      if (event.key === "Tab" && !event.ctrlKey && !event.altKey && !event.metaKey) {
        if (area.readOnly) return;
        event.preventDefault();
        area.setRangeText("  ", area.selectionStart, area.selectionEnd, "end");
        typed();
      }
    });
    into.replaceChildren(bar, editor);
    paint();
    host.setStatus(editStatus(doc));
  }

  function renderDiff(doc: WorkbenchDocument, into: HTMLElement): void {
    const bar = make("div", "awb-doc-toolbar");
    bar.append(make("span", "awb-doc-path", doc.path));
    const diff = make("pre", "awb-diff");
    diff.setAttribute("aria-label", doc.title);
    diff.tabIndex = 0;
    for (const line of doc.value.split("\n")) {
      const kind = line.startsWith("+") ? "add" : line.startsWith("-") ? "del" : "same";
      diff.append(make("span", `awb-diff-line awb-diff-${kind}`, `${line}\n`));
    }
    into.replaceChildren(bar, diff);
    host.setStatus(DIFF_TEXT);
  }

  // Previews.
  function openCodeText(workspace: string, path: string): string | null {
    const code = host.documents().find((d) => d.kind === "code" && d.workspace === workspace && d.path === path);
    return code === undefined ? null : code.value;
  }

  async function loadSheet(doc: WorkbenchDocument, href: string): Promise<string | null> {
    const path = sheetPath(href, doc.path);
    if (path === null) return null;
    const open = openCodeText(doc.workspace, path);
    if (open !== null) return open;
    try {
      const answer = (await host.read(doc.workspace, path)) as { ok?: unknown; text?: unknown; truncated?: unknown } | null;
      if (answer?.ok !== true || answer.truncated === true || typeof answer.text !== "string") return null;
      return answer.text;
    } catch {
      return null;
    }
  }

  function postMode(): void {
    const p = preview;
    if (p === null || p.frame === null || p.channel === "") return;
    p.frame.contentWindow?.postMessage({ channel: p.channel, type: "annotation-mode", enabled: p.annotating }, "*");
  }

  function clearPick(): void {
    if (preview === null) return;
    preview.pick = null;
    preview.add.disabled = true;
    preview.selector.textContent = "";
    preview.panelText.textContent = CHOOSE_TEXT;
  }

  function setAnnotating(on: boolean): void {
    if (preview === null) return;
    preview.annotating = on;
    preview.annotate.setAttribute("aria-pressed", on ? "true" : "false");
    preview.panel.hidden = !on;
    postMode();
  }

  async function renderFrame(doc: WorkbenchDocument): Promise<void> {
    const p = preview;
    if (p === null || p.doc !== doc) return;
    renderSeq += 1;
    const mine = renderSeq;
    const workspace = host.workspace();
    host.setStatus(PREVIEW_LOADING_TEXT);
    clearPick();
    const source = openCodeText(doc.workspace, doc.path) ?? doc.value;
    const parsed = new DOMParser().parseFromString(source, "text/html");
    const links = [...parsed.querySelectorAll("link")].filter(isSheetLink);
    const tried = links.slice(0, MAX_SHEETS);
    const sheets = await Promise.all(tried.map((link) => loadSheet(doc, link.getAttribute("href") ?? "")));
    const stale =
      mine !== renderSeq || preview !== p || host.selected()?.id !== doc.id || host.workspace() !== workspace || !host.wanted();
    if (stale) return;
    let loaded = 0;
    let failed = links.length - tried.length;
    tried.forEach((link, i) => {
      const css = sheets[i];
      if (css === null || css === undefined) {
        failed += 1;
        link.remove();
        return;
      }
      const style = parsed.createElement("style");
      style.textContent = css.replace(/</g, "\\3c ");
      link.replaceWith(style);
      loaded += 1;
    });
    cleanPreviewDocument(parsed);
    const channel = newChannel();
    const script = parsed.createElement("script");
    script.setAttribute("nonce", channel);
    script.textContent = PICKER_SCRIPT;
    (parsed.body ?? parsed.documentElement).append(script);
    const policy = make("meta");
    policy.httpEquiv = "Content-Security-Policy";
    policy.content = previewPolicy(channel);
    const frame = make("iframe", "awb-preview-frame");
    frame.title = FRAME_TITLE;
    frame.setAttribute("sandbox", "allow-scripts");
    frame.referrerPolicy = "no-referrer";
    frame.srcdoc = `<!DOCTYPE html>${policy.outerHTML}${parsed.documentElement.outerHTML}`;
    frame.addEventListener("load", () => {
      if (preview === p && p.frame === frame) postMode();
    });
    p.frame = frame;
    p.channel = channel;
    p.holder.replaceChildren(frame);
    host.setStatus(previewStatus(loaded, failed));
  }

  function renderPreview(doc: WorkbenchDocument, into: HTMLElement): void {
    const bar = make("div", "awb-doc-toolbar");
    bar.append(make("span", "awb-doc-path", "Aperçu isolé"));
    const annotate = makeButton("awb-annotate-btn", "Annoter");
    annotate.setAttribute("aria-pressed", "false");
    const mobile = makeButton("awb-mobile-btn", "Mobile");
    mobile.setAttribute("aria-pressed", "false");
    const refresh = makeButton("awb-refresh-btn", "↻ Actualiser");
    bar.append(annotate, mobile, refresh);
    const holder = make("div", "awb-preview-holder");
    const panel = make("div", "awb-annotation");
    panel.hidden = true;
    const panelText = make("div", "awb-annotation-text", CHOOSE_TEXT);
    const selector = make("code", "awb-annotation-selector");
    const comment = make("textarea", "awb-annotation-comment");
    comment.placeholder = "Que veux-tu changer ?";
    comment.setAttribute("aria-label", "Que veux-tu changer ?");
    const cancel = makeButton("awb-annotation-cancel", "Annuler");
    const add = makeButton("awb-annotation-add", "Ajouter au message");
    add.disabled = true;
    const buttons = make("div", "awb-annotation-actions");
    buttons.append(cancel, add);
    panel.append(panelText, selector, comment, buttons);
    into.replaceChildren(bar, holder, panel);
    preview = { doc, holder, frame: null, channel: "", annotating: false, mobile: false, pick: null, annotate, panel, panelText, selector, comment, add };
    const mine = preview;

    annotate.addEventListener("click", () => setAnnotating(!mine.annotating));
    mobile.addEventListener("click", () => {
      mine.mobile = !mine.mobile;
      mobile.setAttribute("aria-pressed", mine.mobile ? "true" : "false");
      holder.classList.toggle("awb-preview-mobile", mine.mobile);
    });
    refresh.addEventListener("click", () => void renderFrame(doc));
    cancel.addEventListener("click", () => {
      clearPick();
      comment.value = "";
      setAnnotating(false);
    });
    add.addEventListener("click", () => void addToMessage(mine));
    void renderFrame(doc);
  }

  async function addToMessage(p: NonNullable<typeof preview>): Promise<void> {
    const pick = p.pick;
    if (pick === null) {
      host.setStatus("Aucun élément sélectionné.");
      return;
    }
    const comment = p.comment.value.trim();
    if (comment === "") {
      p.comment.focus();
      return;
    }
    const prompt = document.getElementById("prompt") as HTMLTextAreaElement | HTMLInputElement | null;
    if (prompt === null || prompt.disabled) {
      host.setStatus("Le message n’est pas disponible pour le moment.");
      return;
    }
    const at = new Date().toISOString();
    let note = NO_CAPTURE_NOTE;
    let attached = false;
    const frame = p.frame;
    const box = frame !== null && frame.isConnected ? frame.getBoundingClientRect() : null;
    if (box !== null && box.width >= 2 && box.height >= 2) {
      try {
        const path = await host.invoke("capture_annotation_view", {
          x: Math.round(box.left),
          y: Math.round(box.top),
          width: Math.round(box.width),
          height: Math.round(box.height),
        });
        if (typeof path !== "string" || path === "") throw new Error("Chemin vide");
        host.attachCapture(path);
        attached = true;
        note = captureNote(fileName(path), at);
      } catch (error) {
        note = captureFailedNote(errorText(error));
        host.setStatus(note);
      }
    } else {
      note = NO_FRAME_NOTE;
      host.setStatus(note);
    }
    const text = annotationText(p.doc.path, comment, pick, at, note);
    prompt.value = prompt.value === "" ? text : `${prompt.value}\n\n${text}`;
    prompt.dispatchEvent(new Event("input", { bubbles: true }));
    if (preview === p) {
      clearPick();
      p.comment.value = "";
      setAnnotating(false);
    }
    prompt.focus();
    host.setStatus(
      attached
        ? "Annotation et capture ajoutées au message. Rien n’est envoyé."
        : "Annotation ajoutée au message. La capture n’a pas été jointe. Rien n’est envoyé.",
    );
  }

  window.addEventListener("message", (event) => {
    const p = preview;
    if (p === null || !host.wanted() || p.frame === null || !p.annotating) return;
    if (event.source === null || event.source !== p.frame.contentWindow) return;
    const pick = pickFromMessage(event.data, p.channel);
    if (pick === null) return;
    p.pick = pick;
    p.panelText.textContent = PICKED_TEXT;
    p.selector.textContent = pick.selector;
    p.add.disabled = false;
    p.comment.focus();
  });

  // The close dialog of a dirty code document.
  function confirmClose(doc: WorkbenchDocument): Promise<boolean> {
    return new Promise((resolve) => {
      const backdrop = make("div", "awb-dialog-backdrop");
      const dialog = make("div", "awb-dialog");
      dialog.setAttribute("role", "alertdialog");
      dialog.setAttribute("aria-modal", "true");
      const title = make("h3", "awb-dialog-title", "Enregistrer les modifications ?");
      title.id = `awb-close-title-${doc.id}`;
      dialog.setAttribute("aria-labelledby", title.id);
      const cancel = makeButton("awb-dialog-cancel", "Annuler");
      const discard = makeButton("awb-dialog-discard", "Quitter sans sauvegarder");
      const saveClose = makeButton("awb-dialog-save", "Enregistrer et fermer");
      const actions = make("div", "awb-dialog-actions");
      actions.append(cancel, discard, saveClose);
      dialog.append(title, make("p", "awb-dialog-path", doc.path), make("p", "", "Vos modifications ne sont pas encore enregistrées."), actions);
      backdrop.append(dialog);
      document.body.append(backdrop);
      let done = false;
      const finish = (answer: boolean) => {
        if (done) return;
        done = true;
        backdrop.remove();
        resolve(answer);
      };
      cancel.addEventListener("click", () => finish(false));
      discard.addEventListener("click", () => finish(true));
      saveClose.addEventListener("click", () => {
        for (const b of [cancel, discard, saveClose]) b.disabled = true;
        void save(doc).then((clean) => finish(clean));
      });
      backdrop.addEventListener("click", (event) => {
        if (event.target === backdrop && !saveClose.disabled) finish(false);
      });
      dialog.addEventListener("keydown", (event) => {
        if (event.key === "Escape" && !saveClose.disabled) {
          event.preventDefault();
          event.stopPropagation();
          finish(false);
        }
      });
      cancel.focus();
    });
  }

  // The demo dialog.
  function demoEntry(workspace: string): string {
    const stored = readJsonPref(host.store, DEMO_ENTRY_KEY + workspace);
    return typeof stored === "string" && stored !== "" ? stored : "index.html";
  }

  function openDemo(): void {
    if (demoOpen) return;
    demoOpen = true;
    const workspace = host.workspace();
    const backdrop = make("div", "awb-dialog-backdrop");
    const dialog = make("div", "awb-dialog awb-demo-dialog");
    dialog.setAttribute("role", "dialog");
    dialog.setAttribute("aria-modal", "true");
    dialog.setAttribute("aria-label", "Démo du projet");
    const label = make("label", "awb-demo-label", "Page HTML");
    const field = make("input", "awb-demo-entry");
    field.type = "text";
    field.required = true;
    field.placeholder = "index.html";
    const selected = host.selected();
    field.value = selected?.kind === "code" && /\.html?$/i.test(selected.path) ? selected.path : demoEntry(workspace);
    label.append(field);
    const alert = make("div", "awb-demo-alert");
    alert.setAttribute("role", "alert");
    const cancel = makeButton("awb-demo-cancel", "Annuler");
    const stop = makeButton("awb-demo-stop", "Arrêter la démo");
    const start = makeButton("awb-demo-open", "Ouvrir la démo");
    const actions = make("div", "awb-dialog-actions");
    actions.append(cancel, stop, start);
    dialog.append(
      make("h3", "awb-dialog-title", "Démo du projet"),
      label,
      make(
        "p",
        "awb-demo-note",
        "La démo fonctionne dans le navigateur intégré, avec le clavier, la souris et les scripts du projet. Le serveur écoute uniquement sur cet ordinateur.",
      ),
      alert,
      actions,
    );
    backdrop.append(dialog);
    document.body.append(backdrop);
    const close = () => {
      demoOpen = false;
      backdrop.remove();
    };
    cancel.addEventListener("click", close);
    dialog.addEventListener("keydown", (event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        close();
      } else if (event.key === "Enter" && event.target === field) {
        event.preventDefault();
        start.click();
      }
    });
    stop.addEventListener("click", async () => {
      alert.textContent = "";
      if (!host.inApp()) {
        alert.textContent = "La démo est disponible dans MVD.";
        return;
      }
      stop.disabled = true;
      try {
        await host.invoke("workspace_preview_stop", { workspace });
        host.setStatus("Serveur de démo arrêté. Les autres services sont conservés.");
        close();
      } catch (error) {
        alert.textContent = errorText(error);
        stop.disabled = false;
      }
    });
    start.addEventListener("click", async () => {
      alert.textContent = "";
      if (!host.inApp()) {
        alert.textContent = "La démo est disponible dans MVD.";
        return;
      }
      if (host.workspace() !== workspace) {
        alert.textContent = "Le dossier a changé.";
        return;
      }
      const entry = field.value.trim();
      if (entry === "") {
        field.focus();
        return;
      }
      start.disabled = true;
      try {
        const answer = (await host.invoke("workspace_preview_start", { workspace, entry })) as { url?: unknown } | null;
        if (host.workspace() !== workspace) throw new Error("Le dossier a changé. Rouvre la démo depuis son projet.");
        const url = typeof answer?.url === "string" ? answer.url : "";
        if (url === "") throw new Error("Adresse de démo absente.");
        const path = `@demo:${entry}`;
        const doc =
          host.documents().find((d) => d.kind === "browser" && d.workspace === workspace && d.path === path) ??
          host.open({ kind: "browser", title: "Démo", path });
        host.select(doc.id);
        writePref(host.store, DEMO_ENTRY_KEY + workspace, JSON.stringify(entry));
        close();
        await host.navigate(doc, url);
      } catch (error) {
        alert.textContent = errorText(error);
        start.disabled = false;
      }
    });
    field.focus();
    field.select();
  }

  function render(doc: WorkbenchDocument, into: HTMLElement): void {
    if (doc.kind === "code") renderCode(doc, into);
    else if (doc.kind === "diff") renderDiff(doc, into);
    else if (doc.kind === "preview") renderPreview(doc, into);
  }

  function rendered(): void {
    renderSeq += 1;
    preview = null;
    saveButton = null;
  }

  return {
    render,
    rendered,
    isSaving: (doc) => state(doc).saving,
    confirmClose,
    openDemo,
  };
}
