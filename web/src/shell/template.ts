// The shell's one template, written into the app element when the script
// loads. Feature views fill the containers marked with data-feature; every
// text goes through escapeHtml.
import { translate } from "./dictionary";
import { escapeHtml } from "./markup";
import { percent } from "./figures";
import { SETTINGS_SECTION_INFO } from "./settings-sections";

const t = (key: string) => escapeHtml(translate(key));
const e = escapeHtml;

const ICONS: Record<string, string> = {
  chat: "M4 5h16v10H9l-5 4z",
  hardware: "M6 6h12v12H6zM9 2v4M15 2v4M9 18v4M15 18v4M2 9h4M2 15h4M18 9h4M18 15h4",
  tasks: "M5 6h14M5 12h14M5 18h9",
  library: "M4 4h4v16H4zM10 4h4v16h-4zM16 5l4 1-3 14-4-1z",
  updates: "M12 4v10M7 9l5 5 5-5M5 20h14",
  settings: "M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM12 2v3M12 19v3M2 12h3M19 12h3",
  menu: "M4 7h16M4 12h16M4 17h16",
  plus: "M12 5v14M5 12h14",
  close: "M6 6l12 12M18 6L6 18",
  send: "M4 12l16-8-6 16-2-6z",
  attach: "M16 7l-7 7a2 2 0 0 0 3 3l7-7a4 4 0 0 0-6-6l-7 7",
  mic: "M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3zM5 11a7 7 0 0 0 14 0M12 18v3",
  live: "M3 12h4l3-7 4 14 3-7h4",
  options: "M4 7h9M17 7h3M4 17h3M11 17h9M15 5v4M9 15v4",
};

function icon(name: string): string {
  const path = ICONS[name] ?? "";
  return `<svg class="icon" viewBox="0 0 24 24" width="18" height="18" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="${path}"/></svg>`;
}

function navButton(view: string, text: string, extra = ""): string {
  return `<button type="button" class="nav-btn${extra}" data-view="${view}" title="${text}">${icon(view)}<span class="nav-label">${text}</span></button>`;
}

function topbar(): string {
  return `<header class="topbar">
  <div class="brandmark" aria-hidden="true"></div>
  <span class="brand">MVD</span>
  <span id="appVersionLabel" class="version">BETA</span>
  <button type="button" id="updateReadyBtn" class="ghost-btn hidden">${t("updates.ready")}</button>
</header>`;
}

function sidebar(): string {
  return `<aside class="sidebar">
  <div class="sidebar-head">
    <span class="sidebar-section-label">${t("app.nav.section.workspace")}</span>
    <button type="button" id="navToggleBtn" class="nav-collapse" aria-label="Masquer le menu" title="Masquer le menu" aria-pressed="false">${icon("menu")}</button>
  </div>
  <nav class="sidebar-nav">
    <button type="button" class="nav-btn active sidebar-new-chat" data-view="chat" title="Nouveau chat" aria-current="page">${icon("plus")}<span class="nav-label">Nouveau chat</span></button>
    ${navButton("hardware", t("app.nav.hardware"))}
    ${navButton("tasks", t("app.nav.tasks"))}
    ${navButton("library", "Bibliothèque")}
    <span class="sidebar-section-label secondary">${t("app.nav.section.system")}</span>
    ${navButton("updates", t("app.nav.updates"))}
    ${navButton("settings", t("app.settings.title"))}
  </nav>
  <div class="sidebar-spacer"></div>
  <div class="status-mini">
    <div class="status-line"><span id="ollamaDot" class="dot"></span><span id="ollamaStatus" data-feature="local-runtime" data-pending-text="—">${t("runtime.local_ready")}</span></div>
    <div class="status-line"><span id="nvidiaDot" class="dot"></span><span id="nvidiaStatus" data-feature="hardware" data-pending-text="—">NVIDIA…</span></div>
  </div>
</aside>`;
}

function chatView(): string {
  return `<section id="view-chat" class="view active">
  <div class="chat-header">
    <h1 id="chatHeadingTitle" class="chat-heading">Nouveau chat<span id="chatHeadingProject" class="chat-heading-project"></span></h1>
    <div id="chatTabs" class="chat-tabs" role="tablist" aria-label="Chats" data-feature="conversations" data-feature-quiet></div>
    <button type="button" id="closeAllChatsBtn" class="ghost-btn" disabled title="${t("chat.close_all")}">${icon("close")}</button>
    <button type="button" id="newChatBtn" class="ghost-btn" title="${t("chat.new")}">${icon("plus")}</button>
    <button type="button" id="hardwareToggleBtn" class="ghost-btn" aria-pressed="true" aria-label="Masquer le matériel en direct" title="Masquer le matériel en direct">${icon("live")}</button>
    <div id="chatCloseConfirm" class="chat-close-confirm" hidden>
      <span>${t("chat.close_running")}</span>
      <button type="button" data-close-choice="background">${t("chat.continue_background")}</button>
      <button type="button" data-close-choice="stop">${t("chat.stop_and_close")}</button>
      <button type="button" data-close-choice="cancel">${t("chat.close_cancel")}</button>
    </div>
  </div>
  <div id="messages" class="messages" data-feature="conversations">
    <button type="button" id="scrollToBottom" class="scroll-bottom" hidden>Aller en bas</button>
  </div>
  <div id="previewPanel" class="preview-panel" hidden data-feature="preview">
    <div class="preview-bar">
      <button type="button" id="previewReload">${t("preview.reload")}</button>
      <button type="button" id="previewValidate">${t("preview.validate")}</button>
      <button type="button" id="previewClose">${t("preview.close")}</button>
    </div>
    <iframe id="previewFrame" title="${t("preview.title")}" sandbox="allow-scripts allow-forms allow-same-origin"></iframe>
  </div>
  <div id="liveActivity" class="live-activity" hidden></div>
  <div id="taskActivityPanel" class="task-activity" hidden></div>
  <div id="modelBootStatus" class="model-boot-status" hidden></div>
  <div id="composer" class="composer">
    <div id="attachmentStrip" class="attachment-strip" hidden></div>
    <textarea id="prompt" class="prompt" rows="1" placeholder="${t("composer.placeholder")}" aria-label="Message"></textarea>
    <div class="voice-line"><span id="voiceStatus" class="voice-status" role="status" hidden></span><button type="button" id="voiceCancel" hidden>Annuler</button><button type="button" id="voiceDismiss" class="voice-dismiss" aria-label="Fermer" title="Fermer" hidden>×</button></div>
    <div class="composer-toolbar">
      <button type="button" id="modeTrigger" class="mode-trigger" aria-haspopup="menu"><span id="modeIcon" class="mode-icon"></span><span id="modeLabel">${t("mode.agent")}</span></button>
      <button type="button" id="optionsTrigger" class="ghost-btn options-trigger" aria-haspopup="menu" aria-expanded="false" title="${t("options.title")}" aria-label="${t("options.title")}">${icon("options")}</button>
      <button type="button" id="profileTrigger" class="profile-trigger" aria-haspopup="menu" data-feature="roles"><span id="profileModel">${t("composer.choose_model")}</span></button>
      <div id="composerSecondaryRoles" class="composer-roles" data-feature="roles" data-feature-quiet></div>
      <span id="composerSpeed" class="composer-speed" hidden></span>
      <button type="button" id="contextUsageBtn" class="context-usage-btn" aria-haspopup="dialog" data-feature="context-usage"><span id="contextRing" class="context-ring"></span><span id="contextUsagePercent">—</span></button>
      <button type="button" id="voiceBtn" class="ghost-btn" title="Dictée" data-feature="voice">${icon("mic")}</button>
      <button type="button" id="attachBtn" class="ghost-btn" title="Joindre" data-feature="conversations">${icon("attach")}</button>
      <button type="button" id="sendBtn" class="send-btn" title="Envoyer" data-feature="conversations">${icon("send")}</button>
    </div>
    <div id="modeMenu" class="mode-menu" role="menu" hidden></div>
    <div id="optionsMenu" class="floating-menu options-menu" role="menu" aria-label="${t("options.title")}" hidden></div>
    <div id="profileMenu" class="floating-menu" role="menu" hidden></div>
    <div id="composerRoleMenus" class="composer-role-menus"></div>
    <div id="contextUsagePopover" class="context-usage-popover" role="dialog" aria-label="${t("composer.context")}" hidden></div>
  </div>
  <div id="chatWorkspaceZone" class="chat-workspace-zone" hidden>
    <span id="workspaceName">Aucun workspace</span>
    <span id="workspacePath">Choisis un dossier de travail</span>
    <button type="button" id="changeWorkspace">Changer</button>
  </div>
  <div class="composer-footnote">
    <span id="composerReady"></span><span id="composerSetup"></span><span id="routingFootnote"></span><span id="composerHardware">Matériel…</span>
  </div>
  <div id="chatStarters" class="chat-starters" hidden></div>
</section>`;
}

function hardwareView(): string {
  return `<section id="view-hardware" class="view panel-view">
  <div class="view-head"><h1>${t("app.hardware.title")}</h1><p class="view-subtitle">L’activité de tes IA et de ton PC, en direct.</p><span class="badge">LIVE</span></div>
  <div id="liveModels" class="live-models" data-feature="live-models"></div>
  <div id="hardwareCards" class="hardware-cards" data-feature="hardware"></div>
</section>`;
}

function tasksView(): string {
  const filters = [
    ["all", "Toutes"],
    ["running", "En cours"],
    ["resume", "À reprendre"],
    ["done", "Terminées"],
  ]
    .map(([id, text]) => `<button type="button" class="task-filter" data-task-filter="${id}">${e(text)}</button>`)
    .join("");
  return `<section id="view-tasks" class="view panel-view">
  <div class="view-head"><h1>${t("app.tasks.title")}</h1><span id="taskHistoryCount" class="count"></span></div>
  <div class="tasks-toolbar" data-feature="tasks">
    <select id="taskHistoryScopeSelect" aria-label="Portée"><option value="workspace">${t("tasks.current_workspace")}</option><option value="all">Tous les espaces</option></select>
    <input id="taskHistorySearch" type="search" placeholder="Rechercher" aria-label="Rechercher une tâche" />
    <div class="task-filters">${filters}</div>
  </div>
  <div id="taskHistoryList" class="task-history-list" data-feature="tasks"></div>
</section>`;
}

function presetDialog(): string {
  return `<dialog id="presetDialog" class="preset-dialog" aria-label="Préréglages"></dialog>`;
}

function libraryView(): string {
  const tabs = [
    ["installed", "Installés"],
    ["configurations", "Configurations"],
    ["foryou", "Pour toi"],
    ["recommended", "Recommandés"],
    ["explore", "Explorer"],
  ]
    .map(([id, text]) => `<button type="button" class="library-tab" role="tab" aria-selected="false" data-library="${id}">${e(text)}</button>`)
    .join("");
  // Which tabs show a region; a region without the mark shows on every tab.
  const part = (tabs: string) => `data-library-part="${tabs}"`;
  return `<section id="view-library" class="view panel-view">
  <div class="view-head"><h1>Qu’allez-vous créer ?</h1><button type="button" id="catalogTrustCheck" class="catalog-trust-check" data-feature="catalog">Rechercher une mise à jour</button></div>
  <div id="hfModelFields" class="hf-model-fields">
    <div id="catalogTrust" class="catalog-trust" data-feature="catalog"></div>
    <div id="libraryTabs" class="library-tabs" role="tablist" aria-label="Bibliothèque">${tabs}</div>
    <div id="catalogProfiles" class="catalog-profiles" ${part("recommended")}></div>
    <div id="savedModelsPanel" class="saved-models-panel" data-feature="profiles" ${part("configurations")}></div>
    <div class="library-toolbar" ${part("foryou explore")}><input id="catalogSearch" type="search" placeholder="${t("catalog.search")}" aria-label="${t("catalog.search")}" /><div id="catalogFilters" class="catalog-filters" ${part("foryou")}></div><input id="librarySearch" type="search" placeholder="Rechercher sur Hugging Face" aria-label="Rechercher sur Hugging Face" data-feature="sources" ${part("explore")} /></div>
    <div id="librarySearchResults" class="library-search-results" ${part("explore")}></div>
    <div id="catalogQueue" class="catalog-queue"></div>
    <div id="downloadProgress" class="download-progress" hidden></div>
    <div id="modelList" class="model-list" data-feature="catalog" ${part("foryou")}></div>
    <div id="modelStorage" class="model-storage" ${part("installed")}></div>
    <div id="hfModelList" class="hf-model-list" ${part("explore")}></div>
    <div id="modelsRecommended" class="models-recommended" ${part("recommended")}></div>
    <details id="hfAdvancedInstall" class="hf-advanced" data-feature="sources" ${part("explore")}>
      <summary>${t("hf.section")}</summary>
      <label>${t("hf.repo")} <input id="hfRepoInput" placeholder="${t("hf.repo_placeholder")}" /></label>
      <label>${t("hf.file")} <input id="hfFileInput" placeholder="${t("hf.file_placeholder")}" /></label>
      <button type="button" id="hfDownloadBtn">${t("hf.download")}</button>
      <button type="button" id="hfCancelBtn" hidden>${t("hf.cancel")}</button>
      <span id="hfDownloadStatus"></span>
    </details>
  </div>
</section>`;
}

function updatesView(): string {
  return `<section id="view-updates" class="view panel-view">
  <div class="view-head"><h1>${t("app.updates.title")}</h1></div>
  <p id="updateAbout" class="update-about">${t("updates.about")}</p>
  <div class="update-card" data-feature="updater">
    <h2>Mirvalde</h2>
    <p id="updateCurrentVersion">${t("updates.installed")} : —</p>
    <p>${t("updates.channel")} <span id="updateConfigBadge" class="badge">Bêta</span></p>
    <label class="switch-row"><input type="checkbox" id="autoUpdateToggle" data-shell /> ${t("updates.auto")}</label>
    <p id="updateStatusText" class="status-text"></p>
    <progress id="updateProgress" hidden></progress>
    <button type="button" id="checkUpdateBtn">${t("updates.check")}</button>
    <button type="button" id="installUpdateBtn" hidden>${t("updates.install_now")}</button>
    <button type="button" id="installAfterTaskBtn" hidden>${t("updates.after_task")}</button>
    <p class="note">La signature est obligatoire. La clé privée de publication ne doit jamais être stockée dans l'application.</p>
  </div>
  <div id="patchNotes" class="patch-notes" data-feature="updater"></div>
</section>`;
}

function block(group: string, title: string, body: string, feature?: string): string {
  const owner = feature === undefined ? "" : ` data-feature="${feature}"`;
  return `<div class="settings-block" data-settings-group="${group}"${owner}><h3>${title}</h3>${body}</div>`;
}

function select(id: string, options: Array<[string, string]>, extra = ""): string {
  const items = options.map(([value, text]) => `<option value="${e(value)}">${e(text)}</option>`).join("");
  return `<select id="${id}"${extra}>${items}</select>`;
}

function role(prefix: string, label: string, modelId: string, runtimeId: string, probeId: string): string {
  return `<div class="role-row">
    <h4>${e(label)}</h4>
    <select id="${modelId}Select"></select><span id="${modelId}Capability"></span>
    <select id="${runtimeId}RuntimeSelect"></select><span id="${runtimeId}RuntimeHint"></span>
    <details id="${prefix}TechDetails"><summary>${t("ux.tech_details")}</summary></details>
    <button type="button" id="${probeId}" data-feature="capabilities">${t("model.probe")}</button>
  </div>`;
}

function settingsGeneral(): string {
  return (
    block(
      "general",
      "Apparence",
      `<label>Thème ${select("appearanceTheme", [
        ["light", "Monolithe · Clair"],
        ["dark", "Obsidienne · Sombre"],
        ["system", "Suivre le système"],
      ], " data-shell")}</label>`,
    ) +
    block(
      "general",
      "Accueil",
      `<button type="button" id="onboardingRedo">${t("onboarding.redo")}</button><button type="button" id="onboardingPreview">${t("onboarding.preview")}</button><button type="button" id="autoSetupPc">${t("onboarding.auto")}</button>`,
      "onboarding",
    )
  );
}

function settingsModels(): string {
  const summary = `<div class="ia-summary"><span id="iaSummaryFront"></span><span id="iaSummaryAgent"></span><span id="iaSummaryVision"></span></div><div id="roleCards"></div><div id="rolePresetPicker" class="role-preset-picker" hidden></div>`;
  const roles =
    role("front", "Discussion", "frontModel", "front", "probeFrontBtn") +
    `<label>${t("settings.front_effort")} ${select(
      "frontEffortSelect",
      ["auto", "low", "medium", "high"].map((effort): [string, string] => [effort, translate(`options.front_effort.${effort}`)]),
    )}</label>` +
    role("agent", "Agent", "codingModel", "agent", "probeCodingBtn") +
    `<p id="localRoleNote" class="note"></p>` +
    role("vision", "Vision", "visionModel", "vision", "probeVisionBtn") +
    `<div id="hardwareBoard" hidden></div>` +
    `<div class="role-row"><h4 id="fastRoleTitle">${t("fast.title")}</h4><p id="fastRoleDesc">${t("fast.desc")}</p>
      <select id="fastModelSelect"></select><span id="fastModelName"></span><span id="fastRoleRuntime"></span><span id="fastRoleState"></span>
      <button type="button" id="probeFastBtn" data-feature="capabilities">${t("model.probe")}</button>
      <details id="fastTechDetails"><summary id="fastTechSummary">${t("ux.tech_details")}</summary></details></div>`;
  const thresholds = ["0.60", "0.70", "0.75", "0.80", "0.90"].map((v): [string, string] => [v, percent(Number(v) * 100)]);
  const context = `<label>Mode ${select("contextModeSelect", [
    ["auto", "Automatique"],
    ["manual", "Manuel"],
    ["off", "Désactivé"],
  ], " data-shell")}</label>
    <p id="contextModeHelp" class="note"></p>
    <label>Seuil ${select("contextThresholdSelect", thresholds, " data-shell")}</label>
    <textarea id="pinnedContextInput" rows="3" aria-label="Contexte épinglé" placeholder="Contexte épinglé"></textarea>
    <button type="button" id="compactContextBtn">${t("composer.compact")}</button>
    <button type="button" id="clearCompactedContextBtn">${t("composer.clear_memory")}</button>
    <p id="contextManagerStatus" class="status-text"></p>`;
  return (
    block("models", t("ux.config_title"), summary, "roles") +
    block("models", "Rôles", roles, "runtime-settings") +
    block("models", t("composer.context_manager"), context, "context") +
    block("models", "Mémoire persistante", savedMemoryBody(), "memories") +
    block("models", "Tâches mémorisées", savedTaskBody(), "memories")
  );
}

function savedMemoryBody(): string {
  return `<p class="note">Souvenirs conservés entre les sessions. Vous pouvez aussi dire « retiens que… » dans le chat.</p>
    <div class="saved-memory-toolbar">${select("savedMemoryFilter", [
      ["all", "Tous les souvenirs"],
      ["personal", "Personnel"],
      ["project", "Ce projet"],
    ])}<input id="savedMemorySearch" type="search" placeholder="Rechercher un souvenir" aria-label="Rechercher un souvenir" /></div>
    <div id="savedMemoryList"></div>
    <label>Catégorie ${select("savedMemoryScope", [
      ["personal", "Personnel"],
      ["project", "Ce projet"],
    ])}</label>
    <textarea id="savedMemoryInput" rows="3" maxlength="2000" placeholder="Information à mémoriser" aria-label="Information à mémoriser"></textarea>
    <button type="button" id="savedMemorySaveBtn">Mémoriser</button>
    <button type="button" id="savedMemoryCancelBtn" hidden>Annuler la modification</button>
    <p id="savedMemoryNotice" class="status-text"></p>`;
}

function savedTaskBody(): string {
  return `<p class="note">Plans enregistrés pour ce projet. Les consulter ne les exécute pas.</p>
    <div id="savedTaskList"></div>
    <textarea id="savedTaskEditor" rows="8" hidden aria-label="Tâche mémorisée"></textarea>
    <button type="button" id="savedTaskSaveBtn" hidden>Enregistrer la modification</button>
    <button type="button" id="savedTaskCancelBtn" hidden>Annuler la modification</button>
    <p id="savedTaskNotice" class="status-text"></p>`;
}

function settingsRuntime(): string {
  const runtime = `${select("runtimeSelect", [
    ["mvd-local-gguf", translate("runtime.local_mvd")],
    ["ollama", "Ollama"],
    ["openai-compatible", "OpenAI compatible"],
  ])}
    <div id="openaiRuntimeFields" hidden>
      <input id="runtimeBaseUrl" type="url" placeholder="http://127.0.0.1:8080/v1" aria-label="URL de base" />
      <input id="runtimeApiKey" type="password" autocomplete="off" aria-label="Clé d’API" />
      <button type="button" id="runtimeClearKeyBtn">Effacer la clé</button>
    </div>
    <button type="button" id="runtimeRefreshBtn">Actualiser</button><button type="button" id="runtimeTestBtn">Tester</button>
    <div class="runtime-status-row"><div id="runtimeStatus" class="status-text"></div><button type="button" id="runtimeRetryBtn" hidden>${t("runtime.retry")}</button></div>
    <div id="runtimeCapabilities"></div>
    <div id="ollamaModels" class="ollama-models" hidden></div>
    <div id="modelAcquireFields" hidden>
      <input id="modelAcquireInput" placeholder="${t("acquire.placeholder")}" aria-label="${t("acquire.add")}" />
      <button type="button" id="modelAcquireBtn">${t("acquire.download")}</button><button type="button" id="modelAcquireCancelBtn" hidden>${t("acquire.cancel")}</button>
      <span id="modelAcquireStatus"></span>
    </div>
    <p id="modelAcquireUnsupported" class="note" hidden>${t("acquire.unsupported")}</p>`;
  const residency = `<label><input type="checkbox" id="preloadModels" /> Précharger les modèles</label>
    ${select("residencyModeSelect", [
      ["auto", translate("residency.auto")],
      ["one", translate("residency.one")],
      ["keep", translate("residency.keep")],
      ["manual", translate("residency.manual")],
    ])}
    <label><input type="checkbox" id="keepFront" /> Discussion</label>
    <label><input type="checkbox" id="keepAgent" /> Agent</label>
    <label><input type="checkbox" id="keepVision" /> Vision</label>
    <p id="residencyWarning" class="note" hidden></p><button type="button" id="residencyTryBtn" hidden>${t("fit.try")}</button>`;
  const resource = select(
    "resourcePolicySelect",
    ["auto", "min_memory", "keep_front"].map((policy): [string, string] => [policy, translate(`options.resource.${policy}`)]),
  );
  const local = `<div id="localComponentStatus"></div>
    <div id="backendFit"></div>
    <div id="backendWarning" hidden><span id="backendWarningText"></span><button type="button" id="backendLighterBtn">${t("fit.lighter")}</button><button type="button" id="backendTryBtn">${t("fit.try")}</button></div>
    <div id="backendHardware"></div><div id="backendAvailability"></div><div id="backendRecommendation"></div>
    <button type="button" id="backendCpuFallbackBtn" hidden>${t("fit.try_cpu")}</button>
    <select id="backendSelect"></select>
    <label id="backendLayersLabel">${t("fit.layers")} <input id="backendLayers" type="number" min="0" /></label>
    <label>${t("local.model")} <input id="localModelInput" /></label>
    <label><input type="checkbox" id="localDevOverrideToggle" /> ${t("local.dev_override")}</label>
    <div id="localExecutableRow" class="local-executable-row"><label>${t("local.executable")} <input id="localExecutableInput" readonly /></label><button type="button" id="localExecutableChoose">${t("local.choose_executable")}</button><p id="localExecutableNote" class="note" hidden>${t("local.override_managed")}</p></div>
    <button type="button" id="localStartBtn">${t("local.start")}</button><button type="button" id="localStopBtn">${t("local.stop")}</button>
    <p id="localRuntimeStatus" class="status-text"></p><p id="localPipelineStatus" class="status-text"></p>`;
  return (
    block("runtime", "Service d’exécution", runtime, "runtime-settings") +
    block("runtime", "Ressources", resource, "roles") +
    block("runtime", t("residency.heading"), residency, "runtime-settings") +
    block("runtime", t("local.title"), local, "local-runtime")
  );
}

function settingsHardware(): string {
  return (
    block(
      "hardware",
      "Mesures matérielles",
      `<p class="status-text">${t("settings.sensors_desc")}</p>
      <div class="setting-row"><output id="sensorInstallState" class="status-text">${t("settings.sensors_linux")}</output>
      <button type="button" id="sensorInstallBtn" hidden>${t("settings.sensors_install")}</button>
      <button type="button" id="sensorRepairBtn" hidden>${t("settings.sensors_repair")}</button>
      <button type="button" id="sensorRemoveBtn" hidden>${t("settings.sensors_remove")}</button>
      <button type="button" id="sensorRetryBtn" hidden>${t("settings.sensors_retry")}</button></div>
      <output id="sensorInstallDetail" class="status-text" hidden></output>`,
      "sensors",
    ) +
    block(
      "hardware",
      "Budget mémoire",
      `<label>Fichier d’échange ${select("pagefilePolicySelect", [
        ["exclude", "Ne pas compter le fichier d’échange"],
        ["allow", "Compter le fichier d’échange"],
      ], " data-shell")}</label>`,
    ) +
    `<div class="settings-block setting-row" data-settings-group="hardware"><label><button type="button" id="hardwareLiveToggle" class="switch" role="switch" aria-checked="true" data-shell></button> ${t("app.hardware.live")}</label></div>`
  );
}

// The SSH connections, their form and the server panel. Labels,
// placeholders and help lines are fixed here; the rest is the catalogue's.
export function serverGroup(): string {
  const action = (attr: string, id: string, key: string, danger = false) =>
    `<button type="button" class="ssh-btn${danger ? " danger" : ""}" ${attr}="${id}">${t(key)}</button>`;
  const admin = (id: string, key: string, danger = false) => action("data-admin-action", id, key, danger);
  const docker = (id: string, key: string, danger = false) => action("data-docker-action", id, key, danger);
  const proxy = (id: string, key: string, danger = false) => action("data-proxy-action", id, key, danger);
  const layers = ["layer_app", "layer_docker", "layer_proxy", "layer_fw", "layer_dns", "layer_http", "provider"]
    .map((k) => t(`ssh.proxy.${k}`))
    .join(" · ");
  return `<div class="ssh-group">
  <div class="ssh-heading"><h4>${t("ssh.title")}</h4><span class="note">${t("ssh.subtitle")}</span></div>
  <div id="sshCards" class="ssh-cards"></div>
  <div id="sshForm" class="ssh-form">
    <label>Nom de la connexion <input id="sshName" placeholder="Ex. Mon serveur" autocomplete="off" /></label>
    <label>Adresse du serveur <input id="sshHost" placeholder="Adresse IP ou nom de domaine" autocomplete="off" /></label>
    <label>Port <input id="sshPort" type="number" min="1" max="65535" step="1" value="22" /></label>
    <label>Utilisateur <input id="sshUser" placeholder="Ex. ubuntu" autocomplete="off" /></label>
    <label>Authentification <select id="sshAuth"><option value="key" selected>Clé SSH</option><option value="password">Mot de passe</option></select></label>
    <div id="sshKeyField" class="ssh-key-field">
      <label for="sshKeyPath">Fichier de clé privée</label>
      <div class="ssh-inline"><input id="sshKeyPath" placeholder="Sélectionnez votre fichier de clé" autocomplete="off" /><button type="button" id="sshChooseKey">Parcourir</button></div>
    </div>
    <label><span id="sshSecretLabel">Phrase secrète de la clé</span> <input id="sshSecret" type="password" autocomplete="off" placeholder="Facultative si la clé n’est pas chiffrée" /></label>
    <p id="sshSecretHelp" class="note">Utilisée pour déverrouiller votre clé SSH.</p>
    <label>Dossier distant par défaut <input id="sshRoot" placeholder="Ex. /home/ubuntu/projet" autocomplete="off" /></label>
    <p class="note">Le dossier de travail à ouvrir sur le serveur.</p>
    <button type="button" id="sshSave" class="primary">Enregistrer la connexion</button>
  </div>
  <p id="sshNotice" class="status-text ssh-notice" role="status"></p>
  <div id="serverPanel" class="server-panel" hidden>
    <div class="server-head"><h4>${t("ssh.admin.title")}</h4><button type="button" class="ssh-btn" data-ssh-inspect>${t("ssh.admin.refresh")}</button></div>
    <pre id="serverSnapshot" class="server-snapshot"></pre>
    <div class="server-row"><span class="server-label">${t("ssh.admin.packages")}</span>${admin("refresh_packages", "ssh.admin.refresh_index")}<input id="adminPackages" placeholder="git, curl" autocomplete="off" />${admin("install_packages", "ssh.admin.install")}</div>
    <div class="server-row"><span class="server-label">${t("ssh.admin.services")}</span><input id="adminService" list="adminServiceList" autocomplete="off" /><datalist id="adminServiceList"></datalist>${admin("start_service", "ssh.admin.start")}${admin("stop_service", "ssh.admin.stop", true)}${admin("restart_service", "ssh.admin.restart")}</div>
    <div class="server-row"><span class="server-label">${t("ssh.admin.firewall")}</span><input id="adminPort" inputmode="numeric" placeholder="3000" autocomplete="off" /><select id="adminProtocol"><option value="tcp">TCP</option><option value="udp">UDP</option></select>${admin("open_port", "ssh.admin.open")}${admin("close_port", "ssh.admin.close", true)}</div>
    <div class="server-row"><span class="server-label">${t("ssh.admin.docker")}</span><input id="adminCompose" placeholder="deploy/compose.yml" autocomplete="off" /><label><input type="checkbox" id="adminComposePull" /> ${t("ssh.docker.pull")}</label><label><input type="checkbox" id="adminComposeBuild" /> ${t("ssh.docker.build")}</label></div>
    <div class="server-row server-actions">${docker("docker_validate", "ssh.docker.validate")}${docker("docker_pull", "ssh.docker.pull")}${docker("docker_build", "ssh.docker.build")}${docker("docker_up", "ssh.docker.up")}${docker("docker_restart", "ssh.admin.restart")}${docker("docker_stop", "ssh.admin.stop", true)}${docker("docker_down", "ssh.docker.down", true)}<button type="button" class="ssh-btn" data-docker-action="docker_logs">Logs</button></div>
    <div class="server-web">
      <div class="server-row"><span class="server-label">${t("ssh.proxy.section")}</span><span id="proxyKind">Non installé</span></div>
      <div class="server-row"><label>Domaine <input id="proxyHost" placeholder="app.exemple.fr" autocomplete="off" /></label><label>${t("ssh.proxy.layer_app")} <input id="proxyPort" inputmode="numeric" placeholder="3000" value="3000" autocomplete="off" /></label><select id="proxyType"><option value="nginx">${t("ssh.proxy.nginx")}</option><option value="caddy">${t("ssh.proxy.caddy")}</option></select></div>
      <p id="proxyLayers" class="note">${layers}</p>
      <p id="proxyIntegration" class="note">${t("ssh.proxy.integration")} · ${t("ssh.proxy.integration_unknown")}</p>
      ${proxy("caddy_import", "ssh.proxy.enable_import")}
      <p id="proxyNote" class="note"></p>
      <div class="server-row server-actions">${proxy("proxy_create", "ssh.proxy.configure")}${proxy("proxy_verify", "ssh.proxy.verify")}${proxy("proxy_remove", "ssh.proxy.remove", true)}<button type="button" class="ssh-btn" data-proxy-port80>Ouvrir TCP 80</button></div>
    </div>
    <div id="adminConfirm" class="admin-confirm" hidden>
      <h4>${t("ssh.admin.confirm_title")}</h4>
      <pre id="adminConfirmBody" class="admin-confirm-body"></pre>
      <div id="adminSudo" class="admin-sudo" hidden>
        <input id="adminSudoPassword" type="password" autocomplete="off" placeholder="Mot de passe sudo" />
        <label><input type="checkbox" id="adminSudoRemember" /> Mémoriser pour ce serveur</label>
      </div>
      <div class="server-row server-actions"><button type="button" class="ssh-btn" data-admin-cancel>${t("ssh.admin.cancel")}</button><button type="button" class="ssh-btn primary" data-admin-confirm>${t("ssh.admin.confirm")}</button><button type="button" class="ssh-btn" data-admin-forget>${t("ssh.admin.forget")}</button></div>
      <details><summary>${t("ux.tech_details")}</summary><p id="adminTech" class="note"></p></details>
    </div>
  </div>
</div>`;
}

function settingsOthers(): string {
  return (
    block("drivers", t("settings.tab.drivers"), `<div id="gpuInventory"></div>`, "gpu-inventory") +
    block(
      "storage",
      t("storage.title"),
      `<div id="storageCategories"></div><div id="storageChoice"></div><div id="storageProgress" hidden></div><button type="button" id="storageCancelMove" hidden>${t("storage.cancel")}</button><p id="storageMessage" class="status-text" role="status"></p><div id="storageAudit"></div>`,
      "storage",
    ) +
    block(
      "privacy",
      "Travail local",
      `<label><input type="checkbox" id="localOnlyToggle" /> Mode local uniquement</label><p id="localOnlyStatus" class="status-text"></p>`,
      "privacy",
    ) +
    block(
      "privacy",
      "Rapports techniques",
      `<label><input type="checkbox" id="diagnosticsConsent" /> <span id="diagnosticsConsentLabel"></span></label><p id="diagnosticsStatus" class="status-text"></p><button type="button" id="reportPreview" class="ghost-btn">Voir le contenu d’un rapport</button>`,
      "reports",
    ) +
    block(
      "security",
      t("autonomy.label"),
      select(
        "autonomySelect",
        ["always_ask", "approve_task", "safe_auto", "autonomous_workspace"].map((level): [string, string] => [level, translate(`autonomy.${level}`)]),
      ) + `<p id="autonomyDetail" class="note"></p>`,
      "autonomy",
    ) +
    block(
      "security",
      t("agent.engine.title"),
      `<select id="agentEngineSelect"></select><select id="externalProviderSelect" hidden></select><p id="agentProviderStatus" class="status-text"></p>`,
      "agent-provider",
    ) +
    block(
      "security",
      t("internet.title"),
      `<label><button type="button" id="webAccessToggle" class="switch" role="switch" aria-checked="false" data-shell></button> ${t("internet.readonly")}</label><p id="webAccessStatus" class="status-text"></p>`,
    ) +
    block(
      "security",
      "Vérification",
      `<select id="guardrailModeSelect" aria-label="Vérification"></select><p id="guardrailHelp" class="note"></p>
      <div id="externalGuardrailFields" hidden>
        <p id="guardrailPersonalNote" class="note">Aucun vérificateur personnel n’est configuré.</p>
        <label>Nom affiché <input id="guardrailProviderInput" placeholder="Exemple : Mon vérificateur" /></label>
        <label>Programme à lancer <input id="guardrailEndpointInput" placeholder="Chemin du programme sur cet ordinateur" /></label>
        <button type="button" id="testGuardrailBtn">Tester</button><button type="button" id="saveGuardrailBtn">Enregistrer</button>
      </div>
      <button type="button" id="saveGuardrailOffBtn">Enregistrer</button>
      <p id="guardrailStatus" class="status-text">Chargement…</p>
      <details id="guardrailDetails"><summary>Détails techniques</summary><pre id="guardrailTechnical" class="note"></pre></details>`,
      "guardrails",
    ) +
    block("server", t("settings.tab.server"), serverGroup(), "ssh") +
    block(
      "advanced",
      "Sauvegarde des réglages",
      `<p class="note">Importez ou exportez un fichier .mvdprofile. Modèles et conversations exclus.</p><p id="activeProfileStatus" class="status-text"></p><button type="button" id="importProfileBtn">Importer</button><button type="button" id="exportProfileBtn">Exporter</button><button type="button" id="resetProfileBtn">Réinitialiser</button>`,
      "profiles",
    ) +
    block(
      "advanced",
      t("catalog.trust.title"),
      `<div id="catalogTrustSettings"></div><h4>Origine et signature du catalogue</h4><p id="catalogTrustTechnical" class="note"></p>`,
    )
  );
}

function settingsView(): string {
  const nav = SETTINGS_SECTION_INFO.map((info) => {
    const text = info.tabKey !== undefined ? t(info.tabKey) : e(info.tabText ?? "");
    const split = info.section === "privacy" ? `<hr class="settings-nav-split" />` : "";
    const caption = info.caption !== undefined ? `<span class="settings-nav-caption">${e(info.caption)}</span>` : "";
    return `${split}${caption}<button type="button" class="settings-nav-btn" data-settings-tab="${info.section}">${text}</button>`;
  }).join("");
  return `<section id="view-settings" class="view panel-view">
  <div class="view-head"><h1>${t("app.settings.title")}</h1><p class="view-subtitle">Votre espace de travail, à votre mesure.</p></div>
  <div class="settings-layout">
    <nav id="settingsTabs" class="settings-tabs">${nav}</nav>
    <div id="settingsPane" class="settings-pane">
      <h2 id="settingsSectionTitle">${t("app.settings.title")}</h2>
      <p id="settingsSectionDescription" class="settings-description"></p>
      ${settingsGeneral()}${settingsModels()}${settingsRuntime()}${settingsHardware()}${settingsOthers()}
    </div>
  </div>
</section>`;
}

function benchmark(): string {
  return `<div id="benchmarkModal" class="bench-modal hidden" role="dialog" aria-label="Test du contexte">
    <h2 id="benchmarkTitle">Test du contexte</h2>
    <button type="button" id="benchmarkClose" aria-label="Fermer">${icon("close")}</button>
    <div id="benchmarkBody"></div>
    <p id="benchmarkStoppedNote" hidden></p>
    <button type="button" id="benchmarkStop" hidden>Terminer le benchmark</button>
    <button type="button" id="benchmarkFinishStage" hidden>Terminer après ce palier</button>
    <button type="button" id="benchmarkRunPreset" hidden>Lancer le test</button>
    <button type="button" id="benchmarkRerun" hidden>Relancer</button>
    <button type="button" id="benchmarkApply" hidden>Appliquer la recommandation</button>
  </div>
  <dialog id="benchmarkReportDialog">
    <h2 id="benchmarkReportTitle">Rapport du benchmark</h2>
    <button type="button" data-bench-report-close>Retour au benchmark</button>
    <div id="benchmarkReportBody"></div>
  </dialog>`;
}

export function shellTemplate(): string {
  return `<div class="app-shell mvd-panorama">
${topbar()}
${sidebar()}
<div id="workspaceSplit" class="workspace-split">
  <main class="main">
${chatView()}
${hardwareView()}
${tasksView()}
${presetDialog()}
${libraryView()}
${updatesView()}
${settingsView()}
  </main>
  <div id="chatSplit" class="split-handle" role="separator" aria-orientation="vertical" aria-label="Largeur du chat" tabindex="0"></div>
  ${benchmark()}
  <aside id="hardwareLive" class="rightbar">
    <div class="rightbar-title"><span>${t("app.hardware.live")}</span><span class="hint">choix perso</span></div>
    <div id="liveModelsMini" class="live-models-mini" data-feature="live-models"></div>
    <div id="hardwareMini" class="hardware-mini" data-feature="hardware"></div>
  </aside>
</div>
</div>`;
}
