// Dictation in Chromium over the real dispatcher (mvd-ipc --serve), with
// Chromium's fake microphone playing French speech spoken by espeak-ng
// (48 kHz through sox) and the stand-in whisper-cli in a scratch dictation
// folder: the recording is previewed, transcribed and appended to the
// composer text; the WAV that reached the program is 16 kHz mono, as long
// as the recording and not silent; sending waits for the dictation; cancel
// puts the text back; a silent microphone never reaches the program.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chatReady, openPage, parseArgs } from "./browser.mjs";
import { foldedFailure } from "./page-checks.mjs";

const MODEL_BYTES = 147951465;
const args = parseArgs(process.argv.slice(2));
const scratch = mkdtempSync(join(tmpdir(), "mvd-voice-"));

function need(program) {
  if (spawnSync("sh", ["-c", `command -v ${program}`]).status === 0) return;
  const reason = `${program} is not installed (./dev installs it)`;
  rmSync(scratch, { recursive: true, force: true });
  if (process.env.MVD_REQUIRE_DEV_DEPENDENCIES === "1") {
    console.log(`FAILED: ${reason}`);
    process.exit(1);
  }
  console.log(`SKIPPED: ${reason}`);
  process.exit(77);
}
function run(program, argv) {
  const r = spawnSync(program, argv, { encoding: "utf8", timeout: 30000 });
  assert.equal(r.status, 0, `${program} ${argv.join(" ")}: ${r.stderr}`);
}
need("espeak-ng");
need("sox");

// The dictation folder the commands use, with the program's script and log.
const dictation = join(scratch, "Dictée");
const bin = join(dictation, "runtime", "bin");
mkdirSync(bin, { recursive: true });
copyFileSync(args["fake-whisper"], join(bin, "whisper-cli"));
chmodSync(join(bin, "whisper-cli"), 0o755);
writeFileSync(join(dictation, "ggml-base.bin"), "");
truncateSync(join(dictation, "ggml-base.bin"), MODEL_BYTES);
writeFileSync(join(bin, "fake-whisper.json"), JSON.stringify({ text: "  Bonjour\n le   monde " }));
process.env.MVD_VOICE_DIR = dictation;
const runs = () =>
  existsSync(join(bin, "fake-whisper.log"))
    ? readFileSync(join(bin, "fake-whisper.log"), "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l))
    : [];

const speech = join(scratch, "speech48k.wav");
run("espeak-ng", ["-v", "fr", "-w", join(scratch, "speech.wav"), "Bonjour le monde, ceci est une dictée locale sur cet ordinateur."]);
run("sox", [join(scratch, "speech.wav"), "-r", "48000", "-c", "1", "-b", "16", speech]);
const silence = join(scratch, "silence48k.wav");
run("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", silence, "trim", "0", "5"]);

const microphone = (file) => ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", `--use-file-for-fake-audio-capture=${file}`];

// Every text the status line shows, in order, with its time.
async function watchStatus(page) {
  await page.evaluate(() => {
    window.__voice = [];
    const status = document.getElementById("voiceStatus");
    new MutationObserver(() => window.__voice.push([status.textContent, performance.now()])).observe(status, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
}
async function statusShown(page, text, timeout = 60000) {
  try {
    await page.waitForFunction((want) => window.__voice.some(([t]) => t === want), text, { timeout });
  } catch {
    assert.fail(`the status line never showed "${text}"; it showed ${JSON.stringify(await page.evaluate(() => window.__voice.map(([t]) => t)))}`);
  }
  return page.evaluate((want) => window.__voice.find(([t]) => t === want)[1], text);
}
const button = (page) =>
  page.$eval("#voiceBtn", (b) => ({ label: b.getAttribute("aria-label"), pressed: b.getAttribute("aria-pressed"), recording: b.classList.contains("is-recording"), disabled: b.disabled }));

async function speechSession() {
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, chromiumArgs: microphone(speech) });
  const { page, address, problems } = session;
  try {
    await page.goto(address);
    await chatReady(page);
    await watchStatus(page);
    assert.deepEqual(await button(page), { label: "Dicter un message", pressed: "false", recording: false, disabled: false });
    assert.equal(await page.isHidden("#voiceCancel"), true, "no cancel button while idle");
    await page.fill("#prompt", "Note");

    // Without its model the dictation says so; where the two files go, this
    // machine's paths, is folded under its technical details, and the
    // notice closes.
    renameSync(join(dictation, "ggml-base.bin"), join(scratch, "aside.bin"));
    await page.click("#voiceBtn");
    await page.waitForFunction(() => document.getElementById("voiceStatus")?.firstChild?.textContent === "La dictée intégrée est incomplète.");
    assert.deepEqual(await page.$eval("#voiceStatus", foldedFailure), {
      sentence: "La dictée intégrée est incomplète.",
      open: false,
      summary: "Détails techniques",
      details: `place whisper-cli dans ${join(dictation, "runtime")} (ou un dossier juste en dessous) et le modèle ggml-base.bin dans ${dictation}.`,
      drawn: false,
    });
    await page.screenshot({ path: join(args.artifacts, "voice-incomplete.png") });
    await page.click("#voiceDismiss");
    await page.waitForSelector("#voiceStatus", { state: "hidden" });
    assert.equal(await page.isHidden("#voiceDismiss"), true);
    renameSync(join(scratch, "aside.bin"), join(dictation, "ggml-base.bin"));
    assert.deepEqual(await button(page), { label: "Dicter un message", pressed: "false", recording: false, disabled: false });

    await page.click("#voiceBtn");
    const started = await statusShown(page, "Micro actif — parlez, puis recliquez pour terminer.");
    assert.deepEqual(await button(page), { label: "Terminer la dictée", pressed: "true", recording: true, disabled: false });
    assert.equal(await page.isVisible("#voiceCancel"), true);
    assert.equal(await page.$eval("#prompt", (p) => p.readOnly), true, "the composer is locked while recording");
    // Sending waits for the dictation.
    await page.press("#prompt", "Enter");
    assert.equal(await page.textContent("#routingFootnote"), "Terminez ou annulez la dictée avant d’envoyer.");
    // A preview after 3 s of voice shows the text while the user speaks.
    await page.waitForFunction(() => document.getElementById("prompt").value === "Note Bonjour le monde", null, { timeout: 45000 });
    await page.waitForTimeout(Math.max(0, 3500 - (await page.evaluate(() => performance.now())) + started));
    const finished = await page.evaluate(() => {
      document.getElementById("voiceBtn").click();
      return performance.now();
    });
    await statusShown(page, "Transcription locale…");
    await statusShown(page, "Texte ajouté. Relisez-le avant d’envoyer.");
    assert.equal(await page.inputValue("#prompt"), "Note Bonjour le monde");
    assert.equal(await page.$eval("#prompt", (p) => p.readOnly), false, "the composer is released");
    assert.deepEqual(await button(page), { label: "Dicter un message", pressed: "false", recording: false, disabled: false });

    const log = runs();
    assert.ok(log.length >= 2, `a preview and the final transcription reached the program (${log.length})`);
    const last = log[log.length - 1];
    assert.deepEqual([last.rate, last.channels, last.bits], [16000, 1, 16]);
    const seconds = last.samples / 16000;
    const recorded = (finished - started) / 1000;
    assert.ok(Math.abs(seconds - recorded) <= 0.5, `the WAV lasts ${seconds} s for ${recorded} s recorded`);
    assert.ok(last.rms > 0.01, `the WAV holds speech (rms ${last.rms})`);
    assert.ok(log[0].samples < last.samples, "the preview took the first part only");
    await page.screenshot({ path: join(args.artifacts, "voice-done.png") });

    // Cancel while recording: the text from before this dictation comes back.
    await page.evaluate(() => (window.__voice = []));
    await page.click("#voiceBtn");
    await statusShown(page, "Micro actif — parlez, puis recliquez pour terminer.");
    await page.screenshot({ path: join(args.artifacts, "voice-recording.png") });
    await page.waitForFunction(() => document.getElementById("prompt").value !== "Note Bonjour le monde", null, { timeout: 45000 });
    await page.click("#voiceCancel");
    await statusShown(page, "Dictée annulée.");
    assert.equal(await page.inputValue("#prompt"), "Note Bonjour le monde");
    assert.equal(await page.$eval("#prompt", (p) => p.readOnly), false);
    assert.equal(await page.isHidden("#voiceCancel"), true);
    assert.deepEqual(problems, []);
  } finally {
    await session.close();
  }
}

async function silentSession() {
  const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts, chromiumArgs: microphone(silence) });
  const { page, address, problems } = session;
  try {
    await page.goto(address);
    await chatReady(page);
    await watchStatus(page);
    const before = runs().length;
    await page.click("#voiceBtn");
    await statusShown(page, "Micro actif — parlez, puis recliquez pour terminer.");
    await page.waitForTimeout(1500);
    await page.click("#voiceBtn");
    await statusShown(page, "Aucune voix détectée. Réessayez plus près du micro.");
    assert.equal(runs().length, before, "silence never reaches the program");
    assert.equal(await page.inputValue("#prompt"), "");
    assert.deepEqual(problems, []);
  } finally {
    await session.close();
  }
}

try {
  await speechSession();
  await silentSession();
  console.log("voice: 2 passed, 0 failed");
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
