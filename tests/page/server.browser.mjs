// The SSH connections and the server panel in Chromium, against a real sshd
// on loopback (mvd-sshd-run --sudoers) and a real Secret Service, tried as a
// new user would: add a key profile, test it and approve its fingerprint,
// connect, use it as the workspace, read the server's snapshot, install a
// package through the confirmation box and its sudo prompt; the password
// is found nowhere afterwards. A hostile profile name stays text, and a
// changed host key is told as such and is not taken when refused.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SKIP, bridgeCall, openPage, parseArgs, textBecomes, waitFor } from "./browser.mjs";

const args = parseArgs(process.argv.slice(2));
const env = process.env;
if (env.MVD_SSHD_KEY === undefined || env.MVD_SSHD_PORT === undefined) {
  console.log("SKIPPED: not run under mvd-sshd-run");
  process.exit(SKIP);
}
const password = readFileSync(env.MVD_SSHD_PASSWORD_FILE, "utf8").trim();
if (password === "") {
  console.log("SKIPPED: the fixture checks no password here (not root)");
  process.exit(SKIP);
}

// The package tools of the server: apt-get records what it installs and
// dpkg -s finds it afterwards.
const state = mkdtempSync(join(tmpdir(), "mvd-server-page-"));
chmodSync(state, 0o777);
function stub(name, body) {
  const path = join(env.MVD_SSHD_STUBS, name);
  writeFileSync(path, `#!/bin/sh\n${body}\n`);
  chmodSync(path, 0o755);
}
stub("apt-get", `case "$1" in\n  update) echo 'Reading package lists...';;\n  install) shift 2; [ "$1" = -- ] && shift; for n; do echo "$n" >> ${state}/installed; done;;\n  *) exit 100;;\nesac`);
stub(
  "dpkg",
  `if [ "$1" = -s ] && grep -qx "$2" ${state}/installed 2>/dev/null; then echo "Package: $2"; echo 'Status: install ok installed'; exit 0; fi\necho "dpkg-query: package '$2' is not installed" >&2; exit 1`,
);

const profilesFile = (dataDir) => join(dataDir, "ssh-profiles.json");
function storedProfiles(dataDir) {
  const value = JSON.parse(readFileSync(profilesFile(dataDir), "utf8"));
  return Array.isArray(value) ? value : value.profiles;
}

const notice = (page) => page.textContent("#sshNotice");
const card = (name) => `.ssh-card:has(.ssh-card-name:text-is(${JSON.stringify(name)}))`;

async function openServerSettings(page) {
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="server"]');
  await page.waitForSelector("#sshName", { state: "visible" });
}

async function run(session) {
  const { page, address, dataDir } = session;
  const dialogs = [];
  let acceptDialog = true;
  page.on("dialog", (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() });
    void (acceptDialog ? dialog.accept() : dialog.dismiss());
  });
  await page.goto(address);
  await page.waitForFunction(() => document.documentElement.dataset.background === "complete", null, { timeout: 45000 });
  await openServerSettings(page);

  // A key profile, saved with the port field emptied.
  await page.fill("#sshName", "Fixture");
  await page.fill("#sshHost", env.MVD_SSHD_HOST);
  await page.fill("#sshPort", "");
  await page.fill("#sshUser", env.MVD_SSHD_USER);
  assert.equal(await page.inputValue("#sshAuth"), "key");
  assert.equal(await page.textContent("#sshSecretLabel"), "Phrase secrète de la clé");
  await page.click("#sshChooseKey");
  await waitFor(async () => (await page.inputValue("#sshKeyPath")) === env.MVD_SSHD_KEY, 30000, "the key path from the file dialog");
  await page.fill("#sshRoot", env.MVD_SSHD_REMOTE_TREE);
  await page.click("#sshSave");
  await textBecomes(page, "#sshNotice", "Connexion enregistrée.");
  let [stored] = storedProfiles(dataDir);
  assert.equal(stored.port, 22);
  assert.equal(stored.key_path, env.MVD_SSHD_KEY);
  const id = stored.id;
  await page.waitForSelector(`${card("Fixture")} .ssh-card-state:text-is("Déconnecté")`);

  // "Modifier": the fixture's port. The view has no key path, so a key
  // profile saved without choosing the file again is refused and the form
  // keeps what was typed.
  await page.click(`${card("Fixture")} [data-ssh-edit]`);
  assert.equal(await page.inputValue("#sshName"), "Fixture");
  assert.equal(await page.inputValue("#sshKeyPath"), "");
  await page.fill("#sshPort", env.MVD_SSHD_PORT);
  await page.click("#sshSave");
  await textBecomes(page, "#sshNotice", "Le profil SSH est incomplet.");
  assert.equal(await page.inputValue("#sshPort"), env.MVD_SSHD_PORT);
  assert.equal(storedProfiles(dataDir)[0].port, 22);
  await page.click("#sshChooseKey");
  await waitFor(async () => (await page.inputValue("#sshKeyPath")) === env.MVD_SSHD_KEY, 30000, "the key path again");
  await page.click("#sshSave");
  await textBecomes(page, "#sshNotice", "Connexion enregistrée.");
  [stored] = storedProfiles(dataDir);
  assert.deepEqual([stored.id, stored.port, stored.key_path], [id, Number(env.MVD_SSHD_PORT), env.MVD_SSHD_KEY]);

  // "Tester": the fingerprint is asked about and approved.
  await page.click(`${card("Fixture")} [data-ssh-test]`);
  await waitFor(() => dialogs.length === 1, 30000, "the trust question");
  assert.deepEqual(dialogs[0], { type: "confirm", message: `Empreinte du serveur\n${env.MVD_SSHD_FINGERPRINT}` });
  await waitFor(() => storedProfiles(dataDir)[0].trusted_fingerprint === env.MVD_SSHD_FINGERPRINT, 30000, "the trusted fingerprint");
  // The trust is stored before the test's connection ends and answers.
  await waitFor(async () => (await notice(page)).includes(`Empreinte du serveur ${env.MVD_SSHD_FINGERPRINT}`), 60000, "the test's notice")
    .catch(async (e) => assert.fail(`${e.message}: ${await notice(page)}`));
  await page.waitForSelector(`${card("Fixture")} .ssh-card-state:text-is("Déconnecté")`);
  // Once trusted, a test asks nothing more.
  await page.click(`${card("Fixture")} [data-ssh-test]`);
  await waitFor(async () => (await notice(page)).startsWith("Connexion vérifiée."), 30000, "the second test");
  assert.equal(dialogs.length, 1);

  await page.click(`${card("Fixture")} [data-ssh-connect]`);
  await page.waitForSelector(`${card("Fixture")} .ssh-card-state:text-is("Connecté")`, { timeout: 30000 });
  await page.waitForSelector(`${card("Fixture")} [data-ssh-connect]:text-is("Déconnecter")`);

  // The remote workspace, in the header, the local storage and the chat.
  await page.click(`${card("Fixture")} [data-ssh-use]`);
  await textBecomes(page, "#workspaceName", "Distant · Fixture");
  await textBecomes(page, "#workspacePath", "Connecté");
  assert.equal(await page.evaluate(() => localStorage.getItem("mvd.workspace")), `ssh:${id}`);
  await waitFor(
    async () => {
      const reply = await bridgeCall(page, "conversations_load");
      const chats = reply.value?.conversations ?? [];
      return chats.find((c) => c.id === reply.value.active_id)?.workspace === `ssh:${id}`;
    },
    60000,
    "the conversation's workspace",
  );
  await page.waitForSelector("#serverPanel", { state: "visible" });

  // The snapshot from the real server.
  await page.click("[data-ssh-inspect]");
  await waitFor(async () => (await page.textContent("#serverSnapshot")).startsWith("Système "), 60000, "the snapshot");
  const snapshot = (await page.textContent("#serverSnapshot")).split("\n");
  assert.equal(snapshot.length, 9, snapshot.join("\n"));
  // Whatever system the machine runs; a certified one reads "Debian 12 · x86_64".
  assert.match(snapshot[0], /^Système \S/);
  assert.equal(snapshot[1], `Utilisateur ${env.MVD_SSHD_USER}`);
  assert.match(snapshot[2], /^Mémoire \d+,\d Go \/ \d+,\d Go$/);
  assert.equal(snapshot[8], "Pare-feu du fournisseur : inconnu");
  await page.screenshot({ path: join(args.artifacts, "server-snapshot.png"), fullPage: true });

  // "Installer" git: the box, the sudo prompt, the password sent once.
  await page.fill("#adminPackages", "git");
  await page.click('[data-admin-action="install_packages"]');
  await page.waitForSelector("#adminConfirm", { state: "visible" });
  const body = await page.textContent("#adminConfirmBody");
  assert.ok(body.startsWith("Serveur\nFixture\nInstallation de 1"), body);
  assert.ok(body.split("\n").includes("git"), body);
  assert.equal(await page.isVisible("#adminSudo"), false);
  await page.click("[data-admin-confirm]");
  await textBecomes(page, "#sshNotice", "Autorisation sudo requise", 60000);
  await page.waitForSelector("#adminSudo", { state: "visible" });

  // "Annuler", then a new preview: the sudo block is still there.
  await page.fill("#adminSudoPassword", password);
  await page.click("[data-admin-cancel]");
  assert.equal(await page.inputValue("#adminSudoPassword"), "");
  await page.waitForSelector("#adminConfirm", { state: "hidden" });
  await page.click('[data-admin-action="install_packages"]');
  await page.waitForSelector("#adminConfirm", { state: "visible" });
  assert.equal(await page.isVisible("#adminSudo"), true);
  await page.screenshot({ path: join(args.artifacts, "server-sudo.png"), fullPage: true });

  await page.fill("#adminSudoPassword", password);
  await page.click("[data-admin-confirm]");
  assert.equal(await page.inputValue("#adminSudoPassword"), "");
  await textBecomes(page, "#sshNotice", "Vérifié", 90000);
  assert.equal(await page.isVisible("#adminConfirm"), false);
  assert.equal(readFileSync(join(state, "installed"), "utf8"), "git\n");
  const traces = await page.evaluate(() => ({
    dom: document.documentElement.outerHTML,
    values: [...document.querySelectorAll("input")].map((i) => i.value).join("\n"),
    storage: JSON.stringify({ ...localStorage }),
  }));
  for (const [where, text] of Object.entries(traces)) assert.ok(!text.includes(password), `the sudo password is in the page's ${where}`);
  await page.waitForTimeout(1500);
  const conversations = join(dataDir, "conversations.json");
  if (existsSync(conversations)) assert.ok(!readFileSync(conversations, "utf8").includes(password), "the sudo password is in conversations.json");

  await page.click('[data-admin-action="refresh_packages"]');
  await page.waitForSelector("#adminConfirm", { state: "visible" });
  await page.click("[data-admin-forget]");
  await textBecomes(page, "#sshNotice", "Oublier le mot de passe sudo");
  await page.click("[data-admin-cancel]");

  // A hostile name is drawn as text and runs nothing.
  const hostile = "<img src=x onerror=alert(1)>";
  await page.fill("#sshName", hostile);
  await page.fill("#sshHost", "127.0.0.1");
  await page.fill("#sshPort", "");
  await page.fill("#sshUser", "u");
  await page.click("#sshSave");
  await textBecomes(page, "#sshNotice", "Connexion enregistrée.");
  await page.waitForSelector(card(hostile));
  assert.equal(await page.locator("#sshCards img").count(), 0);
  await page.screenshot({ path: join(args.artifacts, "server-cards.png"), fullPage: true });
  await page.click(`${card(hostile)} [data-ssh-delete]`);
  await page.waitForSelector(card(hostile), { state: "detached" });
  assert.equal(dialogs.length, 1, JSON.stringify(dialogs));

  // The server's key no longer matches the trusted one: the question says
  // so, and a refusal keeps the stored fingerprint.
  const other = "SHA256:" + "A".repeat(43);
  const profiles = JSON.parse(readFileSync(profilesFile(dataDir), "utf8"));
  const list = Array.isArray(profiles) ? profiles : profiles.profiles;
  list.find((p) => p.id === id).trusted_fingerprint = other;
  writeFileSync(profilesFile(dataDir), JSON.stringify(profiles));
  acceptDialog = false;
  await page.click(`${card("Fixture")} [data-ssh-test]`);
  await waitFor(() => dialogs.length === 2, 30000, "the changed-key question");
  assert.equal(dialogs[1].message, `L’identité du serveur a changé.\nEmpreinte du serveur\n${env.MVD_SSHD_FINGERPRINT}`);
  await page.waitForTimeout(500);
  assert.equal(storedProfiles(dataDir).find((p) => p.id === id).trusted_fingerprint, other);
  await page.screenshot({ path: join(args.artifacts, "server-changed-key.png"), fullPage: true });
}

let failed = false;
const session = await openPage({
  mvdIpc: args["mvd-ipc"],
  web: args.web,
  artifacts: args.artifacts,
  serveArgs: ["--dialog-answer", env.MVD_SSHD_KEY],
});
try {
  await run(session);
  if (session.problems.length > 0) assert.fail(session.problems.join("\n"));
} catch (error) {
  failed = true;
  console.error(error);
  await session.page.screenshot({ path: join(args.artifacts, "server-failure.png"), fullPage: true }).catch(() => {});
} finally {
  await session.close();
  rmSync(state, { recursive: true, force: true });
}
console.log(failed ? "page.ServerPanelInChromium: failed" : `page.ServerPanelInChromium: passed; screenshots in ${args.artifacts}`);
process.exit(failed ? 1 : 0);
