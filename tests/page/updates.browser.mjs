// The updates view in Chromium over the real dispatcher and a loopback
// update host: a check offers 0.3.10 → 0.3.11 and the install replaces the
// scratch program (a copy of /bin/true) with the signed package (a copy of
// /bin/false); a package changed after signing is refused as a bad
// signature and its install button hidden; "Après la tâche" keeps the
// offered version for later. Keys and signatures (minisign's prehashed
// form) are made at test time. Screenshot in the artifacts folder.
import assert from "node:assert/strict";
import { createHash, generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { machine, tmpdir } from "node:os";
import { join } from "node:path";
import { openPage, parseArgs, textBecomes } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const PLATFORM = `linux-${machine()}`;
const INSTALLED = "Mise à jour installée. Redémarre l’application pour utiliser la nouvelle version.";

function minisignKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const raw = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const id = randomBytes(8);
  return { id, privateKey, line: Buffer.concat([Buffer.from("Ed"), id, raw]).toString("base64") };
}

function minisignSign(key, bytes, comment) {
  const digest = createHash("blake2b512").update(bytes).digest();
  const signature = sign(null, digest, key.privateKey);
  const global = sign(null, Buffer.concat([signature, Buffer.from(comment)]), key.privateKey);
  return [
    "untrusted comment: signature from minisign secret key",
    Buffer.concat([Buffer.from("ED"), key.id, signature]).toString("base64"),
    `trusted comment: ${comment}`,
    global.toString("base64"),
    "",
  ].join("\n");
}

// Serves the manifest and the package; `served` may differ from the bytes
// the signature covers.
async function updateHost(key, signedBytes, served) {
  let base = "";
  const server = createServer((request, response) => {
    if (request.url === "/latest.json") {
      const manifest = {
        version: "0.3.11",
        platforms: { [PLATFORM]: { url: `${base}/mirvalde`, signature: minisignSign(key, signedBytes, `version:0.3.11\tplatform:${PLATFORM}`) } },
      };
      response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(manifest));
    } else if (request.url === "/mirvalde") {
      response.writeHead(200, { "Content-Type": "application/octet-stream" }).end(served);
    } else {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  return { url: `${base}/latest.json`, close: () => new Promise((resolve) => server.close(resolve)) };
}

async function scenario(name, { served }, fn) {
  const key = minisignKey();
  const package_ = readFileSync("/bin/false");
  const host = await updateHost(key, package_, served(package_));
  const folder = mkdtempSync(join(tmpdir(), "mvd-update-page-"));
  const target = join(folder, "mirvalde");
  copyFileSync("/bin/true", target);
  chmodSync(target, 0o755);
  const session = await openPage({
    mvdIpc: args["mvd-ipc"],
    web: args.web,
    artifacts: args.artifacts,
    machineArgs: ["--updater-endpoint", host.url, "--updater-pubkey", key.line, "--update-target", target],
  });
  try {
    const { page } = session;
    // No automatic check during the test: it would clear what the clicks set.
    await page.addInitScript(() => localStorage.setItem("mvd.autoUpdate", "off"));
    await page.goto(session.address);
    await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 45000 });
    await page.click('.nav-btn[data-view="updates"]');
    await textBecomes(page, "#updateCurrentVersion", "Version actuelle : v0.3.10");
    await page.click("#checkUpdateBtn");
    await page.waitForFunction(() => document.querySelector("#updateStatusText")?.textContent?.includes("0.3.10 → 0.3.11"));
    await fn({ page, target, package_ });
    assert.deepEqual(session.problems, [], `${name}: no console error`);
    console.log(`ok: ${name}`);
  } catch (error) {
    await session.page.screenshot({ path: join(args.artifacts, `failure-${name.replace(/\W+/g, "-")}.png`) }).catch(() => {});
    console.error(`FAILED: ${name}`);
    throw error;
  } finally {
    await session.close();
    await host.close();
    rmSync(folder, { recursive: true, force: true });
  }
}

mkdirSync(args.artifacts, { recursive: true });

await scenario("install now", { served: (bytes) => bytes }, async ({ page, target, package_ }) => {
  assert.equal(await page.textContent("#installUpdateBtn"), "Installer maintenant");
  assert.equal(await page.isVisible("#updateReadyBtn"), true);
  await page.click("#installUpdateBtn");
  await textBecomes(page, "#updateStatusText", INSTALLED, 60000);
  assert.deepEqual(readFileSync(target), package_);
  assert.deepEqual(readFileSync(`${target}.previous`), readFileSync("/bin/true"));
  await page.screenshot({ path: join(args.artifacts, "updates-installed.png") });
});

await scenario(
  "a package changed after signing",
  { served: (bytes) => Buffer.concat([bytes.subarray(0, 100), Buffer.from([bytes[100] ^ 1]), bytes.subarray(101)]) },
  async ({ page, target }) => {
    await page.click("#installUpdateBtn");
    await textBecomes(page, "#updateStatusText", "Signature de mise à jour invalide", 60000);
    assert.equal(await page.isVisible("#installUpdateBtn"), false);
    assert.deepEqual(readFileSync(target), readFileSync("/bin/true"));
  },
);

await scenario("after the task", { served: (bytes) => bytes }, async ({ page, target }) => {
  await page.click("#installAfterTaskBtn");
  await textBecomes(page, "#updateStatusText", "Après la tâche");
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.updateAfterTask")), "0.3.11");
  assert.deepEqual(readFileSync(target), readFileSync("/bin/true"));
  // The page is idle: the 15-second loop installs the chosen version.
  await textBecomes(page, "#updateStatusText", INSTALLED, 60000);
  assert.deepEqual(readFileSync(target), readFileSync("/bin/false"));
});
