// The workbench's files tree over 20,000 paths six folders deep: building,
// sorting and filtering it against one sort of the same 20,000 names with a
// prepared French collator plus one filter pass, measured in the same run
// (target at most 2x). Also printed: one poll of the terminal dock with 16
// terminals and an unchanged pending list, which redraws the tab strip and
// leaves the approval cards as they are.
import { Window } from "happy-dom";
import { afterAll, bench, describe } from "vitest";
import { createTerminalDock } from "../../web/src/workspace/terminal-dock";
import { buildFileTree, filterPaths } from "../../web/src/workspace/workbench-files";

const WORDS = ["src", "lib", "Été", "photo", "module", "docs", "tests", "assets", "noyau", "outils"];

function paths(): string[] {
  const out: string[] = [];
  for (let i = 0; out.length < 20000; i += 1) {
    const parts: string[] = [];
    // Five folders, each level fanning out five ways (3,125 leaf folders).
    for (let d = 0, n = i; d < 5; d += 1, n = Math.floor(n / 5)) parts.push(`${WORDS[(n + d) % WORDS.length]}${n % 5}`);
    parts.push(`fichier${i}.ts`);
    out.push(parts.join("/"));
  }
  return out;
}

const PATHS = paths();
const NAMES = PATHS.map((p) => p.slice(p.lastIndexOf("/") + 1));
const compare = new Intl.Collator("fr", { numeric: true, sensitivity: "base" }).compare;

function ours(): number {
  const tree = buildFileTree(filterPaths(PATHS, "photo"));
  return tree.folders.length;
}

function reference(): number {
  const sorted = [...NAMES].sort(compare);
  const kept = PATHS.filter((p) => p.toLocaleLowerCase("fr").includes("photo"));
  return sorted.length + kept.length;
}

function median(fn: () => unknown, rounds: number): number {
  const times: number[] = [];
  for (let r = 0; r < rounds; r += 1) {
    const start = performance.now();
    fn();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)]!;
}

describe("files tree of 20,000 paths", () => {
  bench("build, sort and filter the tree", () => void ours());
  bench("one collator sort and one filter pass (reference)", () => void reference());
});

// A dock over a stand-in dispatcher: 16 terminals, nothing new to read, the
// same pending proposal every time.
async function dockPoll(): Promise<string> {
  // The page's document for the dock alone (the tree needs none).
  const window = new Window();
  const scope = globalThis as Record<string, unknown>;
  for (const name of ["window", "document", "HTMLElement", "Event", "requestAnimationFrame", "ResizeObserver", "MutationObserver", "getComputedStyle", "self"]) {
    if (scope[name] === undefined) scope[name] = name === "window" || name === "self" ? window : (window as unknown as Record<string, unknown>)[name];
  }
  scope["requestAnimationFrame"] = (fn: () => void) => setTimeout(fn, 0);
  const sessions = Array.from({ length: 16 }, (_, i) => ({
    id: `terminal-1-${i}`, workspace: "/p", shell: "bash", title: "Bash", running: i % 3 !== 0, exit_code: i % 3 === 0 ? 1 : null, pid: 100 + i,
  }));
  const pending = [{ id: "approval-1-1", workspace: "/p", command: "npm test", title: "Terminal", task_id: "t" }];
  const invoke = async (name: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    if (name === "workspace_terminal_list") return sessions;
    if (name === "workspace_terminal_pending") return pending;
    if (name === "workspace_terminal_read") {
      const session = sessions.find((s) => s.id === args["id"]);
      return { session, data: "", cursor: Number(args["cursor"] ?? 0), truncated: false };
    }
    return null;
  };
  const parent = document.createElement("div");
  document.body.append(parent);
  const dock = createTerminalDock(parent, () => "/p", invoke, () => undefined);
  dock.show();
  await dock.refresh();
  const card = parent.querySelector(".mvd-terminal-approval");
  const rounds = 41;
  const times: number[] = [];
  for (let r = 0; r < rounds; r += 1) {
    const start = performance.now();
    await dock.refresh();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  const kept = parent.querySelector(".mvd-terminal-approval") === card && card !== null;
  const tabs = parent.querySelectorAll(".mvd-terminal-tab").length;
  return `dock refresh and poll with ${tabs} terminals: ${times[20]!.toFixed(3)} ms (approval cards kept: ${kept ? "yes" : "no"})`;
}

afterAll(async () => {
  for (let i = 0; i < 5; i += 1) ours(), reference();
  const a = median(ours, 21);
  const b = median(reference, 21);
  const ratio = a / b;
  console.log(
    `workbench_tree: tree ${a.toFixed(3)} ms, reference ${b.toFixed(3)} ms, ratio ${ratio.toFixed(2)}x (target <= 2x: ${ratio <= 2 ? "met" : "not met"})`,
  );
  console.log(`workbench_tree: ${await dockPoll()}`);
}, 120000);
