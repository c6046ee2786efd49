// @vitest-environment happy-dom
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import type { ProjectSidebarHost } from "../../src/shell/page-functions";
import {
  CHAT_KEY_PREFIX,
  type Project,
  type ProjectList,
  chatToOpen,
  createSaveQueue,
  mountProjectSidebar,
  sameWorkspace,
} from "../../src/workspace/projects-sidebar";
import type { PrefStore } from "../../src/shell/storage";

// The block redraws on an interval that lives as long as the page; here the
// page ends with the file, so each interval is ended before the test
// environment goes (a redraw after it found no window).
const intervals: unknown[] = [];
const realSetInterval = globalThis.setInterval;
beforeAll(() => {
  globalThis.setInterval = ((...args: Parameters<typeof setInterval>) => {
    const id = realSetInterval(...args);
    intervals.push(id);
    return id;
  }) as typeof setInterval;
});
afterAll(() => {
  for (const id of intervals) clearInterval(id as Parameters<typeof clearInterval>[0]);
  globalThis.setInterval = realSetInterval;
});

function project(id: string, chats: string[], workspace = "/home/a/proj"): Project {
  return { id, name: id, workspace, chats, notes: "" };
}

function memoryStore(entries: Record<string, string> = {}): PrefStore & { data: Map<string, string> } {
  const data = new Map(Object.entries(entries));
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

describe("workspace sameness", () => {
  it.each([
    ["/home/a/proj/", "/home/a/proj", true],
    ["/home/a/proj///", "/home/a/proj", true],
    ["/home/a/Proj", "/home/a/proj", false],
    ["/", "/", true],
    ["/", "", false],
    ["//", "/", true],
    ["\\home\\a\\proj", "/home/a/proj", false],
    ["/home/a/proj", "/home/a/project", false],
  ])("%j and %j: %s", (a, b, same) => {
    expect(sameWorkspace(a, b)).toBe(same);
    expect(sameWorkspace(b, a)).toBe(same);
  });
});

describe("the chat a project opens on", () => {
  const p = project("p", ["c1", "c2", "c3"]);
  it.each([
    ["the last chosen chat, even if not the newest", "c1", ["c1", "c2", "c3"], "c1"],
    ["the newest without a choice", "", ["c1", "c2", "c3"], "c3"],
    ["the newest that still exists", "", ["c1", "c2"], "c2"],
    ["a chosen chat no longer filed there is passed over", "c9", ["c1", "c2", "c3", "c9"], "c3"],
    ["a chosen chat that no longer exists is passed over", "c1", ["c2"], "c2"],
    ["none left: a new chat", "c1", ["c9"], null],
  ])("%s", (_what, chosen, existing, want) => {
    expect(chatToOpen(p, chosen, new Set(existing))).toBe(want);
  });
});

describe("the save queue", () => {
  function setup(failFirst: boolean) {
    let list: ProjectList | null = { schema_version: 1, projects: [project("a", []), project("b", [])] };
    const sent: ProjectList[] = [];
    let calls = 0;
    const queue = createSaveQueue(
      () => list,
      async (copy) => {
        calls += 1;
        sent.push(structuredClone(copy));
        await new Promise((r) => setTimeout(r, 5));
        if (failFirst && calls === 1) throw new Error("Enregistrement impossible.");
      },
      (saved) => {
        list = saved;
      },
    );
    return { queue, sent, current: () => list, unload: () => (list = null) };
  }

  it("runs changes one after another, the second on what the first left", async () => {
    const { queue, sent, current } = setup(false);
    const first = queue.change((c) => c.projects[0]?.chats.push("x"));
    const second = queue.change((c) => c.projects[1]?.chats.push("y"));
    await Promise.all([first, second]);
    expect(sent.map((s) => s.projects.map((p) => p.chats))).toEqual([
      [["x"], []],
      [["x"], ["y"]],
    ]);
    expect(current()?.projects.map((p) => p.chats)).toEqual([["x"], ["y"]]);
  });

  it("a failed save leaves the list, and the next change starts from it", async () => {
    const { queue, sent, current } = setup(true);
    const before = structuredClone(current());
    const first = queue.change((c) => {
      c.projects = [];
    });
    const second = queue.change((c) => c.projects[1]?.chats.push("y"));
    await expect(first).rejects.toThrow("Enregistrement impossible.");
    await second;
    expect(sent[1]?.projects.map((p) => [p.id, p.chats])).toEqual([
      ["a", []],
      ["b", ["y"]],
    ]);
    expect(current()).toEqual({ ...before, projects: [project("a", []), project("b", ["y"])] });
  });

  it("a change that refuses saves nothing and keeps the list", async () => {
    const { queue, sent, current } = setup(false);
    const before = structuredClone(current());
    await expect(
      queue.change((c) => {
        c.projects.pop();
        throw new Error("Projet introuvable.");
      }),
    ).rejects.toThrow("Projet introuvable.");
    expect(sent).toEqual([]);
    expect(current()).toEqual(before);
  });

  it("refuses before the list is loaded", async () => {
    const { queue, unload, sent } = setup(false);
    unload();
    await expect(queue.change(() => undefined)).rejects.toThrow("Les projets ne sont pas encore disponibles.");
    expect(sent).toEqual([]);
  });
});

describe("the projects block", () => {
  function host(answers: Record<string, (args: Record<string, unknown>) => unknown>, overrides: Partial<ProjectSidebarHost> = {}) {
    const calls: { name: string; args: Record<string, unknown> }[] = [];
    const h: ProjectSidebarHost = {
      workspace: () => "/home/a/proj",
      chats: () => [
        { conversation_id: "c1", title: "Premier" },
        { conversation_id: "c2", title: "" },
        { conversation_id: "c3", title: "Autre" },
      ],
      activeChat: () => "c3",
      ready: () => true,
      busy: () => false,
      changeWorkspace: vi.fn(async () => undefined),
      selectChat: vi.fn(),
      newChat: vi.fn(),
      renameChat: vi.fn(),
      closeChat: vi.fn(),
      invoke: async (name, args = {}) => {
        calls.push({ name, args });
        const answer = answers[name];
        if (answer === undefined) throw new Error(`Command ${name} not found`);
        return answer(args);
      },
      ...overrides,
    };
    return { h, calls };
  }

  async function settle(): Promise<void> {
    for (let i = 0; i < 5; i += 1) await new Promise((r) => setTimeout(r, 0));
  }

  it("a list that cannot load says so and nothing can change it", async () => {
    document.body.innerHTML = `<aside class="sidebar"><nav class="awb-main-navigation"></nav></aside>`;
    const { h, calls } = host({
      workspace_projects_load: () => {
        throw new Error("Projets illisibles. Le fichier existant est conservé.");
      },
    });
    const sidebar = mountProjectSidebar(h, memoryStore());
    await settle();
    expect(document.querySelector(".mvd-projects-list")?.textContent).toBe("Les projets sont indisponibles.");
    expect(document.querySelector(".mvd-projects-error")?.textContent).toBe("Projets illisibles. Le fichier existant est conservé.");
    expect((document.querySelector(".mvd-projects-add") as HTMLButtonElement).disabled).toBe(true);
    await expect(Promise.resolve(sidebar.moveChat("c1", "p"))).rejects.toThrow("Les projets ne sont pas encore disponibles.");
    expect(calls.map((c) => c.name)).toEqual(["workspace_projects_load"]);
  });

  it("counts and lists only existing chats, opens on the last chosen one and files moves in one save", async () => {
    document.body.innerHTML = `<aside class="sidebar"><nav class="awb-main-navigation"></nav></aside>`;
    const stored: ProjectList = {
      schema_version: 1,
      projects: [project("p", ["c1", "gone", "c2"]), project("q", ["c3"], "/srv/other")],
    };
    const { h, calls } = host({
      workspace_projects_load: () => stored,
      workspace_projects_save: () => null,
    });
    const store = memoryStore({ [CHAT_KEY_PREFIX + "p"]: "c1" });
    const membership: unknown[] = [];
    window.addEventListener("mvd:project-membership", (e) => membership.push((e as CustomEvent).detail));
    const sidebar = mountProjectSidebar(h, store);
    await settle();
    const row = document.querySelector('[data-project-id="p"]');
    expect(row?.querySelector(".mvd-project-count")?.textContent).toBe("2");
    expect(row?.querySelector(".mvd-project-count")?.getAttribute("title")).toBe("2 discussions");
    expect(document.querySelector(".mvd-projects-count")?.getAttribute("aria-label")).toBe("2 projets");
    expect(membership.at(-1)).toEqual(["c1", "gone", "c2", "c3"]);

    (row?.querySelector(".mvd-project-open") as HTMLButtonElement).click();
    await settle();
    expect(h.changeWorkspace).toHaveBeenCalledWith("/home/a/proj");
    expect(h.selectChat).toHaveBeenCalledWith("c1");
    expect(store.data.get("mvd.ui.projectSelected")).toBe("p");
    expect([...document.querySelectorAll('[data-project-id="p"] .mvd-project-chat-open')].map((n) => n.textContent)).toEqual([
      "Premier",
      "Nouvelle discussion",
    ]);

    await sidebar.moveChat("c3", "p");
    const saves = calls.filter((c) => c.name === "workspace_projects_save");
    expect(saves).toHaveLength(1);
    expect((saves[0]?.args["store"] as ProjectList).projects.map((p) => [p.id, p.chats])).toEqual([
      ["p", ["c1", "gone", "c2", "c3"]],
      ["q", []],
    ]);
    await expect(Promise.resolve(sidebar.moveChat("c3", "nope"))).rejects.toThrow("Projet introuvable.");
    expect(sidebar.projects()).toEqual([
      { id: "p", name: "p" },
      { id: "q", name: "q" },
    ]);
  });
});

describe("the shell's side of the block", () => {
  it("hands over only chats with a user message, by conversation_id, and the switch's refusal", async () => {
    const { projectSidebarHost } = await import("../../src/shell/app-shell");
    const { pageFunctions } = await import("../../src/shell/page-functions");
    pageFunctions.chats = () => [
      { id: "c1", title: "Avec message", messages: [{ role: "assistant", content: "a" }, { role: "user", content: "q" }] },
      { id: "c2", title: "Vide", messages: [] },
      { id: "c3", title: "Réponse seule", messages: [{ role: "assistant", content: "a" }] },
    ];
    pageFunctions.changeWorkspace = async () => {
      throw new Error("Attends la fin de la tâche avant de changer de dossier.");
    };
    const h = projectSidebarHost(() => true);
    expect(h.chats()).toEqual([{ conversation_id: "c1", title: "Avec message" }]);
    await expect(Promise.resolve(h.changeWorkspace("/srv"))).rejects.toThrow("Attends la fin de la tâche avant de changer de dossier.");
  });

  it("a refused switch shows its sentence and opens nothing", async () => {
    document.body.innerHTML = `<aside class="sidebar"><nav class="awb-main-navigation"></nav></aside>`;
    const changeWorkspace = vi.fn(async () => {
      throw new Error("Le workspace sélectionné n'est pas un dossier.");
    });
    const selectChat = vi.fn();
    const h: ProjectSidebarHost = {
      workspace: () => "/ailleurs",
      chats: () => [{ conversation_id: "c1", title: "Premier" }],
      activeChat: () => "c1",
      ready: () => true,
      busy: () => false,
      changeWorkspace,
      selectChat,
      newChat: vi.fn(),
      renameChat: vi.fn(),
      closeChat: vi.fn(),
      invoke: async (name) => (name === "workspace_projects_load" ? { schema_version: 1, projects: [project("p", ["c1"])] } : null),
    };
    const store = memoryStore();
    const sidebar = mountProjectSidebar(h, store);
    for (let i = 0; i < 5; i += 1) await new Promise((r) => setTimeout(r, 0));
    expect(sidebar.routeChat("c1")).toBe(true);
    for (let i = 0; i < 5; i += 1) await new Promise((r) => setTimeout(r, 0));
    expect(changeWorkspace).toHaveBeenCalledWith("/home/a/proj");
    expect(selectChat).not.toHaveBeenCalled();
    expect(document.querySelector(".mvd-projects-error")?.textContent).toBe("Le workspace sélectionné n'est pas un dossier.");
    expect(store.data.has("mvd.ui.projectSelected")).toBe(false);
  });
});
