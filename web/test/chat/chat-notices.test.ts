// @vitest-environment happy-dom
// A refused turn's notice as the chat draws it: the server's own words
// folded under its sentence, and the actions of a refusal by its model's
// check chosen from the role and code the notice keeps.
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const { renderChat } = await import("../../src/chat/chat-view");
const { pageState } = await import("../../src/shell/state");

beforeEach(() => {
  document.body.innerHTML = `<div id="messages"></div><textarea id="prompt"></textarea>`;
});

function draw(notice: Record<string, unknown>): Element {
  pageState.messages = [
    { id: "q", role: "user", content: "Bonjour" },
    { id: `n${Math.random()}`, role: "assistant", content: "", notice: true, ...notice },
  ];
  renderChat();
  const node = document.querySelector("#messages .chat-message.notice");
  if (node === null) throw new Error("no notice drawn");
  return node;
}

describe("a refused turn's notice", () => {
  it("folds the server's words under its sentence", () => {
    const node = draw({
      content:
        "Discussion bloqué : Le processus local s'est arrêté avant d'être prêt.\nDétails techniques : W srv llama_server: this can be a security risk",
    });
    const body = node.querySelector(".chat-message-body");
    expect(body?.firstChild?.textContent).toBe("Discussion bloqué : Le processus local s'est arrêté avant d'être prêt.");
    const details = body?.querySelector("details");
    expect(details?.open).toBe(false);
    expect(details?.querySelector("summary")?.textContent).toBe("Détails techniques");
    expect(details?.querySelector("pre")?.textContent).toBe("W srv llama_server: this can be a security risk");
  });

  it.each([
    [{ role: "front", state: "unavailable", reason_code: "MODEL_REQUEST_TIMEOUT" }, ["Tester le modèle", "Choisir un autre modèle"]],
    [{ role: "coding", state: "incompatible", reason_code: "FORCED_TOOL_CHOICE_UNAVAILABLE" }, ["Tester le modèle", "Choisir un autre modèle"]],
    [null, []],
  ])("a refusal by the check %j offers %j", (refusal, buttons) => {
    const node = draw({ content: "Agent bloqué : Une phrase quelconque.", ...(refusal === null ? {} : { capability_refusal: refusal }) });
    expect([...node.querySelectorAll("button")].map((b) => b.textContent)).toEqual(buttons);
  });
});

// The actions under a notice come from the fields it keeps, never from its
// sentence: the same fields under the old words, reworded words or none give
// the same buttons.
describe("the actions of a stored notice", () => {
  const SENTENCES = [
    "Discussion bloqué : Non certifié pour Discussion",
    "Agent bloqué : Agent : compatibilité non vérifiée",
    "Discussion bloqué : Une autre instance est déjà chargée.",
    "Agent bloqué : Le modèle a refusé, dit autrement.",
    "Discussion bloqué : ",
  ];
  const PROBE = ["Tester le modèle", "Choisir un autre modèle"];

  beforeEach(async () => {
    await import("../../src/runtime/local-runtime");
    pageState.selectedModel = "/m/front.gguf";
    pageState.codingModel = "/m/agent.gguf";
    pageState.storedModels = [];
    pageState.frontCapability = null;
    pageState.codingCapability = null;
  });

  it.each([
    ["a load that waits for the user's word", { start_refusal: { model_file: "/m/front.gguf", role: "front", code: "another_instance_loaded" } }, ["Charger quand même", "Arrêter l’autre modèle, puis charger"]],
    ["a missing file", { start_refusal: { model_file: "/m/front.gguf", role: "front", code: "model_missing" } }, ["Choisir un autre modèle"]],
    ["a refusal by the check", { capability_refusal: { role: "front", state: "unprobed", reason_code: "" } }, PROBE],
    // A start refused without a code (a server that stopped, or a chat kept
    // before the codes): the general pair, the test while the model is still the role's.
    ["a start without a code, the role's model", { start_refusal: { model_file: "/m/agent.gguf", role: "agent", code: "" } }, PROBE],
    ["a start kept before the codes, the role's model", { start_refusal: { model_file: "/m/front.gguf", role: "front" } }, PROBE],
    ["a start without a code, another model since", { start_refusal: { model_file: "/m/old.gguf", role: "front" } }, ["Choisir un autre modèle"]],
    ["a notice that keeps nothing, both checks unknown", {}, []],
  ])("%s", (_what, kept, buttons) => {
    for (const content of SENTENCES) {
      const node = draw({ content, ...kept });
      expect([...node.querySelectorAll("button")].map((b) => b.textContent), content).toEqual(buttons);
    }
  });

  // A notice kept before the codes holds its sentence alone: the role its
  // prefix names gets the check's pair while that role's check, read now,
  // still refuses its model, whatever the sentence says.
  it.each([
    ["Discussion bloqué : Non certifié pour Discussion", { state: "unprobed", model_id: "/m/front.gguf" }, null, PROBE],
    ["Discussion bloqué : Le modèle n’a pas encore été vérifié, dit autrement.", { state: "incompatible", model_id: "/m/front.gguf" }, null, PROBE],
    ["Agent bloqué : Agent : compatibilité non vérifiée", null, { state: "unprobed", model_id: "/m/agent.gguf" }, PROBE],
    // Passed since: the refusal no longer holds.
    ["Discussion bloqué : Non certifié pour Discussion", { state: "ready", model_id: "/m/front.gguf" }, null, []],
    // The other role's check refuses: not this notice's.
    ["Agent bloqué : Agent : compatibilité non vérifiée", { state: "unprobed", model_id: "/m/front.gguf" }, { state: "ready", model_id: "/m/agent.gguf" }, []],
    // No model checked for the role.
    ["Discussion bloqué : Non certifié pour Discussion", { state: "unprobed", model_id: "" }, null, []],
    // A notice the page did not write for a refused turn.
    ["Réponse interrompue.", { state: "unprobed", model_id: "/m/front.gguf" }, null, []],
  ])("kept before the codes: %s", (content, front, coding, buttons) => {
    pageState.frontCapability = front;
    pageState.codingCapability = coding;
    const node = draw({ content });
    expect([...node.querySelectorAll("button")].map((b) => b.textContent)).toEqual(buttons);
  });
});
