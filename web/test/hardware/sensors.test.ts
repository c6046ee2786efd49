import { describe, expect, it } from "vitest";
import { AUTO_START_WARNING, type AutoStartDeps, blockView, failedStatus, runAutoStart } from "../../src/hardware/sensors";

describe("the advanced sensors block", () => {
  it("shows the status only: nothing to install on this system, a choice recorded elsewhere can go", () => {
    const state = "Non disponibles sur ce système : les températures viennent des capteurs du noyau.";
    const cases: Array<[string, unknown, ReturnType<typeof blockView>]> = [
      ["no answer", null, { state, install: false, repair: false, remove: false, retry: false }],
      ["not chosen", { installer_selected: false }, { state, install: false, repair: false, remove: false, retry: false }],
      ["chosen", { installer_selected: true }, { state, install: false, repair: false, remove: true, retry: false }],
      ["chosen, older key", { installerSelected: true }, { state, install: false, repair: false, remove: true, retry: false }],
      ["a non-boolean flag", { installer_selected: "true" }, { state, install: false, repair: false, remove: false, retry: false }],
    ];
    for (const [what, status, view] of cases) expect(blockView(status), what).toEqual(view);
  });

  it("makes a failed status call a record of its own with the error as its note", () => {
    const record = failedStatus(new Error("panne"));
    expect(record["note"]).toBe("panne");
    expect(record["provider"]).toBe("MVD Hardware Core");
    const flags = Object.entries(record).filter(([key]) => !["note", "provider"].includes(key));
    expect(flags.every(([, v]) => v === false || v === null)).toBe(true);
    expect(Object.keys(record)).toHaveLength(17);
  });
});

type Call = string;

function harness(statuses: Array<Record<string, unknown>>, failing: string[] = []) {
  const calls: Call[] = [];
  const warnings: unknown[][] = [];
  let next = 0;
  const deps: AutoStartDeps = {
    refreshStatus: async () => {
      calls.push("status");
      const s = statuses[Math.min(next, statuses.length - 1)] ?? {};
      next += 1;
      return s;
    },
    invoke: async (name, args) => {
      const call = `${name} ${JSON.stringify(args)}`;
      calls.push(call);
      if (failing.includes(call)) throw new Error(`${name} refusé`);
      return "ok";
    },
    wait: async (ms) => {
      calls.push(`wait ${ms}`);
    },
    refreshHardwareCore: async () => {
      calls.push("core");
    },
    warn: (...args) => warnings.push(args),
    busy: { value: false },
  };
  return { deps, calls, warnings };
}

const configure = 'configure_advanced_sensors {"forceRepair":false}';
const hidden = 'start_sensor_bridge {"elevated":false}';
const elevated = 'start_sensor_bridge {"elevated":true}';

describe("the automatic start of the bridge", () => {
  it("does nothing unless the option is wanted and no bridge runs", async () => {
    for (const status of [
      {},
      { installer_selected: false, pawnio_installed: true },
      { installer_selected: true, running: true },
      { pawnio_installed: true, hardware_core_modules_ready: true, ready: true },
    ]) {
      const h = harness([status]);
      await runAutoStart(h.deps);
      expect(h.calls, JSON.stringify(status)).toEqual(["status"]);
      expect(h.deps.busy.value).toBe(false);
    }
  });

  it("configures first when the driver or modules are missing, and stops when they still are", async () => {
    // This system: the choice is recorded but no driver exists, so the
    // configuration fails and the failure is only a warning.
    const h = harness([{ installer_selected: true }], [configure]);
    await runAutoStart(h.deps);
    expect(h.calls).toEqual(["status", configure, "status"]);
    expect(h.warnings).toHaveLength(1);
    expect(h.warnings[0]?.[0]).toBe(AUTO_START_WARNING);
    expect(String(h.warnings[0]?.[1])).toContain("configure_advanced_sensors refusé");
    expect(h.deps.busy.value).toBe(false);

    const still = harness([{ installer_selected: true }, { installer_selected: true, pawnio_installed: true }]);
    await runAutoStart(still.deps);
    expect(still.calls).toEqual(["status", configure, "wait 4200", "status", "status"]);
  });

  it("starts hidden, then elevated when that fails, then refreshes the readings", async () => {
    const ready = { pawnio_installed: true, hardware_core_modules_ready: true };
    const plain = harness([ready]);
    await runAutoStart(plain.deps);
    expect(plain.calls).toEqual(["status", hidden, "wait 2800", "core", "status"]);

    const refused = harness([{ ...ready, installer_selected: true }], [hidden]);
    await runAutoStart(refused.deps);
    expect(refused.calls).toEqual(["status", hidden, elevated, "wait 2800", "core", "status"]);
    expect(refused.warnings).toEqual([]);

    const both = harness([ready], [hidden, elevated]);
    await runAutoStart(both.deps);
    expect(both.calls).toEqual(["status", hidden, elevated, "status"]);
    expect(both.warnings).toHaveLength(1);
  });

  it("runs one automatic start at a time", async () => {
    const h = harness([{ pawnio_installed: true, hardware_core_modules_ready: true }]);
    let release: () => void = () => undefined;
    h.deps.wait = (ms) => {
      h.calls.push(`wait ${ms}`);
      return new Promise((resolve) => {
        release = resolve;
      });
    };
    const first = runAutoStart(h.deps);
    await new Promise((r) => setTimeout(r, 0));
    expect(h.deps.busy.value).toBe(true);
    await runAutoStart(h.deps);
    expect(h.calls.filter((c) => c === hidden)).toHaveLength(1);
    release();
    await first;
    expect(h.deps.busy.value).toBe(false);
  });
});
