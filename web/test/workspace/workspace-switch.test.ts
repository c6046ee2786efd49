// The workspace switch with the native side stubbed: what it refuses
// before asking, what it refuses after, and what it keeps.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../memory-storage";

const native = vi.hoisted(() => ({
  calls: [] as Array<[string, unknown]>,
  answer: (_args: unknown): Promise<unknown> => Promise.resolve({}),
}));
vi.mock("../../src/shell/ipc", () => ({
  invokeCommand: (name: string, args: unknown) => {
    native.calls.push([name, args]);
    return native.answer(args);
  },
}));

const storage = new MemoryStorage();
(globalThis as Record<string, unknown>)["localStorage"] = storage;
(globalThis as Record<string, unknown>)["document"] = { getElementById: () => null };

const { changeWorkspace, NOT_ABSOLUTE_TEXT, BUSY_TEXT, CONTEXT_CHANGED_TEXT } = await import("../../src/workspace/workspace");
const { pageState } = await import("../../src/shell/state");
const { activeConversation } = await import("../../src/chat/conversations");

const OVERVIEW = { root: "/srv/app", files: [], manifests: [], truncated: false };

beforeEach(() => {
  native.calls.length = 0;
  native.answer = () => Promise.resolve(OVERVIEW);
  pageState.workspace = "";
  pageState.workspaceOverview = null;
  pageState.sending = false;
  storage.items.clear();
});

describe("changeWorkspace", () => {
  it("adopts a folder that the overview accepts", async () => {
    await changeWorkspace(' "/srv/app" ');
    expect(native.calls).toEqual([["workspace_overview", { path: "/srv/app" }]]);
    expect(pageState.workspace).toBe("/srv/app");
    expect(pageState.workspaceOverview).toEqual(OVERVIEW);
    expect(storage.getItem("mvd.workspace")).toBe("/srv/app");
    expect(activeConversation().workspace).toBe("/srv/app");
  });

  it.each(["relative/dir", "C:\\Projets", "", "  "])("refuses %j without asking", async (path) => {
    await expect(changeWorkspace(path)).rejects.toThrow(NOT_ABSOLUTE_TEXT);
    expect(native.calls).toEqual([]);
    expect(pageState.workspace).toBe("");
  });

  it("refuses while a message is being sent", async () => {
    pageState.sending = true;
    await expect(changeWorkspace("/srv/app")).rejects.toThrow(BUSY_TEXT);
    expect(native.calls).toEqual([]);
  });

  it("keeps nothing when the overview fails", async () => {
    native.answer = () => Promise.reject("Le workspace sélectionné n'est pas un dossier.");
    await expect(changeWorkspace("/srv/app/README.md")).rejects.toBe("Le workspace sélectionné n'est pas un dossier.");
    expect(pageState.workspace).toBe("");
    expect(storage.getItem("mvd.workspace")).toBeNull();
  });

  it("refuses when a task started or the folder changed meanwhile", async () => {
    native.answer = () => {
      pageState.sending = true;
      return Promise.resolve(OVERVIEW);
    };
    await expect(changeWorkspace("/srv/app")).rejects.toThrow(CONTEXT_CHANGED_TEXT);
    pageState.sending = false;
    native.answer = () => {
      pageState.workspace = "/elsewhere";
      return Promise.resolve(OVERVIEW);
    };
    await expect(changeWorkspace("/srv/app")).rejects.toThrow(CONTEXT_CHANGED_TEXT);
    expect(pageState.workspace).toBe("/elsewhere");
    expect(storage.getItem("mvd.workspace")).toBeNull();
  });

  it("asks nothing for the current folder", async () => {
    pageState.workspace = "/srv/app";
    await changeWorkspace("/srv/app");
    expect(native.calls).toEqual([]);
  });
});
