import { describe, expect, it } from "vitest";
import { type Profile, choicesFor, fallbackMode, guardrailFromEditor, modeOffered, offeredModes, statusLine } from "../../src/settings/profile";
import { pageState } from "../../src/shell/state";
import { MemoryStorage } from "../memory-storage";

// The default profile as profile_get_active answers it after the checks.
function defaultProfile(): Profile {
  return {
    schema_version: "1.0",
    id: "local-universal",
    name: "Local Universal",
    description: "",
    front: {
      provider: "mvd-local-gguf",
      preferred_model: "",
      roles: ["front"],
      capabilities: {},
      context: { max: 262144, recommended: 32768, choices: [32768, 65536, 131072, 196608, 262144] },
      effort: { supported: true, choices: ["auto", "low", "medium", "high"], default: "medium" },
    },
    coding: {},
    agent: {
      provider: "forgecode",
      name: "ForgeCode",
      capabilities: { code_change: true, plan: true, debug: true, multitask: true, review: true },
      supported_modes: ["agent", "debug", "multitask", "plan"],
    },
    guardrail: { mode: "standard", provider: "MVD Standard", executable_or_endpoint: null, fail_closed: true },
    modes: { agent: true, plan: true, debug: true, multitask: true, ask: true },
    resources: { lifecycle: "auto", prefer_gpu: true, allow_system_ram: true, pagefile_policy: "user_setting", app_ram_ceiling_bytes: 1073741824 },
  };
}

function edited(change: (p: Record<string, any>) => void): Profile {
  const p = defaultProfile() as Record<string, any>;
  change(p);
  return p;
}

describe("mode menu", () => {
  it("offers every mode but multitask without a profile", () => {
    expect(offeredModes(null)).toEqual(["agent", "plan", "debug", "ask"]);
  });
  it.each([
    ["default", (_: Record<string, any>) => undefined, ["agent", "plan", "debug", "ask"]],
    ["plan off", (p: Record<string, any>) => (p.modes.plan = false), ["agent", "debug", "ask"]],
    ["debug capability off", (p: Record<string, any>) => (p.agent.capabilities.debug = false), ["agent", "plan", "ask"]],
    ["agent modes in capitals", (p: Record<string, any>) => (p.agent.supported_modes = ["AGENT", "Plan"]), ["agent", "plan", "ask"]],
    ["no supported modes", (p: Record<string, any>) => (p.agent.supported_modes = []), ["ask"]],
    ["ask off", (p: Record<string, any>) => (p.modes.ask = false), ["agent", "plan", "debug"]],
  ])("%s", (_name, change, offered) => {
    expect(offeredModes(edited(change))).toEqual(offered);
  });
  it("falls back to the first offered mode, else ask; multitask stays", () => {
    const planOnly = edited((p) => (p.agent.supported_modes = ["plan"]));
    expect(fallbackMode("agent", planOnly)).toBe("plan");
    expect(fallbackMode("plan", planOnly)).toBeNull();
    expect(fallbackMode("debug", edited((p) => (p.modes = { agent: false, plan: false, debug: false, multitask: false, ask: false })))).toBe("ask");
    expect(fallbackMode("multitask", planOnly)).toBeNull();
    expect(modeOffered("multitask", defaultProfile())).toBe(false);
  });
});

describe("applying a profile", () => {
  it("keeps what is offered and replaces what is not", () => {
    const store = new MemoryStorage();
    pageState.context = 65536;
    pageState.frontEffort = "high";
    pageState.interactionMode = "plan";
    // An "auto" lifecycle is taken while the user has no policy of their own.
    expect(choicesFor(defaultProfile(), store)).toEqual({ resourcePolicy: "auto" });

    pageState.context = 8192;
    pageState.frontEffort = "turbo";
    const tight = edited((p) => {
      p.front.context = { max: 65536, recommended: 131072, choices: [131072, 65536, 32768] };
      p.front.effort = { supported: true, choices: ["HIGH", "low"], default: "medium" };
      p.modes.plan = false;
      p.resources.lifecycle = "keep_front";
      p.resources.pagefile_policy = "allow";
    });
    expect(choicesFor(tight, store)).toEqual({
      context: 65536,
      frontEffort: "low",
      interactionMode: "agent",
      resourcePolicy: "keep_front",
      pagefilePolicy: "allow",
    });
    // The user's own memory choices win over the profile's.
    store.setItem("mvd.resourcePolicy", "min_memory");
    store.setItem("mvd.pagefilePolicy", "exclude");
    expect(choicesFor(tight, store).resourcePolicy).toBeUndefined();
    expect(choicesFor(tight, store).pagefilePolicy).toBeUndefined();
  });
  it("offers only auto when the front role takes no effort, and 32768 without choices", () => {
    pageState.frontEffort = "medium";
    pageState.context = 8192;
    const plain = edited((p) => {
      p.front.effort.supported = false;
      p.front.context.choices = [];
    });
    expect(choicesFor(plain, new MemoryStorage())).toMatchObject({ frontEffort: "auto", context: 32768 });
  });
  it("names the profile, its agent and the modes offered", () => {
    expect(statusLine({ path: "/d/profiles/active.mvdprofile", profile: defaultProfile() })).toEqual({
      text: "Local Universal · ForgeCode · 4 modes",
      title: "local-universal · /d/profiles/active.mvdprofile",
    });
  });
});

describe("guardrail editor", () => {
  it.each([
    ["basic", "x", "y", { mode: "basic", provider: "MVD Basic", executable_or_endpoint: null, fail_closed: true }],
    ["standard", "", "", { mode: "standard", provider: "MVD Standard", executable_or_endpoint: null, fail_closed: true }],
    ["external", " Mon outil ", " /opt/v ", { mode: "external", provider: "Mon outil", executable_or_endpoint: "/opt/v", fail_closed: true }],
    ["external", "MVD Basic", "  ", { mode: "external", provider: "", executable_or_endpoint: null, fail_closed: true }],
    ["off", "x", "/opt/v", { mode: "off", provider: "Disabled", executable_or_endpoint: null, fail_closed: false }],
    ["strict", "", "", { mode: "off", provider: "Disabled", executable_or_endpoint: null, fail_closed: false }],
  ])("%s saves its table row", (selected, provider, endpoint, guardrail) => {
    expect(guardrailFromEditor(selected, provider, endpoint)).toEqual(guardrail);
  });
});
