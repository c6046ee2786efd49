// The "Projets" block of the sidebar: chats grouped under projects, each
// bound to a workspace folder. The list is loaded once, kept here, and sent
// back whole after every change; changes go through one queue so each
// starts from what the previous one left, and a refused save changes
// nothing.
import "../../styles/projects-sidebar.css";
import { type ProjectSidebar, type ProjectSidebarHost, registerFeature } from "../shell/page-functions";
import { openDialog } from "../shell/shell";
import { type PrefStore, browserStorage, readPref, removePref, writePref } from "../shell/storage";
import { make, makeButton } from "../shell/dom-build";

export const SELECTED_KEY = "mvd.ui.projectSelected";
export const CHAT_KEY_PREFIX = "mvd.ui.projectChat:";
export const RENDER_EVERY_MS = 700;

export const NOT_READY_TEXT = "Les projets ne sont pas encore disponibles.";
export const MISSING_PROJECT_TEXT = "Projet introuvable.";
export const HISTORY_TEXT = "Attends le chargement des discussions.";
export const BUSY_TEXT = "Attends la fin de la tâche avant de changer de projet.";
export const UNAVAILABLE_TEXT = "Les projets sont indisponibles.";
export const NAME_AND_FOLDER_TEXT = "Indique un nom et un dossier.";
export const FULL_PATH_TEXT = "Indique le chemin complet du dossier.";
export const DETACH_FIRST_TEXT = "Détache les discussions avant de changer le dossier de ce projet.";

export interface Project {
  id: string;
  name: string;
  workspace: string;
  chats: string[];
  notes: string;
}

export interface ProjectList {
  schema_version: number;
  projects: Project[];
}

interface ChatEntry {
  id: string;
  title: string;
}

// Linux paths are case-sensitive: only trailing slashes go ("/" stays).
export function normalizedWorkspace(path: string): string {
  let out = path;
  while (out.length > 1 && out.endsWith("/")) out = out.slice(0, -1);
  return out;
}

export function sameWorkspace(a: string, b: string): boolean {
  return normalizedWorkspace(a) === normalizedWorkspace(b);
}

export function isFullFolderPath(path: string): boolean {
  return path.startsWith("/");
}

// The chat to show when a project opens: the one chosen last in it while
// it is still filed there, else its chats from the last added; only chats
// that still exist count. Null: start a new chat.
export function chatToOpen(project: Project, lastChosen: string, existing: ReadonlySet<string>): string | null {
  const candidates = [...project.chats].reverse();
  if (lastChosen !== "" && project.chats.includes(lastChosen)) candidates.unshift(lastChosen);
  return candidates.find((id) => existing.has(id)) ?? null;
}

// Removes the chat from every project, then files it under the target.
export function fileChat(list: ProjectList, chatId: string, projectId: string): void {
  const target = list.projects.find((p) => p.id === projectId);
  if (target === undefined) throw new Error(MISSING_PROJECT_TEXT);
  for (const p of list.projects) p.chats = p.chats.filter((id) => id !== chatId);
  target.chats.push(chatId);
}

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

export type Change = (copy: ProjectList) => void;

export interface SaveQueue {
  // Applies the change to a copy of the list, saves the copy and makes it
  // the list; rejects with the message and keeps the list otherwise.
  change(change: Change): Promise<void>;
}

export function createSaveQueue(
  current: () => ProjectList | null,
  save: (copy: ProjectList) => Promise<unknown>,
  commit: (saved: ProjectList) => void,
): SaveQueue {
  let tail: Promise<unknown> = Promise.resolve();
  return {
    change(change) {
      const run = tail.then(async () => {
        const list = current();
        if (list === null) throw new Error(NOT_READY_TEXT);
        const copy = structuredClone(list);
        change(copy);
        await save(copy);
        commit(copy);
      });
      tail = run.catch(() => undefined);
      return run;
    },
  };
}

function projectListFrom(value: unknown): ProjectList | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v["schema_version"] !== "number" || !Array.isArray(v["projects"])) return null;
  const projects: Project[] = [];
  for (const raw of v["projects"]) {
    if (typeof raw !== "object" || raw === null) return null;
    const p = raw as Record<string, unknown>;
    const text = (key: string) => (typeof p[key] === "string" ? (p[key] as string) : "");
    const chats = Array.isArray(p["chats"]) ? p["chats"].filter((c): c is string => typeof c === "string") : [];
    projects.push({ id: text("id"), name: text("name"), workspace: text("workspace"), chats, notes: text("notes") });
  }
  return { schema_version: v["schema_version"], projects };
}

function chatEntries(host: ProjectSidebarHost): ChatEntry[] {
  return host.chats().flatMap((raw) => {
    if (typeof raw !== "object" || raw === null) return [];
    const c = raw as Record<string, unknown>;
    const id = c["conversation_id"];
    if (typeof id !== "string" || id === "") return [];
    return [{ id, title: typeof c["title"] === "string" ? c["title"] : "" }];
  });
}

function plural(count: number, word: string): string {
  return `${count} ${word}${count > 1 ? "s" : ""}`;
}

interface MenuEntry {
  label: string;
  action: () => unknown;
  title?: string;
  separatorBefore?: boolean;
}

export function mountProjectSidebar(host: ProjectSidebarHost, store: PrefStore = browserStorage()): ProjectSidebar {
  let list: ProjectList = { schema_version: 1, projects: [] };
  let loaded = false;
  let selected = "";
  const expanded = new Set<string>();
  // New chats whose first message is being filed under a project.
  const joining = new Map<string, string>();
  let signature = "";
  // Moves on whenever the list is replaced, so the signature need not
  // hold the whole list.
  let revision = 0;
  let closeMenu: (() => void) | null = null;
  let dialogOpen = false;

  const block = make("section", "mvd-projects");
  block.setAttribute("aria-label", "Projets et discussions");
  const head = make("div", "mvd-projects-head");
  const badge = make("span", "mvd-projects-count");
  badge.hidden = true;
  const add = makeButton("mvd-projects-add", "+", "Créer un projet");
  add.disabled = true;
  head.append(make("h2", "", "Projets"), badge, add);
  const area = make("div", "mvd-projects-list", "Chargement des projets…");
  const errorLine = make("p", "mvd-projects-error");
  errorLine.setAttribute("role", "alert");
  block.append(head, area, errorLine);
  const navigation = document.querySelector(".awb-main-navigation");
  if (navigation !== null) navigation.after(block);
  else document.querySelector(".sidebar")?.prepend(block);

  const showError = (text: string) => {
    errorLine.textContent = text;
  };
  const queue = createSaveQueue(
    () => (loaded ? list : null),
    (copy) => host.invoke("workspace_projects_save", { store: copy }),
    (saved) => {
      list = saved;
      revision += 1;
      showError("");
      render(true);
    },
  );
  // A change whose failure goes to the error line.
  const change = (fn: Change): Promise<boolean> =>
    queue.change(fn).then(
      () => true,
      (error: unknown) => {
        showError(errorMessage(error));
        return false;
      },
    );

  const userChats = () => new Set(chatEntries(host).map((c) => c.id));
  const holderOf = (chatId: string) => list.projects.find((p) => p.chats.includes(chatId));
  const selectedProject = () => {
    const p = list.projects.find((q) => q.id === selected);
    return p !== undefined && sameWorkspace(p.workspace, host.workspace()) ? p : undefined;
  };
  const setSelected = (id: string) => {
    selected = id;
    writePref(store, SELECTED_KEY, id);
  };
  const chooseSelected = (): string => {
    const here = (p: Project | undefined) => (p !== undefined && sameWorkspace(p.workspace, host.workspace()) ? p.id : "");
    const byChat = here(holderOf(host.activeChat()));
    if (byChat !== "") return byChat;
    const stored = readPref(store, SELECTED_KEY) ?? "";
    return stored === "" ? "" : here(list.projects.find((p) => p.id === stored));
  };

  async function openProject(project: Project, pick: boolean): Promise<boolean> {
    if (!host.ready()) {
      showError(HISTORY_TEXT);
      return false;
    }
    if (host.busy()) {
      showError(BUSY_TEXT);
      return false;
    }
    try {
      await host.changeWorkspace(project.workspace);
    } catch (error) {
      showError(errorMessage(error));
      return false;
    }
    setSelected(project.id);
    window.dispatchEvent(new CustomEvent("mvd:show-chat"));
    if (pick) {
      const chat = chatToOpen(project, readPref(store, CHAT_KEY_PREFIX + project.id) ?? "", userChats());
      if (chat !== null) host.selectChat(chat);
      else host.newChat();
    }
    render(true);
    return true;
  }

  async function newChatIn(project: Project): Promise<void> {
    expanded.add(project.id);
    if (await openProject(project, false)) host.newChat();
  }

  function deleteProject(project: Project): Promise<boolean> {
    return change((copy) => {
      copy.projects = copy.projects.filter((p) => p.id !== project.id);
    }).then((ok) => {
      if (!ok) return false;
      expanded.delete(project.id);
      for (const [chat, id] of joining) if (id === project.id) joining.delete(chat);
      if (selected === project.id) setSelected("");
      removePref(store, CHAT_KEY_PREFIX + project.id);
      render(true);
      return true;
    });
  }

  function openMenu(anchor: HTMLElement, entries: MenuEntry[], gap: number, label: string): void {
    closeMenu?.();
    const menu = make("div", "mvd-projects-menu");
    menu.setAttribute("role", "menu");
    menu.setAttribute("aria-label", label);
    const items: HTMLButtonElement[] = [];
    for (const entry of entries) {
      if (entry.separatorBefore === true) menu.append(make("div", "mvd-projects-menu-separator"));
      const item = makeButton("mvd-projects-menu-item", entry.label);
      item.setAttribute("role", "menuitem");
      if (entry.title !== undefined) item.title = entry.title;
      item.addEventListener("click", () => {
        close();
        void entry.action();
      });
      items.push(item);
      menu.append(item);
    }
    document.body.append(menu);
    const rect = anchor.getBoundingClientRect();
    const width = menu.offsetWidth;
    const height = menu.offsetHeight;
    const left = Math.max(8, Math.min(rect.left, window.innerWidth - width - 8));
    const top = Math.max(8, Math.min(rect.bottom + gap, window.innerHeight - height - 8));
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
    anchor.setAttribute("aria-expanded", "true");
    const outside = (event: Event) => {
      if (!menu.contains(event.target as Node) && event.target !== anchor) close();
    };
    function close(refocus = false): void {
      menu.remove();
      anchor.setAttribute("aria-expanded", "false");
      document.removeEventListener("pointerdown", outside, true);
      if (closeMenu === closer) closeMenu = null;
      if (refocus) anchor.focus();
    }
    const closer = () => close();
    closeMenu = closer;
    menu.addEventListener("keydown", (event) => {
      const at = items.indexOf(document.activeElement as HTMLButtonElement);
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const step = event.key === "ArrowDown" ? 1 : -1;
        items[(at + step + items.length) % items.length]?.focus();
      } else if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        close(true);
      }
    });
    document.addEventListener("pointerdown", outside, true);
    items[0]?.focus();
  }

  function projectMenu(project: Project, anchor: HTMLElement): void {
    const active = host.activeChat();
    const isUserChat = userChats().has(active);
    const entries: MenuEntry[] = [{ label: "Nouveau chat dans ce projet", action: () => newChatIn(project) }];
    if (isUserChat && !project.chats.includes(active)) {
      entries.push({
        label: "Déplacer ce chat dans le projet",
        action: () => change((copy) => fileChat(copy, active, project.id)),
      });
    }
    if (project.chats.includes(active)) {
      entries.push({ label: "Sortir ce chat du projet", action: () => change((copy) => unfile(copy, active, project.id)) });
    }
    entries.push({ label: "Réglages du projet", action: () => openProjectDialog(project) });
    entries.push({
      label: "Supprimer le projet",
      title: "Les chats et les fichiers du dossier sont conservés",
      separatorBefore: true,
      action: () => deleteProject(project),
    });
    openMenu(anchor, entries, 6, "Actions du projet");
  }

  function chatMenu(project: Project, chatId: string, anchor: HTMLElement): void {
    openMenu(
      anchor,
      [
        { label: "Renommer", action: () => host.renameChat(chatId) },
        { label: "Sortir du projet", action: () => change((copy) => unfile(copy, chatId, project.id)) },
        { label: "Fermer le chat", action: () => host.closeChat(chatId) },
      ],
      5,
      "Actions du chat",
    );
  }

  function openProjectDialog(editing: Project | null): void {
    if (!loaded) {
      showError(NOT_READY_TEXT);
      return;
    }
    if (dialogOpen) return;
    dialogOpen = true;
    const title = editing === null ? "Ajouter un projet" : "Modifier le projet";
    const backdrop = make("div", "mvd-project-dialog-backdrop");
    const dialog = make("form", "mvd-project-dialog");
    dialog.setAttribute("role", "dialog");
    dialog.setAttribute("aria-modal", "true");
    dialog.setAttribute("aria-label", title);
    const field = (labelText: string, control: HTMLElement) => {
      const label = make("label", "mvd-project-field");
      label.append(make("span", "", labelText), control);
      return label;
    };
    const name = make("input", "mvd-project-name-field");
    name.maxLength = 100;
    name.required = true;
    name.value = editing?.name ?? "";
    const folder = make("input", "mvd-project-folder-field");
    folder.required = true;
    folder.value = editing?.workspace ?? host.workspace();
    const choose = makeButton("mvd-project-choose", "Choisir un dossier");
    const notes = make("textarea", "mvd-project-notes");
    notes.maxLength = 12000;
    notes.placeholder = "Objectif, décisions, prochaines étapes…";
    notes.value = editing?.notes ?? "";
    const alert = make("p", "mvd-project-alert");
    alert.setAttribute("role", "alert");
    const cancel = makeButton("mvd-project-cancel", "Annuler");
    const submit = make("button", "mvd-project-save", "Enregistrer");
    submit.type = "submit";
    const folderRow = make("div", "mvd-project-folder-row");
    folderRow.append(folder, choose);
    const actions = make("div", "mvd-project-actions");
    dialog.append(
      make("h2", "", title),
      field("Nom du projet", name),
      field("Dossier", folderRow),
      field("Notes du projet", notes),
      make("p", "mvd-project-note", "Les fichiers restent dans leur dossier. Les notes sont conservées ici ; elles ne déclenchent aucune action."),
      alert,
      actions,
    );
    const close = () => {
      backdrop.remove();
      dialogOpen = false;
    };
    if (editing !== null) {
      const detach = makeButton("mvd-project-detach", "Détacher la discussion actuelle");
      detach.addEventListener("click", () => {
        const active = host.activeChat();
        void queue.change((copy) => unfile(copy, active, editing.id)).then(close, (e: unknown) => {
          alert.textContent = errorMessage(e);
        });
      });
      const remove = makeButton("mvd-project-delete", "Supprimer le projet");
      remove.title = "Les fichiers et discussions seront conservés";
      remove.addEventListener("click", () => {
        void deleteProject(editing).then((ok) => {
          if (ok) close();
          else alert.textContent = errorLine.textContent ?? "";
        });
      });
      actions.append(detach, remove);
    }
    actions.append(cancel, submit);
    cancel.addEventListener("click", close);
    dialog.addEventListener("keydown", (event) => {
      if (event.key === "Escape") close();
    });
    choose.addEventListener("click", () => {
      openDialog({ directory: true, multiple: false, title: "Dossier du projet" })
        .then((chosen) => {
          const path = Array.isArray(chosen) ? chosen[0] : chosen;
          if (typeof path === "string" && path !== "") folder.value = path;
        })
        .catch((e: unknown) => {
          alert.textContent = errorMessage(e);
        });
    });
    dialog.addEventListener("submit", (event) => {
      event.preventDefault();
      void (async () => {
        submit.disabled = true;
        try {
          const trimmedName = name.value.trim();
          const path = folder.value.trim();
          if (trimmedName === "" || path === "") throw new Error(NAME_AND_FOLDER_TEXT);
          if (!isFullFolderPath(path)) throw new Error(FULL_PATH_TEXT);
          await host.invoke("workspace_overview", { path });
          const id = editing?.id ?? `project-${crypto.randomUUID()}`;
          let saved: Project | null = null;
          await queue.change((copy) => {
            const at = copy.projects.findIndex((p) => p.id === id);
            const existing = at >= 0 ? copy.projects[at] : undefined;
            if (existing !== undefined && existing.chats.length > 0 && !sameWorkspace(existing.workspace, path)) {
              throw new Error(DETACH_FIRST_TEXT);
            }
            saved = { id, name: trimmedName, workspace: path, chats: existing?.chats ?? [], notes: notes.value };
            if (at >= 0) copy.projects[at] = saved;
            else copy.projects.push(saved);
          });
          close();
          if (editing === null && saved !== null) await openProject(saved, false);
        } catch (error) {
          alert.textContent = errorMessage(error);
          submit.disabled = false;
        }
      })();
    });
    backdrop.append(dialog);
    document.body.append(backdrop);
    name.focus();
  }

  function membership(): void {
    const ids = new Set<string>();
    for (const p of list.projects) for (const id of p.chats) ids.add(id);
    for (const id of joining.keys()) ids.add(id);
    window.dispatchEvent(new CustomEvent("mvd:project-membership", { detail: [...ids] }));
  }

  function render(force = false): void {
    membership();
    if (!loaded) return;
    const chats = chatEntries(host);
    const active = host.activeChat();
    const next = JSON.stringify([revision, active, chats, selected, [...expanded]]);
    if (next === signature && !force) return;
    signature = next;
    const count = list.projects.length;
    badge.hidden = count === 0;
    badge.textContent = String(count);
    badge.setAttribute("aria-label", plural(count, "projet"));
    if (count === 0) {
      area.replaceChildren(make("p", "mvd-projects-empty", "Aucun projet pour le moment"));
      return;
    }
    const titles = new Map(chats.map((c) => [c.id, c.title]));
    const current = selectedProject()?.id ?? "";
    const rows = list.projects.map((project) => {
      const open = expanded.has(project.id);
      const row = make("div", "mvd-project");
      row.dataset["projectId"] = project.id;
      const line = make("div", "mvd-project-row");
      const name = makeButton("mvd-project-open", "");
      name.append(make("span", "mvd-project-icon", open ? "▾" : "▸"), make("span", "mvd-project-name", project.name));
      name.setAttribute("aria-label", `Ouvrir le projet ${project.name}`);
      name.title = `${project.name}\n${project.workspace}`;
      name.setAttribute("aria-expanded", String(open));
      if (project.id === current) name.setAttribute("aria-current", "true");
      name.addEventListener("click", () => {
        if (expanded.has(project.id)) {
          expanded.delete(project.id);
          render(true);
        } else {
          expanded.add(project.id);
          void openProject(project, true);
        }
      });
      const known = project.chats.filter((id) => titles.has(id));
      const counter = make("span", "mvd-project-count", String(known.length));
      counter.hidden = known.length === 0;
      counter.title = plural(known.length, "discussion");
      const plus = makeButton("mvd-project-new", "+", `Nouvelle discussion dans ${project.name}`);
      plus.addEventListener("click", () => void newChatIn(project));
      const more = makeButton("mvd-project-more", "⋯", "Modifier le projet");
      more.setAttribute("aria-haspopup", "menu");
      more.setAttribute("aria-expanded", "false");
      more.addEventListener("click", () => projectMenu(project, more));
      line.append(name, counter, plus, more);
      row.append(line);
      if (open) {
        const items = make("ul", "mvd-project-chats");
        for (const id of known) {
          const title = titles.get(id) || "Nouvelle discussion";
          const item = make("li", "mvd-project-chat");
          item.dataset["chatId"] = id;
          const pick = makeButton("mvd-project-chat-open", title);
          if (id === active) pick.setAttribute("aria-current", "true");
          pick.addEventListener("click", () => {
            void openProject(project, false).then((ok) => {
              if (ok) host.selectChat(id);
            });
          });
          const actions = makeButton("mvd-project-chat-more", "⋯", `Actions de ${title}`);
          actions.setAttribute("aria-haspopup", "menu");
          actions.setAttribute("aria-expanded", "false");
          actions.addEventListener("click", () => chatMenu(project, id, actions));
          item.append(pick, actions);
          items.append(item);
        }
        row.append(items);
      }
      return row;
    });
    area.replaceChildren(...rows);
  }

  add.addEventListener("click", () => openProjectDialog(null));

  host
    .invoke("workspace_projects_load", {})
    .then((value) => {
      const parsed = projectListFrom(value);
      if (parsed === null) throw new Error(UNAVAILABLE_TEXT);
      list = parsed;
      revision += 1;
      loaded = true;
      add.disabled = false;
      selected = chooseSelected();
      if (selected !== "") expanded.add(selected);
      render(true);
    })
    .catch((error: unknown) => {
      area.textContent = UNAVAILABLE_TEXT;
      showError(errorMessage(error));
    });
  setInterval(() => render(false), RENDER_EVERY_MS);

  return {
    projects: () => list.projects.map((p) => ({ id: p.id, name: p.name })),
    moveChat: (chatId, projectId) => {
      expanded.add(projectId);
      return queue.change((copy) => fileChat(copy, chatId, projectId));
    },
    historyReady: () => {
      if (loaded) selected = chooseSelected();
      render(true);
      return true;
    },
    refresh: () => render(false),
    onNewChat: (chatId) => {
      const project = selectedProject();
      if (project === undefined) return;
      joining.set(chatId, project.id);
      void change((copy) => fileChat(copy, chatId, project.id)).finally(() => {
        joining.delete(chatId);
        render(true);
      });
    },
    onSelectedChat: (chatId) => {
      const holder = holderOf(chatId)?.id ?? joining.get(chatId) ?? "";
      setSelected(holder);
      if (holder !== "") writePref(store, CHAT_KEY_PREFIX + holder, chatId);
      render(false);
    },
    routeChat: (chatId) => {
      const project = holderOf(chatId);
      if (project === undefined || sameWorkspace(project.workspace, host.workspace())) return false;
      void openProject(project, false).then((ok) => {
        if (ok) host.selectChat(chatId);
      });
      return true;
    },
  };
}

function unfile(list: ProjectList, chatId: string, projectId: string): void {
  const project = list.projects.find((p) => p.id === projectId);
  if (project === undefined) throw new Error(MISSING_PROJECT_TEXT);
  project.chats = project.chats.filter((id) => id !== chatId);
}

registerFeature("workbench", { mountProjectSidebar: (host) => mountProjectSidebar(host) });
