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
