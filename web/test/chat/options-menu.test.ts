// @vitest-environment happy-dom
// The composer's options menu: which choices it takes, what its rows say and
// allow, and, in the mounted shell, that the menu and the settings controls
// change one value.
import { beforeAll, describe, expect, it } from "vitest";
import { mountShell } from "../../src/shell/app-shell";
import { bindChatView } from "../../src/chat/chat-view";
import { pageState } from "../../src/shell/state";
import {
  type ChoiceKind,
  type MenuInput,
  applyChoice,
  bindOptionsMenu,
  choiceRows,
  menuRows,
} from "../../src/chat/options-menu";
import { MemoryStorage } from "../memory-storage";

const input = (over: Partial<MenuInput> = {}): MenuInput => ({
  sending: false,
  contextTokens: 32768,
  contextChoice: true,
  model: "/data/models/agent.gguf",
  modelMenu: true,
  autonomy: "always_ask",
  webAccess: "off",
  web: { available: true, reason: "Lecture de liens uniquement, sans recherche." },
  rapide: false,
  fastModel: "",
  frontEffort: "auto",
  workEffort: "balanced",
  nativeReasoning: "provider",
  ...over,
});

const row = (key: string, over: Partial<MenuInput> = {}) => {
  const found = menuRows(input(over)).find((r) => r.key === key);
  if (found === undefined) throw new Error(key);
  return found;
};

describe("applyChoice", () => {
  const all = ["auto", "low", "medium", "high"];
  it.each<[ChoiceKind, string, string[], boolean, string, string]>([
    ["autonomy", "safe_auto", all, true, "mvd.autonomy", "autonomy"],
    ["autonomy", "Safe_auto", all, false, "mvd.autonomy", "autonomy"],
    ["autonomy", "", all, false, "mvd.autonomy", "autonomy"],
    ["front_effort", "high", all, true, "mvd.frontEffort", "frontEffort"],
    ["front_effort", "high", ["auto", "low"], false, "mvd.frontEffort", "frontEffort"],
    ["front_effort", "max", all, false, "mvd.frontEffort", "frontEffort"],
    ["work_effort", "thorough", all, true, "mvd.workEffort", "workEffort"],
    ["work_effort", "high", all, false, "mvd.workEffort", "workEffort"],
    ["reasoning", "off", all, true, "mvd.nativeReasoning", "nativeReasoning"],
    ["reasoning", "maybe", all, false, "mvd.nativeReasoning", "nativeReasoning"],
    ["resource", "min_memory", all, true, "mvd.resourcePolicy", "resourcePolicy"],
    ["resource", "keep", all, false, "mvd.resourcePolicy", "resourcePolicy"],
  ])("%s %j (offered %j): taken %s", (kind, value, offered, taken, pref, field) => {
    const state = { autonomy: "always_ask", frontEffort: "auto", workEffort: "balanced", nativeReasoning: "provider", resourcePolicy: "auto" };
    const before = { ...state };
    const store = new MemoryStorage();
    expect(applyChoice(kind, value, offered, state, store)).toBe(taken);
    expect(store.getItem(pref)).toBe(taken ? value : null);
    expect((state as Record<string, string>)[field]).toBe(taken ? value : (before as Record<string, string>)[field]);
  });
});

describe("menuRows", () => {
  it("has the rows in their order with the catalog's labels", () => {
    expect(menuRows(input()).map((r) => [r.key, r.label])).toEqual([
      ["context", "Contexte"],
      ["model", "Modèle"],
      ["autonomy", "Autonomie"],
      ["web", "Internet"],
      ["rapide", "Rapide"],
      ["front_effort", "Effort de réflexion"],
      ["work_effort", "Effort de travail"],
      ["reasoning", "Raisonnement"],
    ]);
  });

  it.each<[string, Partial<MenuInput>, boolean | null, boolean, string, string]>([
    // web access: off and offered, off and not offered, on and no longer offered, during a reply
    ["web", {}, false, false, "", "Désactivé"],
    ["web", { web: { available: false, reason: "Outils Internet non validés pour ce modèle." } }, false, true, "Outils Internet non validés pour ce modèle.", "Désactivé"],
    ["web", { webAccess: "readonly", web: { available: false, reason: "Aucun outil Internet disponible." } }, true, false, "Aucun outil Internet disponible.", "Lecture Web"],
    ["web", { webAccess: "readonly", sending: true }, true, true, "", "Lecture Web"],
    // the fast switch needs a fast model
    ["rapide", { rapide: true }, false, true, "Rapide indisponible", ""],
    ["rapide", { rapide: true, fastModel: "/m/petit.gguf" }, true, false, "", ""],
    ["rapide", { fastModel: "  " }, false, true, "Rapide indisponible", ""],
    ["rapide", { fastModel: "/m/petit.gguf", sending: true }, false, true, "", ""],
    // the rows that open something
    ["context", { contextTokens: 16384 }, null, false, "", "16\u00a0384 tokens"],
    ["context", { contextChoice: false }, null, true, "", "32\u00a0768 tokens"],
    ["model", {}, null, false, "", "agent"],
    ["model", { model: "", modelMenu: false }, null, true, "", "Choisir un modèle"],
    ["autonomy", { autonomy: "approve_task" }, null, false, "", "Autoriser une fois par tâche"],
    ["front_effort", { frontEffort: "medium" }, null, false, "", "Moyen"],
    ["work_effort", { workEffort: "max" }, null, false, "", "Max"],
    ["reasoning", { nativeReasoning: "on" }, null, false, "", "Activé"],
  ])("%s with %j", (key, over, checked, disabled, note, value) => {
    const r = row(key, over);
    expect([r.checked, r.disabled, r.note, r.value]).toEqual([checked, disabled, note, value]);
  });
});

describe("choiceRows", () => {
  it("marks the current choice and disables the front efforts the profile does not offer", () => {
    const rows = choiceRows("front_effort", input({ frontEffort: "low" }), ["auto", "low"]);
    expect(rows.map((r) => [r.value, r.label, r.checked, r.disabled])).toEqual([
      ["auto", "Automatique", false, false],
      ["low", "Faible", true, false],
      ["medium", "Moyen", false, true],
      ["high", "Élevé", false, true],
    ]);
  });

  it("gives each autonomy level its detail", () => {
    const rows = choiceRows("autonomy", input({ autonomy: "safe_auto" }), []);
    expect(rows.map((r) => r.value)).toEqual(["always_ask", "approve_task", "safe_auto", "autonomous_workspace"]);
    expect(rows.find((r) => r.checked)?.detail).toBe(
      "Les créations et modifications de fichiers sont appliquées seules ; les suppressions et déplacements te sont demandés.",
    );
  });

  it("offers the work efforts and the reasoning choices by their words", () => {
    expect(choiceRows("work_effort", input(), []).map((r) => [r.value, r.label])).toEqual([
      ["fast", "Rapide"],
      ["balanced", "Équilibré"],
      ["thorough", "Approfondi"],
      ["max", "Max"],
    ]);
    expect(choiceRows("reasoning", input(), []).map((r) => r.value)).toEqual(["provider", "off", "on"]);
  });
});

describe("the menu in the shell", () => {
  const q = <T extends Element>(selector: string) => document.querySelector<T>(selector) as T;
  const menu = () => q<HTMLElement>("#optionsMenu");
  const settingsSelect = (id: string) => {
    const found = document.getElementById(id) ?? null;
    return found as HTMLSelectElement | null;
  };

  beforeAll(() => {
    document.body.innerHTML = `<div id="app"></div>`;
    mountShell(document.getElementById("app") as HTMLElement, new MemoryStorage());
    bindChatView();
    bindOptionsMenu();
  });

  it("opens from the composer, takes a choice on its second page and shows it in Paramètres", () => {
    q<HTMLButtonElement>("#optionsTrigger").click();
    expect(menu().hidden).toBe(false);
    expect(q("#optionsTrigger").getAttribute("aria-expanded")).toBe("true");
    q<HTMLButtonElement>('[data-option="autonomy"]').click();
    q<HTMLButtonElement>('[data-choice="approve_task"]').click();
    expect(pageState.autonomy).toBe("approve_task");
    expect(localStorage.getItem("mvd.autonomy")).toBe("approve_task");
    expect(q('[data-option="autonomy"] .options-value').textContent).toBe("Autoriser une fois par tâche");
    // The settings view is out of the document while the chat is shown.
    q<HTMLButtonElement>('.nav-btn[data-view="settings"]').click();
    expect(menu().hidden).toBe(true);
    expect(settingsSelect("autonomySelect")?.value).toBe("approve_task");
    expect(q("#autonomyDetail").textContent).toBe(
      "Tu autorises la tâche une fois ; ses modifications sont ensuite appliquées dans les limites fixées.",
    );
  });

  it("takes a change of the settings selects, and the menu shows it", () => {
    const autonomy = settingsSelect("autonomySelect") as HTMLSelectElement;
    autonomy.value = "autonomous_workspace";
    autonomy.dispatchEvent(new Event("change", { bubbles: true }));
    const policy = settingsSelect("resourcePolicySelect") as HTMLSelectElement;
    policy.value = "keep_front";
    policy.dispatchEvent(new Event("change", { bubbles: true }));
    const effort = settingsSelect("frontEffortSelect") as HTMLSelectElement;
    effort.value = "high";
    effort.dispatchEvent(new Event("change", { bubbles: true }));
    expect([pageState.autonomy, pageState.resourcePolicy, pageState.frontEffort]).toEqual(["autonomous_workspace", "keep_front", "high"]);
    expect(["mvd.autonomy", "mvd.resourcePolicy", "mvd.frontEffort"].map((k) => localStorage.getItem(k))).toEqual([
      "autonomous_workspace",
      "keep_front",
      "high",
    ]);
    q<HTMLButtonElement>('.nav-btn[data-view="chat"]').click();
    q<HTMLButtonElement>("#optionsTrigger").click();
    expect(q('[data-option="autonomy"] .options-value').textContent).toBe("Autonome — espace autorisé");
    expect(q('[data-option="front_effort"] .options-value').textContent).toBe("Élevé");
  });

  it("closes on Escape and when another menu opens", () => {
    if (menu().hidden) q<HTMLButtonElement>("#optionsTrigger").click();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(menu().hidden).toBe(true);
    expect(pageState.menuOpen).toBe(false);
    q<HTMLButtonElement>("#optionsTrigger").click();
    expect(menu().hidden).toBe(false);
    q<HTMLButtonElement>("#contextUsageBtn").click();
    expect(q<HTMLElement>("#contextUsagePopover").hidden).toBe(false);
    expect(menu().hidden).toBe(true);
    q<HTMLButtonElement>("#optionsTrigger").click();
    expect(q<HTMLElement>("#contextUsagePopover").hidden).toBe(true);
  });
});
