import "../styles/main.css";
import { appVersion } from "./shell";

// The page's shell arrives with its own modules; for now the page shows the
// product and the version the native side reports.
const root = document.getElementById("app");
if (root !== null) {
  root.innerHTML = `<header class="app-header"><h1>Mirvalde</h1><span id="appVersion" class="app-version"></span></header>`;
  const version = document.getElementById("appVersion");
  appVersion()
    .then((v) => {
      if (version !== null) version.textContent = v;
    })
    .catch(() => undefined);
}
