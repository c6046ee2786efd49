// Area: voice input: recording, its WAV encoding and dictation into the composer.
// May import: shell/, chat/.
// Voice dictation, page half: the microphone button of the composer records,
// shows interim transcriptions while the user speaks, and appends the final
// transcript to the composer text for the user to read before sending.
// The recording is turned into the 16 kHz WAV file of voice-wav.ts and
// transcribed on the machine by voice_transcribe; nothing is sent on its own.
import { activeConversation } from "../chat/conversations";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { registerFeature } from "../shell/page-functions";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { errorText } from "../shell/text";
import { showFailure } from "../shell/failure-note";
import { buildDictationWav, joinTranscript, wavBase64 } from "./voice-wav";

export const VOICE_TEXT = {
  wait: "Attendez la fin de la réponse avant de dicter.",
  preparing: "Préparation du micro…",
  recording: "Micro actif — parlez, puis recliquez pour terminer.",
  noVoice: "Aucune voix détectée. Réessayez plus près du micro.",
  transcribing: "Transcription locale…",
  added: "Texte ajouté. Relisez-le avant d’envoyer.",
  nothingHeard: "Aucune parole reconnue.",
  cancelled: "Dictée annulée.",
  refused: "Micro refusé. Autorisez MVD dans les paramètres du microphone du système.",
  noInterface: "Le micro n’est pas disponible dans cette version du système.",
  noDevice: "Aucun micro disponible sur cet ordinateur.",
  incomplete: "La dictée intégrée est incomplète.",
  noTranscript: "Aucune transcription obtenue.",
  sendRefused: "Terminez ou annulez la dictée avant d’envoyer.",
  idleLabel: "Dicter un message",
  recordingLabel: "Terminer la dictée",
  transcribingLabel: "Transcription en cours…",
} as const;

export function recordingText(seconds: number): string {
  return `Micro actif · ${seconds} s — recliquez pour terminer.`;
}

// The text a failed start shows: the system's refusal, a machine without a
// usable microphone (no sound server, no device), or the error's own text.
export function startErrorText(error: unknown): string {
  const name = isRecord(error) && typeof error["name"] === "string" ? error["name"] : "";
  if (name === "NotAllowedError" || name === "SecurityError") return VOICE_TEXT.refused;
  if (name === "NotFoundError" || name === "NotReadableError" || name === "OverconstrainedError") return VOICE_TEXT.noDevice;
  return errorText(error);
}

type State = "idle" | "preparing" | "recording" | "transcribing";

const BLOCK_FRAMES = 4096;
const TICK_MS = 200;
const PREVIEW_EVERY_S = 3;
const MAX_SECONDS = 120;
const MIN_SECONDS = 0.35;
const MIN_ENERGY = 0.000001;

export interface VoiceInputOptions {
  button: HTMLButtonElement;
  prompt: HTMLTextAreaElement;
  currentKey(): string;
  mayStart(): boolean;
  invoke?(name: string, args?: Record<string, unknown>): Promise<unknown>;
}

export interface VoiceInput {
  cancel(): void;
  busy(): boolean;
}

interface Controller {
  pending: Promise<void> | null;
  cancelled: boolean;
  highest: number;
  lastCount: number;
  lastText: string;
  lastError: string;
}

function newController(): Controller {
  return { pending: null, cancelled: false, highest: -1, lastCount: -1, lastText: "", lastError: "" };
}

export function createVoiceInput(options: VoiceInputOptions): VoiceInput {
  const { button, prompt, currentKey, mayStart } = options;
  const invoke = options.invoke ?? invokeCommand;
  const status = findElement("voiceStatus");
  const cancelButton = findElement("voiceCancel");
  const dismissButton = findElement("voiceDismiss");

  let state: State = "idle";
  let generation = 0;
  let key = "";
  let rate = 48000;
  let blocks: Float32Array[] = [];
  let count = 0;
  let energy = 0;
  let lastPreviewCount = 0;
  let baseText = "";
  let dictatedText = "";
  let lock = { held: false, readOnly: false };
  let controller = newController();
  let stream: MediaStream | null = null;
  let context: AudioContext | null = null;
  let processor: ScriptProcessorNode | null = null;
  let source: MediaStreamAudioSourceNode | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;

  // A notice says its sentence; the program's technical words (this
  // machine's paths) stay folded beneath it. Once the dictation is idle the
  // user may close it.
  const show = (text: string) => {
    if (status === null) return;
    showFailure(status, text);
    status.hidden = text === "";
    if (dismissButton !== null) dismissButton.hidden = text === "" || state !== "idle";
  };
  const render = () => {
    const label = state === "recording" ? VOICE_TEXT.recordingLabel : state === "transcribing" ? VOICE_TEXT.transcribingLabel : VOICE_TEXT.idleLabel;
    button.title = label;
    button.setAttribute("aria-label", label);
    button.setAttribute("aria-pressed", state === "recording" ? "true" : "false");
    button.classList.toggle("is-recording", state === "recording");
    button.disabled = state !== "idle" && state !== "recording";
    if (cancelButton !== null) cancelButton.hidden = state === "idle";
    if (dismissButton !== null && state !== "idle") dismissButton.hidden = true;
  };
  const setState = (next: State) => {
    state = next;
    render();
  };
  const current = (gen: number) => gen === generation && currentKey() === key;
  const meanEnergy = () => energy / Math.max(1, count);

  const stopTimer = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const stopMicrophone = () => {
    stopTimer();
    if (processor !== null) {
      processor.onaudioprocess = null;
      processor.disconnect();
    }
    source?.disconnect();
    for (const track of stream?.getTracks() ?? []) {
      track.onended = null;
      track.stop();
    }
    void context?.close().catch(() => undefined);
    processor = null;
    source = null;
    stream = null;
    context = null;
  };
  const lockComposer = () => {
    lock = { held: true, readOnly: prompt.readOnly };
    prompt.readOnly = true;
  };
  const releaseComposer = () => {
    if (lock.held) prompt.readOnly = lock.readOnly;
    lock = { held: false, readOnly: false };
  };
  const dropSamples = () => {
    blocks = [];
    count = 0;
    energy = 0;
    lastPreviewCount = 0;
  };
  const setComposer = (text: string) => {
    prompt.value = text;
    prompt.dispatchEvent(new Event("input", { bubbles: true }));
    prompt.scrollTop = prompt.scrollHeight;
  };

  const firstSamples = (n: number): Float32Array => {
    const out = new Float32Array(n);
    let at = 0;
    for (const block of blocks) {
      if (at >= n) break;
      const part = block.subarray(0, Math.min(block.length, n - at));
      out.set(part, at);
      at += part.length;
    }
    return out;
  };

  const showTranscript = (text: string) => {
    if (prompt.value !== dictatedText) {
      // Someone else changed the composer: the dictation gives way.
      cancel();
      return;
    }
    const next = joinTranscript(baseText, text);
    dictatedText = next;
    if (next !== prompt.value) setComposer(next);
  };

  // Starts a transcription of the first n samples when none is pending;
  // resolves when it has ended.
  const transcribe = (n: number): Promise<void> => {
    const c = controller;
    const gen = generation;
    if (c.pending !== null || c.cancelled || !current(gen) || n <= c.highest) return c.pending ?? Promise.resolve();
    c.highest = n;
    let wav: string;
    try {
      wav = wavBase64(buildDictationWav(firstSamples(n), rate));
    } catch (error) {
      c.lastError = errorText(error);
      return Promise.resolve();
    }
    const call = invoke("voice_transcribe", { wavBase64: wav }).then(
      (text) => {
        if (c.cancelled || !current(gen)) return;
        c.lastCount = n;
        c.lastText = typeof text === "string" ? text : "";
        c.lastError = "";
        showTranscript(c.lastText);
      },
      (error: unknown) => {
        c.lastError = errorText(error);
      },
    );
    c.pending = call.finally(() => {
      if (c.pending === tracked) c.pending = null;
    });
    const tracked = c.pending;
    return tracked;
  };

  const onBlock = (event: AudioProcessingEvent) => {
    if (state !== "recording") return;
    const data = event.inputBuffer.getChannelData(0);
    if (count + data.length > MAX_SECONDS * rate) {
      void finish();
      return;
    }
    blocks.push(new Float32Array(data));
    count += data.length;
    let sum = 0;
    for (const value of data) sum += value * value;
    energy += sum;
  };

  const tick = () => {
    if (state !== "recording") return;
    if (currentKey() !== key) {
      cancel();
      return;
    }
    show(recordingText(Math.floor(count / rate)));
    if (count >= lastPreviewCount + PREVIEW_EVERY_S * rate && meanEnergy() >= MIN_ENERGY && controller.pending === null) {
      lastPreviewCount = count;
      void transcribe(count);
    }
  };

  const failStart = (gen: number, error: unknown) => {
    if (gen !== generation) return;
    stopMicrophone();
    releaseComposer();
    dropSamples();
    setState("idle");
    show(startErrorText(error));
  };

  const start = async () => {
    if (!mayStart()) {
      show(VOICE_TEXT.wait);
      return;
    }
    key = currentKey();
    generation += 1;
    const gen = generation;
    setState("preparing");
    show(VOICE_TEXT.preparing);
    try {
      const reply = await invoke("voice_status");
      if (!current(gen)) {
        if (gen === generation) cancel();
        return;
      }
      if (!isRecord(reply) || reply["ready"] !== true) throw new Error(VOICE_TEXT.incomplete);
      const devices = (navigator as Navigator & { mediaDevices?: MediaDevices }).mediaDevices;
      if (devices === undefined || typeof devices.getUserMedia !== "function") throw new Error(VOICE_TEXT.noInterface);
      const media = await devices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true }, video: false });
      if (!current(gen)) {
        for (const track of media.getTracks()) track.stop();
        if (gen === generation) cancel();
        return;
      }
      stream = media;
      const track = media.getAudioTracks()[0];
      const deviceRate = track?.getSettings().sampleRate;
      context = deviceRate !== undefined && deviceRate > 0 ? new AudioContext({ sampleRate: deviceRate }) : new AudioContext();
      await context.resume();
      if (!current(gen)) {
        if (gen === generation) cancel();
        return;
      }
      rate = context.sampleRate;
      source = context.createMediaStreamSource(media);
      processor = context.createScriptProcessor(BLOCK_FRAMES, 1, 1);
      processor.onaudioprocess = onBlock;
      source.connect(processor);
      processor.connect(context.destination);
      dropSamples();
      baseText = prompt.value;
      dictatedText = baseText;
      lockComposer();
      controller = newController();
      if (track !== undefined) {
        track.onended = () => {
          if (state === "recording") cancel();
        };
      }
      setState("recording");
      show(VOICE_TEXT.recording);
      timer = setInterval(tick, TICK_MS);
    } catch (error) {
      failStart(gen, error);
    }
  };

  const finish = async () => {
    if (state !== "recording") return;
    stopMicrophone();
    const gen = generation;
    const c = controller;
    if (count < MIN_SECONDS * rate || meanEnergy() < MIN_ENERGY) {
      releaseComposer();
      dropSamples();
      setState("idle");
      show(VOICE_TEXT.noVoice);
      return;
    }
    setState("transcribing");
    show(VOICE_TEXT.transcribing);
    timer = setInterval(() => {
      if (state === "transcribing" && currentKey() !== key) cancel();
    }, TICK_MS);
    const full = count;
    await (c.pending ?? Promise.resolve());
    if (c.cancelled || !current(gen)) return;
    if (c.lastCount !== full) {
      c.highest = -1;
      await transcribe(full);
      if (c.cancelled || !current(gen)) return;
    }
    stopTimer();
    const error = c.lastCount === full ? "" : c.lastError || VOICE_TEXT.noTranscript;
    releaseComposer();
    prompt.focus();
    dropSamples();
    setState("idle");
    if (error !== "") show(error);
    else show(c.lastText.trim() !== "" ? VOICE_TEXT.added : VOICE_TEXT.nothingHeard);
  };

  const cancel = () => {
    if (state === "idle") return;
    const sameKey = currentKey() === key;
    const wasTranscribing = state === "transcribing";
    const c = controller;
    const pending = c.pending !== null;
    generation += 1;
    c.cancelled = true;
    stopMicrophone();
    const restore = sameKey && lock.held && prompt.value === dictatedText && dictatedText !== baseText;
    // Released first, so that putting the base text back is not taken for an edit.
    releaseComposer();
    if (restore) setComposer(baseText);
    dropSamples();
    if (wasTranscribing || pending) invoke("voice_cancel").catch(() => undefined);
    setState("idle");
    show(VOICE_TEXT.cancelled);
  };

  button.addEventListener("click", () => {
    if (state === "idle") void start();
    else if (state === "recording") void finish();
  });
  cancelButton?.addEventListener("click", () => cancel());
  dismissButton?.addEventListener("click", () => {
    if (state === "idle") show("");
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && state !== "idle") cancel();
  });
  window.addEventListener("pagehide", () => cancel());
  prompt.addEventListener("input", () => {
    if (state !== "idle" && lock.held && prompt.value !== dictatedText) cancel();
  });
  render();
  return { cancel, busy: () => state !== "idle" };
}

// What a dictation belongs to: the workspace, the conversation and whether
// the chat view is shown.
export function dictationKey(): string {
  return [pageState.workspace, activeConversation().id, pageState.activeView === "chat" ? "1" : "0"].join(":");
}

export function dictationMayStart(): boolean {
  return !pageState.sending && !pageState.presetSwitching && document.documentElement.dataset["conversationsReady"] === "true";
}

let panel: VoiceInput | null = null;

export function bindVoiceInput(): void {
  const button = findElement("voiceBtn");
  const prompt = findElement("prompt");
  if (!(button instanceof HTMLButtonElement) || !(prompt instanceof HTMLTextAreaElement)) return;
  panel = createVoiceInput({ button, prompt, currentKey: dictationKey, mayStart: dictationMayStart });
}

registerFeature("voice", {
  bindVoiceInput,
  cancelVoiceInput: () => panel?.cancel(),
  voiceInputBusy: () => panel?.busy() ?? false,
});
