// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { translate } from "../../src/shell/dictionary";
import { failureMarkup, showFailure, splitFailure } from "../../src/shell/failure-note";
import {
  CHANGE_FAILURES,
  DEPENDENCY_FAILURES,
  PREVIEW_FAILURES,
  failureSentence,
} from "../../src/shell/failure-texts";

describe("refusals in the user's words", () => {
  it.each([
    ["browser validation timed out", PREVIEW_FAILURES, "La validation dans le navigateur a dépassé sa durée permise : elle s’est arrêtée."],
    ["browser action limit reached", PREVIEW_FAILURES, "La validation a atteint le nombre maximal d’actions dans le navigateur : elle s’est arrêtée."],
    ["unknown browser action", PREVIEW_FAILURES, "La validation dans le navigateur s’est arrêtée."],
    ["DEPENDENCY_SANDBOX_ONLY", DEPENDENCY_FAILURES, "Les dépendances ne peuvent être modifiées que dans l'espace autorisé."],
    ["INSTALL_FAILED", DEPENDENCY_FAILURES, "L'installation de la dépendance a échoué."],
    ["NETWORK_UNAVAILABLE", DEPENDENCY_FAILURES, "Le registre des dépendances est injoignable."],
    ["CONFLICT destination exists", CHANGE_FAILURES, "Un fichier existe déjà à l’endroit à créer : rien n’a été écrit."],
    [
      "APPLY_UNSEALED apply journal not sealed: apply journal key is not the program's own (/d/apply-journal/seal.key)",
      CHANGE_FAILURES,
      "Le journal qui permet d’annuler une application interrompue n’a pas pu être scellé : rien n’a été écrit. Corrige la cause indiquée dans les détails, puis applique à nouveau.",
    ],
  ] as const)("%s", (error, rules, sentence) => {
    const said = failureSentence(error, rules);
    expect(said).toBe(`${sentence}\nDétails techniques : ${error}`);
    // The page folds what the rule put after the sentence.
    expect(splitFailure(said)).toEqual({ line: sentence, details: error });
  });

  it("shows the sentence and folds the program's words, as nodes and as markup", () => {
    const said = failureSentence("INSTALL_FAILED npm exited with 1", DEPENDENCY_FAILURES);
    const node = document.createElement("div");
    showFailure(node, said);
    const box = document.createElement("div");
    box.innerHTML = failureMarkup(said);
    for (const shown of [node, box]) {
      expect(shown.firstChild?.textContent).toBe("L'installation de la dépendance a échoué.");
      const details = shown.querySelector("details.failure-details");
      expect(details?.hasAttribute("open")).toBe(false);
      expect(details?.querySelector("summary")?.textContent).toBe("Détails techniques");
      expect(details?.querySelector("pre")?.textContent).toBe("INSTALL_FAILED npm exited with 1");
    }
    // A text without details is its sentence alone, escaped.
    expect(failureMarkup("Rien <écrit>.")).toBe("Rien &lt;écrit&gt;.");
  });

  it("keeps a French sentence of the native side as it is", () => {
    expect(failureSentence("dépendances en attente pour un autre espace de travail : /w", DEPENDENCY_FAILURES)).toBe(
      "dépendances en attente pour un autre espace de travail : /w",
    );
  });

  it("names only keys the catalog holds", () => {
    for (const [, key] of [...CHANGE_FAILURES, ...DEPENDENCY_FAILURES, ...PREVIEW_FAILURES]) expect(translate(key)).not.toBe(key);
  });
});
