import { describe, expect, it } from "vitest";
import { averagedSample, buildDictationWav, joinTranscript, pcm16, wavBase64 } from "../../src/voice/voice-wav";

function header(bytes: Uint8Array): Record<string, number | string> {
  const v = new DataView(bytes.buffer);
  const text = (at: number) => String.fromCharCode(...bytes.subarray(at, at + 4));
  return {
    riff: text(0), riffLength: v.getUint32(4, true), wave: text(8), fmt: text(12), fmtLength: v.getUint32(16, true),
    format: v.getUint16(20, true), channels: v.getUint16(22, true), rate: v.getUint32(24, true),
    byteRate: v.getUint32(28, true), frame: v.getUint16(32, true), bits: v.getUint16(34, true), data: text(36),
    dataLength: v.getUint32(40, true),
  };
}

describe("dictation WAV", () => {
  it("turns two minutes at 44.1 kHz into the largest file the native side takes", () => {
    const samples = new Float32Array(5_292_000).fill(0.25);
    const wav = buildDictationWav(samples, 44100);
    expect(wav.length).toBe(3_840_044);
    expect(header(wav)).toEqual({
      riff: "RIFF", riffLength: 3_840_036, wave: "WAVE", fmt: "fmt ", fmtLength: 16, format: 1, channels: 1,
      rate: 16000, byteRate: 32000, frame: 2, bits: 16, data: "data", dataLength: 3_840_000,
    });
    const v = new DataView(wav.buffer);
    expect(v.getInt16(44, true)).toBe(8192); // 0.25 × 32767 = 8191.75
    expect(v.getInt16(wav.length - 2, true)).toBe(8192);
  });

  it.each([
    ["8 kHz", new Float32Array(8000), 8000, "Audio invalide."],
    ["not a number", new Float32Array(8000), Number.NaN, "Audio invalide."],
    ["no samples", new Float32Array(0), 48000, "Audio invalide."],
    ["less than one output sample", new Float32Array(2), 48000, "Deux minutes maximum par message."],
    ["one output sample past two minutes", new Float32Array(1_920_001), 16000, "Deux minutes maximum par message."],
  ])("refuses %s", (_what, samples, rate, message) => {
    expect(() => buildDictationWav(samples, rate)).toThrow(message);
  });

  it.each([
    [-1, -32768],
    [-2, -32768],
    [1, 32767],
    [3, 32767],
    [0, 0],
    [0.5, 16384], // 16383.5, half toward +∞
    [-0.5, -16384], // exactly −16384
    [-1.5 / 32768, -1], // −1.5 rounds toward +∞ to −1
    [1.5 / 32767, 2],
    [-0.4 / 32768, -0],
  ])("stores %d as %d", (value, stored) => {
    expect(pcm16(value)).toBe(stored);
  });

  it("averages each output sample over its window of input samples", () => {
    // 48 kHz: three inputs per output.
    const at48 = [0.3, 0.6, 0.9, -0.3, -0.6, -0.9, 0.1];
    expect(averagedSample(at48, 48000, 0)).toBeCloseTo(0.6, 12);
    expect(averagedSample(at48, 48000, 1)).toBeCloseTo(-0.6, 12);
    // The last window runs past the end: the missing inputs count as 0.
    expect(averagedSample(at48, 48000, 2)).toBeCloseTo(0.1 / 3, 12);
    // 16 kHz: each input as it is.
    expect(averagedSample([0.2, -0.7], 16000, 1)).toBe(-0.7);
    // 22.05 kHz: windows of one or two inputs, never empty.
    const at22 = [0.1, 0.2, 0.3, 0.4, 0.5];
    expect([0, 1, 2].map((o) => averagedSample(at22, 22050, o))).toEqual([0.1, 0.2, (0.3 + 0.4) / 2]);
    // And the file holds those means: 0.5 → 16383.5 → 16384, −0.5 → −16384.
    const wav = buildDictationWav(new Float32Array([0.25, 0.5, 0.75, -0.25, -0.5, -0.75]), 48000);
    const v = new DataView(wav.buffer);
    expect([v.getInt16(44, true), v.getInt16(46, true)]).toEqual([16384, -16384]);
    expect(wav.length).toBe(44 + 2 * 2);
  });

  it("encodes the bytes as standard base64 across chunks", () => {
    const bytes = new Uint8Array(20_000).map((_, i) => (i * 7) & 0xff);
    expect(wavBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
  });
});

describe("transcript joining", () => {
  it.each([
    ["after a letter", "Bonjour", "le monde", "Bonjour le monde"],
    ["after a space", "Bonjour ", "le monde", "Bonjour le monde"],
    ["after a line break", "Bonjour\n", "le monde", "Bonjour\nle monde"],
    ["an empty base", "", "  le monde ", "le monde"],
    ["an empty transcript", "Bonjour", "   ", "Bonjour"],
  ])("%s", (_what, base, transcript, joined) => {
    expect(joinTranscript(base, transcript)).toBe(joined);
  });
});
