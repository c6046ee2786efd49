// The theme preference: light, dark, or following the system's colour
// scheme, applied as the root element's data-mvd-theme.
import { PREF } from "./preferences";
import { type PrefStore, browserStorage, readPref, writePref } from "./storage";

export type ThemeChoice = "light" | "dark" | "system";

export function normalizeTheme(value: unknown): ThemeChoice {
  return value === "dark" || value === "system" ? value : "light";
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemScheme(): "dark" | "light" {
  try {
    return globalThis.matchMedia?.(DARK_QUERY).matches ? "dark" : "light";
  } catch {
    return "light";
  }
}

let currentChoice: ThemeChoice = "light";

export function themeChoice(): ThemeChoice {
  return currentChoice;
}

function themeSelect(): HTMLSelectElement | null {
  const element = document.getElementById("appearanceTheme");
  return element instanceof HTMLSelectElement ? element : null;
}

export function applyTheme(choice: ThemeChoice = currentChoice): void {
  currentChoice = choice;
  const effective = choice === "system" ? systemScheme() : choice;
  document.documentElement.setAttribute("data-mvd-theme", effective);
  const select = themeSelect();
  if (select !== null) select.value = choice;
}

export function initTheme(store: PrefStore = browserStorage()): void {
  applyTheme(normalizeTheme(readPref(store, PREF.theme)));
  try {
    globalThis.matchMedia?.(DARK_QUERY).addEventListener("change", () => applyTheme());
  } catch {
    // no colour-scheme query: the choice stays as it is
  }
  // Another document of this origin changed the choice or cleared storage.
  window.addEventListener("storage", (event) => {
    if (event.key === PREF.theme || event.key === null) applyTheme(normalizeTheme(readPref(store, PREF.theme)));
  });
}

export function wireThemeSelect(store: PrefStore = browserStorage()): void {
  const select = themeSelect();
  if (select === null) return;
  select.value = currentChoice;
  select.addEventListener("change", () => {
    const choice = normalizeTheme(select.value);
    writePref(store, PREF.theme, choice);
    applyTheme(choice);
  });
}
