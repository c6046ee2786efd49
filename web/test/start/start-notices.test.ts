// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from "vitest";
import { showStartNotices } from "../../src/start/bootstrap";
import { withTechnicalDetails } from "../../src/shell/failure-note";

describe("start notices", () => {
  beforeEach(() => {
    document.body.innerHTML = `<main><div id="messages"></div></main>`;
  });

  const paragraphs = () => [...document.querySelectorAll("#startNotice > p")];

  it("folds the system's words of a notice under its technical details, and shows each notice once", () => {
    const undone = "Restauration interrompue : l'état précédent a été rétabli depuis /d/Sauvegardes manuelles/x.";
    const unreadable = withTechnicalDetails(
      "Le journal d’une application de modifications interrompue n’a pas été utilisé : il est illisible.",
      "Permission denied",
    );
    showStartNotices([undone, unreadable]);
    showStartNotices([undone, unreadable]);
    expect(paragraphs().map((p) => p.firstChild?.textContent)).toEqual([undone, unreadable.split("\n")[0]]);
    const details = paragraphs()[1]?.querySelector("details");
    expect(details?.open).toBe(false);
    expect(details?.querySelector("pre")?.textContent).toBe("Permission denied");

    const later = "Préchargement des modèles : « m » n’a pas été chargé.";
    showStartNotices([undone, unreadable, later]);
    expect(paragraphs()).toHaveLength(3);
    expect(paragraphs()[2]?.textContent).toBe(later);
    expect(document.querySelector("#startNotice > button")?.textContent).toBe("Compris");
  });
});
