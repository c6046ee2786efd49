// A PNG and then a JPEG pasted into the composer in Chromium, over the real
// dispatcher (mvd-ipc --serve): the page sends the bytes with
// vision_stage_image, the answer is the staged file's path in the scratch
// data folder's vision-stage, and that file holds the pasted bytes.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { openPage, parseArgs, watchIpc } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
const { page, address, problems, dataDir } = session;

// Every staging call and its answer, as the page's bridge carried them.
const calls = [];
await watchIpc(page, {
  vision_stage_image: async (route, body) => {
    const response = await route.fetch();
    calls.push({ args: body.args, status: response.status(), answer: await response.text() });
    return route.fulfill({ response });
  },
});

// Pastes `bytes` (a Uint8Array's values) as a file of `type` into the prompt.
async function paste(bytes, type) {
  await page.evaluate(
    ({ bytes, type }) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(bytes)], type === "image/png" ? "capture.png" : "photo.jpg", { type }));
      const event = new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
      document.getElementById("prompt").dispatchEvent(event);
    },
    { bytes: [...bytes], type },
  );
}

async function stagedAfter(count) {
  // The bound only guards against a hang: the call is recorded once the
  // dispatcher has answered it.
  const deadline = Date.now() + 60000;
  while (calls.length < count && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.equal(calls.length, count, "the page made no staging call");
  const call = calls[count - 1];
  assert.equal(call.status, 200, call.answer);
  const answer = JSON.parse(call.answer);
  assert.equal(answer.ok, true, call.answer);
  assert.equal(typeof answer.value, "string", call.answer);
  return answer.value;
}

async function run() {
  await page.goto(address);
  await page.waitForSelector(".app-shell");
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete");

  const png = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, ...Buffer.from("pixels")]);
  await paste(png, "image/png");
  const pngPath = await stagedAfter(1);
  assert.match(pngPath, /\/vision-stage\/paste-[0-9]+\.png$/);
  assert.equal(pngPath.startsWith(join(dataDir, "vision-stage")), true, pngPath);
  assert.deepEqual(readFileSync(pngPath), Buffer.from(png));
  assert.equal(calls[0].args.data, Buffer.from(png).toString("base64"));

  const jpeg = Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, ...Buffer.from("photo")]);
  await paste(jpeg, "image/jpeg");
  const jpegPath = await stagedAfter(2);
  assert.match(jpegPath, /\/vision-stage\/paste-[0-9]+\.jpg$/);
  assert.deepEqual(readFileSync(jpegPath), Buffer.from(jpeg));

  // Text pastes make no staging call: the image pasted next makes the next.
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.setData("text/plain", "bonjour");
    document.getElementById("prompt").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true }));
  });
  const after = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, ...Buffer.from("after")]);
  await paste(after, "image/png");
  await stagedAfter(3);
  assert.equal(calls[2].args.data, Buffer.from(after).toString("base64"), "the call after the text's is the image's");
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
  console.log("paste page: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await page.screenshot({ path: join(args.artifacts, "paste-failure.png") }).catch(() => {});
} finally {
  await session.close();
}
process.exit(failed ? 1 : 0);
