// The element registry: the shell's elements by short name, looked up once
// right after the template is written, and findElement, which also searches
// the settings view while it is out of the document.

// Entry name -> element id, where the two differ.
const RENAMED: Readonly<Record<string, string>> = { send: "sendBtn", autonomy: "autonomySelect" };

export const UI_ELEMENT_NAMES = [
  // Sidebar.
  "navToggleBtn", "ollamaDot", "ollamaStatus", "nvidiaDot", "nvidiaStatus",
  // Chat view.
  "workspaceName", "workspacePath", "changeWorkspace", "messages", "previewPanel", "previewFrame", "previewReload",
  "previewValidate", "previewClose", "taskActivityPanel", "liveActivity", "prompt", "send", "modeTrigger", "modeMenu",
  "modeIcon", "modeLabel", "newChatBtn", "closeAllChatsBtn", "chatTabs", "chatCloseConfirm", "hardwareToggleBtn",
  "attachBtn", "attachmentStrip", "profileTrigger", "profileModel", "profileMenu", "contextUsageBtn", "contextRing",
  "contextUsagePercent", "contextUsagePopover", "composerHardware", "routingFootnote",
  // Split and right bar.
  "chatSplit", "hardwareMini",
  // Hardware view.
  "hardwareCards",
  // Tasks view.
  "taskHistoryList", "taskHistoryCount", "taskHistoryScopeSelect",
  // Library view.
  "modelList", "modelsRecommended", "catalogSearch", "catalogFilters", "catalogProfiles", "catalogQueue", "modelStorage",
  "hfRepoInput", "hfFileInput", "hfDownloadBtn", "hfCancelBtn", "hfDownloadStatus", "hfModelList",
  // Updates view.
  "updateCurrentVersion", "updateConfigBadge", "updateStatusText", "updateProgress", "checkUpdateBtn", "installUpdateBtn",
  // Settings, "models".
  "contextModeSelect", "contextThresholdSelect", "pinnedContextInput", "compactContextBtn", "clearCompactedContextBtn",
  "contextManagerStatus", "frontModelSelect", "frontModelCapability", "frontRuntimeSelect", "frontRuntimeHint",
  "frontTechDetails", "probeFrontBtn", "frontEffortSelect", "codingModelSelect", "codingModelCapability",
  "agentRuntimeSelect", "agentRuntimeHint", "agentTechDetails", "probeCodingBtn", "localRoleNote", "visionModelSelect",
  "visionModelCapability", "visionRuntimeSelect", "visionRuntimeHint", "visionTechDetails", "probeVisionBtn",
  "fastModelSelect", "fastModelName", "fastRoleTitle", "fastRoleDesc", "fastRoleRuntime", "fastRoleState",
  "probeFastBtn", "fastTechSummary", "fastTechDetails", "iaSummaryFront", "iaSummaryAgent", "iaSummaryVision",
  // Settings, "runtime".
  "resourcePolicySelect", "preloadModels", "residencyModeSelect", "keepFront", "keepAgent", "keepVision",
  "residencyWarning", "residencyTryBtn", "backendFit", "backendWarning", "backendWarningText", "backendLighterBtn",
  "backendTryBtn", "runtimeSelect", "openaiRuntimeFields", "runtimeBaseUrl", "runtimeApiKey", "runtimeClearKeyBtn",
  "runtimeRefreshBtn", "runtimeTestBtn", "runtimeStatus", "runtimeCapabilities", "modelAcquireFields",
  "modelAcquireInput", "modelAcquireBtn", "modelAcquireCancelBtn", "modelAcquireStatus", "modelAcquireUnsupported",
  "localComponentStatus", "backendHardware", "backendAvailability", "backendRecommendation", "backendCpuFallbackBtn",
  "backendSelect", "backendLayersLabel", "backendLayers", "localModelInput", "localDevOverrideToggle",
  "localExecutableRow", "localExecutableInput", "localExecutableChoose", "localExecutableNote", "localStartBtn", "localStopBtn", "localRuntimeStatus", "localPipelineStatus",
  // Settings, "hardware" and "drivers".
  "hardwareLiveToggle", "pagefilePolicySelect", "gpuInventory",
  // Settings, "storage".
  "storageCategories", "storageChoice", "storageProgress", "storageCancelMove",
  // Settings, "security".
  "autonomy", "agentEngineSelect", "externalProviderSelect", "agentProviderStatus", "webAccessToggle",
  "webAccessStatus", "guardrailModeSelect", "externalGuardrailFields", "guardrailProviderInput",
  "guardrailEndpointInput", "saveGuardrailBtn", "guardrailStatus",
  // Settings, "advanced".
  "activeProfileStatus", "importProfileBtn", "exportProfileBtn", "resetProfileBtn",
] as const;

export type UiElementName = (typeof UI_ELEMENT_NAMES)[number];
export type UiElements = Record<UiElementName, HTMLElement | null>;

export function uiElementId(name: UiElementName): string {
  return RENAMED[name] ?? name;
}

let detached: HTMLElement | null = null;

// The settings view while it is out of the document.
export function detachedSettingsView(): HTMLElement | null {
  return detached;
}

export function setDetachedSettingsView(view: HTMLElement | null): void {
  detached = view;
}

export function findElement(id: string): HTMLElement | null {
  const found = document.getElementById(id);
  if (found !== null) return found;
  if (detached === null) return null;
  return detached.querySelector<HTMLElement>(`#${CSS.escape(id)}`);
}

export const uiElement = findElement;

// Writes a status line's text, when the line is there. A line that holds
// that very text alone is left as it is: the same text written again is
// laid out and repainted again, and the polls write most lines every second.
export function setElementText(id: string, text: string): void {
  const element = findElement(id);
  if (element === null) return;
  const only = element.firstChild ?? null;
  const same = only === null ? element.textContent === text : only === element.lastChild && only.nodeType === Node.TEXT_NODE && only.nodeValue === text;
  if (!same) element.textContent = text;
}

// Filled by buildUiElements once the template is in the page.
export const uiElements = Object.fromEntries(UI_ELEMENT_NAMES.map((name) => [name, null])) as UiElements;

export function buildUiElements(): UiElements {
  for (const name of UI_ELEMENT_NAMES) uiElements[name] = uiElement(uiElementId(name));
  return uiElements;
}
