// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { translate } from "../../src/shell/dictionary";
import { failureMarkup, showFailure, splitFailure } from "../../src/shell/failure-note";
import {
  CHANGE_FAILURES,
  DEPENDENCY_FAILURES,
  PREVIEW_FAILURES,
  codedFailureSentence,
  failureSentence,
} from "../../src/shell/failure-texts";

describe("refusals in the user's words", () => {
  // The dependency commands' texts begin with their codes; the other
  // refusals come with their reason codes, which decide whatever the text.
  it.each([
    [{ message: "browser validation timed out", code: "validation_timed_out" }, PREVIEW_FAILURES, "La validation dans le navigateur a dépassé sa durée permise : elle s’est arrêtée."],
    [{ message: "the browser check ran out of time", code: "validation_timed_out" }, PREVIEW_FAILURES, "La validation dans le navigateur a dépassé sa durée permise : elle s’est arrêtée."],
    [{ message: "browser action limit reached", code: "action_limit" }, PREVIEW_FAILURES, "La validation a atteint le nombre maximal d’actions dans le navigateur : elle s’est arrêtée."],
    [{ message: "unknown browser action", code: "" }, PREVIEW_FAILURES, "La validation dans le navigateur s’est arrêtée."],
    // A text that says a rule's words without its code is no such refusal.
    [{ message: "browser action limit reached", code: "" }, PREVIEW_FAILURES, "La validation dans le navigateur s’est arrêtée."],
    ["DEPENDENCY_SANDBOX_ONLY", DEPENDENCY_FAILURES, "Les dépendances ne peuvent être modifiées que dans l'espace autorisé."],
    ["INSTALL_FAILED", DEPENDENCY_FAILURES, "L'installation de la dépendance a échoué."],
    ["NETWORK_UNAVAILABLE", DEPENDENCY_FAILURES, "Le registre des dépendances est injoignable."],
    [{ message: "CONFLICT destination exists", code: "target_exists" }, CHANGE_FAILURES, "Un fichier existe déjà à l’endroit à créer : rien n’a été écrit."],
    [{ message: "the destination is taken", code: "target_exists" }, CHANGE_FAILURES, "Un fichier existe déjà à l’endroit à créer : rien n’a été écrit."],
    [
      { message: "APPLY_UNSEALED apply journal not sealed: apply journal key is not the program's own (/d/apply-journal/seal.key)", code: "unsealed" },
      CHANGE_FAILURES,
      "Le journal qui permet d’annuler une application interrompue n’a pas pu être scellé : rien n’a été écrit. Corrige la cause indiquée dans les détails, puis applique à nouveau.",
    ],
  ] as const)("%s", (refusal, rules, sentence) => {
    const said = typeof refusal === "string" ? failureSentence(refusal, rules) : codedFailureSentence(refusal, rules);
    const text = typeof refusal === "string" ? refusal : refusal.message;
    expect(said).toBe(`${sentence}\nDétails techniques : ${text}`);
    // The page folds what the rule put after the sentence.
    expect(splitFailure(said)).toEqual({ line: sentence, details: text });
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
    expect(codedFailureSentence({ message: "Le fichier est trop grand pour être relu.", code: "" }, CHANGE_FAILURES)).toBe(
      "Le fichier est trop grand pour être relu.",
    );
  });

  it("names only keys the catalog holds", () => {
    for (const [, key] of [...CHANGE_FAILURES, ...DEPENDENCY_FAILURES, ...PREVIEW_FAILURES]) expect(translate(key)).not.toBe(key);
  });
});
