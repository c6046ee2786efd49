// Area: the page shell: its template and views, the page state, the native bridge and IPC, the dictionary, preferences and storage, the poll scheduler, the page functions the areas install, and the small DOM and text helpers.
// May import: nothing.
// The application shell: writes the template, builds the element registry,
// switches views and settings sections, keeps the settings view out of the
// document while another view is shown, lays out the right bar and the
// sidebar, binds the shell's own controls and handles Escape.
import { translate } from "./dictionary";
import {
  type UiElements,
  buildUiElements,
  detachedSettingsView,
  findElement,
  setDetachedSettingsView,
  uiElements,
} from "./elements";
import { pageBridge } from "./bridge";
import { closeFloatingMenu, floatingMenuClosed } from "./floating-menus";
import { invokeCommand } from "./ipc";
import {
  type ProjectSidebarHost,
  type Workbench,
  type WorkbenchHost,
  markPendingFeatures,
  pageFunctions as fns,
  provideFunctions,
} from "./page-functions";
import { PREF, clampThreshold, saveContextSettings, saveLivePins } from "./preferences";
import { normalizeSettingsSection, settingsSectionDescription } from "./settings-sections";
import { pageState } from "./state";
import { type PrefStore, browserStorage, readPref, removePref, writePref } from "./storage";
import { shellTemplate } from "./template";
import { wireThemeSelect } from "./theme";

export { escapeHtml } from "./markup";

export const shellState = {
  libraryTab: "installed",
  projectMembership: new Set<string>(),
  pendingClearModel: "",
  lastPromptWidth: 0,
  // What the workbench's mount gave back, once mounted.
  workbench: null as Workbench | null,
};

let prefs: PrefStore = browserStorage();

// Runs a feature function without letting its failure escape: its owner
// reports its own failures.
function run(fn: (() => unknown) | undefined): void {
  if (fn === undefined) return;
  try {
    const result = fn();
    if (result instanceof Promise) result.catch(() => undefined);
  } catch {
    // the owner handles its failures
  }
}

export function setSwitchState(element: Element | null | undefined, on: boolean): void {
  element?.setAttribute("aria-checked", on ? "true" : "false");
}

function appShellElement(): HTMLElement | null {
  return document.querySelector<HTMLElement>(".app-shell");
}

// Settings view in and out of the document.

export function detachSettingsView(): void {
  const view = detachedSettingsView() ?? document.getElementById("view-settings");
  if (view === null) return;
  setDetachedSettingsView(view);
  view.classList.remove("active");
  if (view.isConnected) view.remove();
}

export function attachSettingsView(): void {
  const view = detachedSettingsView() ?? document.getElementById("view-settings");
  const split = document.getElementById("workspaceSplit");
  if (view === null || view.isConnected || split === null) return;
  // The settings stand before the chat, as the workbench arranges the split.
  split.prepend(view);
  showSettingsSection(readPref(prefs, PREF.settingsSection) ?? "general");
}

function settingsRoot(): ParentNode {
  return document.getElementById("view-settings") ?? detachedSettingsView() ?? document;
}

export function showSettingsSection(requested: string): void {
  if (requested === "privacy") run(fns.renderReportConsent);
  if (requested === "server") run(fns.syncSshAuthFields);
  const section = normalizeSettingsSection(requested);
  if (readPref(prefs, PREF.settingsSection) !== section) {
    writePref(prefs, PREF.settingsSection, section);
    const pane = findElement("settingsPane");
    if (pane !== null) pane.scrollTop = 0;
  }
  const root = settingsRoot();
  // A row the layout retired (data-retired) stays hidden in its own section.
  for (const group of root.querySelectorAll<HTMLElement>("[data-settings-group]")) {
    group.hidden = group.dataset["settingsGroup"] !== section || group.dataset["retired"] === "1";
  }
  let tabText = "";
  for (const tab of root.querySelectorAll<HTMLElement>("[data-settings-tab]")) {
    const on = tab.dataset["settingsTab"] === section;
    tab.classList.toggle("is-on", on);
    if (on) {
      tab.setAttribute("aria-current", "page");
      tabText = tab.textContent?.trim() ?? "";
    } else {
      tab.removeAttribute("aria-current");
    }
  }
  const title = findElement("settingsSectionTitle");
  if (title !== null) title.textContent = tabText || "Paramètres";
  const description = findElement("settingsSectionDescription");
  if (description !== null) description.textContent = settingsSectionDescription(section);

  if (section === "models") {
    run(fns.renderContextSettings);
    run(fns.loadHardwareBoard);
  } else if (section === "security") {
    run(fns.renderGuardrailHelp);
    // The agent model may have been chosen since the start (the first-run
    // setup, the models section): the engine's line is read again.
    run(fns.refreshAgentEngine);
  } else if (section === "drivers") {
    run(fns.refreshGpuInventory);
  } else if (section === "advanced") {
    invokeCommand("catalog_status").then(
      (status) => run(fns.renderCatalogTrustSettings && (() => fns.renderCatalogTrustSettings?.(status))),
      () => {
        const target = findElement("catalogTrustSettings");
        if (target !== null) target.textContent = "Les informations du catalogue ne sont pas disponibles pour le moment.";
      },
    );
  }
}

// Views.

function closeComposerMenus(): void {
  closeFloatingMenu();
  pageState.menuOpen = false;
  pageState.modeMenuOpen = false;
  closeContextUsagePopover();
  for (const menu of [uiElements.modeMenu, uiElements.profileMenu]) if (menu !== null) menu.hidden = true;
  run(fns.closeComposerMenus);
}

function closeContextUsagePopover(): void {
  pageState.contextUsageOpen = false;
  floatingMenuClosed(uiElements.contextUsagePopover);
  if (uiElements.contextUsagePopover !== null) uiElements.contextUsagePopover.hidden = true;
  run(fns.renderContextUsage);
}

// Marks the library's current tab; the style sheet shows that tab's regions.
export function markLibraryTab(): void {
  for (const tab of document.querySelectorAll<HTMLElement>("[data-library]")) {
    const on = tab.dataset["library"] === shellState.libraryTab;
    tab.classList.toggle("is-on", on);
    tab.setAttribute("aria-selected", String(on));
  }
  document.getElementById("view-library")?.setAttribute("data-library-tab", shellState.libraryTab);
}

export function showView(requested: string): void {
  let view = requested;
  if (view === "models") {
    shellState.libraryTab = "configurations";
    view = "library";
  }
  pageState.activeView = view;
  run(fns.syncElapsedTicker);
  if (view === "chat") {
    run(fns.tickElapsed);
  } else if (view === "hardware") {
    run(fns.refreshStorageSnapshot);
    run(fns.refreshSensorBridge);
    run(fns.refreshLiveModelCards);
  } else if (view === "tasks") {
    run(fns.loadInterruptedTasks);
    run(fns.renderTaskHistory);
  } else if (view === "library") {
    markLibraryTab();
    run(fns.showLibraryTab);
    run(fns.loadCatalogView);
    if (shellState.libraryTab === "configurations") run(fns.loadAgentPresets);
  }
  if (view === "settings") {
    attachSettingsView();
    run(fns.renderSavedMemories);
    run(fns.renderSavedTasks);
    run(fns.refreshStorageStatus);
  } else {
    detachSettingsView();
  }
  closeComposerMenus();

  for (const button of document.querySelectorAll<HTMLElement>(".nav-btn")) {
    const on = button.dataset["view"] === view;
    button.classList.toggle("active", on);
    if (on) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
    button.title = button.textContent?.trim() ?? "";
  }
  for (const section of document.querySelectorAll<HTMLElement>("section.view")) {
    section.classList.toggle("active", section.id === `view-${view}`);
  }
  document.dispatchEvent(new Event("mvd:view-changed"));
}

// Layout of the right bar and the sidebar.

export function applyNavCollapsed(): void {
  const collapsed = pageState.navCollapsed;
  appShellElement()?.classList.toggle("nav-collapsed", collapsed);
  const toggle = uiElements.navToggleBtn;
  if (toggle !== null) {
    const label = collapsed ? "Afficher le menu" : "Masquer le menu";
    toggle.setAttribute("aria-label", label);
    toggle.title = label;
    toggle.setAttribute("aria-pressed", collapsed ? "true" : "false");
  }
}

export function applyRightBarLayout(): void {
  pageState.hardwareEnabled = true;
  pageState.hardwareVisible = true;
  writePref(prefs, PREF.hardwareEnabled, "1");
  writePref(prefs, PREF.hardwareVisible, "1");
  const liveToggle = uiElements.hardwareLiveToggle;
  if (liveToggle !== null) {
    liveToggle.setAttribute("disabled", "");
    const row = liveToggle.closest<HTMLElement>(".setting-row");
    if (row !== null) {
      row.dataset["retired"] = "1";
      row.hidden = true;
    }
  }
  const shell = appShellElement();
  shell?.classList.toggle("hardware-off", !pageState.hardwareEnabled);
  shell?.classList.toggle("hardware-hidden", pageState.hardwareEnabled && !pageState.hardwareVisible);
  document.documentElement.style.setProperty("--hardware-width", `${pageState.hardwareWidth}px`);
  const headerToggle = uiElements.hardwareToggleBtn;
  if (headerToggle !== null) {
    const shown = pageState.hardwareEnabled && pageState.hardwareVisible;
    headerToggle.hidden = !pageState.hardwareEnabled;
    const label = shown ? "Masquer le matériel en direct" : "Afficher le matériel en direct";
    headerToggle.setAttribute("aria-label", label);
    headerToggle.title = label;
    headerToggle.setAttribute("aria-pressed", shown ? "true" : "false");
  }
  applyNavCollapsed();
  setSwitchState(uiElements.hardwareLiveToggle, pageState.hardwareEnabled);
  setSwitchState(uiElements.webAccessToggle, pageState.webAccess === "readonly");
}

function bindRightBarResize(handle: HTMLElement): void {
  handle.addEventListener("pointerdown", (down) => {
    if (down.button !== 0 || !pageState.hardwareEnabled || !pageState.hardwareVisible) return;
    down.preventDefault();
    try {
      handle.setPointerCapture(down.pointerId);
    } catch {
      // capture is a convenience
    }
    const startX = down.clientX;
    const startWidth = pageState.hardwareWidth;
    const move = (event: PointerEvent) => {
      const split = document.getElementById("workspaceSplit");
      const limit = split === null ? 560 : Math.min(560, Math.max(220, split.clientWidth - 328));
      const width = Math.min(limit, Math.max(220, startWidth + (startX - event.clientX)));
      pageState.hardwareWidth = width;
      document.documentElement.style.setProperty("--hardware-width", `${width}px`);
    };
    const end = () => {
      try {
        handle.releasePointerCapture(down.pointerId);
      } catch {
        // already released
      }
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", end);
      handle.removeEventListener("pointercancel", end);
      writePref(prefs, PREF.hardwareWidth, String(pageState.hardwareWidth));
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", end);
    handle.addEventListener("pointercancel", end);
  });
}

// The prompt.

export function autoSizePrompt(): void {
  const prompt = uiElements.prompt;
  if (!(prompt instanceof HTMLTextAreaElement) || !prompt.isConnected || prompt.clientWidth === 0) return;
  const chatHeight = document.getElementById("view-chat")?.clientHeight || window.innerHeight;
  const limit = Math.max(52, Math.min(320, Math.floor(0.45 * chatHeight)));
  prompt.style.height = "0px";
  const content = Math.max(52, prompt.scrollHeight);
  prompt.style.height = `${Math.min(content, limit)}px`;
  prompt.style.overflowY = content > limit ? "auto" : "hidden";
}

function syncStarters(): void {
  const prompt = uiElements.prompt as HTMLTextAreaElement | null;
  const hasText = (prompt?.value.trim() ?? "") !== "";
  for (const starter of document.querySelectorAll<HTMLButtonElement>("#chatStarters [data-chat-starter]")) {
    starter.disabled = hasText || pageState.sending;
  }
}

function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(typeof reader.result === "string" ? reader.result : "");
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

// A PNG or JPEG image pasted into the prompt is staged as the attachment.
export function handlePromptPaste(event: ClipboardEvent): void {
  const items = event.clipboardData?.items;
  if (items === undefined) return;
  let file: File | null = null;
  for (const item of items) {
    if (item.type !== "image/png" && item.type !== "image/jpeg") continue;
    file = item.getAsFile();
    if (file !== null) break;
  }
  if (file === null) return;
  event.preventDefault();
  readAsDataUrl(file)
    .then((url) => {
      const comma = url.indexOf(",");
      return invokeCommand<string>("vision_stage_image", { data: comma < 0 ? "" : url.slice(comma + 1) });
    })
    .then((path) => {
      if (typeof path !== "string") return;
      pageState.attachmentPath = path;
      run(fns.renderAttachmentStrip);
    })
    .catch(() => undefined);
}

// Escape.

export const escapeOverlaySelectors = [
  "dialog[open]",
  "[role='dialog']",
  "[role='menu']",
  ".floating-menu",
  ".mode-menu",
  "[data-workbench-picker]",
];

function isShown(element: HTMLElement): boolean {
  if (element.hidden || element.closest("[hidden]") !== null) return false;
  if (getComputedStyle(element).visibility === "hidden") return false;
  return element.getClientRects().length > 0;
}

const overlayEscapes = new WeakSet<Event>();

function bindEscape(): void {
  document.addEventListener(
    "keydown",
    (event) => {
      if (event.key !== "Escape") return;
      const open = document.querySelectorAll<HTMLElement>(escapeOverlaySelectors.join(","));
      for (const element of open) {
        if (isShown(element)) {
          overlayEscapes.add(event);
          return;
        }
      }
    },
    true,
  );
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented || event.isComposing || event.repeat) return;
    if (overlayEscapes.has(event)) {
      closeContextUsagePopover();
      return;
    }
    if (pageState.activeView === "chat") return;
    event.preventDefault();
    showView("chat");
    uiElements.prompt?.focus({ preventScroll: true });
  });
}

// Controls.

function on<K extends keyof HTMLElementEventMap>(
  element: HTMLElement | null,
  type: K,
  listener: (event: HTMLElementEventMap[K]) => void,
): void {
  element?.addEventListener(type, listener);
}

function cancelTask(requestId: string): Promise<unknown> {
  try {
    return fns.cancelTask?.(requestId) ?? invokeCommand("runtime_task_cancel", { requestId });
  } catch (error) {
    return Promise.reject(error);
  }
}

export const PINNED_CONTEXT_LIMIT = 12000;

// The measured context use no longer describes what the next turn sends.
function dropContextUsage(): void {
  pageState.contextUsage = null;
  removePref(prefs, PREF.contextUsage);
}
provideFunctions({ dropContextUsage });

function saveContext(): void {
  pageState.contextStatus = "";
  saveContextSettings(prefs, pageState.contextSettings);
}

function bindChatControls(ui: UiElements): void {
  on(ui.newChatBtn, "click", () => run(fns.newChat));
  on(ui.closeAllChatsBtn, "click", () => run(fns.closeAllChats));
  on(ui.chatTabs, "click", (event) => {
    const target = event.target as Element;
    const menu = target.closest<HTMLElement>("[data-chat-menu]");
    if (menu !== null) {
      event.stopPropagation();
      const id = menu.dataset["chatMenu"] ?? "";
      run(fns.openChatMenu && (() => fns.openChatMenu?.(id, menu)));
      return;
    }
    const tab = target.closest<HTMLElement>("[data-conversation-id]");
    if (tab === null) return;
    const id = tab.dataset["conversationId"] ?? "";
    Promise.resolve(fns.switchChat?.(id))
      .catch(() => undefined)
      .then(() => showView("chat"));
  });
  on(ui.chatTabs, "keydown", (event) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    const tab = (event.target as Element).closest<HTMLElement>("[data-conversation-id]");
    if (tab === null) return;
    event.preventDefault();
    const id = tab.dataset["conversationId"] ?? "";
    Promise.resolve(fns.switchChat?.(id))
      .catch(() => undefined)
      .then(() => showView("chat"));
  });
  on(ui.chatTabs, "dblclick", (event) => {
    const title = (event.target as Element).closest(".chat-tab-title");
    const tab = title?.closest<HTMLElement>("[data-conversation-id]");
    if (tab) run(() => fns.renameChat?.(tab.dataset["conversationId"] ?? ""));
  });
  on(ui.chatCloseConfirm, "click", (event) => {
    const choice = (event.target as Element).closest<HTMLElement>("[data-close-choice]")?.dataset["closeChoice"];
    const id = pageState.pendingCloseId;
    if (choice === undefined || id === "") return;
    if (choice === "cancel") {
      pageState.pendingCloseId = "";
      if (ui.chatCloseConfirm !== null) ui.chatCloseConfirm.hidden = true;
    } else if (choice === "stop") {
      // The chat closes once the cancel settles, whichever way.
      cancelTask(pageState.activeRequestId)
        .catch(() => undefined)
        .then(() => run(() => fns.closeChatNow?.(id)));
    } else {
      run(() => fns.closeChatNow?.(id));
    }
  });

  const prompt = ui.prompt;
  on(prompt, "input", () => {
    autoSizePrompt();
    syncStarters();
  });
  on(prompt, "paste", handlePromptPaste);
  window.addEventListener("resize", autoSizePrompt);
  if (prompt !== null && typeof ResizeObserver !== "undefined") {
    new ResizeObserver(() => {
      const width = prompt.clientWidth;
      if (width !== 0 && width !== shellState.lastPromptWidth) {
        shellState.lastPromptWidth = width;
        autoSizePrompt();
      }
    }).observe(prompt);
  }
  on(document.getElementById("chatStarters"), "click", (event) => {
    const starter = (event.target as Element).closest<HTMLElement>("[data-chat-starter]");
    if (starter === null || !(prompt instanceof HTMLTextAreaElement)) return;
    if (pageState.sending || prompt.value.trim() !== "") return;
    prompt.value = starter.dataset["chatStarter"] ?? "";
    prompt.dispatchEvent(new Event("input", { bubbles: true }));
    prompt.focus();
    prompt.setSelectionRange(prompt.value.length, prompt.value.length);
  });
  on(ui.attachmentStrip, "click", (event) => {
    if ((event.target as Element).closest("[data-remove-attachment]") === null) return;
    pageState.attachmentPath = "";
    run(fns.renderAttachmentStrip);
  });
  on(ui.previewReload, "click", () => run(fns.reloadPreview));
  on(ui.previewValidate, "click", () => run(fns.validatePreview));
  on(ui.previewClose, "click", () => run(fns.closePreview));
}

function bindUpdateControls(ui: UiElements): void {
  on(ui.checkUpdateBtn, "click", () => run(fns.checkForUpdate));
  on(ui.installUpdateBtn, "click", () => run(fns.installPendingUpdate));
  on(document.getElementById("installAfterTaskBtn"), "click", () => {
    const pending = pageState.pendingUpdate as { version?: unknown } | null;
    if (pending === null || typeof pending.version !== "string") return;
    writePref(prefs, PREF.updateAfterTask, pending.version);
    if (ui.updateStatusText !== null) ui.updateStatusText.textContent = translate("updates.after_task");
  });
  on(document.getElementById("updateReadyBtn"), "click", () => showView("updates"));
  const autoUpdate = document.getElementById("autoUpdateToggle");
  if (autoUpdate instanceof HTMLInputElement) {
    autoUpdate.checked = readPref(prefs, PREF.autoUpdate) !== "off";
    autoUpdate.addEventListener("change", () => writePref(prefs, PREF.autoUpdate, autoUpdate.checked ? "on" : "off"));
  }
}

function bindSettingsControls(ui: UiElements): void {
  on(ui.webAccessToggle, "click", () => {
    const refused = fns.toggleWebAccess?.() ?? "Disponibilité Internet à vérifier.";
    if (refused !== "") {
      if (ui.webAccessStatus !== null) ui.webAccessStatus.textContent = refused;
      return;
    }
    run(fns.refreshWebAccess);
  });
  const pagefile = ui.pagefilePolicySelect;
  if (pagefile instanceof HTMLSelectElement) {
    pagefile.value = pageState.pagefilePolicy;
    pagefile.addEventListener("change", () => {
      pageState.pagefilePolicy = pagefile.value === "allow" ? "allow" : "exclude";
      writePref(prefs, PREF.pagefilePolicy, pageState.pagefilePolicy);
      run(fns.renderPagefilePolicy);
      if (pageState.hardware !== null) run(() => fns.renderHardware?.(pageState.hardware));
    });
  }
  const mode = ui.contextModeSelect;
  if (mode instanceof HTMLSelectElement) {
    mode.value = pageState.contextSettings.mode;
    mode.addEventListener("change", () => {
      const value = mode.value;
      pageState.contextSettings.mode = value === "auto" || value === "manual" ? value : "off";
      saveContext();
      dropContextUsage();
      run(fns.renderContextSettings);
      run(fns.renderContextUsage);
    });
  }
  const threshold = ui.contextThresholdSelect;
  if (threshold instanceof HTMLSelectElement) {
    const current = pageState.contextSettings.threshold.toFixed(2);
    if ([...threshold.options].some((o) => o.value === current)) threshold.value = current;
    threshold.addEventListener("change", () => {
      const value = Number(threshold.value);
      pageState.contextSettings.threshold = Number.isFinite(value) ? clampThreshold(value) : 0.75;
      saveContext();
      run(fns.renderContextSettings);
      run(fns.renderContextUsage);
    });
  }
  on(ui.pinnedContextInput, "input", () => {
    const field = ui.pinnedContextInput as HTMLTextAreaElement;
    const pinned = [...field.value].slice(0, PINNED_CONTEXT_LIMIT).join("");
    run(() => fns.savePinnedContext?.(pinned));
    pageState.contextStatus = "";
    dropContextUsage();
    run(fns.renderContextUsage);
  });
  on(ui.compactContextBtn, "click", () => run(fns.compactContext));
  on(ui.clearCompactedContextBtn, "click", () => {
    const model = fns.currentRoleModel?.() ?? "";
    if (shellState.pendingClearModel !== "" && shellState.pendingClearModel === model) {
      shellState.pendingClearModel = "";
      run(fns.clearContextMemory);
    } else {
      shellState.pendingClearModel = model;
      run(fns.confirmClearContext);
    }
  });
  const settingsView = detachedSettingsView() ?? document.getElementById("view-settings");
  on(settingsView, "click", (event) => {
    const tab = (event.target as Element).closest<HTMLElement>("[data-settings-tab]");
    if (tab !== null) showSettingsSection(tab.dataset["settingsTab"] || "general");
  });
}

function bindBenchmarkControls(): void {
  const note = () => document.getElementById("benchmarkStoppedNote");
  on(document.getElementById("benchmarkStop"), "click", () => {
    const stopped = note();
    if (stopped !== null) stopped.textContent = "";
    run(() => fns.setBenchmarkControls?.("stop_requested", false));
    // Through the calibration's own stop, which knows the user asked it.
    if (fns.skipCalibration !== undefined) run(fns.skipCalibration);
    else invokeCommand("model_calibration_cancel").catch(() => undefined);
  });
  on(document.getElementById("benchmarkRerun"), "click", () => {
    const stopped = note();
    if (stopped !== null) stopped.textContent = "";
    run(fns.rerunBenchmark);
  });
  on(document.getElementById("benchmarkFinishStage"), "click", () => {
    invokeCommand("model_calibration_finish_stage").catch(() => undefined);
  });
}

function bindShellControls(ui: UiElements): void {
  for (const button of document.querySelectorAll<HTMLElement>(".nav-btn")) {
    button.addEventListener("click", () => {
      showView(button.dataset["view"] || "chat");
      if (button.classList.contains("sidebar-new-chat")) {
        run(fns.newChat);
        ui.prompt?.focus();
      }
    });
  }
  on(ui.navToggleBtn, "click", () => {
    pageState.navCollapsed = !pageState.navCollapsed;
    writePref(prefs, PREF.navCollapsed, pageState.navCollapsed ? "1" : "0");
    applyNavCollapsed();
  });
  if (ui.chatSplit !== null) bindRightBarResize(ui.chatSplit);
  bindChatControls(ui);
  bindUpdateControls(ui);
  bindSettingsControls(ui);
  bindBenchmarkControls();
  bindEscape();

  window.addEventListener("mvd:show-chat", () => showView("chat"));
  window.addEventListener("mvd:project-membership", (event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    const ids = new Set(Array.isArray(detail) ? detail.filter((id): id is string => typeof id === "string") : []);
    const same = ids.size === shellState.projectMembership.size && [...ids].every((id) => shellState.projectMembership.has(id));
    if (same) return;
    shellState.projectMembership = ids;
    run(fns.renderChatTabs);
  });
}

// Host callbacks for the workbench and the project sidebar.

export function workbenchHost(): WorkbenchHost {
  return {
    workspace: () => pageState.workspace,
    // The workbench's path editor shows the refusal: the failure goes back.
    changeWorkspace: async (path) => {
      await fns.changeWorkspace?.(path);
    },
    list: (path) => invokeCommand("list_workspace", { path }),
    read: (path, relative) => invokeCommand("read_file", { path, relative }),
    pin: (id, pinned) => {
      if (pinned) pageState.livePins.add(id);
      else pageState.livePins.delete(id);
      saveLivePins(prefs, pageState.livePins);
      run(fns.renderLivePanel);
      run(() => fns.renderHardware?.(pageState.hardware));
      if (id.startsWith("disk:")) run(fns.refreshStorageSnapshot);
    },
    invoke: (name, args = {}) => invokeCommand(name, args),
    attachCapture: (path) => {
      pageState.attachmentPath = path;
      run(fns.renderAttachmentStrip);
    },
    listen: (name, handler) => pageBridge().listen(name, (payload) => handler(payload)),
    // The shell's own bridge marks the root "1"; the loopback one "loopback".
    inApp: () => document.documentElement.getAttribute("data-mvd-bridge") === "1",
  };
}

export function projectSidebarHost(conversationsReady: () => boolean): ProjectSidebarHost {
  return {
    workspace: () => pageState.workspace,
    // Conversations with a user message, as {conversation_id, title}.
    chats: () =>
      (fns.chats?.() ?? []).flatMap((chat) => {
        if (typeof chat !== "object" || chat === null) return [];
        const c = chat as { id?: unknown; title?: unknown; messages?: unknown };
        const user = Array.isArray(c.messages) && c.messages.some((m) => (m as { role?: unknown } | null)?.role === "user");
        return user && typeof c.id === "string" ? [{ conversation_id: c.id, title: typeof c.title === "string" ? c.title : "" }] : [];
      }),
    activeChat: () => fns.activeChat?.() ?? "",
    ready: conversationsReady,
    busy: () => pageState.sending,
    // The sidebar shows the refusal: the failure goes back.
    changeWorkspace: async (path) => {
      await fns.changeWorkspace?.(path, false);
    },
    selectChat: (id) => run(() => fns.selectChat?.(id)),
    newChat: () => run(fns.newChat),
    renameChat: (id) => run(() => fns.renameChat?.(id)),
    closeChat: (id) => run(() => fns.closeChat?.(id)),
    invoke: (name, args = {}) => invokeCommand(name, args),
  };
}

// Writes the shell into the app element and binds it. The settings view
// leaves the document at the end, with the stored section applied.
export function mountShell(app: HTMLElement, store: PrefStore = browserStorage()): UiElements {
  prefs = store;
  app.innerHTML = shellTemplate();
  const ui = buildUiElements();
  markPendingFeatures(app);
  wireThemeSelect(store);
  bindShellControls(ui);
  applyRightBarLayout();
  showSettingsSection(readPref(store, PREF.settingsSection) ?? "general");
  autoSizePrompt();
  detachSettingsView();
  return ui;
}
