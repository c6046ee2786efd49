// The terminal dock at the bottom of the workbench: one tab and emulator per
// terminal of the selected folder, what the user types sent to the shell,
// what the shell prints drawn, and the agent's proposed commands with the
// buttons that allow or refuse them. The native side pushes nothing: every
// 600 ms the dock lists, reads and asks for the pending proposals.
import type { FitAddon } from "@xterm/addon-fit";
import type { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { type PrefStore, browserStorage, readPref, writePref } from "../shell/storage";

export const TERMINAL_HEIGHT_KEY = "mvd.ui.terminalHeight";
export const DEFAULT_TERMINAL_HEIGHT = 230;
export const MIN_TERMINAL_HEIGHT = 140;
export const MAX_TERMINAL_HEIGHT = 460;
export const TERMINAL_TICK_MS = 600;
export const LOST_OUTPUT_TEXT = "[Une partie de la sortie ancienne a été retirée.]";
export const NO_FOLDER_TEXT = "Choisis un dossier avant d’ouvrir un terminal.";
export const LOCAL_FOLDER_TEXT = "Choisis un dossier local dans MVD.";
export const RIGHTS_TEXT = "Les terminaux utilisent les droits de votre compte.";
export const APPROVAL_EVENT = "mvd:terminal-approval";

export interface TerminalSessionInfo {
  id: string;
  workspace: string;
  shell: string;
  title: string;
  running: boolean;
  exit_code: number | null;
  pid: number | null;
}

export interface TerminalProposalInfo {
  id: string;
  workspace: string;
  command: string;
  title: string;
  task_id: string;
}

interface TerminalRead {
  session: TerminalSessionInfo;
  data: string;
  cursor: number;
  truncated: boolean;
}

export type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface TerminalDock {
  show(): void;
  refresh(): Promise<void>;
}

export function clampTerminalHeight(value: number): number {
  return Math.min(MAX_TERMINAL_HEIGHT, Math.max(MIN_TERMINAL_HEIGHT, value));
}

// Missing, zero or not a number gives the default.
export function terminalHeightFrom(raw: string | null): number {
  if (raw === null) return DEFAULT_TERMINAL_HEIGHT;
  const value = Number(raw);
  if (!Number.isFinite(value) || value === 0) return DEFAULT_TERMINAL_HEIGHT;
  return clampTerminalHeight(value);
}

export function terminalFooter(info: TerminalSessionInfo, folder: string): string {
  if (info.running) return `Terminal actif · ${folder}`;
  const code = info.exit_code === null || info.exit_code === undefined ? "" : ` · code ${info.exit_code}`;
  return `Terminal arrêté${code} · ${folder}`;
}

export function terminalTabLabel(info: TerminalSessionInfo): string {
  return info.running ? info.title : `${info.title} · arrêté`;
}

export function isRemoteWorkspace(workspace: string): boolean {
  return workspace.startsWith("ssh:");
}

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

function decodeBase64(data: string): Uint8Array {
  const text = atob(data);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return bytes;
}

interface Emulator {
  Terminal: typeof Terminal;
  FitAddon: typeof FitAddon;
}

// The emulator's code is a third of the page's: it loads with the first
// terminal, as most windows never open one.
let emulator: Emulator | null = null;
let emulatorLoad: Promise<Emulator> | null = null;

function loadEmulator(): Promise<Emulator> {
  emulatorLoad ??= Promise.all([import("@xterm/xterm"), import("@xterm/addon-fit")]).then(
    ([xterm, fit]) => (emulator = { Terminal: xterm.Terminal, FitAddon: fit.FitAddon }),
    (error: unknown) => {
      emulatorLoad = null;
      throw error;
    },
  );
  return emulatorLoad;
}

const TERMINAL_OPTIONS = {
  fontFamily: "Consolas, monospace",
  fontSize: 13,
  scrollback: 1500,
  convertEol: false,
  allowProposedApi: false,
  allowTransparency: false,
  theme: { background: "#17191a", foreground: "#e5e7e3", cursor: "#e5e7e3", selectionBackground: "#ffffff30" },
} as const;

interface Entry {
  info: TerminalSessionInfo;
  term: Terminal;
  fit: FitAddon;
  host: HTMLElement;
  cursor: number;
  folder: string;
  // The widget measures its font when opened: it opens the first time its
  // screen is shown, and takes what was written before then.
  opened: boolean;
  // Typed text not sent yet: one write at a time, so keys keep their order.
  typed: string;
  sending: boolean;
  // One resize in flight, then the widget's latest size: resizes sent side
  // by side can land out of order and leave the shell a stale size.
  sizing: boolean;
  resized: boolean;
}

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className = "", text = ""): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className !== "") node.className = className;
  if (text !== "") node.textContent = text;
  return node;
}

function button(attribute: string, text: string, title = ""): HTMLButtonElement {
  const node = element("button", "mvd-terminal-btn", text);
  node.type = "button";
  node.setAttribute(attribute, "");
  if (title !== "") {
    node.title = title;
    node.setAttribute("aria-label", title);
  }
  return node;
}

export function createTerminalDock(
  parent: HTMLElement,
  workspace: () => string,
  invoke: Invoke,
  relayout: () => void,
  store: PrefStore = browserStorage(),
): TerminalDock {
  const entries = new Map<string, Entry>();
  let folder = "";
  let selected = "";
  let busy = false;
  let polling = false;
  let lastPending = "";
  let generation = 0;
  let height = terminalHeightFrom(readPref(store, TERMINAL_HEIGHT_KEY));

  const dock = element("section", "mvd-terminal-dock");
  dock.hidden = true;
  dock.setAttribute("aria-label", "Terminaux du projet");
  const handle = element("div", "mvd-terminal-resize");
  handle.setAttribute("role", "separator");
  handle.setAttribute("aria-label", "Hauteur du terminal");
  handle.setAttribute("aria-orientation", "horizontal");
  handle.tabIndex = 0;
  const header = element("header", "mvd-terminal-header");
  const label = element("span", "mvd-terminal-label", "Terminal");
  const tabs = element("div", "mvd-terminal-tabs");
  tabs.setAttribute("role", "tablist");
  const newButton = button("data-term-new", "+", "Nouveau terminal Bash");
  const stopButton = button("data-term-stop", "Arrêter");
  const restartButton = button("data-term-restart", "Relancer");
  const closeButton = button("data-term-close", "×", "Fermer ce terminal et ses processus");
  const hideButton = button("data-term-hide", "⌄", "Masquer les terminaux sans les arrêter");
  header.append(label, tabs, newButton, stopButton, restartButton, closeButton, hideButton);
  const approvals = element("div", "mvd-terminal-approvals");
  const screens = element("div", "mvd-terminal-screens");
  const empty = element("div", "mvd-terminal-empty");
  empty.append(element("strong", "", "Aucun terminal ouvert"), element("span", "", "Utilise + pour ouvrir une session Bash."));
  screens.append(empty);
  const footer = element("footer", "mvd-terminal-footer", RIGHTS_TEXT);
  footer.setAttribute("role", "status");
  dock.append(handle, header, approvals, screens, footer);
  parent.append(dock);

  const visible = () => !dock.hidden;
  const setFooter = (text: string) => {
    if (footer.textContent !== text) footer.textContent = text;
  };
  // A failure is shown only while it still concerns the selected folder.
  const failIn = (at: string) => (error: unknown) => {
    if (workspace() === at) setFooter(errorMessage(error));
  };

  function disposeEntry(entry: Entry): void {
    try {
      entry.term.dispose();
    } catch {
      // a widget that failed to open has nothing to release
    }
    entry.host.remove();
  }

  function fit(): void {
    if (!visible()) return;
    requestAnimationFrame(() => {
      if (!visible()) return;
      const entry = entries.get(selected);
      if (entry === undefined || entry.host.hidden) return;
      const box = entry.host.getBoundingClientRect();
      if (box.width < 20 || box.height < 20) return;
      if (!entry.opened) {
        entry.opened = true;
        entry.term.open(entry.host);
      }
      try {
        entry.fit.fit();
      } catch {
        return;
      }
      void sendSize(entry);
    });
  }

  async function sendSize(entry: Entry): Promise<void> {
    entry.resized = true;
    if (entry.sizing) return;
    entry.sizing = true;
    try {
      while (entry.resized && entries.get(entry.info.id) === entry) {
        entry.resized = false;
        await invoke("workspace_terminal_resize", { id: entry.info.id, workspace: entry.folder, rows: entry.term.rows, cols: entry.term.cols });
      }
    } catch (error) {
      failIn(entry.folder)(error);
    } finally {
      entry.sizing = false;
    }
  }

  function render(): void {
    empty.hidden = entries.size > 0;
    const shown = new Map<string, HTMLButtonElement>();
    for (const tab of tabs.querySelectorAll<HTMLButtonElement>(":scope > [data-term-tab]")) {
      shown.set(tab.dataset["termTab"] ?? "", tab);
    }
    let at: Element | null = tabs.firstElementChild;
    for (const [id, entry] of entries) {
      let tab = shown.get(id);
      shown.delete(id);
      if (tab === undefined) {
        tab = element("button", "mvd-terminal-tab");
        tab.type = "button";
        tab.setAttribute("role", "tab");
        tab.dataset["termTab"] = id;
      }
      if (tab !== at) tabs.insertBefore(tab, at);
      at = tab.nextElementSibling;
      const text = terminalTabLabel(entry.info);
      if (tab.textContent !== text) tab.textContent = text;
      const on = id === selected ? "true" : "false";
      if (tab.getAttribute("aria-selected") !== on) tab.setAttribute("aria-selected", on);
      const hidden = id !== selected;
      if (entry.host.hidden !== hidden) entry.host.hidden = hidden;
    }
    for (const tab of shown.values()) tab.remove();
    const none = entries.get(selected) === undefined || busy;
    stopButton.disabled = none;
    restartButton.disabled = none;
    closeButton.disabled = none;
    newButton.disabled = busy;
  }

  function createEntry(info: TerminalSessionInfo, { Terminal, FitAddon }: Emulator): Entry {
    const host = element("div", "mvd-terminal-screen");
    host.hidden = true;
    screens.append(host);
    const term = new Terminal({ ...TERMINAL_OPTIONS, theme: { ...TERMINAL_OPTIONS.theme } });
    const fitAddon = new FitAddon();
    term.loadAddon(fitAddon);
    const entry: Entry = { info, term, fit: fitAddon, host, cursor: 0, folder, opened: false, typed: "", sending: false, sizing: false, resized: false };
    const current = () => workspace() === entry.folder && folder === entry.folder && entries.get(entry.info.id) === entry;
    term.onData((data) => {
      if (!current()) return;
      entry.typed += data;
      if (!entry.sending) void sendTyped(entry, current);
    });
    entries.set(info.id, entry);
    if (selected === "") selected = info.id;
    return entry;
  }

  async function sendTyped(entry: Entry, current: () => boolean): Promise<void> {
    entry.sending = true;
    try {
      while (entry.typed !== "" && current()) {
        const data = entry.typed;
        entry.typed = "";
        await invoke("workspace_terminal_write", { id: entry.info.id, workspace: entry.folder, data });
      }
    } catch (error) {
      failIn(entry.folder)(error);
    } finally {
      entry.typed = "";
      entry.sending = false;
    }
  }

  function resetFolder(next: string): void {
    for (const entry of entries.values()) disposeEntry(entry);
    entries.clear();
    selected = "";
    folder = next;
    lastPending = "";
    approvals.replaceChildren();
  }

  async function refresh(): Promise<void> {
    const at = workspace();
    if (at === "" || isRemoteWorkspace(at)) {
      setFooter(LOCAL_FOLDER_TEXT);
      return;
    }
    generation += 1;
    const mine = generation;
    if (at !== folder) resetFolder(at);
    try {
      const list = (await invoke("workspace_terminal_list", { workspace: at })) as TerminalSessionInfo[];
      if (mine !== generation || workspace() !== at || folder !== at) return;
      const infos = Array.isArray(list) ? list : [];
      let loaded = emulator;
      if (loaded === null && infos.some((info) => !entries.has(info.id))) {
        loaded = await loadEmulator();
        if (mine !== generation || workspace() !== at || folder !== at) return;
      }
      const ids = new Set<string>();
      for (const info of infos) {
        ids.add(info.id);
        const entry = entries.get(info.id);
        if (entry !== undefined) entry.info = info;
        else if (loaded !== null) createEntry(info, loaded);
      }
      for (const [id, entry] of entries) {
        if (ids.has(id)) continue;
        disposeEntry(entry);
        entries.delete(id);
      }
      if (!entries.has(selected)) selected = infos[0]?.id ?? "";
      render();
      fit();
    } catch (error) {
      failIn(at)(error);
      return;
    }
    await poll();
  }

  function buildApprovals(proposals: TerminalProposalInfo[], at: string): void {
    const cards = proposals.map((proposal) => {
      const card = element("article", "mvd-terminal-approval");
      card.dataset["approvalId"] = proposal.id;
      const command = element("pre", "mvd-terminal-command");
      command.textContent = proposal.command;
      const actions = element("div", "mvd-terminal-approval-actions");
      const allow = element("button", "mvd-terminal-allow", "Autoriser et lancer");
      allow.type = "button";
      const refuse = element("button", "mvd-terminal-refuse", "Refuser");
      refuse.type = "button";
      allow.addEventListener("click", () => void answer(proposal, at, true, [allow, refuse]));
      refuse.addEventListener("click", () => void answer(proposal, at, false, [allow, refuse]));
      actions.append(allow, refuse);
      card.append(
        element("strong", "", "Commande proposée par l’IA"),
        command,
        element(
          "p",
          "mvd-terminal-approval-note",
          "Elle s’exécutera avec les droits de votre compte, dans ce projet. Vérifiez la commande avant de l’autoriser.",
        ),
        actions,
      );
      return card;
    });
    approvals.replaceChildren(...cards);
  }

  // Both buttons of the card wait for the answer.
  async function answer(proposal: TerminalProposalInfo, at: string, allow: boolean, controls: HTMLButtonElement[]): Promise<void> {
    if (workspace() !== at) return;
    for (const control of controls) control.disabled = true;
    try {
      const session = (await invoke("workspace_terminal_approve", { id: proposal.id, workspace: at, allow })) as TerminalSessionInfo | null;
      if (workspace() !== at) return;
      if (session !== null && session !== undefined && typeof session.id === "string") {
        selected = session.id;
        await refresh();
      }
      lastPending = "";
      await poll();
    } catch (error) {
      failIn(at)(error);
      for (const control of controls) control.disabled = false;
    }
  }

  async function poll(): Promise<void> {
    if (polling || folder === "" || isRemoteWorkspace(folder) || workspace() !== folder) return;
    polling = true;
    const at = folder;
    const changed = () => folder !== at || workspace() !== at;
    try {
      for (const [id, entry] of [...entries]) {
        if (!visible()) break;
        const reply = (await invoke("workspace_terminal_read", { id, workspace: at, cursor: entry.cursor })) as TerminalRead;
        if (changed() || entries.get(id) !== entry) break;
        if (reply.truncated) entry.term.write(`\r\n${LOST_OUTPUT_TEXT}\r\n`);
        if (reply.data !== "") entry.term.write(decodeBase64(reply.data));
        entry.cursor = reply.cursor;
        entry.info = reply.session;
      }
      if (changed()) return;
      const pending = await invoke("workspace_terminal_pending", { workspace: at });
      if (changed()) return;
      const text = JSON.stringify(pending);
      if (text !== lastPending) {
        lastPending = text;
        const proposals = Array.isArray(pending) ? (pending as TerminalProposalInfo[]) : [];
        buildApprovals(proposals, at);
        if (proposals.length > 0) {
          dock.hidden = false;
          document.dispatchEvent(new Event(APPROVAL_EVENT));
          relayout();
        }
      }
      render();
      const entry = entries.get(selected);
      if (entry !== undefined) setFooter(terminalFooter(entry.info, at));
    } catch (error) {
      failIn(at)(error);
    } finally {
      polling = false;
    }
  }

  async function open(): Promise<void> {
    if (busy) return;
    const at = workspace();
    if (at === "") {
      setFooter(NO_FOLDER_TEXT);
      return;
    }
    busy = true;
    render();
    try {
      const session = (await invoke("workspace_terminal_create", { workspace: at, shell: "bash", title: "Bash" })) as TerminalSessionInfo;
      if (workspace() === at) {
        selected = session.id;
        dock.hidden = false;
        relayout();
        await refresh();
      }
    } catch (error) {
      failIn(at)(error);
    } finally {
      busy = false;
      render();
      fit();
    }
  }

  async function act(kind: "stop" | "close" | "restart"): Promise<void> {
    const entry = entries.get(selected);
    if (entry === undefined || busy) return;
    const at = folder;
    const id = selected;
    const { shell, title } = entry.info;
    busy = true;
    render();
    try {
      await invoke(kind === "stop" ? "workspace_terminal_stop" : "workspace_terminal_close", { id, workspace: at });
      if (workspace() !== at || folder !== at) return;
      if (kind === "restart") {
        const session = (await invoke("workspace_terminal_create", { workspace: at, shell, title })) as TerminalSessionInfo;
        if (workspace() !== at || folder !== at) return;
        selected = session.id;
      }
      busy = false;
      await refresh();
    } catch (error) {
      failIn(at)(error);
    } finally {
      busy = false;
      render();
    }
  }

  function applyHeight(next: number): void {
    height = clampTerminalHeight(next);
    dock.style.setProperty("--mvd-terminal-height", `${height}px`);
    handle.setAttribute("aria-valuenow", String(height));
    relayout();
    fit();
  }

  function storeHeight(): void {
    writePref(store, TERMINAL_HEIGHT_KEY, String(height));
  }

  handle.addEventListener("pointerdown", (down) => {
    if (down.button !== 0) return;
    down.preventDefault();
    try {
      handle.setPointerCapture(down.pointerId);
    } catch {
      // capture is a convenience
    }
    const startY = down.clientY;
    const startHeight = height;
    const move = (event: PointerEvent) => applyHeight(startHeight + (startY - event.clientY));
    const end = () => {
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", end);
      handle.removeEventListener("pointercancel", end);
      storeHeight();
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", end);
    handle.addEventListener("pointercancel", end);
  });
  handle.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowUp" && event.key !== "ArrowDown") return;
    event.preventDefault();
    applyHeight(height + (event.key === "ArrowUp" ? 20 : -20));
    storeHeight();
  });
  tabs.addEventListener("click", (event) => {
    const tab = (event.target as Element | null)?.closest<HTMLElement>("[data-term-tab]");
    const id = tab?.dataset["termTab"];
    if (id === undefined || !entries.has(id)) return;
    selected = id;
    render();
    fit();
    // After the fit's frame, which opens a widget shown for the first time.
    requestAnimationFrame(() => entries.get(id)?.term.focus());
  });
  newButton.addEventListener("click", () => void open());
  stopButton.addEventListener("click", () => void act("stop"));
  restartButton.addEventListener("click", () => void act("restart"));
  closeButton.addEventListener("click", () => void act("close"));
  hideButton.addEventListener("click", () => {
    dock.hidden = true;
    relayout();
  });
  if (typeof ResizeObserver !== "undefined") new ResizeObserver(() => fit()).observe(screens);

  applyHeight(height);
  render();

  setInterval(() => {
    const at = workspace();
    if (isRemoteWorkspace(at)) return;
    if (at !== folder) void refresh();
    else void poll();
  }, TERMINAL_TICK_MS);

  return {
    show() {
      dock.hidden = !dock.hidden;
      relayout();
      if (visible()) void refresh();
    },
    refresh,
  };
}
