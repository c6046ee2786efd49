// The window shell's own operations that the page uses.
import { type Bridge, pageBridge } from "./bridge";
import { invokeCommand } from "./ipc";

export function appVersion(): Promise<string> {
  return invokeCommand<string>("app:version");
}

// Asks the shell to close the window; the request comes back to the page's
// close handler first.
export function closeWindow(): Promise<void> {
  return invokeCommand<void>("window:close");
}

// Destroys the window at once; the application then exits.
export function destroyWindow(): Promise<void> {
  return invokeCommand<void>("window:destroy");
}

export interface CloseRequest {
  preventDefault(): void;
}

// Hands the window's close requests to handler. Unless the handler calls
// preventDefault, the window is destroyed once it returns. While a handler
// is registered the shell waits for the page; a page that does not answer
// still lets the user close the window on a later request.
export function onCloseRequested(
  handler: (request: CloseRequest) => void | Promise<void>,
  bridge: Bridge = pageBridge(),
): () => void {
  return bridge.listen("close-requested", (_payload, event) => {
    event.preventDefault();
    let prevented = false;
    const request: CloseRequest = {
      preventDefault() {
        prevented = true;
      },
    };
    void (async () => {
      try {
        await handler(request);
      } catch {
        prevented = false;
      }
      if (!prevented) await bridge.call("window:destroy", {}).catch(() => undefined);
    })();
  });
}

export type MessageKind = "info" | "warning" | "error";

// A native message box with an OK button.
export function message(text: string, options: { title?: string; kind?: MessageKind } = {}): Promise<void> {
  return invokeCommand<void>("dialog:message", { message: text, buttons: "ok", ...options });
}

// A native yes/no question; true on yes.
export function ask(text: string, options: { title?: string; kind?: MessageKind } = {}): Promise<boolean> {
  return invokeCommand<boolean>("dialog:message", { message: text, buttons: "yes_no", ...options });
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: FileFilter[];
}

// A native open dialog: the chosen path, the chosen paths when multiple, or
// null when cancelled.
export function openDialog(options: OpenOptions = {}): Promise<string | string[] | null> {
  return invokeCommand<string | string[] | null>("dialog:open", { ...options });
}

export interface SaveOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export function saveDialog(options: SaveOptions = {}): Promise<string | null> {
  return invokeCommand<string | null>("dialog:save", { ...options });
}
