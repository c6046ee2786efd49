// @vitest-environment happy-dom
// The status lines of the profile, its guardrail and the privacy settings
// say a failure's sentence and fold its technical details beneath it, as
// the chat's notices do, rather than printing them inline.
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const { native } = await import("../native-stub");
const { loadProfile } = await import("../../src/settings/profile");
const { testGuardrailPath } = await import("../../src/agent/guardrail-status");
const { startPrivacyControls } = await import("../../src/start/bootstrap");

const DETAIL = "ENOENT: /home/u/.local/share/mirvalde/active-profile.json";

function shown(id: string): { line: string; details: string | null; open: boolean | null } {
  const node = document.getElementById(id);
  if (node === null) throw new Error(`no #${id}`);
  const block = node.querySelector("details");
  return {
    line: node.firstChild?.textContent ?? "",
    details: block?.querySelector("pre")?.textContent ?? null,
    open: block?.open ?? null,
  };
}

beforeEach(() => {
  document.body.innerHTML = `<p id="activeProfileStatus"></p><p id="guardrailStatus"></p>
    <input type="checkbox" id="localOnlyToggle"><input type="checkbox" id="diagnosticsConsent"><p id="localOnlyStatus"></p>`;
  native.calls = [];
});

describe("a settings status line", () => {
  it("folds a profile that could not be read", async () => {
    native.answer = (name) => (name === "profile_get_active" ? Promise.reject(`Profil illisible.\nDétails techniques : ${DETAIL}`) : Promise.resolve({}));
    await loadProfile();
    expect(shown("activeProfileStatus")).toEqual({ line: "Profil invalide : Profil illisible.", details: DETAIL, open: false });
  });

  it("folds a guardrail program's refused test", async () => {
    native.answer = (name) => (name === "guardrail_probe_path" ? Promise.reject(`Programme introuvable.\nDétails techniques : ${DETAIL}`) : Promise.resolve({}));
    await testGuardrailPath("/opt/garde");
    expect(shown("guardrailStatus")).toEqual({ line: "Programme introuvable.", details: DETAIL, open: false });
  });

  it("folds the privacy file that holds the local mode on", async () => {
    native.answer = (name) =>
      name === "privacy_status"
        ? Promise.resolve({ local_only: true, unreadable: `Fichier de confidentialité illisible : mode local conservé.\nDétails techniques : ${DETAIL}` })
        : Promise.resolve({});
    await startPrivacyControls();
    expect(shown("localOnlyStatus")).toEqual({ line: "Fichier de confidentialité illisible : mode local conservé.", details: DETAIL, open: false });
  });

  it("keeps a sentence without details as it is", async () => {
    native.answer = (name) => (name === "guardrail_probe_path" ? Promise.resolve("Programme prêt.") : Promise.resolve({}));
    await testGuardrailPath("/opt/garde");
    expect(shown("guardrailStatus")).toEqual({ line: "Programme prêt.", details: null, open: null });
  });
});
