// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import {
  WEB_ACCESS_TEXT,
  availabilityOf,
  effectiveWebAccess,
  readStatus,
  statusBoxText,
  statusTooltip,
  toggleWebAccess,
  type AvailabilityInput,
} from "../../src/browser/web-access";
import { pageState } from "../../src/shell/state";

const status = (search: string, fetch: string, provider = "searxng") => ({
  search,
  search_reason: search === "AVAILABLE" ? provider : "down",
  provider_id: provider,
  fetch_page: fetch,
});
const agent = { model_id: "agent.gguf", tools: true, usable_as_coding_agent: true, usable_as_front: false };
const front = { model_id: "chat.gguf", tools: true, usable_as_coding_agent: false, usable_as_front: true };
const input = (over: Partial<AvailabilityInput>): AvailabilityInput => ({
  codingModel: "agent.gguf",
  codingCapability: agent,
  frontModel: "chat.gguf",
  frontCapability: null,
  status: status("AVAILABLE", "AVAILABLE"),
  ...over,
});

describe("web access availability", () => {
  it("follows the rules in order", () => {
    const cases: Array<[Partial<AvailabilityInput>, boolean, string]> = [
      [{ codingCapability: null }, false, WEB_ACCESS_TEXT.notValidated],
      [{ codingCapability: { ...agent, model_id: "other.gguf" } }, false, WEB_ACCESS_TEXT.notValidated],
      [{ codingCapability: { ...agent, tools: false } }, false, WEB_ACCESS_TEXT.notValidated],
      [{ codingCapability: { ...agent, usable_as_coding_agent: false } }, false, WEB_ACCESS_TEXT.notValidated],
      [{ codingCapability: front, frontCapability: null }, false, WEB_ACCESS_TEXT.notValidated],
      [{ codingCapability: null, frontCapability: front }, true, WEB_ACCESS_TEXT.searchAndFetch],
      [{ status: null }, false, WEB_ACCESS_TEXT.toCheck],
      [{ status: status("AVAILABLE", "UNAVAILABLE") }, true, WEB_ACCESS_TEXT.searchOnlyReason],
      [{ status: status("UNAVAILABLE", "AVAILABLE") }, true, WEB_ACCESS_TEXT.fetchOnlyReason],
      [{ status: status("UNAVAILABLE", "UNAVAILABLE") }, false, WEB_ACCESS_TEXT.noTool],
    ];
    for (const [over, available, reason] of cases) expect(availabilityOf(input(over))).toEqual({ available, reason });
  });

  it("sends readonly only when it is stored and can be offered", () => {
    const offered = { available: true, reason: "" };
    const refused = { available: false, reason: "" };
    expect(effectiveWebAccess("readonly", offered)).toBe("readonly");
    expect(effectiveWebAccess("readonly", refused)).toBe("off");
    expect(effectiveWebAccess("off", offered)).toBe("off");
    expect(effectiveWebAccess("READONLY", offered)).toBe("off");
  });
});

describe("web access status box", () => {
  it("words what is available", () => {
    expect(statusBoxText(false, status("AVAILABLE", "AVAILABLE"))).toBe("Accès Internet désactivé.");
    expect(statusBoxText(true, status("AVAILABLE", "AVAILABLE"))).toBe(
      "Services de recherche Web et de lecture de pages disponibles.",
    );
    expect(statusBoxText(true, status("UNAVAILABLE", "AVAILABLE", "unconfigured"))).toBe(
      "Lecture de pages disponible. Un service de recherche reste à configurer pour chercher sur le Web.",
    );
    expect(statusBoxText(true, status("AVAILABLE", "UNAVAILABLE"))).toBe(
      "Service de recherche Web disponible. Lecture de pages indisponible.",
    );
    expect(statusBoxText(true, status("UNAVAILABLE", "UNAVAILABLE"))).toBe("Aucun service Web disponible pour le moment.");
  });

  it("lists the mode, search, provider, state and page reading in the tooltip", () => {
    expect(statusTooltip(true, status("AVAILABLE", "AVAILABLE", "searxng-remote"))).toBe(
      "État : Lecture Web · Recherche Web : Disponible · Fournisseur de recherche : SearXNG distant · " +
        "État de l’accès Internet : Disponible · Lecture de pages : Disponible",
    );
    expect(statusTooltip(true, status("UNAVAILABLE", "AVAILABLE", "unconfigured"))).toBe(
      "État : Lecture Web · Recherche Web : Indisponible · Fournisseur de recherche : Aucun · " +
        "État de l’accès Internet : Fournisseur requis · Lecture de pages : Disponible",
    );
    expect(statusTooltip(false, status("AVAILABLE", "AVAILABLE"))).toBe(
      "État : Désactivé · Recherche Web : Indisponible · Fournisseur de recherche : SearXNG local · " +
        "État de l’accès Internet : Indisponible · Lecture de pages : Indisponible",
    );
  });

  it("reads only the status fields it knows", () => {
    expect(readStatus(null)).toBeNull();
    expect(readStatus({ search: "AVAILABLE", provider_id: 3 })).toEqual({
      search: "AVAILABLE",
      search_reason: "",
      provider_id: "",
      fetch_page: "",
    });
  });
});

describe("toggleWebAccess", () => {
  it("switches on only when it can be offered, off always", () => {
    // No model is validated for tools here.
    pageState.codingCapability = null;
    pageState.frontCapability = null;
    pageState.webAccess = "off";
    expect(toggleWebAccess()).toBe(WEB_ACCESS_TEXT.notValidated);
    expect(pageState.webAccess).toBe("off");
    pageState.webAccess = "readonly";
    expect(toggleWebAccess()).toBe("");
    expect(pageState.webAccess).toBe("off");
  });
});
