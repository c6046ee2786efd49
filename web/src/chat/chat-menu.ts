// The menu of actions on one chat, opened from its tab's "more" button:
// rename, pin, read or unread, working folder, move into a project, copy as
// text, close. At most one is open; a press outside, Escape or a chosen
// entry closes it.
import {
  type Conversation,
  chatState,
  closeChatNow,
  findConversation,
  renameChat,
  renderChatTabs,
  saveConversationsSoon,
  savePinnedChats,
  showStorageNotice,
} from "./conversations";
import { escapeHtml } from "../shell/markup";
import { PENDING_TEXT, pageFunctions as fns } from "../shell/page-functions";
import { pageState, pinnedChats } from "../shell/state";

const ICON_PATHS: Record<string, string> = {
  rename: "M4 16v-3l8-8 3 3-8 8zM11 6l3 3",
  pin: "M10 3v5l-3 3h6l-3-3M10 11v6",
  unread: "M3 6h14v9H3zM3 6l7 5 7-5",
  project: "M3 6h5l2 2h7v8H3z",
  copy: "M7 7h9v10H7zM4 13V4h9",
  close: "M5 5l10 10M15 5L5 15",
  back: "M12 4l-6 6 6 6",
};

export function menuIcon(name: string): string {
  const path = ICON_PATHS[name] ?? ICON_PATHS["project"];
  return `<svg class="mvd-chat-menu-icon" viewBox="0 0 20 20" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="${path}"/></svg>`;
}

interface Entry {
  icon: string;
  label: string;
  action: () => void;
  stayOpen?: boolean;
  disabled?: boolean;
  title?: string;
  next?: boolean;
}

type Item = Entry | "separator";

export function conversationAsText(chat: Conversation): string {
  return chat.messages.map((m) => `${m.role === "user" ? "Vous" : "Assistant"} : ${m.content}`).join("\n\n");
}

interface ProjectLike {
  id: string;
  name: string;
}

function projectList(): ProjectLike[] {
  const raw = chatState.sidebar?.projects() ?? [];
  return raw.flatMap((p) => {
    if (typeof p !== "object" || p === null) return [];
    const r = p as Record<string, unknown>;
    return typeof r["id"] === "string" ? [{ id: r["id"], name: typeof r["name"] === "string" ? r["name"] : r["id"] }] : [];
  });
}

export function closeChatActionsMenu(): void {
  chatState.closeOpenMenu?.();
}

export function openChatActionsMenu(id: string, anchor: HTMLElement): void {
  closeChatActionsMenu();
  const chat = findConversation(id);
  if (chat === undefined) return;

  const menu = document.createElement("div");
  menu.className = "mvd-chat-actions-menu";
  menu.setAttribute("role", "menu");
  menu.setAttribute("aria-label", `Actions de ${chat.title}`);

  const buttons = () => [...menu.querySelectorAll<HTMLButtonElement>("button:not(:disabled)")];
  const onPointer = (event: PointerEvent) => {
    const target = event.target as Node | null;
    if (target !== null && (menu.contains(target) || anchor.contains(target))) return;
    close();
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      close();
      anchor.focus();
      return;
    }
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    event.preventDefault();
    const list = buttons();
    if (list.length === 0) return;
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    const step = event.key === "ArrowDown" ? 1 : -1;
    const next = at < 0 ? (step > 0 ? 0 : list.length - 1) : (at + step + list.length) % list.length;
    list[next]?.focus();
  };
  function close(): void {
    menu.remove();
    anchor.setAttribute("aria-expanded", "false");
    document.removeEventListener("pointerdown", onPointer, true);
    document.removeEventListener("keydown", onKey, true);
    if (chatState.closeOpenMenu === close) chatState.closeOpenMenu = null;
  }

  const render = (items: Item[], hint?: string) => {
    menu.innerHTML = "";
    for (const item of items) {
      if (item === "separator") {
        const divider = document.createElement("div");
        divider.className = "mvd-chat-menu-divider";
        divider.setAttribute("role", "separator");
        menu.append(divider);
        continue;
      }
      const button = document.createElement("button");
      button.type = "button";
      button.setAttribute("role", "menuitem");
      button.innerHTML = `${menuIcon(item.icon)}<span>${escapeHtml(item.label)}</span>${item.next ? `<span class="mvd-chat-menu-next">›</span>` : ""}`;
      if (item.disabled) button.disabled = true;
      if (item.title !== undefined) button.title = item.title;
      button.addEventListener("click", () => {
        if (!item.stayOpen) close();
        item.action();
      });
      menu.append(button);
    }
    if (hint !== undefined) {
      const p = document.createElement("p");
      p.className = "mvd-chat-menu-hint";
      p.textContent = hint;
      menu.append(p);
    }
    buttons()[0]?.focus();
  };

  const projectsPage = () => {
    const projects = projectList();
    const items: Item[] = [{ icon: "back", label: "Retour", stayOpen: true, action: mainPage }];
    for (const project of projects) {
      items.push({
        icon: "project",
        label: project.name,
        action: () => {
          const refused = (error: unknown) =>
            showStorageNotice(`Déplacement impossible : ${error instanceof Error ? error.message : String(error)}`);
          try {
            Promise.resolve(chatState.sidebar?.moveChat(id, project.id)).catch(refused);
          } catch (error) {
            refused(error);
          }
        },
      });
    }
    render(items, projects.length === 0 ? "Créez d’abord un projet avec le + du menu." : undefined);
  };

  function mainPage(): void {
    const pinned = pinnedChats.has(id);
    const folderTitle = pageState.sending
      ? "Attendez la fin de la tâche pour changer de dossier"
      : fns.chooseChatFolder === undefined
        ? PENDING_TEXT
        : chat!.workspace || "Choisir un dossier pour ce chat";
    render([
      { icon: "rename", label: "Renommer", action: () => renameChat(id) },
      {
        icon: "pin",
        label: pinned ? "Désépingler" : "Épingler",
        action: () => {
          if (pinned) pinnedChats.delete(id);
          else pinnedChats.add(id);
          savePinnedChats();
          renderChatTabs();
        },
      },
      {
        icon: "unread",
        label: chat!.unread ? "Marquer comme lu" : "Marquer comme non lu",
        action: () => {
          chat!.unread = !chat!.unread;
          saveConversationsSoon();
          renderChatTabs();
        },
      },
      {
        icon: "project",
        label: "Dossier de travail…",
        disabled: pageState.sending || fns.chooseChatFolder === undefined,
        title: folderTitle,
        action: () => {
          Promise.resolve(fns.chooseChatFolder?.(id)).catch(() => undefined);
        },
      },
      { icon: "project", label: "Déplacer dans un projet", stayOpen: true, next: true, action: projectsPage },
      "separator",
      {
        icon: "copy",
        label: "Copier la conversation",
        action: () => {
          const text = conversationAsText(chat!);
          const failed = () => showStorageNotice("Impossible de copier la conversation.");
          try {
            navigator.clipboard.writeText(text).catch(failed);
          } catch {
            failed();
          }
        },
      },
      "separator",
      { icon: "close", label: "Fermer le chat", action: () => (fns.closeChat ?? closeChatNow)(id) },
    ]);
  }

  mainPage();
  document.body.append(menu);
  const box = anchor.getBoundingClientRect();
  const left = Math.max(8, Math.min(box.left, window.innerWidth - menu.offsetWidth - 8));
  const top = Math.max(8, Math.min(box.bottom + 6, window.innerHeight - menu.offsetHeight - 8));
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  anchor.setAttribute("aria-expanded", "true");
  buttons()[0]?.focus();
  document.addEventListener("pointerdown", onPointer, true);
  document.addEventListener("keydown", onKey, true);
  chatState.closeOpenMenu = close;
}
