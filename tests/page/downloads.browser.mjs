// The download panels in Chromium over the real dispatcher, with the hub
// stand-in (mvd-hub-peer, MVD_HF_HUB_URL) and the Ollama stand-in on its
// fixed port: a trickled download shows "Téléchargement…", then, stalled,
// "En attente de données" with "Réessayer", is cancelled
// ("Annulé", "Reprendre") and resumed with a Range request to "Terminé",
// and the Installed tab lists it; another cancelled download's partial file
// is removed with its line's "Supprimer"; a CDN body with a flipped byte ends on the
// digest failure, whose "Réessayer" starts the same file again; a hub that
// redirects past the limit is said in French, its words folded beneath; a damaged copy at a file's place is set aside, the
// download goes on and the panel says so; the explore search sends nothing
// for one letter, lists rows for two, "Fichiers" groups the files and "Installer" downloads one,
// its line showing the download and "Annuler" while it runs;
// a hub id holding markup stays text; an uninstall confirmed removes the
// model from the list; two catalog models whose projectors share one name
// each install with their own projector, bound natively; the Ollama panel
// pulls to "Terminé".
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { answerIpc, bridgeCall, clickReaching, openPage, parseArgs, textBecomes, waitFor, watchIpc } from "./browser.mjs";
import { foldedFailure } from "./page-checks.mjs";

const args = parseArgs(process.argv.slice(2));
const scratch = mkdtempSync(join(tmpdir(), "mvd-downloads-page-"));
const record = join(scratch, "hub.jsonl");

// GGUF files as far as the download checks read them: the magic, then bytes.
function gguf(path, size) {
  const body = Buffer.alloc(size, 7);
  body.write("GGUF", 0, "ascii");
  writeFileSync(path, body);
}
const modelRepo = join(scratch, "model");
const badRepo = join(scratch, "bad");
mkdirSync(modelRepo);
mkdirSync(badRepo);
// Large enough that the received bytes are published before the stall.
gguf(join(modelRepo, "model.gguf"), 160_000_000);
gguf(join(modelRepo, "model-Q8_0.gguf"), 30_000);
// A large file that costs no disk in the hub's folder: its header, then a hole.
const partialRepo = join(scratch, "partial");
mkdirSync(partialRepo);
writeFileSync(join(partialRepo, "partial.gguf"), "GGUF");
truncateSync(join(partialRepo, "partial.gguf"), 160_000_000);
gguf(join(modelRepo, "mmproj-model-f16.gguf"), 20_000);
gguf(join(badRepo, "bad.gguf"), 30_000);
gguf(join(badRepo, "kept.gguf"), 30_000);
// Two catalog models whose repositories ship their projector under one name.
const visionRepos = ["owner/vis", "other/vis"].map((id) => {
  const dir = join(scratch, id.replace("/", "-"));
  mkdirSync(dir);
  gguf(join(dir, "vis-Q4_K_M.gguf"), 30_000);
  gguf(join(dir, "mmproj-F16.gguf"), 20_000);
  return [id, dir];
});
const catalogModel = (id, repository) => ({
  catalog_id: id,
  display_name: `Vision ${id}`,
  repository,
  selected_file: "vis-Q4_K_M.gguf",
  selected_quant: "Q4_K_M",
  selected_bytes: 30_000,
  companion_file: "mmproj-F16.gguf",
  companion_bytes: 20_000,
  candidate_roles: ["vision"],
  installed: false,
  missing_bytes: 50_000,
  fit: "good",
  in_catalog: true,
  variants: [{ file: "vis-Q4_K_M.gguf", quant: "Q4_K_M", bytes: 30_000, fit: "good", installed: false, installed_path: "" }],
});
const catalogView = { models: [catalogModel("vis-a", "owner/vis"), catalogModel("vis-b", "other/vis")], profiles: [], free_disk_bytes: 1e12, storage_root: "" };

const peers = [];
function startPeer(program, peerArgs) {
  const child = spawn(program, peerArgs, { stdio: ["pipe", "pipe", "pipe"] });
  peers.push(child);
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const address = new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(out.split("\n")[0].trim());
    });
    child.on("exit", (code) => reject(new Error(`${program} exited with ${code}: ${err}`)));
    setTimeout(() => reject(new Error(`${program}: no address within 120 s`)), 120000);
  });
  return { child, address };
}
function stopPeers() {
  for (const p of peers) {
    try {
      p.stdin.end();
      p.kill("SIGKILL");
    } catch {}
  }
}

const hub = startPeer(args["hub-peer"], [
  "--repo", `owner/model=${modelRepo}`,
  "--repo", `owner/bad=${badRepo}`,
  "--repo", `owner/partial=${partialRepo}`,
  ...visionRepos.flatMap(([id, dir]) => ["--repo", `${id}=${dir}`]),
  "--record", record,
  "--fault", "stall-after owner/model/model.gguf 120000000",
]);
const ollama = startPeer(args["http-peer"], ["--stand-in", "ollama"]);
let session = null;

// The first file under `root` whose path ends with `tail`.
function findFile(root, tail) {
  for (const entry of readdirSync(root, { withFileTypes: true })) {
    const path = join(root, entry.name);
    if (entry.isDirectory()) {
      const found = findFile(path, tail);
      if (found) return found;
    } else if (path.endsWith(tail)) return path;
  }
  return null;
}

const hubRequests = () =>
  existsSync(record)
    ? readFileSync(record, "utf8")
        .split("\n")
        .filter((l) => l !== "")
        .map((l) => JSON.parse(l))
    : [];

async function run() {
  process.env.MVD_HF_HUB_URL = await hub.address;
  await ollama.address;
  session = await openPage({ mvdIpc: args["mvd-ipc"], web: args.web, artifacts: args.artifacts });
  const { page, address, problems } = session;
  let hostile = false;
  const calls = await watchIpc(page, {
    // The window's question before a partial file is removed: yes.
    "dialog:message": (route) => answerIpc(route, true),
    model_catalog_view: (route) => answerIpc(route, catalogView),
    hf_explore: (route) =>
      hostile
        ? answerIpc(route, [{ repository: 'evil/<img src=x onerror="window.__hit=1">', kind: "text", status: "Non testé" }])
        : route.continue(),
  });
  const statusText = () => page.textContent("#hfDownloadStatus");
  const shot = (name) => page.locator("#view-library").screenshot({ path: join(args.artifacts, name) });

  await page.goto(address);
  await page.waitForSelector(".app-shell");
  await page.waitForFunction(() => document.documentElement.dataset.interactive === "true");
  await page.click('.nav-btn[data-view="library"]');
  // The download form of a hub file belongs to the Explorer tab.
  await page.click('[data-library="explore"]');
  await page.click("#hfAdvancedInstall summary");

  // A trickled download, cancelled, then resumed from its partial file.
  await page.fill("#hfRepoInput", "owner/model");
  await page.fill("#hfFileInput", "model.gguf");
  // The Explorer tab's hub region can still move the form as it is drawn.
  await clickReaching(page, "#hfDownloadBtn", "#hfDownloadBtn");
  await waitFor(async () => (await statusText()).startsWith("Téléchargement…"), 60000, "the download line");
  await waitFor(async () => /[1-9][\d,]* Mo \/ 160,0 Mo/.test(await page.textContent("#downloadProgress")), 60000, "the progress panel");
  await shot("download-progress.png");
  // The hub stops sending: after 15 s without data the line says so, drops
  // its speed and time left, and offers to try again.
  await waitFor(async () => (await statusText()).startsWith("En attente de données — "), 60000, "the stalled line");
  await page.waitForSelector("#downloadProgress button.download-retry");
  assert.equal(await page.locator("#downloadProgress .download-progress-eta").count(), 0);
  assert.doesNotMatch(await page.textContent("#downloadProgress .download-progress-line"), /Mo\/s/);
  await shot("download-stalled.png");
  await page.click("#hfCancelBtn");
  await waitFor(async () => (await statusText()).startsWith("Annulé"), 30000, "the cancelled line");
  await page.waitForSelector("#downloadProgress button.download-resume");
  // The stall goes; the flipped byte of the other repository comes.
  hub.child.stdin.write("clear\nflip-byte owner/bad/bad.gguf 100\n");
  // The cancelled task may still be ending: a start meanwhile answers it.
  await waitFor(async () => {
    if ((await page.locator("#downloadProgress button.download-resume").count()) > 0) await page.click("#downloadProgress button.download-resume");
    return (await statusText()).startsWith("Terminé");
  }, 120000, "the resumed download ends");
  const ranges = hubRequests()
    .filter((r) => r.server === "cdn")
    .flatMap((r) => (r.headers ?? []).filter(([k]) => k.toLowerCase() === "range").map(([, v]) => v));
  assert.ok(ranges.some((r) => /^bytes=[1-9]\d*-$/.test(r)), JSON.stringify(ranges));
  await page.click('[data-library="installed"]');
  await waitFor(async () => (await page.locator("#modelStorage .stored-model-name").allTextContents()).includes("model"), 30000, "the installed model, by its name");
  await shot("download-installed.png");

  // A cancelled download's partial file is removed from its own line.
  await page.click('[data-library="explore"]');
  hub.child.stdin.write("stall-after owner/partial/partial.gguf 100000000\n");
  await page.fill("#hfRepoInput", "owner/partial");
  await page.fill("#hfFileInput", "partial.gguf");
  await clickReaching(page, "#hfDownloadBtn", "#hfDownloadBtn");
  // The panel still shows the last download's end until this one's first
  // bytes: its own name, then its progress.
  await waitFor(async () => {
    const panel = await page.textContent("#downloadProgress");
    return panel.startsWith("partial.gguf") && /[1-9][\d,]* Mo \/ 160,0 Mo/.test(panel);
  }, 60000, "the partial's progress");
  await page.click("#hfCancelBtn");
  await page.waitForSelector("#downloadProgress button.download-remove-partial");
  const partialBytes = async () => (await bridgeCall(page, "model_download_partial", { repository: "owner/partial", file: "partial.gguf" })).value;
  assert.ok((await partialBytes()) > 0, "the partial file on disk");
  await shot("download-cancelled-partial.png");
  // The cancelled task may still be ending: its removal is refused meanwhile.
  const removal = "#downloadProgress button.download-remove-partial";
  await waitFor(async () => {
    if ((await page.locator(removal).count()) > 0) {
      await page.click(removal);
      // Its answer: the button back, or gone with the file.
      await page.waitForFunction((removal) => document.querySelector(removal)?.disabled !== true, removal);
    }
    return (await page.evaluate(() => document.querySelector("#downloadProgress .download-progress-partial")?.textContent ?? "")) === "Téléchargement interrompu supprimé.";
  }, 60000, "the partial removed");
  assert.equal(await partialBytes(), 0);
  assert.deepEqual(await page.locator("#downloadProgress button").allTextContents(), [], "nothing left to resume or remove");
  assert.ok(calls.some((c) => c.cmd === "dialog:message"), "the removal was asked first");
  await shot("download-partial-removed.png");

  // A body that does not match its digest.
  await page.click('[data-library="explore"]');
  await page.fill("#hfRepoInput", "owner/bad");
  await page.fill("#hfFileInput", "bad.gguf");
  await page.click("#hfDownloadBtn");
  await waitFor(async () => (await statusText()).startsWith("Vérification du fichier : l’empreinte ne correspond pas."), 30000, "the digest failure");
  // A failed line offers "Réessayer", which starts the same file again.
  const badStarts = () => calls.filter((c) => c.cmd === "model_download_start" && c.args.file === "bad.gguf").length;
  const startsBefore = badStarts();
  await page.click("#downloadProgress button.download-retry");
  await waitFor(() => badStarts() === startsBefore + 1, 30000, "the retried start");
  assert.deepEqual(calls.filter((c) => c.cmd === "model_download_start").at(-1).args, { repository: "owner/bad", file: "bad.gguf" });
  // The hub may send the flipped byte once or each time: the retried file ends either way.
  await waitFor(async () => /^(Vérification du fichier|Terminé)/.test(await statusText()), 30000, "the retried download's end");

  // A hub that redirects past the limit: the panel says it in French, the
  // policy's words folded under "Détails techniques", out of the line.
  hub.child.stdin.write("clear\nredirect-chain owner/model/model-Q8_0.gguf 4\n");
  await page.fill("#hfRepoInput", "owner/model");
  await page.fill("#hfFileInput", "model-Q8_0.gguf");
  await page.click("#hfDownloadBtn");
  const tooMany = "Le hub a renvoyé le téléchargement d’adresse en adresse plus de trois fois : le téléchargement est arrêté.";
  await waitFor(async () => (await statusText()).startsWith(tooMany), 30000, "the redirect limit's line");
  assert.doesNotMatch(await statusText(), /redirect/);
  const refusal = await page.$eval("#downloadProgress .download-progress-error", foldedFailure);
  assert.deepEqual(refusal, { sentence: tooMany, open: false, summary: "Détails techniques", details: "redirect limit", drawn: false });
  await shot("download-redirect-limit.png");
  hub.child.stdin.write("clear\n");
  await page.fill("#hfRepoInput", "owner/bad");

  // A damaged copy at the place of a file is set aside: the download goes on
  // and the panel says where the old file went.
  const installed = findFile(dirname(session.dataDir), join("owner", "model", "model.gguf"));
  assert.ok(installed, "the installed model on disk");
  const kept = join(dirname(dirname(dirname(installed))), "owner", "bad", "kept.gguf");
  mkdirSync(dirname(kept), { recursive: true });
  const damaged = Buffer.alloc(30_000, 9);
  damaged.write("GGUF", 0, "ascii");
  writeFileSync(kept, damaged);
  await page.fill("#hfFileInput", "kept.gguf");
  await page.click("#hfDownloadBtn");
  await waitFor(async () => (await statusText()).startsWith("Terminé"), 60000, "the download past the damaged copy");
  assert.equal(
    await page.textContent("#downloadProgress .download-progress-notice"),
    "Le fichier « kept.gguf » déjà présent n’était pas la copie vérifiée du modèle : il a été mis de côté sous le nom « kept.gguf.replaced », et le modèle a été téléchargé.",
  );
  assert.deepEqual(readFileSync(`${kept}.replaced`), damaged);
  assert.notDeepEqual(readFileSync(kept), damaged);

  // The explore search and a repository's files.
  await page.click('[data-library="explore"]');
  const searches = () => calls.filter((c) => c.cmd === "hf_explore").length;
  // A one-letter search clears the list without asking the hub; the mark
  // left in the list goes once it ran.
  await page.evaluate(() => document.getElementById("hfModelList").append(Object.assign(document.createElement("i"), { id: "beforeSearch" })));
  await page.fill("#catalogSearch", "m");
  await page.waitForSelector("#beforeSearch", { state: "detached" });
  assert.equal(searches(), 0);
  await page.fill("#catalogSearch", "mo");
  await page.waitForSelector('#hfModelList .hub-row[data-repository="owner/model"]');
  assert.equal(await page.textContent('#hfModelList .hub-row[data-repository="owner/model"] .hub-row-name'), "model");
  await page.click('#hfModelList .hub-row[data-repository="owner/model"] .hub-row-files');
  await page.waitForSelector("#hfModelList .hub-group");
  assert.deepEqual(await page.locator("#hfModelList .hub-group-name").allTextContents(), ["model"]);
  const lines = await page.$$eval("#hfModelList .hub-file", (items) =>
    items.map((i) => [i.querySelector(".hub-file-quant").textContent, i.querySelector(".hub-file-state").textContent]),
  );
  assert.deepEqual(lines, [
    ["Q8_0", "Non installé"],
    ["GGUF", "Installé"],
  ]);
  // The installed file is used, the other installed.
  assert.deepEqual(await page.locator("#hfModelList .hub-file button").allTextContents(), ["Installer", "Utiliser"]);
  // Sizes in French, each on one line however narrow the card.
  const sizes = await page.$$eval("#hfModelList .hub-file-size", (nodes) =>
    nodes.map((n) => {
      const range = document.createRange();
      range.selectNodeContents(n);
      return [n.textContent, new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size];
    }),
  );
  assert.deepEqual(sizes, [
    ["~30 Ko", 1],
    ["~0,2 Go", 1],
  ]);
  await shot("hub-listing.png");
  // While its download runs, the file's line shows it and offers to stop it.
  const q8 = '#hfModelList .hub-file[data-file="model-Q8_0.gguf"]';
  hub.child.stdin.write("stall-after owner/model/model-Q8_0.gguf 10000\n");
  await page.click(`${q8} .hub-file-install`);
  await waitFor(async () => /^Téléchargement…( · \d+ %)?$/.test(await page.textContent(`${q8} .hub-file-state`)), 30000, "the download on its line");
  assert.deepEqual(await page.locator(`${q8} button`).allTextContents(), ["Annuler"]);
  await shot("hub-listing-downloading.png");
  await page.click(`${q8} .hub-file-cancel`);
  await waitFor(async () => (await page.textContent(`${q8} .hub-file-state`)) === "Non installé", 30000, "the line once cancelled");
  assert.deepEqual(await page.locator(`${q8} button`).allTextContents(), ["Installer"]);
  hub.child.stdin.write("clear\n");
  await page.click(`${q8} .hub-file-install`);
  await waitFor(async () => (await statusText()).startsWith("Terminé"), 30000, "the listed file installed");
  await waitFor(async () => (await page.textContent('#hfModelList .hub-file[data-file="model-Q8_0.gguf"] .hub-file-state')) === "Installé", 30000, "its mark");

  // The hub's own search field: its rows open their files too.
  await page.fill("#librarySearch", "mo");
  await page.click('#librarySearchResults .library-search-row[data-repository="owner/model"] .library-search-files');
  await waitFor(async () => (await page.locator("#hfModelList .hub-group-name").allTextContents()).join() === "model", 30000, "the files of the row");
  await page.fill("#librarySearch", "");

  // A hub id holding markup.
  await page.click("#hfModelList .hub-listing-back");
  hostile = true;
  await page.fill("#catalogSearch", "evil");
  const hostileName = '<img src=x onerror="window.__hit=1">';
  await waitFor(async () => (await page.locator("#hfModelList .hub-row-name").allTextContents()).join() === hostileName, 30000, "the hostile row");
  assert.equal(await page.locator("#hfModelList img").count(), 0);
  assert.equal(await page.evaluate(() => window.__hit), undefined);

  // The uninstall from the Installed tab.
  await page.click('[data-library="installed"]');
  const row = page.locator("#modelStorage .stored-model", { hasText: "model-Q8_0.gguf" });
  await row.locator(".stored-model-uninstall").click();
  assert.equal(await row.locator(".stored-model-confirm p").textContent(), "Le fichier du modèle sera supprimé du disque.");
  await row.locator(".stored-model-confirm-btn").click();
  await waitFor(async () => {
    const names = await page.locator("#modelStorage .stored-model-name").allTextContents();
    return names.includes("model") && !names.includes("model Q8 0");
  }, 30000, "the uninstalled model gone from the list");

  // Each catalog model installs with its own projector and the pair is bound.
  await page.click('[data-library="foryou"]');
  await page.fill("#catalogSearch", "");
  const bound = () => calls.filter((c) => c.cmd === "model_projector_associate").length;
  for (const [i, id] of ["vis-a", "vis-b"].entries()) {
    await page.click(`#modelList [data-install-model="${id}"]`);
    await waitFor(async () => bound() === i + 1 && (await page.textContent("#catalogQueue")).includes("Installé"), 30000, `the queue of ${id}`);
  }
  const starts = calls.filter((c) => c.cmd === "model_download_start").map((c) => `${c.args.repository}/${c.args.file}`);
  assert.deepEqual(starts.slice(-4), ["owner/vis/vis-Q4_K_M.gguf", "owner/vis/mmproj-F16.gguf", "other/vis/vis-Q4_K_M.gguf", "other/vis/mmproj-F16.gguf"]);
  const bindingsFile = join(session.dataDir, "model-companions.json");
  const bindings = () => {
    try {
      return JSON.stringify(JSON.parse(readFileSync(bindingsFile, "utf8")));
    } catch {
      return "";
    }
  };
  for (const owner of ["owner", "other"]) {
    const pair = calls.find((c) => c.cmd === "model_projector_associate" && c.args.modelPath.includes(`/${owner}/`) && c.args.modelPath.endsWith("vis-Q4_K_M.gguf"));
    assert.ok(pair !== undefined, `a binding asked for ${owner}`);
    assert.equal(pair.args.projectorPath, pair.args.modelPath.replace("vis-Q4_K_M.gguf", "mmproj-F16.gguf"));
    const stored = JSON.stringify({ model_path: pair.args.modelPath, projector_path: pair.args.projectorPath });
    await waitFor(() => bindings().includes(stored), 60000, `the binding of ${owner} stored`).catch((e) => assert.fail(`${e.message}: ${bindings()}`));
  }

  // The Ollama panel of the runtime settings.
  await page.click('.nav-btn[data-view="settings"]');
  await page.click('[data-settings-tab="runtime"]');
  await page.waitForFunction(() => [...(document.querySelector("#runtimeSelect")?.options ?? [])].some((o) => o.value === "ollama"));
  await page.selectOption("#runtimeSelect", "ollama");
  await page.waitForSelector("#modelAcquireFields", { state: "visible", timeout: 45000 });
  await page.click("#modelAcquireBtn");
  await textBecomes(page, "#modelAcquireStatus", "Identifiant de modèle refusé");
  await page.fill("#modelAcquireInput", "llama3.2");
  await page.click("#modelAcquireBtn");
  await textBecomes(page, "#modelAcquireStatus", "Terminé", 30000);
  await page.locator("#modelAcquireFields").screenshot({ path: join(args.artifacts, "acquire.png") });
  assert.deepEqual(problems, []);
}

let failed = false;
try {
  await run();
  console.log("downloads page: ok");
} catch (error) {
  failed = true;
  console.error(error);
  await session?.page.screenshot({ path: join(args.artifacts, "downloads-failure.png") }).catch(() => {});
} finally {
  await session?.close();
  stopPeers();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
