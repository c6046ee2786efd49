// The dictation recording as the native side takes it: the microphone's
// samples averaged down to 16 kHz mono 16-bit PCM in a canonical 44-byte
// WAV header, and its base64 text. Pure functions, no DOM.

export const WAV_RATE = 16000;
export const MAX_WAV_SAMPLES = 120 * WAV_RATE;
export const INVALID_AUDIO = "Audio invalide.";
export const TOO_LONG_AUDIO = "Deux minutes maximum par message.";

// Input samples by index; an index past the end reads 0.
export type SampleSource = ArrayLike<number>;

function sampleAt(samples: SampleSource, index: number): number {
  return index < samples.length ? (samples[index] ?? 0) : 0;
}

// Output sample o is the mean of the input samples from floor(o·r/16000)
// up to (not including) the larger of that + 1 and floor((o+1)·r/16000).
export function averagedSample(samples: SampleSource, rate: number, o: number): number {
  const start = Math.floor((o * rate) / WAV_RATE);
  const end = Math.max(start + 1, Math.floor(((o + 1) * rate) / WAV_RATE));
  let sum = 0;
  for (let i = start; i < end; i += 1) sum += sampleAt(samples, i);
  return sum / (end - start);
}

// −1..1 to signed 16 bits: ×32768 below zero, ×32767 from zero up, halves
// rounded toward +∞ (Math.round's rule).
export function pcm16(value: number): number {
  const v = Math.min(1, Math.max(-1, value));
  return Math.round(v < 0 ? v * 32768 : v * 32767);
}

// The WAV file of the input samples at `rate`; throws INVALID_AUDIO for a
// rate below 16 kHz or no samples, TOO_LONG_AUDIO past two minutes at 16 kHz.
export function buildDictationWav(samples: SampleSource, rate: number): Uint8Array {
  const n = samples.length;
  if (!Number.isFinite(rate) || rate < WAV_RATE || n <= 0) throw new Error(INVALID_AUDIO);
  const m = Math.floor((n * WAV_RATE) / rate);
  if (m === 0 || m > MAX_WAV_SAMPLES) throw new Error(TOO_LONG_AUDIO);
  const bytes = new Uint8Array(44 + 2 * m);
  const view = new DataView(bytes.buffer);
  const text = (at: number, s: string) => {
    for (let i = 0; i < s.length; i += 1) bytes[at + i] = s.charCodeAt(i);
  };
  text(0, "RIFF");
  view.setUint32(4, bytes.length - 8, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, WAV_RATE, true);
  view.setUint32(28, 2 * WAV_RATE, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, 2 * m, true);
  for (let o = 0; o < m; o += 1) view.setInt16(44 + 2 * o, pcm16(averagedSample(samples, rate, o)), true);
  return bytes;
}

// Standard base64 through the browser's encoder, one character per byte,
// 8192 bytes at a time.
export function wavBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let at = 0; at < bytes.length; at += 8192) {
    binary += String.fromCharCode(...bytes.subarray(at, at + 8192));
  }
  return btoa(binary);
}

// The composer text with a transcript after the base text: one space
// between them unless the base is empty or already ends with white space;
// an empty transcript leaves the base alone.
export function joinTranscript(base: string, transcript: string): string {
  const text = transcript.trim();
  if (text === "") return base;
  const gap = base !== "" && !/\s$/u.test(base) ? " " : "";
  return base + gap + text;
}
