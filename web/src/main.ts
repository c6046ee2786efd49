import "../styles/tokens.css";
import "../styles/layout.css";
import "../styles/controls.css";
import "../styles/chat.css";
import { projectSidebarHost, mountShell, shellState, workbenchHost } from "./app-shell";
import { registerCloseHandler, registerPageTimers, startPage } from "./bootstrap";
import { bindChatView } from "./chat-view";
import { chatState, requestHistoryEarly } from "./conversations";
import { installLoopbackBridge } from "./loopback-bridge";
import { pageFunctions as fns } from "./page-functions";
import "./live-models";
import "./hardware-view";
import "./profile";
import "./presets";
import "./preset-switch";
import "./role-presets";
import "./runtime-settings";
import "./capabilities";
import "./local-backend";
import "./gpu-inventory";
import "./sensors";
import "./storage-view";
import "./multi-gpu";
import "./hardware-board";
import "./dependency-panel";
import "./task-history";
import "./saved-memories";
import "./saved-tasks";
import "./saved-task-requests";
import "./task-activity";
import "./agent-engine";
import { initTheme } from "./theme";
import "./workspace";
import "./ssh-panel";
import "./server-panel";
import "./voice";
import "./web-access";
import "./catalog";
import "./sources";
import "./calibration";
import "./backups";
import "./updates";
import "./benchmark";
import "./preview";
import "./workbench";
import "./projects-sidebar";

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
