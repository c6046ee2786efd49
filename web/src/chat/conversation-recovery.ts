// The recovery banner at start: when a recovery copy of the conversations
// was left (a close whose save failed), the page offers to merge it into the
// history, to export it to a file of the user's choosing, or to leave it for
// later. Only a merge that the native side saved removes the copy.
import { translate } from "../shell/dictionary";
import { invokeCoded, invokeCommand } from "../shell/ipc";
import { pageFunctions as fns } from "../shell/page-functions";
import { REFUSAL } from "../shell/refusal-codes";
import { errorText, refusalCode } from "../shell/text";
import { isRecord } from "../shell/storage";
import { adoptStore, chatState, exportRecoveryCopy, renderChatTabs, showStorageNotice } from "./conversations";

export const EXPORTED_TEXT = "Copie exportée. L'original de récupération est conservé.";
export const EXPORT_FAILED_TEXT = "Export impossible. La copie d'origine est conservée. ";

export interface RecoveryStatus {
  present: boolean;
  readable: boolean;
  message: string;
  conversations: number;
  // Damaged histories and earlier copies set aside, by path.
  keptCopies: string[];
}

function statusOf(value: unknown): RecoveryStatus {
  if (!isRecord(value)) return { present: false, readable: false, message: "", conversations: 0, keptCopies: [] };
  const kept = value["kept_copies"];
  return {
    present: value["present"] === true,
    readable: value["readable"] === true,
    message: typeof value["message"] === "string" ? value["message"] : "",
    conversations: typeof value["conversations"] === "number" ? value["conversations"] : 0,
    keptCopies: Array.isArray(kept) ? kept.filter((p): p is string => typeof p === "string" && p !== "") : [],
  };
}

// Where the old data set aside is, or "" when nothing was.
export function keptCopiesText(paths: readonly string[]): string {
  return paths.length === 0 ? "" : translate("chat.recovery.kept", { paths: paths.join(", ") });
}

async function askStatus(): Promise<RecoveryStatus> {
  return statusOf(await invokeCommand<unknown>("conversations_recovery_status"));
}

// "Plus tard" hides the banner for as long as the page runs.
let dismissed = false;

function banner(): HTMLElement | null {
  let element = document.getElementById("conversationRecovery");
  if (element !== null) return element;
  const messages = document.getElementById("messages");
  if (messages?.parentElement == null) return null;
  element = document.createElement("div");
  element.id = "conversationRecovery";
  element.className = "conversation-storage-error conversation-recovery";
  element.setAttribute("role", "alert");
  // The first-run wizard keeps below it.
  element.dataset["startupBanner"] = "";
  element.innerHTML = `<p id="conversationRecoveryText"></p>
<p id="conversationRecoveryKept" class="conversation-recovery-kept" hidden></p>
<button type="button" id="conversationRecover" class="primary-btn">Récupérer</button>
<button type="button" id="conversationRecoveryExport" class="ghost-btn">Exporter</button>
<button type="button" id="conversationRecoveryLater" class="ghost-btn">Plus tard</button>
<p id="conversationRecoveryNotice" class="conversation-recovery-notice" role="status" hidden></p>`;
  messages.parentElement.insertBefore(element, messages);
  const shown = element;
  shown.querySelector("#conversationRecover")?.addEventListener("click", () => void recover(shown));
  shown.querySelector("#conversationRecoveryExport")?.addEventListener("click", () => void exportCopy(shown));
  shown.querySelector("#conversationRecoveryLater")?.addEventListener("click", () => {
    dismissed = true;
    shown.hidden = true;
  });
  return element;
}

function notice(element: HTMLElement, text: string): void {
  const line = element.querySelector<HTMLElement>("#conversationRecoveryNotice");
  if (line === null) return;
  line.textContent = text;
  line.hidden = text === "";
}

function setBusy(element: HTMLElement, busy: boolean, readable: boolean): void {
  for (const button of element.querySelectorAll<HTMLButtonElement>("button")) button.disabled = busy;
  const recoverButton = element.querySelector<HTMLButtonElement>("#conversationRecover");
  if (recoverButton !== null) recoverButton.disabled = busy || !readable;
}

// Draws the chats again after the store changed under them.
function refreshConversationViews(): void {
  renderChatTabs();
  fns.renderChat?.();
  try {
    chatState.sidebar?.historyReady();
  } catch {
    // the chats stay usable without the projects block
  }
  fns.rebuildTaskHistoryFromChats?.();
  fns.renderTaskHistory?.();
}

async function recover(element: HTMLElement): Promise<void> {
  setBusy(element, true, false);
  notice(element, "");
  try {
    adoptStore(await invokeCoded<unknown>("conversations_recover"));
    refreshConversationViews();
    element.hidden = true;
    // A damaged history the recovery replaced is kept aside: say where.
    const kept = keptCopiesText((await askStatus().catch(() => null))?.keptCopies ?? []);
    if (kept !== "") showStorageNotice(kept);
  } catch (error) {
    // The history took the merge even though the copy stayed: show it.
    if (refusalCode(error) === REFUSAL.historyUpdatedCopyKept) {
      try {
        adoptStore(await invokeCommand<unknown>("conversations_load"));
        refreshConversationViews();
      } catch {
        // the page keeps what it shows
      }
    }
    notice(element, errorText(error));
    await showRecoveryBanner();
  }
}

async function exportCopy(element: HTMLElement): Promise<void> {
  const readable = !(element.querySelector<HTMLButtonElement>("#conversationRecover")?.disabled ?? true);
  setBusy(element, true, readable);
  try {
    if (await exportRecoveryCopy()) notice(element, EXPORTED_TEXT);
  } catch (error) {
    notice(element, EXPORT_FAILED_TEXT + errorText(error));
  } finally {
    setBusy(element, false, readable);
  }
}

// Asks whether a recovery copy is there and shows the banner when it is;
// hides it when it is gone. A failed status call shows nothing.
export async function showRecoveryBanner(): Promise<void> {
  let status: RecoveryStatus;
  try {
    status = await askStatus();
  } catch {
    return;
  }
  const existing = document.getElementById("conversationRecovery");
  if (!status.present || dismissed) {
    if (existing !== null) existing.hidden = true;
    return;
  }
  const element = banner();
  if (element === null) return;
  const text = element.querySelector("#conversationRecoveryText");
  if (text !== null) text.textContent = status.message;
  const kept = element.querySelector<HTMLElement>("#conversationRecoveryKept");
  if (kept !== null) {
    kept.textContent = keptCopiesText(status.keptCopies);
    kept.hidden = kept.textContent === "";
  }
  setBusy(element, false, status.readable);
  element.hidden = false;
}
