import "../styles/tokens.css";
import "../styles/layout.css";
import "../styles/controls.css";
import "../styles/chat.css";
import { projectSidebarHost, mountShell, shellState, workbenchHost } from "./shell/app-shell";
import { registerCloseHandler, registerPageTimers, startPage } from "./start/bootstrap";
import { bindChatView } from "./chat/chat-view";
import { chatState, requestHistoryEarly } from "./chat/conversations";
import { bindOptionsMenu } from "./chat/options-menu";
import { installLoopbackBridge } from "./shell/loopback-bridge";
import { pageFunctions as fns } from "./shell/page-functions";
import "./runtime/live-models";
import "./hardware/hardware-view";
import { bindModeMenu } from "./settings/profile";
import "./models/presets";
import "./models/preset-switch";
import "./models/role-presets";
import "./runtime/runtime-settings";
import "./models/capabilities";
import "./runtime/local-backend";
import "./runtime/local-runtime";
import "./hardware/gpu-inventory";
import "./hardware/sensors";
import "./models/storage-view";
import "./hardware/multi-gpu";
import "./hardware/hardware-board";
import "./chat/dependency-panel";
import "./agent/task-history";
import "./chat/saved-memories";
import "./chat/saved-tasks";
import "./chat/saved-task-requests";
import "./agent/task-activity";
import "./agent/agent-engine";
import "./settings/reports";
import { initTheme } from "./shell/theme";
import "./workspace/workspace";
import "./remote/ssh-panel";
import "./remote/server-panel";
import "./voice/voice";
import "./browser/web-access";
import "./models/catalog";
import "./models/sources";
import "./models/calibration";
import "./models/backups";
import "./models/context-manager";
import "./updater/updates";
import "./hardware/benchmark";
import "./workspace/preview";
import "./workspace/workbench";
import "./workspace/projects-sidebar";
import "./onboarding/wizard";

// Outside the app window (browser tests), commands go to mvd-ipc's bridge.
installLoopbackBridge();
// The history is read and sent while the page starts; the conversation
// phase takes it in its turn.
requestHistoryEarly();

// The state is built when ./state loads; then the theme, the shell and its
// wiring (the settings view leaves the document at its end), the timers
// and the close handler, the workbench and project sidebar when their
// features are there, and the start once this evaluation is over.
initTheme();
const root = document.getElementById("app");
if (root !== null) {
  mountShell(root);
  bindChatView();
  bindOptionsMenu();
  bindModeMenu();
  fns.bindVoiceInput?.();
  fns.bindTaskPanel?.();
  fns.bindAgentEngine?.();
  registerPageTimers();
  registerCloseHandler();
  try {
    shellState.workbench = fns.mountWorkbench?.(workbenchHost()) ?? null;
    chatState.sidebar = fns.mountProjectSidebar?.(projectSidebarHost(() => document.documentElement.dataset["conversationsReady"] === "true")) ?? null;
  } catch {
    // a feature that fails to mount leaves the rest of the page usable
  }
  queueMicrotask(() => {
    startPage().catch(() => undefined);
  });
}
