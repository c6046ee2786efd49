// Where the feature views plug into the shell. Each feature module
// registers the page functions it owns under its feature name before the
// shell is mounted; the shell calls them when present. A template region
// marked data-feature whose feature has not registered shows an empty
// state instead of controls that would do nothing.

export interface WorkbenchHost {
  workspace(): string;
  changeWorkspace(path: string): Promise<void> | void;
  list(path: string): Promise<unknown>;
  // `relative`: the file's path inside the workspace `path`.
  read(path: string, relative: string): Promise<unknown>;
  pin(id: string, on: boolean): void;
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  attachCapture(path: string): void;
  // Pushed native events by name; the returned function stops listening.
  listen(name: string, handler: (payload: unknown) => void): () => void;
  // Inside the application window (not the page served to a plain browser).
  inApp(): boolean;
}

// One resource card of the sidebar: title, value and subtitle are text;
// `html` is the detail as the live-resource code built it.
export interface WorkbenchCard {
  key: string;
  title: string;
  value: string;
  subtitle?: string;
  html?: string;
  selected?: boolean;
}

export type DocumentKind = "code" | "diff" | "preview" | "browser";

// One open document of the workbench; the browser fields serve its
// browser tabs.
export interface WorkbenchDocument {
  id: number;
  workspace: string;
  kind: DocumentKind;
  title: string;
  path: string;
  value: string;
  original: string;
  diskOriginal: string;
  partial: boolean;
  address: string;
  browserId: string;
  profileId: string;
  generation: number;
  canBack: boolean;
  canForward: boolean;
  loading: boolean;
  browserError: string;
}

export interface Workbench {
  openDiff(path: string, diff: string, workspace: string): void;
  openFile(path: string): void;
  paintHardware(cards: WorkbenchCard[]): void;
  // The files of the workspace are listed again.
  refreshFiles(): void;
}

export interface ProjectSidebarHost {
  workspace(): string;
  chats(): unknown[];
  activeChat(): string;
  ready(): boolean;
  busy(): boolean;
  changeWorkspace(path: string): Promise<void> | void;
  selectChat(id: string): void;
  newChat(): void;
  renameChat(id: string): void;
  closeChat(id: string): void;
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
}

export interface ProjectSidebar {
  historyReady(): boolean;
  projects(): unknown[];
  // Rejects with the reason when the move is refused.
  moveChat(chatId: string, projectId: string): Promise<void> | void;
  routeChat(chatId: string): boolean;
  onSelectedChat(chatId: string): void;
  onNewChat(chatId: string): void;
  // Renders again when anything it shows has changed.
  refresh(): void;
}

export interface WebAccessAvailability {
  available: boolean;
  reason: string;
}

type Async = void | Promise<unknown>;

// The page functions the shell calls, by the owner's names.
export interface PageFunctions {
  // Conversations and tasks.
  newChat(): Async;
  closeAllChats(): Async;
  closeChatNow(id: string): Async;
  closeChat(id: string): Async;
  switchChat(id: string, skipSidebar?: boolean): Async;
  renameChat(id: string): Async;
  cancelTask(requestId: string): Promise<unknown>;
  renderAttachmentStrip(): void;
  renderChatTabs(): void;
  syncElapsedTicker(): void;
  tickElapsed(): void;
  renderSavedMemories(): void;
  renderSavedTasks(): void;
  // A chat message the saved memories or tasks answer without a model;
  // true when it was taken.
  // A text: the send goes on with it in place of the typed message.
  claimChatMessage(content: string, hasAttachment: boolean): Promise<boolean | string>;
  // The receipt box under an assistant message, when it has one.
  memoryReceiptNode(message: { id: string; role: string; content: string }): HTMLElement | null;
  // A chat request about saved tasks (keep, update, resume a plan); true
  // when it was taken.
  claimTaskRequest(content: string, hasAttachment: boolean): Promise<boolean | string>;
  taskReceiptNode(message: { id: string; role: string; content: string }): HTMLElement | null;
  // The dependency panel and review card of one agent task result of a
  // message, for its card.
  taskResultNode(
    message: { id: string; role: "user" | "assistant"; content: string; [key: string]: unknown },
    result: Record<string, unknown>,
  ): HTMLElement | null;
  // After a front turn ended: completed or not.
  afterTurn(chatId: string, completed: boolean): Async;
  // The running request's activity poll.
  startTaskActivity(requestId: string): void;
  // stopped: the request was stopped, and its last step is no longer shown.
  endTaskActivity(stopped?: boolean): Async;
  // The task panel's pause / resume button.
  bindTaskPanel(): void;
  // The agent engine row of the security settings.
  bindAgentEngine(): void;
  refreshAgentEngine(): Async;
  // The pinned context of a model request for the given workspace.
  pinnedContext(workspace: string): string;
  loadInterruptedTasks(): Async;
  renderTaskHistory(): void;
  selectChat(id: string): void;
  chats(): unknown[];
  activeChat(): string;
  openChatMenu(id: string, anchor: HTMLElement): void;
  // Preview and workspace.
  reloadPreview(): Async;
  validatePreview(): Async;
  closePreview(): Async;
  // The "Ouvrir l'aperçu" button and check summary of a task result.
  previewResultNode(result: Record<string, unknown>): HTMLElement | null;
  // The composer's stop button while "Valider" runs a validation.
  stopPreviewValidation(): void;
  // Shows the preview pane only to the chat that opened it.
  renderPreviewPane(): void;
  changeWorkspace(path: string, attachToChat?: boolean): Async;
  mountWorkbench(host: WorkbenchHost): Workbench;
  mountProjectSidebar(host: ProjectSidebarHost): ProjectSidebar;
  // Hardware, live models, storage.
  refreshStorageSnapshot(): Async;
  refreshSensorBridge(): Async;
  refreshLiveModelCards(): Async;
  refreshGpuInventory(): Async;
  renderPagefilePolicy(): void;
  renderHardware(snapshot: unknown): void;
  // The hardware, disks and running models of a front turn's live state.
  liveHardwareState(): Promise<Record<string, unknown>>;
  // The problem-report feature's one-time report of the given kind.
  reportOnce(kind: string): Async;
  renderLivePanel(): void;
  refreshStorageStatus(): Async;
  loadHardwareBoard(): Async;
  // Library.
  showLibraryTab(): void;
  // Calibrates one local model file; settles when the calibration ends.
  startCalibration(modelFile: string, declaredContext?: number | null): Async;
  // A question goes first: stops a calibration this page started and
  // settles once it ended (at once when none runs).
  stopCalibrationForQuestion(say: (line: string) => void): Async;
  // The user's stop of the running calibration or test.
  skipCalibration(): void;
  // Holds the background measures back while a question outside the chat
  // is answered; the returned function lets them go.
  holdCalibrations(): () => void;
  loadCatalogView(): Async;
  refreshAgentGpu(): Async;
  loadAgentPresets(): Async;
  switchAgentPreset(id: string): Promise<unknown>;
  renderCatalogTrustSettings(status: unknown): void;
  // Updates.
  checkForUpdate(): Async;
  installPendingUpdate(): Async;
  // Context.
  renderContextSettings(): void;
  renderContextUsage(): void;
  savePinnedContext(pinnedText: string): void;
  compactContext(): Promise<boolean>;
  confirmClearContext(): void;
  clearContextMemory(): void;
  currentRoleModel(): string;
  dropContextUsage(): void;
  // The composer's context choice, opened from any of its controls.
  openContextChoice(): void;
  // The choice's part of the context-usage popover.
  contextChoiceNode(): HTMLElement | null;
  // The context the model's running server serves (0: not known).
  servedContext(model: string): number;
  // Fits a front turn's request to the served window and the compacted
  // memory, compacting first past the threshold.
  fitTurnContext(request: Record<string, unknown>, chatId: string, say: (line: string) => void): Promise<void>;
  // After a turn refused for its size: true when the conversation was
  // compacted and the request fitted again, so it may be sent once more.
  retryAfterOverflow(request: Record<string, unknown>, chatId: string, error: unknown, say: (line: string) => void): Promise<boolean>;
  // The French text of a refusal for size; null for any other error.
  contextOverflowText(error: unknown): string | null;
  // The two ways out under an overflow notice, when the message is one.
  contextOverflowNode(message: { id: string; role: string; content: string; [key: string]: unknown }): HTMLElement | null;
  // Benchmarks.
  setBenchmarkControls(phase: string, resultShown: boolean): void;
  runPresetBenchmark(presetId: string): Async;
  openBenchmark(modelFile: string, force: boolean): Async;
  rerunBenchmark(): Async;
  // Settings sections.
  renderReportConsent(): void;
  syncSshAuthFields(): void;
  renderGuardrailHelp(): void;
  // Web access.
  webAccessAvailability(): WebAccessAvailability;
  refreshWebAccess(): Async;
  // Switches the mode; the reason when it cannot be switched on, else "".
  toggleWebAccess(): string;
  // Composer menus.
  closeComposerMenus(): void;

  // Called by the start sequence and the polls.
  startOnboarding(preview: boolean): Async;
  showReportStatus(text: string, acknowledgement?: unknown): void;
  reportsPermitted(): boolean;
  deactivateReportSender(): void;
  refreshRolePhases(): Async;
  refreshLocalRuntime(): Async;
  startLocalRuntime(): Async;
  useModelForLocalRuntime(path: string): Async;
  // Starts a local model a message goes to and waits until it serves.
  readyLocalModel(wait: { modelFile: string; role: string; name: string; say(text: string): void; cancelled(): boolean; tryAnyway?: boolean }): Promise<void>;
  // A download of the library's, with its progress in the library.
  startModelDownload(repository: string, file: string): Async;
  // The actions that mend a refused start, under the chat's notice.
  startRefusalNode(message: { content: string; start_refusal?: unknown }, onReady: () => void): HTMLElement | null;
  // What a notice keeps of a refused start: the model, its role, the code.
  startRefusalOf(modelFile: string, role: string, error: unknown): Record<string, string>;
  // One question to the chat's model by the chat's own road; its answer.
  askChatModel(question: string, say: (line: string) => void): Promise<string>;
  // "Tester le modèle" of a role card, for the chat's blocked notice.
  probeRoleModel(role: "front" | "coding"): Promise<{ line: string; ready: boolean }>;
  refreshLocalBackend(): Async;
  renderComposerRoles(): void;
  loadRuntimeSettings(): Async;
  // One complete save of the runtime settings as the page holds them.
  saveRuntimeSettings(): Promise<boolean>;
  renderComposerModel(): void;
  // Takes a runtime settings answer as the page's roles and redraws.
  applyRuntimeSettings(view: unknown): void;
  loadResidency(): Async;
  refreshOllamaModels(): Async;
  refreshRuntimeModels(): Async;
  loadSavedMemories(): Async;
  loadSavedTasks(): Async;
  loadConversations(): Async;
  rebuildTaskHistoryFromChats(): void;
  // A first chat from the kept change history, when no chat holds a message.
  rebuildFirstConversation(): void;
  renderChat(): void;
  renderModeLabel(): void;
  // The front efforts the active profile allows.
  frontEffortsOffered(): string[];
  saveOrStashOnClose(
    save: () => Promise<unknown>,
    stash: () => Promise<unknown>,
    onEvent: (event: string) => void,
  ): Promise<"saved" | "stashed" | "unsaved">;
  closeOutcomeText(outcome: string): string;
  saveConversations(): Promise<unknown>;
  saveConversationsSoon(): void;
  exportRecoveryCopy(): Async;
  showStorageNotice(text: string): void;
  chatTitleFrom(text: string): string;
  loadChangeHistory(): Async;
  // After an apply or an undo wrote files: the history read again and the
  // panels, Tâches and the workspace's files drawn again.
  afterChangesWritten(): Async;
  refreshHardwareSnapshot(): Async;
  refreshHardwareCore(): Async;
  autoStartSensorBridge(): Async;
  refreshSensorInstallState(): Async;
  refreshCatalogIfDue(forced: boolean): Async;
  refreshModelStore(): Async;
  contextMemoryFor(model: string): unknown;
  loadCapabilities(): Async;
  refreshCapabilityStates(): Async;
  saveRoleContext(model: string, size: number): void;
  renderWorkspacePill(): void;
  loadWorkspaceOverview(): Async;
  chooseChatFolder(conversationId: string): Async;
  renderSshProfiles(): Async;
  loadAgentProvider(): Async;
  loadProfile(): Async;
  cancelVoiceInput(): void;
  bindVoiceInput(): void;
  // True while a dictation is being prepared, recorded or transcribed.
  voiceInputBusy(): boolean;
  refreshUpdaterStatus(): Async;
  workIsActive(): boolean;
  renderPatchNotes(): void;
}

export type FeatureName =
  | "conversations"
  | "tasks"
  | "memories"
  | "preview"
  | "workbench"
  | "roles"
  | "runtime-settings"
  | "capabilities"
  | "context"
  | "context-usage"
  | "voice"
  | "hardware"
  | "gpu-inventory"
  | "sensors"
  | "live-models"
  | "catalog"
  | "sources"
  | "profiles"
  | "updater"
  | "storage"
  | "onboarding"
  | "privacy"
  | "reports"
  | "local-runtime"
  | "autonomy"
  | "agent-provider"
  | "guardrails"
  | "web-access"
  | "ssh"
  | "calibration"
  | "backups";

export const pageFunctions: Partial<PageFunctions> = {};
const registered = new Set<FeatureName>();

export function registerFeature(feature: FeatureName, functions: Partial<PageFunctions> = {}): void {
  registered.add(feature);
  Object.assign(pageFunctions, functions);
}

// Page functions that the shell's own modules provide; unlike
// registerFeature, this marks no feature as built.
export function provideFunctions(functions: Partial<PageFunctions>): void {
  Object.assign(pageFunctions, functions);
}

export function isFeatureRegistered(feature: string): boolean {
  return registered.has(feature as FeatureName);
}

export const PENDING_TEXT = "Pas encore disponible dans cette version.";

// Marks the regions of features that have not registered: their controls
// are disabled and an empty-state line says so. Controls the shell binds
// itself (data-shell) stay usable; small strips (data-feature-quiet) get
// no line of their own.
export function markPendingFeatures(root: ParentNode): void {
  for (const region of root.querySelectorAll<HTMLElement>("[data-feature]")) {
    const feature = region.dataset["feature"] ?? "";
    if (isFeatureRegistered(feature)) continue;
    region.classList.add("feature-pending");
    // A status line that its feature keeps up to date says nothing rather
    // than a state nobody measured.
    const pendingText = region.dataset["pendingText"];
    if (pendingText !== undefined) {
      region.textContent = pendingText;
      continue;
    }
    const controls = region.matches("button, input, select, textarea")
      ? [region]
      : [...region.querySelectorAll<HTMLElement>("button, input, select, textarea")];
    for (const control of controls) {
      if (!control.hasAttribute("data-shell")) control.setAttribute("disabled", "");
    }
    if (region.matches("button, input, select, textarea, details, [data-feature-quiet]")) continue;
    if (region.querySelector(":scope > .empty-state") !== null) continue;
    const note = document.createElement("p");
    note.className = "empty-state";
    note.textContent = PENDING_TEXT;
    region.append(note);
  }
}
