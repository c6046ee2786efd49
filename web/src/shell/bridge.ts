// The page's end of the window shell's message bridge. The shell's bridge
// script lives in a script world of its own in this document; the two ends
// talk through DOM events whose detail is JSON text:
//   page -> shell  "mvd-bridge-call"   {id, cmd, args}
//   shell -> page  "mvd-bridge-reply"  {id, ok, value} or {id, ok: false, error}
//                                      with the refusal's reason "code" beside
//                                      the error when it has one, and "notices"
//                                      last when the command told something
//                                      besides its answer
//   shell -> page  "mvd-bridge-event"  {event, payload}, cancelable: a listener
//                                      cancels it to say the page took it
// The shell marks the document root with data-mvd-bridge once it is there.

export const CALL_EVENT = "mvd-bridge-call";
export const REPLY_EVENT = "mvd-bridge-reply";
export const NATIVE_EVENT = "mvd-bridge-event";
export const BRIDGE_UNAVAILABLE = "native bridge unavailable";

interface Reply {
  id: number;
  ok: boolean;
  value?: unknown;
  error?: unknown;
  code?: unknown;
  notices?: unknown;
}

// A refused call as a caller that decides on it receives it: the sentence,
// only to be shown, and the reason code ("" when there is none).
export interface Refusal {
  message: string;
  code: string;
}

// Where the texts a command told besides its answer go (a damaged file set
// aside, an older copy loaded in its place): the page sets one listener.
let noticeListener: (texts: string[]) => void = () => undefined;

export function onAnswerNotices(listener: (texts: string[]) => void): void {
  noticeListener = listener;
}

function tellNotices(reply: Reply): void {
  const texts = Array.isArray(reply.notices) ? reply.notices.filter((t): t is string => typeof t === "string" && t !== "") : [];
  if (texts.length > 0) noticeListener(texts);
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
  coded: boolean;
}

function refusalOf(reply: Reply): Refusal {
  // The native side's error values are sentences or keys.
  const message = typeof reply.error === "string" ? reply.error : String(reply.error);
  return { message, code: typeof reply.code === "string" ? reply.code : "" };
}

function detailText(event: Event): string | null {
  const detail: unknown = (event as CustomEvent<unknown>).detail;
  return typeof detail === "string" ? detail : null;
}

function parseJson(text: string | null): unknown {
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

function isReply(value: unknown): value is Reply {
  if (typeof value !== "object" || value === null) return false;
  const r = value as Record<string, unknown>;
  return typeof r["id"] === "number" && typeof r["ok"] === "boolean";
}

// Every reply's text begins with its id, whichever end wrote it.
const REPLY_ID = /^\{"id":(\d+),/;

// A reply kept as its text: the answer of a call made with callText.
export function answerOfText(text: string): unknown {
  const reply = parseJson(text);
  if (!isReply(reply)) throw new Error(`unreadable reply: ${text.slice(0, 40)}`);
  tellNotices(reply);
  if (reply.ok) return reply.value ?? null;
  throw reply.error;
}

export class Bridge {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly pendingText = new Map<number, (text: string) => void>();

  constructor(
    private readonly target: EventTarget,
    private readonly present: () => boolean,
  ) {
    target.addEventListener(REPLY_EVENT, (event) => this.onReply(event));
  }

  // coded: a refusal rejects with a Refusal instead of the error value.
  call(cmd: string, args: Record<string, unknown>, coded = false): Promise<unknown> {
    if (!this.present()) return Promise.reject(coded ? { message: BRIDGE_UNAVAILABLE, code: "" } : BRIDGE_UNAVAILABLE);
    const id = this.nextId++;
    return new Promise<unknown>((resolve, reject) => {
      this.pending.set(id, { resolve, reject, coded });
      const detail = JSON.stringify({ id, cmd, args });
      this.target.dispatchEvent(new CustomEvent(CALL_EVENT, { detail }));
    });
  }

  // As call, but resolves with the reply's text, parsed only when the
  // caller takes it (answerOfText): a large answer that arrives early does
  // not hold up the page while it arrives.
  callText(cmd: string, args: Record<string, unknown>): Promise<string> {
    if (!this.present()) return Promise.reject(BRIDGE_UNAVAILABLE);
    const id = this.nextId++;
    return new Promise<string>((resolve) => {
      this.pendingText.set(id, resolve);
      const detail = JSON.stringify({ id, cmd, args });
      this.target.dispatchEvent(new CustomEvent(CALL_EVENT, { detail }));
    });
  }

  // Calls handler(payload, event) for each native event of that name; the
  // returned function removes the listener.
  listen(name: string, handler: (payload: unknown, event: Event) => void): () => void {
    const listener = (event: Event) => {
      const message = parseJson(detailText(event));
      if (typeof message !== "object" || message === null) return;
      const m = message as Record<string, unknown>;
      if (m["event"] !== name) return;
      handler(m["payload"], event);
    };
    this.target.addEventListener(NATIVE_EVENT, listener);
    return () => this.target.removeEventListener(NATIVE_EVENT, listener);
  }

  private onReply(event: Event): void {
    const text = detailText(event);
    const id = text === null ? undefined : REPLY_ID.exec(text)?.[1];
    const takeText = id === undefined ? undefined : this.pendingText.get(Number(id));
    if (takeText !== undefined && text !== null) {
      this.pendingText.delete(Number(id));
      takeText(text);
      return;
    }
    const reply = parseJson(text);
    if (!isReply(reply)) return;
    const pending = this.pending.get(reply.id);
    if (pending === undefined) return;
    this.pending.delete(reply.id);
    tellNotices(reply);
    if (reply.ok) pending.resolve(reply.value ?? null);
    else pending.reject(pending.coded ? refusalOf(reply) : reply.error);
  }
}

let shared: Bridge | null = null;

// The bridge of this document.
export function pageBridge(): Bridge {
  if (shared === null) {
    shared = new Bridge(document, () => document.documentElement.hasAttribute("data-mvd-bridge"));
  }
  return shared;
}
