// Area: the workspace: the workbench and its documents, files, terminal dock, preview and its element picker, projects sidebar, code highlighting and the workspace folder.
// May import: shell/, browser/, chat/.
// The workbench beside the chat: the workspace's files, the open documents
// in tabs, the terminal dock and the resource cards of the sidebar. Mounted
// once; at that moment it also gives the window its final arrangement
// (sidebar blocks, status footer, settings beside the chat).
import "../../styles/workbench.css";
import { showView } from "../shell/app-shell";
import { detachedSettingsView } from "../shell/elements";
import {
  type DocumentKind,
  type Workbench,
  type WorkbenchCard,
  type WorkbenchDocument,
  type WorkbenchHost,
  registerFeature,
} from "../shell/page-functions";
import { pageState } from "../shell/state";
import { type PrefStore, browserStorage, readJsonPref, writePref } from "../shell/storage";
import { type TerminalDock, APPROVAL_EVENT, createTerminalDock } from "./terminal-dock";
import { type FileTreeFolder, buildFileTree, filesStatus, filterPaths, normalizedFilter } from "./workbench-files";
import { make, makeButton, patchHtml, setText } from "../shell/dom-build";
import { type BrowserTabs, createBrowserTabs } from "../browser/workbench-browser";
import { type DocumentViews, createDocumentViews, isDirty } from "./workbench-documents";

export const VISIBLE_KEY = "mvd.ui.workbenchVisible";
export const CHAT_WIDTH_KEY = "mvd.ui.workbenchChatWidth";
export const HIDDEN_CARDS_KEY = "mvd.ui.hiddenModelCards";
export const DEFAULT_CHAT_WIDTH = 40;
export const MIN_CHAT_WIDTH = 25;
export const MAX_CHAT_WIDTH = 65;

export function clampChatWidth(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return DEFAULT_CHAT_WIDTH;
  return Math.min(MAX_CHAT_WIDTH, Math.max(MIN_CHAT_WIDTH, value));
}

export function chatWidthFrom(store: PrefStore): number {
  return clampChatWidth(readJsonPref(store, CHAT_WIDTH_KEY));
}

export function workbenchWantedFrom(store: PrefStore): boolean {
  const value = readJsonPref(store, VISIBLE_KEY);
  return typeof value === "boolean" ? value : true;
}

export function hiddenCardsFrom(store: PrefStore): Set<string> {
  const value = readJsonPref(store, HIDDEN_CARDS_KEY);
  return new Set(Array.isArray(value) ? value.filter((k): k is string => typeof k === "string") : []);
}

export function usableCardKey(key: string): boolean {
  return key === "cpu" || key === "memory" || key.startsWith("gpu:") || key.startsWith("model:");
}

const KIND_MARK: Record<DocumentKind, string> = { code: "▤", browser: "◎", preview: "◉", diff: "±" };

function lastSegment(path: string): string {
  return path.split(/[/\\]/).filter((p) => p !== "").pop() ?? path;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

function unsaved(doc: WorkbenchDocument): boolean {
  return isDirty(doc);
}

// The window's final arrangement, once.
function arrangeWindow(shell: HTMLElement, split: HTMLElement): { cards: HTMLElement; picker: HTMLElement } {
  const sidebar = shell.querySelector<HTMLElement>(".sidebar");
  const nav = sidebar?.querySelector<HTMLElement>(".sidebar-nav") ?? null;
  // 1. Navigation, then the chats.
  const main = make("nav", "awb-main-navigation");
  main.setAttribute("aria-label", "Navigation principale");
  const chatButton = nav?.querySelector<HTMLElement>('[data-view="chat"]') ?? null;
  if (chatButton !== null) main.append(chatButton);
  const chats = make("section", "awb-chat-history");
  chats.setAttribute("aria-label", "Chats");
  chats.append(make("h2", "", "Chats"));
  const tabs = document.getElementById("chatTabs");
  if (tabs !== null) {
    tabs.setAttribute("aria-label", "Conversations");
    tabs.setAttribute("aria-orientation", "vertical");
    chats.append(tabs);
  }
  const head = sidebar?.querySelector<HTMLElement>(".sidebar-head") ?? null;
  if (sidebar !== null) {
    if (head !== null) head.after(main, chats);
    else sidebar.prepend(main, chats);
  }
  // 2. The live panel's header toggle goes (the panel lives in the sidebar);
  // the other entries move to a footer. The hardware view stays, in the
  // footer first, while it alone starts and stops every role's model.
  document.getElementById("hardwareToggleBtn")?.remove();
  nav?.querySelector(".sidebar-section-label.secondary")?.remove();
  const footer = make("div", "awb-sidebar-footer");
  for (const view of ["hardware", "tasks", "library", "updates", "settings"]) {
    const entry = nav?.querySelector<HTMLElement>(`[data-view="${view}"]`);
    if (entry !== null && entry !== undefined) footer.append(entry);
  }
  // 3. The status lines and the version into the window's footer.
  const status = make("footer", "awb-app-status");
  status.setAttribute("aria-label", "État de l’application");
  const mini = shell.querySelector<HTMLElement>(".status-mini");
  if (mini !== null) status.append(mini);
  const version = make("div", "awb-app-version");
  const versionLabel = document.getElementById("appVersionLabel");
  if (versionLabel !== null) version.append(versionLabel);
  status.append(version);
  shell.append(status);
  // 4. The live-resource panel above the sidebar footer, with the cards.
  const live = document.getElementById("hardwareLive");
  const cards = make("div", "awb-cards");
  const picker = make("div", "awb-card-picker");
  picker.hidden = true;
  picker.setAttribute("data-workbench-picker", "");
  picker.setAttribute("role", "menu");
  picker.setAttribute("aria-label", "Cartes disponibles");
  if (live !== null) {
    live.setAttribute("aria-label", "Ressources du PC et agent");
    const title = live.querySelector<HTMLElement>(".rightbar-title");
    if (title !== null) title.replaceChildren();
    const first = live.querySelector<HTMLElement>(".live-models-mini");
    if (first !== null) first.before(picker, cards);
    else live.append(picker, cards);
    sidebar?.append(live);
  }
  nav?.remove();
  sidebar?.querySelector(".sidebar-spacer")?.remove();
  if (sidebar !== null) {
    const spacer = make("div", "sidebar-spacer");
    if (live !== null) live.before(spacer);
    else sidebar.append(spacer);
    sidebar.append(footer);
  }
  const settings = detachedSettingsView() ?? document.getElementById("view-settings");
  const sensors = settings?.querySelector("#sensorInstallState")?.parentElement ?? null;
  if (sensors !== null) {
    const choose = makeButton("awb-choose-cards", "Choisir les informations épinglées");
    choose.setAttribute("data-shell", "");
    choose.addEventListener("click", () => {
      picker.hidden = !picker.hidden;
    });
    sensors.append(choose);
  }
  // 5. The menu toggle in the top bar and the brand.
  const topbar = shell.querySelector<HTMLElement>(".topbar");
  const toggle = document.getElementById("navToggleBtn");
  if (topbar !== null && toggle !== null) topbar.prepend(toggle);
  if (head !== null) head.hidden = true;
  const brand = shell.querySelector<HTMLElement>(".brand");
  if (brand !== null) {
    brand.textContent = "MVD";
    brand.setAttribute("aria-label", "Mirvalde");
  }
  const mark = shell.querySelector<HTMLElement>(".brandmark");
  if (mark !== null) {
    const emblem = make("img");
    emblem.src = "./brand/emblem.png";
    emblem.width = 28;
    emblem.height = 28;
    emblem.alt = "";
    mark.replaceChildren(emblem);
    mark.classList.add("awb-brandmark");
  }
  // 6. The settings view goes to the front of the split (app-shell attaches it there).
  if (settings !== null && settings.isConnected) split.prepend(settings);
  return { cards, picker };
}

function addSettingsClose(): void {
  const settings = document.getElementById("view-settings");
  if (settings === null || settings.querySelector(":scope > .awb-settings-close") !== null) return;
  const close = makeButton("awb-settings-close", "Fermer ×", "Fermer les Paramètres");
  close.addEventListener("click", () => showView("chat"));
  settings.prepend(close);
}

export function mountWorkbench(host: WorkbenchHost, store: PrefStore = browserStorage()): Workbench {
  const shell = document.querySelector<HTMLElement>(".app-shell") ?? document.body;
  const split = document.getElementById("workspaceSplit") ?? shell;
  const { cards: cardList, picker: cardPicker } = arrangeWindow(shell, split);

  let wanted = workbenchWantedFrom(store);
  let chatWidth = chatWidthFrom(store);
  let maximized = false;
  let filesShown = true;
  const documents: WorkbenchDocument[] = [];
  let nextId = 1;
  let selectedId = 0;
  let readSeq = 0;
  let listSeq = 0;
  let listedWorkspace: string | null = null;
  let listing: { files: string[]; truncated: boolean } | null = null;
  let filter = "";
  const openFolders = new Set<string>();
  const expandedCards = new Set<string>();
  let hiddenCards = hiddenCardsFrom(store);
  let lastCards: WorkbenchCard[] = [];
  let seenWorkspace = host.workspace();

  // Frame.
  const divider = make("div", "awb-divider");
  divider.setAttribute("role", "separator");
  divider.setAttribute("aria-orientation", "vertical");
  divider.setAttribute("aria-label", "Largeur du chat");
  divider.setAttribute("aria-valuemin", String(MIN_CHAT_WIDTH));
  divider.setAttribute("aria-valuemax", String(MAX_CHAT_WIDTH));
  divider.tabIndex = 0;
  const panel = make("section", "mvd-workbench");
  panel.setAttribute("aria-label", "Espace de travail");
  const header = make("header", "awb-header");
  const heading = make("h2", "awb-title", "Espace de travail");
  const workspaceLabel = make("div", "awb-workspace");
  const filesButton = makeButton("awb-files-btn", "Fichiers");
  filesButton.setAttribute("aria-pressed", "true");
  const terminalButton = makeButton("awb-terminal-btn", "Terminal");
  const demoButton = makeButton("awb-demo-btn", "Démo");
  const maximizeButton = makeButton("awb-maximize-btn", "Agrandir");
  maximizeButton.setAttribute("aria-pressed", "false");
  const closeButton = makeButton("awb-close-btn", "Fermer", "Fermer l’espace de travail");
  const actions = make("div", "awb-actions");
  actions.append(filesButton, terminalButton, demoButton, maximizeButton, closeButton);
  header.append(heading, workspaceLabel, actions);

  const body = make("div", "awb-body");
  const files = make("aside", "awb-files");
  files.setAttribute("aria-label", "Fichiers");
  const filesHead = make("div", "awb-files-head");
  const filesTitle = make("span", "awb-files-title", "Fichiers");
  const refreshButton = makeButton("awb-files-refresh", "↻", "Actualiser les fichiers");
  filesHead.append(filesTitle, refreshButton);
  const filterField = make("input", "awb-files-filter");
  filterField.type = "search";
  filterField.placeholder = "Filtrer les fichiers…";
  filterField.setAttribute("aria-label", "Filtrer les fichiers…");
  const filesStatusLine = make("div", "awb-files-status");
  filesStatusLine.setAttribute("role", "status");
  const tree = make("div", "awb-tree");
  tree.setAttribute("role", "tree");
  tree.setAttribute("aria-label", "Fichiers du dossier");
  files.append(filesHead, filterField, filesStatusLine, tree);

  const docs = make("div", "awb-docs");
  const strip = make("div", "awb-tabbar");
  const tabList = make("div", "awb-tabs");
  tabList.setAttribute("role", "tablist");
  tabList.setAttribute("aria-label", "Documents ouverts");
  const addButton = makeButton("awb-add-tab", "+", "Ajouter un onglet");
  addButton.setAttribute("aria-haspopup", "menu");
  const addPicker = make("div", "awb-add-picker");
  addPicker.hidden = true;
  addPicker.setAttribute("role", "menu");
  addPicker.setAttribute("data-workbench-picker", "");
  const newPage = makeButton("awb-add-browser", "◎ Nouvelle page navigateur");
  newPage.setAttribute("role", "menuitem");
  const chooseFile = makeButton("awb-add-file", "▤ Choisir un fichier");
  chooseFile.setAttribute("role", "menuitem");
  addPicker.append(newPage, chooseFile);
  strip.append(tabList, addButton, addPicker);
  const content = make("div", "awb-content");
  const statusLine = make("div", "awb-status");
  statusLine.setAttribute("role", "status");
  docs.append(strip, content, statusLine);
  body.append(files, docs);
  panel.append(header, body);
  split.append(divider, panel);

  // The header toggle in the chat view.
  const toggle = makeButton("ghost-btn awb-toggle", "▥");
  const chatHeader = document.querySelector<HTMLElement>("#view-chat .chat-header");
  chatHeader?.append(toggle);

  // The browser tab's native view follows its box; nothing else of the
  // panel needs placing.
  let browserTabs: BrowserTabs | null = null;
  const relayout = () => browserTabs?.schedulePlacement();
  const invoke = host.invoke;
  const dock: TerminalDock = createTerminalDock(panel, host.workspace, (name, args) => invoke(name, args ?? {}), relayout, store);
  browserTabs = createBrowserTabs({
    invoke: (name, args) => invoke(name, args ?? {}),
    listen: host.listen,
    attachCapture: host.attachCapture,
    inApp: host.inApp,
    documents: () => documents,
    selected: () => currentDocuments().find((d) => d.id === selectedId),
    open: (fields) => newDocument({ kind: "browser", title: "Navigateur", path: "", ...fields }),
    select: (id) => selectDocument(id),
    shown,
    renderTabs: () => renderTabs(),
    setStatus: (text) => {
      statusLine.textContent = text;
    },
  });

  const views: DocumentViews = createDocumentViews({
    invoke: (name, args) => invoke(name, args ?? {}),
    read: (workspace, relative) => host.read(workspace, relative),
    attachCapture: host.attachCapture,
    bridged: () => (document.documentElement.getAttribute("data-mvd-bridge") ?? "") !== "",
    inApp: host.inApp,
    workspace: host.workspace,
    wanted: () => wanted,
    documents: () => documents,
    selected: () => currentDocuments().find((d) => d.id === selectedId),
    open: (fields) => newDocument(fields),
    select: (id) => selectDocument(id),
    renderTabs: () => renderTabs(),
    setStatus: (text) => {
      statusLine.textContent = text;
    },
    navigate: (doc, url) => browserTabs?.navigate(doc, url) ?? Promise.resolve(),
    store,
  });

  // Visibility and split.
  function shown(): boolean {
    return wanted && (pageState.activeView === "chat" || pageState.activeView === "settings");
  }

  function setMaximized(on: boolean): void {
    maximized = on;
    split.classList.toggle("awb-maximized", on);
    shell.classList.toggle("awb-maximized", on);
    shell.classList.toggle("awb-expanded", on);
    maximizeButton.setAttribute("aria-pressed", on ? "true" : "false");
    maximizeButton.textContent = on ? "Réduire" : "Agrandir";
  }

  function applyVisibility(): void {
    const settings = pageState.activeView === "settings";
    const on = shown();
    split.classList.toggle("awb-visible", on);
    split.classList.toggle("awb-settings", settings);
    panel.hidden = !on;
    divider.hidden = !on;
    if ((!on || settings) && maximized) setMaximized(false);
    toggle.setAttribute("aria-pressed", wanted ? "true" : "false");
    const text = wanted ? "Masquer l’espace de travail" : "Afficher l’espace de travail";
    toggle.setAttribute("aria-label", text);
    toggle.title = text;
    relayout();
  }

  function applyChatWidth(): void {
    split.style.setProperty("--awb-chat-width", `${chatWidth}%`);
    divider.setAttribute("aria-valuenow", String(Math.round(chatWidth)));
  }

  function storeChatWidth(): void {
    writePref(store, CHAT_WIDTH_KEY, JSON.stringify(chatWidth));
  }

  function setWanted(on: boolean): void {
    const was = wanted;
    wanted = on;
    writePref(store, VISIBLE_KEY, JSON.stringify(on));
    applyVisibility();
    if (on && !was) {
      renderTabs();
      void reloadFiles();
    }
  }

  function showWorkbench(): void {
    setWanted(true);
  }

  // Workspace label and path editor.
  function renderWorkspaceLabel(): void {
    const workspace = host.workspace();
    const name = workspace === "" ? "Aucun dossier" : lastSegment(workspace);
    const labelButton = makeButton("awb-workspace-btn", name);
    labelButton.title = `${workspace} — Cliquer pour modifier le chemin`;
    labelButton.addEventListener("click", openEditor);
    workspaceLabel.replaceChildren(labelButton);
  }

  function openEditor(): void {
    const field = make("input", "awb-workspace-field");
    field.type = "text";
    field.value = host.workspace();
    field.placeholder = "Colle un chemin puis appuie sur Entrée";
    field.setAttribute("aria-label", "Chemin du dossier de travail");
    const confirm = makeButton("awb-workspace-ok", "✓", "Valider le dossier");
    const message = make("div", "awb-workspace-error");
    message.setAttribute("role", "alert");
    let running = false;
    const submit = async () => {
      if (running) return;
      running = true;
      field.disabled = true;
      confirm.disabled = true;
      message.textContent = "";
      try {
        await host.changeWorkspace(field.value);
        running = false;
        renderWorkspaceLabel();
        workspaceChanged();
      } catch (error) {
        running = false;
        field.disabled = false;
        confirm.disabled = false;
        message.textContent = errorText(error);
        field.focus();
      }
    };
    field.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        void submit();
      } else if (event.key === "Escape" && !running) {
        event.preventDefault();
        event.stopPropagation();
        renderWorkspaceLabel();
      }
    });
    confirm.addEventListener("click", () => void submit());
    workspaceLabel.replaceChildren(field, confirm, message);
    field.focus();
    field.select();
  }

  // Tabs and documents.
  function currentDocuments(): WorkbenchDocument[] {
    const workspace = host.workspace();
    return documents.filter((d) => d.workspace === workspace);
  }

  function newDocument(fields: Partial<WorkbenchDocument> & Pick<WorkbenchDocument, "kind" | "title" | "path">): WorkbenchDocument {
    const doc: WorkbenchDocument = {
      id: nextId,
      workspace: host.workspace(),
      value: "",
      original: "",
      diskOriginal: "",
      partial: false,
      address: "",
      browserId: "",
      profileId: "",
      generation: 0,
      canBack: false,
      canForward: false,
      loading: false,
      browserError: "",
      ...fields,
    };
    nextId += 1;
    documents.push(doc);
    return doc;
  }

  function selectDocument(id: number): void {
    selectedId = id;
    showWorkbench();
    renderTabs();
  }

  function renderContent(doc: WorkbenchDocument | undefined): void {
    // A browser view stays while its document stays selected: states that
    // arrive only change its fields.
    // So do the editor and the preview frame; a diff is drawn again when
    // its text is replaced.
    const key = doc === undefined ? "" : doc.kind === "diff" ? `${doc.id}:${doc.value}` : `${doc.kind}:${doc.id}`;
    if (doc !== undefined && content.dataset["docKey"] === key) return;
    content.dataset["docKey"] = key;
    browserTabs?.rendered();
    views.rendered();
    if (doc === undefined) {
      const empty = make("div", "awb-empty");
      const openPage = makeButton("awb-empty-browser", "Ouvrir une page ↗");
      openPage.addEventListener("click", () => browserTabs?.newTab());
      empty.append(make("h3", "", "Votre espace de travail"), make("p", "", "Ouvrez un fichier ou une page pour commencer."), openPage);
      content.replaceChildren(empty);
      statusLine.textContent = "";
      return;
    }
    if (doc.kind === "browser" && browserTabs !== null) {
      browserTabs.render(doc, content);
      return;
    }
    views.render(doc, content);
  }

  function renderTabs(): void {
    const list = currentDocuments();
    if (!list.some((d) => d.id === selectedId)) selectedId = list[0]?.id ?? 0;
    const focused = tabList.contains(document.activeElement);
    const tabs = list.map((doc) => {
      const tab = make("div", "awb-tab");
      tab.setAttribute("role", "tab");
      tab.dataset["docId"] = String(doc.id);
      const on = doc.id === selectedId;
      tab.setAttribute("aria-selected", on ? "true" : "false");
      tab.tabIndex = on ? 0 : -1;
      tab.append(make("span", "awb-tab-kind", KIND_MARK[doc.kind]), make("span", "awb-tab-title", doc.title));
      if (unsaved(doc)) tab.append(make("span", "awb-tab-dirty", "●"));
      const close = makeButton("awb-tab-close", "×", `Fermer ${doc.title}`);
      close.tabIndex = -1;
      close.dataset["closeDoc"] = String(doc.id);
      tab.append(close);
      return tab;
    });
    tabList.replaceChildren(...tabs);
    const current = tabList.querySelector<HTMLElement>('[aria-selected="true"]');
    current?.scrollIntoView({ block: "nearest", inline: "nearest" });
    if (focused) current?.focus();
    renderContent(list.find((d) => d.id === selectedId));
  }

  let closing = false;
  async function closeDocument(id: number): Promise<void> {
    if (closing) return;
    const found = documents.find((d) => d.id === id);
    if (found === undefined || views.isSaving(found)) return;
    closing = true;
    try {
      if (unsaved(found) && !(await views.confirmClose(found))) return;
      const index = documents.indexOf(found);
      if (index < 0) return;
      const doc = found;
      documents.splice(index, 1);
      if (selectedId === id) selectedId = 0;
      if (doc.kind === "browser") browserTabs?.closed(doc);
      renderTabs();
    } finally {
      closing = false;
    }
  }

  async function openFile(path: string): Promise<void> {
    const workspace = host.workspace();
    const existing = documents.find((d) => d.kind === "code" && d.workspace === workspace && d.path === path);
    if (existing !== undefined) {
      selectDocument(existing.id);
      return;
    }
    showWorkbench();
    readSeq += 1;
    const mine = readSeq;
    statusLine.textContent = "Lecture du fichier…";
    const stale = () => mine !== readSeq || host.workspace() !== workspace || !wanted;
    try {
      const answer = (await host.read(workspace, path)) as { ok?: unknown; text?: unknown; truncated?: unknown };
      if (stale()) return;
      if (answer?.ok !== true) throw new Error("Lecture refusée");
      const text = typeof answer.text === "string" ? answer.text : "";
      const again = documents.find((d) => d.kind === "code" && d.workspace === workspace && d.path === path);
      const doc =
        again ??
        newDocument({ kind: "code", title: lastSegment(path), path, value: text, original: text, diskOriginal: text, partial: answer.truncated === true });
      statusLine.textContent = "";
      selectDocument(doc.id);
    } catch (error) {
      if (stale()) return;
      statusLine.textContent = `Lecture impossible : ${errorText(error)}`;
    }
  }

  function openDiff(path: string, diff: string, workspace: string): void {
    if (workspace !== host.workspace()) return;
    let doc = documents.find((d) => d.kind === "diff" && d.workspace === workspace && d.path === path);
    if (doc === undefined) {
      doc = newDocument({ kind: "diff", title: `${lastSegment(path)} · différences`, path, value: diff, original: diff });
    } else {
      doc.value = diff;
      doc.original = diff;
    }
    selectDocument(doc.id);
  }

  // Files panel.
  function renderFolder(folder: FileTreeFolder, workspace: string, filtering: boolean, into: HTMLElement, depth: number): void {
    for (const sub of folder.folders) {
      const item = make("div", "awb-tree-folder");
      item.setAttribute("role", "treeitem");
      const open = filtering || openFolders.has(`${workspace}:${sub.key}`);
      item.setAttribute("aria-expanded", open ? "true" : "false");
      const row = makeButton("awb-tree-row awb-tree-folder-row", `${open ? "▾" : "▸"} ${sub.name}`);
      row.style.setProperty("--depth", String(depth));
      row.dataset["folder"] = sub.key;
      item.append(row);
      if (open) {
        const group = make("div", "awb-tree-group");
        group.setAttribute("role", "group");
        renderFolder(sub, workspace, filtering, group, depth + 1);
        item.append(group);
      }
      into.append(item);
    }
    for (const file of folder.files) {
      const row = makeButton("awb-tree-row awb-tree-file", file.name, file.path);
      row.setAttribute("role", "treeitem");
      row.style.setProperty("--depth", String(depth));
      row.dataset["file"] = file.path;
      into.append(row);
    }
  }

  function renderFiles(): void {
    const workspace = host.workspace();
    if (workspace === "") {
      filesStatusLine.textContent = "Choisissez un dossier pour voir ses fichiers.";
      tree.replaceChildren();
      return;
    }
    if (listing === null) return;
    const filtering = normalizedFilter(filter) !== "";
    const paths = filterPaths(listing.files, filter);
    filesStatusLine.textContent = filesStatus(paths.length, filtering, listing.truncated);
    const scroll = tree.scrollTop;
    const fresh = make("div");
    renderFolder(buildFileTree(paths), workspace, filtering, fresh, 0);
    tree.replaceChildren(...fresh.childNodes);
    tree.scrollTop = scroll;
  }

  async function reloadFiles(): Promise<void> {
    const workspace = host.workspace();
    if (workspace !== listedWorkspace) {
      filter = "";
      filterField.value = "";
      listing = null;
      tree.replaceChildren();
    }
    listedWorkspace = workspace;
    listSeq += 1;
    const mine = listSeq;
    if (workspace === "") {
      renderFiles();
      return;
    }
    filesStatusLine.textContent = "Chargement…";
    try {
      const answer = (await host.list(workspace)) as { ok?: unknown; files?: unknown; truncated?: unknown; reason?: unknown };
      if (mine !== listSeq || host.workspace() !== workspace) return;
      if (answer?.ok === false) throw new Error(typeof answer.reason === "string" && answer.reason !== "" ? answer.reason : "Lecture refusée");
      const paths = Array.isArray(answer?.files) ? answer.files.filter((f): f is string => typeof f === "string") : [];
      listing = { files: paths, truncated: answer?.truncated === true };
      renderFiles();
    } catch (error) {
      if (mine !== listSeq || host.workspace() !== workspace) return;
      filesStatusLine.textContent = `Lecture impossible : ${errorText(error)}`;
    }
  }

  function setFilesShown(on: boolean): void {
    filesShown = on;
    files.hidden = !on;
    filesButton.setAttribute("aria-pressed", on ? "true" : "false");
  }

  // Resource cards. The live figures change every second: a card already
  // shown keeps its nodes and only the texts that changed are written, so
  // an idle window repaints a few characters, not the whole panel.
  interface ShownCard {
    article: HTMLElement;
    summary: HTMLButtonElement;
    arrow: HTMLElement;
    title: HTMLElement;
    value: HTMLElement;
    subtitle: HTMLElement;
    detail: HTMLElement;
    html: string | null;
  }
  const shownCards = new Map<string, ShownCard>();
  let pickerDrawn: string | null = null;

  function shownCard(key: string): ShownCard {
    const known = shownCards.get(key);
    if (known !== undefined) return known;
    const article = make("article", "awb-card");
    article.dataset["cardKey"] = key;
    const summary = makeButton("awb-card-summary", "");
    const card: ShownCard = {
      article,
      summary,
      arrow: make("span", "awb-card-arrow"),
      title: make("span", "awb-card-title"),
      value: make("span", "awb-card-value"),
      subtitle: make("span", "awb-card-subtitle"),
      detail: make("div", "awb-card-detail"),
      html: null,
    };
    summary.append(card.arrow, card.title, card.value);
    article.append(summary, card.detail);
    shownCards.set(key, card);
    return card;
  }

  function updateCard(shown: ShownCard, card: WorkbenchCard): void {
    const open = expandedCards.has(card.key);
    if (shown.summary.getAttribute("aria-expanded") !== (open ? "true" : "false")) shown.summary.setAttribute("aria-expanded", open ? "true" : "false");
    setText(shown.arrow, open ? "⌄" : "›");
    setText(shown.title, String(card.title ?? ""));
    setText(shown.value, String(card.value ?? ""));
    const subtitle = typeof card.subtitle === "string" ? card.subtitle : "";
    if (subtitle === "") shown.subtitle.remove();
    else {
      setText(shown.subtitle, subtitle);
      if (shown.subtitle.parentNode !== shown.summary) shown.summary.append(shown.subtitle);
    }
    if (shown.detail.hidden !== !open) shown.detail.hidden = !open;
    // The live-resource code builds the detail and escapes what it takes
    // from outside. A closed card's detail is brought up to date when it
    // opens, not every second while nobody sees it.
    const html = typeof card.html === "string" ? card.html : "";
    if (open && shown.html !== html) {
      if (shown.html === null) shown.detail.innerHTML = html;
      else patchHtml(shown.detail, html);
      shown.html = html;
    }
  }

  function paintHardware(cards: WorkbenchCard[]): void {
    lastCards = Array.isArray(cards) ? cards.filter((c) => typeof c?.key === "string" && usableCardKey(c.key)) : [];
    const active = document.activeElement as HTMLElement | null;
    const focusKey = active?.closest<HTMLElement>("[data-card-key]")?.dataset["cardKey"] ?? null;
    const focusPicker = active !== null && cardPicker.contains(active);
    const articles: HTMLElement[] = [];
    const entries: WorkbenchCard[] = [];
    const keep = new Set<string>();
    for (const card of lastCards) {
      if (card.selected === true && !hiddenCards.has(card.key)) {
        if (keep.has(card.key)) continue;
        keep.add(card.key);
        const shown = shownCard(card.key);
        updateCard(shown, card);
        articles.push(shown.article);
      } else {
        entries.push(card);
      }
    }
    for (const key of [...shownCards.keys()]) if (!keep.has(key)) shownCards.delete(key);
    // The list is put in again only when its order changed.
    const inPlace = cardList.children.length === articles.length && articles.every((a, i) => cardList.children[i] === a);
    if (!inPlace) cardList.replaceChildren(...articles);
    const picker = JSON.stringify(entries.map((c) => [c.key, String(c.title ?? "")]));
    if (picker !== pickerDrawn) {
      pickerDrawn = picker;
      if (entries.length === 0) cardPicker.replaceChildren(make("p", "awb-card-pick-empty", "Toutes les cartes disponibles sont affichées."));
      else
        cardPicker.replaceChildren(
          ...entries.map((card) => {
            const entry = makeButton("awb-card-pick", `${String(card.title ?? "")} +`);
            entry.setAttribute("role", "menuitem");
            entry.dataset["cardKey"] = card.key;
            return entry;
          }),
        );
    }
    if (focusKey !== null && document.activeElement !== active) {
      const where = focusPicker ? cardPicker : cardList;
      const again =
        where.querySelector<HTMLElement>(`[data-card-key="${CSS.escape(focusKey)}"] .awb-card-summary`) ??
        where.querySelector<HTMLElement>(`[data-card-key="${CSS.escape(focusKey)}"]`);
      again?.focus();
    }
  }

  cardList.addEventListener("click", (event) => {
    const summary = (event.target as Element | null)?.closest<HTMLElement>(".awb-card-summary");
    const key = summary?.closest<HTMLElement>("[data-card-key]")?.dataset["cardKey"];
    if (summary === null || summary === undefined || key === undefined) return;
    if (expandedCards.has(key)) expandedCards.delete(key);
    else expandedCards.add(key);
    paintHardware(lastCards);
  });
  cardPicker.addEventListener("click", (event) => {
    const entry = (event.target as Element | null)?.closest<HTMLElement>(".awb-card-pick");
    const key = entry?.dataset["cardKey"];
    if (key === undefined) return;
    hiddenCards.delete(key);
    writePref(store, HIDDEN_CARDS_KEY, JSON.stringify([...hiddenCards]));
    host.pin(key, true);
    cardPicker.hidden = true;
    paintHardware(lastCards);
  });

  // Workspace changes.
  function workspaceChanged(): void {
    const workspace = host.workspace();
    if (workspace === seenWorkspace) return;
    seenWorkspace = workspace;
    selectedId = 0;
    renderWorkspaceLabel();
    renderTabs();
    if (shown()) void reloadFiles();
  }

  // Events.
  toggle.addEventListener("click", () => {
    setWanted(!wanted);
  });
  closeButton.addEventListener("click", () => {
    setWanted(false);
    toggle.focus();
  });
  filesButton.addEventListener("click", () => setFilesShown(!filesShown));
  terminalButton.addEventListener("click", () => {
    showWorkbench();
    dock.show();
  });
  demoButton.addEventListener("click", () => views.openDemo());
  maximizeButton.addEventListener("click", () => {
    if (pageState.activeView === "settings") return;
    setMaximized(!maximized);
  });
  refreshButton.addEventListener("click", () => void reloadFiles());
  filterField.addEventListener("input", () => {
    filter = filterField.value;
    renderFiles();
  });
  tree.addEventListener("click", (event) => {
    const row = (event.target as Element | null)?.closest<HTMLElement>(".awb-tree-row");
    if (row === null || row === undefined) return;
    const path = row.dataset["file"];
    if (path !== undefined) {
      void openFile(path);
      return;
    }
    const key = `${host.workspace()}:${row.dataset["folder"] ?? ""}`;
    if (normalizedFilter(filter) !== "") return;
    if (openFolders.has(key)) openFolders.delete(key);
    else openFolders.add(key);
    renderFiles();
    tree.querySelector<HTMLElement>(`[data-folder="${CSS.escape(row.dataset["folder"] ?? "")}"]`)?.focus();
  });
  tabList.addEventListener("click", (event) => {
    const target = event.target as Element | null;
    const close = target?.closest<HTMLElement>("[data-close-doc]");
    if (close !== null && close !== undefined) {
      void closeDocument(Number(close.dataset["closeDoc"]));
      return;
    }
    const tab = target?.closest<HTMLElement>("[data-doc-id]");
    if (tab !== null && tab !== undefined) selectDocument(Number(tab.dataset["docId"]));
  });
  tabList.addEventListener("keydown", (event) => {
    const list = currentDocuments();
    if (list.length === 0) return;
    const at = Math.max(0, list.findIndex((d) => d.id === selectedId));
    let next = -1;
    if (event.key === "ArrowRight") next = (at + 1) % list.length;
    else if (event.key === "ArrowLeft") next = (at - 1 + list.length) % list.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = list.length - 1;
    if (next < 0) return;
    event.preventDefault();
    selectDocument(list[next]?.id ?? 0);
    tabList.querySelector<HTMLElement>('[aria-selected="true"]')?.focus();
  });
  tabList.addEventListener(
    "wheel",
    (event) => {
      if (event.ctrlKey || event.metaKey || event.shiftKey) return;
      if (tabList.scrollWidth <= tabList.clientWidth) return;
      const delta = event.deltaY !== 0 ? event.deltaY : event.deltaX;
      const step = event.deltaMode === 1 ? 18 : event.deltaMode === 2 ? tabList.clientWidth : 1;
      tabList.scrollLeft += delta * step;
      event.preventDefault();
    },
    { passive: false },
  );
  addButton.addEventListener("click", (event) => {
    event.stopPropagation();
    addPicker.hidden = !addPicker.hidden;
    relayout();
  });
  newPage.addEventListener("click", () => {
    addPicker.hidden = true;
    browserTabs?.newTab();
  });
  chooseFile.addEventListener("click", () => {
    addPicker.hidden = true;
    setFilesShown(true);
    void reloadFiles();
  });
  document.addEventListener("click", (event) => {
    const target = event.target as Node | null;
    if (!addPicker.hidden && target !== null && !addPicker.contains(target) && target !== addButton) addPicker.hidden = true;
  });
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    if (!addPicker.hidden) addPicker.hidden = true;
    if (!cardPicker.hidden) cardPicker.hidden = true;
    if (maximized) setMaximized(false);
  });

  divider.addEventListener("pointerdown", (down) => {
    if (down.button !== 0) return;
    down.preventDefault();
    try {
      divider.setPointerCapture(down.pointerId);
    } catch {
      // capture is a convenience
    }
    const move = (event: PointerEvent) => {
      const box = split.getBoundingClientRect();
      if (box.width <= 0) return;
      chatWidth = clampChatWidth(((event.clientX - box.left) / box.width) * 100);
      applyChatWidth();
    };
    const end = () => {
      divider.removeEventListener("pointermove", move);
      divider.removeEventListener("pointerup", end);
      divider.removeEventListener("pointercancel", end);
      storeChatWidth();
    };
    divider.addEventListener("pointermove", move);
    divider.addEventListener("pointerup", end);
    divider.addEventListener("pointercancel", end);
  });
  divider.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    event.preventDefault();
    chatWidth = clampChatWidth(chatWidth + (event.key === "ArrowRight" ? 2 : -2));
    applyChatWidth();
    storeChatWidth();
  });

  document.addEventListener(APPROVAL_EVENT, () => showWorkbench());
  document.addEventListener("mvd:view-changed", () => {
    if (pageState.activeView === "settings") addSettingsClose();
    applyVisibility();
    workspaceChanged();
  });
  const zone = document.getElementById("chatWorkspaceZone");
  if (zone !== null && typeof MutationObserver !== "undefined") {
    new MutationObserver(() => workspaceChanged()).observe(zone, { subtree: true, childList: true, characterData: true, attributes: true });
  }
  window.addEventListener("beforeunload", (event) => {
    if (!documents.some(unsaved)) return;
    event.preventDefault();
    event.returnValue = "";
  });

  applyChatWidth();
  setFilesShown(true);
  renderWorkspaceLabel();
  renderTabs();
  applyVisibility();
  if (wanted) void reloadFiles();
  paintHardware([]);

  return {
    openFile: (path) => void openFile(path),
    openDiff,
    paintHardware,
    // Files were written or restored: the list follows while the panel is open.
    refreshFiles: () => {
      if (wanted) void reloadFiles();
    },
  };
}

registerFeature("workbench", { mountWorkbench: (host) => mountWorkbench(host) });
