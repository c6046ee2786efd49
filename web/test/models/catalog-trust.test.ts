// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: string[] = [];
let answer: (name: string) => Promise<unknown> = () => Promise.resolve(null);
vi.mock("../../src/shell/ipc", () => ({
  invokeCommand: (name: string) => {
    calls.push(name);
    return answer(name);
  },
}));

const { originLabel, readTrustStatus, summaryLine, technicalLine, warningText, refreshCatalogIfDue } = await import(
  "../../src/models/catalog"
);
const { pageFunctions } = await import("../../src/shell/page-functions");

const status = (over: Record<string, unknown>) =>
  readTrustStatus({ source: "bundled", version: 2, schema: 1, configured: false, warning: "", checked_at: 0, ...over });

describe("catalog trust lines", () => {
  it("names the origin only as far as it was verified", () => {
    const rows: Array<[Record<string, unknown>, string]> = [
      [{ configured: true, source: "remote" }, "Catalogue distant vérifié"],
      [{ configured: true, source: "remote", warning: "older" }, "Catalogue intégré"],
      [{ configured: false, source: "remote" }, "Catalogue intégré"],
      [{ configured: true, source: "lkg", warning: "timeout" }, "Dernière version vérifiée"],
      [{ configured: false, source: "lkg" }, "Catalogue intégré"],
      [{ configured: true, source: "bundled" }, "Catalogue intégré"],
    ];
    for (const [over, label] of rows) expect(originLabel(status(over)), JSON.stringify(over)).toBe(label);
  });

  it("writes the summary and technical lines with every warning", () => {
    const rows: Array<[string, string, string]> = [
      ["", "Source : Catalogue intégré · Version : 2", "Origine : bundled Schéma : 1 Version : 2 Signature vérifiée"],
      [
        "timeout",
        "Source : Catalogue intégré · Version : 2 Délai dépassé",
        "Origine : bundled Schéma : 1 Version : 2 Délai dépassé",
      ],
      ["network", "Source : Catalogue intégré · Version : 2 Hors ligne", "Origine : bundled Schéma : 1 Version : 2 Hors ligne"],
      [
        "older",
        "Source : Catalogue intégré · Version : 2 Catalogue distant plus ancien ignoré",
        "Origine : bundled Schéma : 1 Version : 2 Catalogue distant plus ancien ignoré",
      ],
      // A word the dictionary does not know shows nothing, not its key.
      ["strange", "Source : Catalogue intégré · Version : 2", "Origine : bundled Schéma : 1 Version : 2 Signature vérifiée"],
    ];
    for (const [warning, summary, technical] of rows) {
      const s = status({ warning });
      expect(summaryLine(s), warning).toBe(summary);
      expect(technicalLine(s), warning).toBe(technical);
    }
    expect(warningText(status({ warning: "strange" }))).toBe("");
  });

  it("reads a malformed answer as the failed command's status", () => {
    for (const value of [null, "x", 3, []]) {
      expect(summaryLine(readTrustStatus(value))).toBe("Source : Catalogue intégré · Version : 0");
      expect(technicalLine(readTrustStatus(value))).toBe("Origine : bundled Schéma : 1 Version : 0 Signature vérifiée");
    }
  });
});

describe("refreshCatalogIfDue", () => {
  beforeEach(() => {
    calls.length = 0;
    document.body.innerHTML = `<button type="button" id="catalogTrustCheck">Rechercher une mise à jour</button>
      <div id="catalogTrust"></div><div id="catalogTrustSettings"></div><p id="catalogTrustTechnical"></p>`;
  });

  it("is the page function the start and the button call", () => {
    expect(pageFunctions.refreshCatalogIfDue).toBe(refreshCatalogIfDue);
  });

  it("forces a refresh only when asked and reloads the catalog view after either", async () => {
    const loads: number[] = [];
    pageFunctions.loadCatalogView = async () => {
      loads.push(1);
    };
    answer = () => Promise.resolve({ source: "remote", version: 4, schema: 1, configured: true, warning: "", checked_at: 9 });
    await refreshCatalogIfDue(false);
    await refreshCatalogIfDue(true);
    expect(calls).toEqual(["catalog_refresh_if_due", "catalog_refresh"]);
    expect(loads).toHaveLength(2);
    expect(document.getElementById("catalogTrust")?.textContent).toBe("Source : Catalogue distant vérifié · Version : 4");
    expect(document.getElementById("catalogTrustTechnical")?.textContent).toBe(
      "Origine : remote Schéma : 1 Version : 4 Signature vérifiée",
    );
    answer = () => Promise.reject(new Error("no bridge"));
    await expect(refreshCatalogIfDue(true)).resolves.toBeUndefined();
    expect(loads).toHaveLength(3);
    expect(document.getElementById("catalogTrustSettings")?.textContent).toBe("Source : Catalogue intégré · Version : 0");
  });

  it("refreshes from the button, once at a time, and under an open dialog only reads the view", async () => {
    const loads: number[] = [];
    pageFunctions.loadCatalogView = async () => {
      loads.push(1);
    };
    let release: (value: unknown) => void = () => undefined;
    answer = () => new Promise((resolve) => (release = resolve));
    const button = document.getElementById("catalogTrustCheck") as HTMLButtonElement;
    button.click();
    button.click();
    expect(calls).toEqual(["catalog_refresh"]);
    expect(button.disabled).toBe(true);
    document.body.insertAdjacentHTML("beforeend", "<dialog open></dialog>");
    release({ source: "lkg", version: 5, schema: 1, configured: true, warning: "network", checked_at: 9 });
    // The names of the installed files are learnt all the same; the
    // library is not drawn again.
    await vi.waitFor(() => expect(calls).toEqual(["catalog_refresh", "model_catalog_view"]));
    release({ models: [], profiles: [] });
    await vi.waitFor(() => expect(button.disabled).toBe(false));
    expect(document.getElementById("catalogTrust")?.textContent).toBe(
      "Source : Dernière version vérifiée · Version : 5 Hors ligne",
    );
    expect(loads).toHaveLength(0);
  });
});
