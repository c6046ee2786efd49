// The loopback end of the bridge, for the page served by `mvd-ipc --serve`
// in a plain browser: it plays the window shell's part of the DOM-event
// bridge (see bridge.ts) and carries each call to the server's /ipc with
// the token that the server put in the address's fragment. Inside the app
// window the shell's own bridge is present and this does nothing.
import { CALL_EVENT, REPLY_EVENT } from "./bridge";

export const TOKEN_PARAM = "mvd-bridge";

export function bridgeTokenFrom(hash: string): string | null {
  const params = new URLSearchParams(hash.startsWith("#") ? hash.slice(1) : hash);
  const token = params.get(TOKEN_PARAM);
  return token !== null && /^[0-9a-f]{32,128}$/.test(token) ? token : null;
}

function insideAppWindow(): boolean {
  const webkit = (window as { webkit?: { messageHandlers?: unknown } }).webkit;
  return webkit?.messageHandlers !== undefined || document.documentElement.hasAttribute("data-mvd-bridge");
}

interface Call {
  id: number;
  cmd: string;
  args: unknown;
}

function reply(id: number, body: { ok: boolean; value?: unknown; error?: unknown }): void {
  document.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify({ id, ...body }) }));
}

// The server's answer is already {"ok", "value"} or {"ok", "error"} JSON,
// with the call's id put in front when the call named it: the reply is that
// text as it came, so a large answer is neither parsed and written again
// nor joined to the id on its way to the page's bridge.
async function forward(token: string, call: Call): Promise<void> {
  try {
    const response = await fetch("/ipc", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Mvd-Token": token, "X-Mvd-Call-Id": String(call.id) },
      body: JSON.stringify({ cmd: call.cmd, args: call.args ?? {} }),
    });
    const text = await response.text();
    if (text.startsWith(`{"id":${call.id},"ok":`)) {
      document.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: text }));
    } else if (/^\{\s*"ok"\s*:/.test(text)) {
      document.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: `{"id":${call.id},${text.slice(1)}` }));
    } else {
      reply(call.id, { ok: false, error: `bridge answered ${response.status}` });
    }
  } catch (error) {
    reply(call.id, { ok: false, error: `bridge unreachable: ${String(error)}` });
  }
}

export function installLoopbackBridge(): boolean {
  if (insideAppWindow()) return false;
  const token = bridgeTokenFrom(location.hash);
  if (token === null) return false;
  document.addEventListener(CALL_EVENT, (event) => {
    const detail: unknown = (event as CustomEvent<unknown>).detail;
    if (typeof detail !== "string") return;
    let call: Call;
    try {
      call = JSON.parse(detail) as Call;
    } catch {
      return;
    }
    if (typeof call.id !== "number" || typeof call.cmd !== "string") return;
    void forward(token, call);
  });
  document.documentElement.setAttribute("data-mvd-bridge", "loopback");
  return true;
}
