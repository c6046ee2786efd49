import { describe, expect, test } from "vitest";
import { type TerminalSessionInfo, terminalFooter, terminalHeightFrom, terminalTabLabel } from "../../src/workspace/terminal-dock";
import { chatWidthFrom, hiddenCardsFrom, workbenchWantedFrom } from "../../src/workspace/workbench";
import { type FileTreeFolder, buildFileTree, filesStatus, filterPaths } from "../../src/workspace/workbench-files";
import { MemoryStorage } from "../memory-storage";

// The tree as nested names: folders as "name/" with their content.
function shape(folder: FileTreeFolder): unknown[] {
  return [...folder.folders.map((f) => ({ [`${f.name}/`]: shape(f) })), ...folder.files.map((f) => f.name)];
}

describe("terminal height from storage", () => {
  test.each([
    ["1000", 460],
    ["100", 140],
    ["300", 300],
    ["abc", 230],
    [null, 230],
    ["0", 230],
    ["", 230],
  ])("%s gives %d", (raw, want) => {
    expect(terminalHeightFrom(raw)).toBe(want);
  });
});

describe("chat width from storage", () => {
  test.each([
    ["80", 65],
    ["10", 25],
    ["52", 52],
    ["x", 40],
    ['"50"', 40],
    [null, 40],
  ])("%s gives %d", (raw, want) => {
    const store = new MemoryStorage(raw === null ? {} : { "mvd.ui.workbenchChatWidth": raw });
    expect(chatWidthFrom(store)).toBe(want);
  });

  test("wanted defaults to true; hidden cards drop non-strings", () => {
    expect(workbenchWantedFrom(new MemoryStorage())).toBe(true);
    expect(workbenchWantedFrom(new MemoryStorage({ "mvd.ui.workbenchVisible": "false" }))).toBe(false);
    expect(workbenchWantedFrom(new MemoryStorage({ "mvd.ui.workbenchVisible": "oui" }))).toBe(true);
    expect([...hiddenCardsFrom(new MemoryStorage({ "mvd.ui.hiddenModelCards": '["cpu",3,"gpu:0",null]' }))]).toEqual(["cpu", "gpu:0"]);
  });
});

describe("files tree", () => {
  // After dropping empty parts the last one is the file, "docs/" included.
  test("splits on both separators, drops empty parts, folders before files", () => {
    const tree = buildFileTree(["src\\app\\main.ts", "src//app/util.ts", "/README.md", "src/index.ts", "docs/", "a.txt"]);
    expect(shape(tree)).toEqual([{ "src/": [{ "app/": ["main.ts", "util.ts"] }, "index.ts"] }, "a.txt", "docs", "README.md"]);
    expect(tree.folders[0]?.folders[0]?.key).toBe("src/app");
    // The file keeps the listing's own path, by which it is opened.
    expect(tree.folders[0]?.folders[0]?.files[0]?.path).toBe("src\\app\\main.ts");
  });

  test("numbers by value, case and accents equal", () => {
    const tree = buildFileTree(["photo10.png", "photo9.png", "photo1.png", "zebre10.md", "Zèbre2.txt", "album/x"]);
    expect(shape(tree)).toEqual([{ "album/": ["x"] }, "photo1.png", "photo9.png", "photo10.png", "Zèbre2.txt", "zebre10.md"]);
    // Equal names keep the listing's order (the sort is stable).
    const equal = buildFileTree(["Été", "ete", "ETE"]).files.map((f) => f.name);
    expect(equal).toEqual(["Été", "ete", "ETE"]);
    expect(buildFileTree(["ETE", "Été", "ete"]).files.map((f) => f.name)).toEqual(["ETE", "Été", "ete"]);
  });

  test("a filter keeps matching paths, lower-cased the French way", () => {
    const paths = ["src/Été/Plan.md", "src/hiver/notes.txt", "docs/ÉTÉ.txt", "lib/plan.ts"];
    expect(filterPaths(paths, "  été ")).toEqual(["src/Été/Plan.md", "docs/ÉTÉ.txt"]);
    expect(filterPaths(paths, "PLAN")).toEqual(["src/Été/Plan.md", "lib/plan.ts"]);
    expect(filterPaths(paths, "   ")).toEqual(paths);
    // Every folder on the way to a match is in the filtered tree.
    expect(shape(buildFileTree(filterPaths(paths, "plan")))).toEqual([{ "lib/": ["plan.ts"] }, { "src/": [{ "Été/": ["Plan.md"] }] }]);
  });

  test.each([
    [0, true, false, "Aucun résultat"],
    [0, true, true, "Aucun résultat"],
    [1, false, false, "1 fichier"],
    [3, true, true, "3 fichiers · liste partielle"],
    [3, false, false, "3 fichiers"],
  ])("status of %d files (filter %s, truncated %s)", (count, filtered, truncated, want) => {
    expect(filesStatus(count, filtered, truncated)).toBe(want);
  });
});

describe("terminal footer and tab", () => {
  const base: TerminalSessionInfo = { id: "t", workspace: "/p", shell: "bash", title: "Bash", running: true, exit_code: null, pid: 42 };
  test.each([
    [base, "Terminal actif · /home/moi/site", "Bash"],
    [{ ...base, running: false, exit_code: 137 }, "Terminal arrêté · code 137 · /home/moi/site", "Bash · arrêté"],
    [{ ...base, running: false, exit_code: 0 }, "Terminal arrêté · code 0 · /home/moi/site", "Bash · arrêté"],
    [{ ...base, running: false, exit_code: null }, "Terminal arrêté · /home/moi/site", "Bash · arrêté"],
  ])("%#", (info, footer, tab) => {
    expect(terminalFooter(info, "/home/moi/site")).toBe(footer);
    expect(terminalTabLabel(info)).toBe(tab);
  });
});
