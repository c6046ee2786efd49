// The version the window shows: the badge of the top bar, the window title
// and the updates view's lines, once the native side has named it.
import { findElement } from "./elements";

export function versionBadgeText(version: string): string {
  return version === "" ? "BETA" : `BETA · v${version}`;
}

export function showAppVersion(version: string): void {
  if (version === "") return;
  const label = findElement("appVersionLabel");
  if (label !== null) label.textContent = versionBadgeText(version);
  document.title = `Mirvalde ${version}`;
  const about = findElement("updateAbout");
  if (about !== null) about.textContent = `Mirvalde\nVersion ${version}\nCanal Bêta`;
  const current = findElement("updateCurrentVersion");
  if (current !== null && current.dataset["owner"] !== "updater") current.textContent = `Version installée : ${version}`;
}
