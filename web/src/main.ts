import "../styles/main.css";
import "../styles/shell.css";
import { mountShell } from "./app-shell";
import { installLoopbackBridge } from "./loopback-bridge";
import { appVersion } from "./shell";
import { pageState } from "./state";
import { initTheme } from "./theme";

// Outside the app window (browser tests), commands go to mvd-ipc's bridge.
installLoopbackBridge();

// The state is built when ./state loads; then the theme, the shell and its
// wiring, with the settings view left out of the document.
initTheme();
const root = document.getElementById("app");
if (root !== null) {
  mountShell(root);
  appVersion()
    .then((version) => {
      pageState.appVersion = version;
      const label = document.getElementById("appVersionLabel");
      if (label !== null && version !== "") label.textContent = `BETA · v${version}`;
    })
    .catch(() => undefined);
}
