import { describe, expect, it } from "vitest";
import {
  diskIndicesOf,
  formatBytes,
  formatFrequency,
  formatLiveBytes,
  formatLiveNumber,
  liveIdle,
  liveStateText,
  sharePercent,
} from "../../src/hardware/hardware-format";
import { gibPair } from "../../src/shell/figures";

const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

describe("byte format", () => {
  it.each([
    [null, "N/A"],
    [-1, "N/A"],
    [Number.NaN, "N/A"],
    [0, "0 Mo"],
    [512 * MIB, "512 Mo"],
    [12.5 * GIB, "12,5 Go"],
    [1.5 * GIB, "1,50 Go"],
    [10 * GIB, "10,0 Go"],
  ])("%s → %s", (value, text) => expect(formatBytes(value)).toBe(text));
});

describe("frequency format", () => {
  it.each([
    [999, "999 MHz"],
    [999.6, "1000 MHz"],
    [1000, "1,00 GHz"],
    [3600, "3,60 GHz"],
    [null, "N/A"],
  ])("%s → %s", (value, text) => expect(formatFrequency(value)).toBe(text));
});

describe("live-card formats", () => {
  it.each([
    // value, decimals, suffix, idle, text
    [null, 1, " %", true, "0 %"],
    [null, 1, " %", false, "—"],
    [0, 1, "", false, "0"],
    [12.345, 1, "", false, "12,3"],
    [7, 0, " %", false, "7 %"],
  ])("number %s (%s decimals, idle %s) → %s", (value, decimals, suffix, idle, text) =>
    expect(formatLiveNumber(value, decimals as number, suffix as string, idle as boolean)).toBe(text),
  );
  it.each([
    [null, true, "0 Go"],
    [null, false, "—"],
    [0, false, "0 Go"],
    [-5, false, "0 Go"],
    [1000, false, "1 Mo"],
    [300 * MIB, false, "300 Mo"],
    [2.25 * GIB, false, "2,3 Go"],
  ])("bytes %s (idle %s) → %s", (value, idle, text) => expect(formatLiveBytes(value, idle as boolean)).toBe(text));
});

describe("state texts", () => {
  it.each([
    ["starting", "Démarrage…", false],
    ["loading", "Chargement…", false],
    ["ready", "Prêt", false],
    ["generating", "Génération", false],
    ["stopping", "Arrêt en cours", false],
    ["stop_failed", "Échec de l’arrêt", false],
    ["failed", "Échec", true],
    ["stopped", "Arrêté", true],
    ["something else", "Arrêté", true],
  ])("%s → %s", (state, text, idle) => {
    expect(liveStateText(state)).toBe(text);
    expect(liveIdle(state)).toBe(idle);
  });
});

describe("memory figures", () => {
  it("16 of 32 GiB reads 16,0 / 32,0 Go and 50 %", () => {
    expect(gibPair(16, 32)).toBe("16,0 / 32,0 Go");
    expect(sharePercent(16 * GIB, 32 * GIB)).toBe(50);
  });
  it("an absent figure reads —; a share without a total is 0 and never leaves 0..100", () => {
    expect(gibPair(null, 8)).toBe("— / 8,0 Go");
    expect(sharePercent(5, 0)).toBe(0);
    expect(sharePercent(50, 10)).toBe(100);
    expect(sharePercent(-5, 10)).toBe(0);
  });
});

describe("disk indices", () => {
  it.each([
    [{ disks: [{ id: "0" }, { id: "2" }] }, [0, 2]],
    [{ disks: [{ id: "x" }, { id: "-1" }, { id: "1.5" }, { id: "3" }, { id: "" }] }, [3]],
    [{ disks: [{ index: 1 }, { id: 4 }, "0", null] }, []],
    [{ disks: [{ id: "4294967296" }, { id: "4294967295" }] }, [4294967295]],
    [{ disks: null, error: "x" }, []],
    [null, []],
  ])("%j → %j", (storage, indices) => expect(diskIndicesOf(storage)).toEqual(indices));
});
