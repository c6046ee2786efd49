// The server panel's "Actualiser": time from the click to the snapshot text
// in the page, against the bare inspect_remote_server call through the same
// served bridge, interleaved in one run, medians of 10 (target at most
// 1.1x). Runs against the fixture sshd inside a Secret Service:
//   tests/support/with-secret-service build/tests/support/sshd_fixture/mvd-sshd-run \
//     node bench/page/server-panel.mjs [--mvd-ipc PATH] [--web DIR] [--artifacts DIR]
import { writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { bridgeCall, openPage, parseArgs, waitFor } from "../../tests/page/browser.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const args = {
  "mvd-ipc": join(root, "build", "tools", "mvd-ipc", "mvd-ipc"),
  web: join(root, "web"),
  artifacts: join(root, "build", "artifacts", "bench-server-panel"),
  ...parseArgs(process.argv.slice(2)),
};
const env = process.env;
if (env.MVD_SSHD_KEY === undefined) {
  console.log("server-panel: skipped, not run under mvd-sshd-run");
  process.exit(0);
}

const ROUNDS = 10;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
let status = 0;
try {
  const { page, address, dataDir } = session;
  const id = "bench";
  writeFileSync(
    join(dataDir, "ssh-profiles.json"),
    JSON.stringify([
      {
        id,
        name: "Banc",
        host: env.MVD_SSHD_HOST,
        port: Number(env.MVD_SSHD_PORT),
        username: env.MVD_SSHD_USER,
        auth: "key",
        key_path: env.MVD_SSHD_KEY,
        remote_root: env.MVD_SSHD_REMOTE_TREE,
        trusted_fingerprint: env.MVD_SSHD_FINGERPRINT,
        docker_available: false,
      },
    ]),
  );
  await page.goto(address);
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 20000 });
  const connected = await bridgeCall(page, "ssh_connect", { id });
  if (connected.ok !== true) throw new Error(`ssh_connect: ${JSON.stringify(connected)}`);
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="server"]');
  await page.click(`[data-ssh-use="${id}"]`);
  await page.waitForSelector("#serverPanel", { state: "visible" });

  // One click: from the click to the snapshot's text, seen by an observer.
  const panelRound = () =>
    page.evaluate(
      () =>
        new Promise((done, fail) => {
          const snapshot = document.getElementById("serverSnapshot");
          snapshot.textContent = "";
          const observer = new MutationObserver(() => {
            if (snapshot.textContent === "") return;
            observer.disconnect();
            done(performance.now() - start);
          });
          observer.observe(snapshot, { childList: true, characterData: true, subtree: true });
          setTimeout(() => fail(new Error("no snapshot within 60 s")), 60000);
          const start = performance.now();
          document.querySelector("[data-ssh-inspect]").click();
        }),
    );
  // The same command through the same bridge, with nothing drawn.
  const bareRound = () =>
    page.evaluate(
      (workspace) =>
        new Promise((done) => {
          const id = 900000 + Math.floor(Math.random() * 50000);
          const onReply = (event) => {
            if (JSON.parse(event.detail).id !== id) return;
            document.removeEventListener("mvd-bridge-reply", onReply);
            done(performance.now() - start);
          };
          document.addEventListener("mvd-bridge-reply", onReply);
          const start = performance.now();
          document.dispatchEvent(
            new CustomEvent("mvd-bridge-call", { detail: JSON.stringify({ id, cmd: "inspect_remote_server", args: { workspace } }) }),
          );
        }),
      `ssh:${id}`,
    );

  await panelRound();
  await bareRound();
  const panel = [];
  const bare = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    if (i % 2 === 0) {
      panel.push(await panelRound());
      bare.push(await bareRound());
    } else {
      bare.push(await bareRound());
      panel.push(await panelRound());
    }
  }
  await waitFor(async () => (await page.textContent("#serverSnapshot")).startsWith("Système"), 5000, "the snapshot");
  const ratio = median(panel) / median(bare);
  console.log(
    `server-panel: "Actualiser" to snapshot median ${median(panel).toFixed(1)} ms, bare inspect_remote_server median ` +
      `${median(bare).toFixed(1)} ms, ratio ${ratio.toFixed(3)} (target <= 1.1)`,
  );
} catch (error) {
  console.error(error);
  status = 1;
} finally {
  await session.close();
}
process.exit(status);
