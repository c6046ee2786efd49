// @vitest-environment happy-dom
// The dictation's notice in the composer: a start the program refuses says
// its sentence, its technical words (this machine's paths) folded beneath,
// and the user can close it.
import { describe, expect, it, vi } from "vitest";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const { createVoiceInput } = await import("../../src/voice/voice");

const INCOMPLETE =
  "La dictée intégrée est incomplète.\nDétails techniques : place whisper-cli dans /opt/build/Runtime Local MVD/Dictée/runtime (ou un dossier juste en dessous) et le modèle ggml-base.bin dans /opt/build/Runtime Local MVD/Dictée.";

describe("the dictation notice", () => {
  it("shows the refusal's sentence, folds its paths and closes on demand", async () => {
    document.body.innerHTML = `<textarea id="prompt"></textarea><button id="voiceBtn"></button>
<div class="voice-line"><span id="voiceStatus" hidden></span><button id="voiceCancel" hidden>Annuler</button><button id="voiceDismiss" hidden>×</button></div>`;
    const button = document.getElementById("voiceBtn") as HTMLButtonElement;
    createVoiceInput({
      button,
      prompt: document.getElementById("prompt") as HTMLTextAreaElement,
      currentKey: () => "k",
      mayStart: () => true,
      invoke: (name) => (name === "voice_status" ? Promise.reject(new Error(INCOMPLETE)) : Promise.resolve(null)),
    });
    const status = document.getElementById("voiceStatus") as HTMLElement;
    const dismiss = document.getElementById("voiceDismiss") as HTMLElement;
    button.click();
    await vi.waitFor(() => expect(status.firstChild?.textContent).toBe("La dictée intégrée est incomplète."));
    const details = status.querySelector("details");
    expect(details?.hasAttribute("open")).toBe(false);
    expect(details?.querySelector("summary")?.textContent).toBe("Détails techniques");
    expect(details?.querySelector("pre")?.textContent).toContain("/opt/build/Runtime Local MVD/Dictée/runtime");
    expect(status.firstChild?.textContent).not.toContain("/");
    expect(status.hidden).toBe(false);
    expect(dismiss.hidden).toBe(false);
    dismiss.click();
    expect(status.hidden).toBe(true);
    expect(status.textContent).toBe("");
    expect(dismiss.hidden).toBe(true);
  });
});
