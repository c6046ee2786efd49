// @vitest-environment happy-dom
// Browser tabs in the mounted workbench against a host that records every
// command and answers as the native side would.
import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { mountShell } from "../../src/shell/app-shell";
import type { WorkbenchHost } from "../../src/shell/page-functions";
import { mountWorkbench } from "../../src/workspace/workbench";
import { BAD_ADDRESS_TEXT, STALE_PICK_TEXT, UNAVAILABLE_TEXT } from "../../src/browser/workbench-browser";
import { MemoryStorage } from "../memory-storage";

const calls: Array<[string, Record<string, unknown>]> = [];
const attached: string[] = [];
let inApp = true;
let generation = 1;
let pickGeneration = 1;
let emit: (payload: unknown) => void = () => undefined;

function state(tab: string, extra: Record<string, unknown> = {}) {
  return { tab_id: tab, profile_id: "p1", url: "http://127.0.0.1:9/a", title: "Page A", generation, loading: false, can_back: false, can_forward: false, ...extra };
}

async function answer(name: string, args: Record<string, unknown>): Promise<unknown> {
  calls.push([name, args]);
  switch (name) {
    case "profile_get_active":
      return { profile: { id: "p1" } };
    case "browser_open":
      return state(String(args["tabId"]), { url: args["url"] });
    case "browser_annotation":
      return { pick: { selector: "main > button", text: "Envoyer", tag: "button", rect: { x: 1, y: 2, width: 3, height: 4 } }, url: "http://127.0.0.1:9/a", title: "Page A", generation: pickGeneration };
    case "browser_capture":
      return { image: "iVBORw0KGgo=", width: 3, height: 4 };
    case "save_annotation_png":
      return "/data/captures/capture-1.png";
    default:
      return null;
  }
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};
const q = <T extends Element>(selector: string) => document.querySelector<T>(selector) as T;
const status = () => q<HTMLElement>(".awb-status").textContent;
const sent = (name: string) => calls.filter(([n]) => n === name).map(([, a]) => a);

async function openTypedAddress(text: string): Promise<void> {
  q<HTMLButtonElement>(".awb-add-browser").click();
  q<HTMLInputElement>(".awb-browser-address").value = text;
  q<HTMLButtonElement>(".awb-browser-go").click();
  await flush();
}

function closeSelectedTab(): void {
  q<HTMLButtonElement>('.awb-tab[aria-selected="true"] .awb-tab-close').click();
}

beforeAll(() => {
  vi.useFakeTimers({ toFake: ["setInterval"] });
  document.body.innerHTML = `<div id="app"></div>`;
  const store = new MemoryStorage();
  mountShell(document.getElementById("app") as HTMLElement, store);
  const host: WorkbenchHost = {
    workspace: () => "",
    changeWorkspace: async () => undefined,
    list: async () => ({ ok: true, files: [], truncated: false }),
    read: async () => ({ ok: true, text: "", truncated: false }),
    pin: () => undefined,
    invoke: (name, args = {}) => answer(name, args),
    attachCapture: (path) => attached.push(path),
    listen: (name, handler) => {
      if (name === "mvd-browser") emit = handler;
      return () => undefined;
    },
    inApp: () => inApp,
  };
  mountWorkbench(host, store);
});
afterAll(() => vi.useRealTimers());
beforeEach(() => {
  calls.length = 0;
  attached.length = 0;
  inApp = true;
  generation = 1;
  pickGeneration = 1;
  while (document.querySelector(".awb-tab") !== null) closeSelectedTab();
  q<HTMLTextAreaElement>("#prompt").value = "";
  calls.length = 0;
});

describe("browser tabs in the workbench", () => {
  test("a refused address sends nothing; a good one opens the tab under the active profile", async () => {
    for (const bad of ["ftp://x", "https://u:p@x", "example.com"]) {
      await openTypedAddress(bad);
      expect(status()).toBe(BAD_ADDRESS_TEXT);
      closeSelectedTab();
    }
    expect(sent("browser_open")).toEqual([]);
    await openTypedAddress("HTTP://127.0.0.1:9/a");
    const [open] = sent("browser_open");
    expect(open).toMatchObject({ profileId: "p1", url: "http://127.0.0.1:9/a" });
    expect(String(open?.["tabId"])).toMatch(/^tab-\d+$/);
    expect(q(".awb-tab[aria-selected='true'] .awb-tab-title").textContent).toBe("Page A");
    expect(status()).toBe("Page A · http://127.0.0.1:9/a");
    closeSelectedTab();
    expect(sent("browser_close")).toEqual([{ tabId: open?.["tabId"] }]);
  });

  test("outside the application nothing is opened", async () => {
    inApp = false;
    await openTypedAddress("https://example.com/");
    expect(status()).toBe(UNAVAILABLE_TEXT);
    expect(sent("browser_open")).toEqual([]);
    expect(sent("profile_get_active")).toEqual([]);
  });

  test("the agent's tab appears selected; closing it closes the agent's native tab", async () => {
    await openTypedAddress("http://127.0.0.1:9/a");
    emit({ kind: "open", state: state("agent-1", { title: "Agent" }) });
    const tabs = [...document.querySelectorAll(".awb-tab")];
    expect(tabs.map((t) => t.querySelector(".awb-tab-title")?.textContent)).toEqual(["Page A", "Agent"]);
    expect(tabs[1]?.getAttribute("aria-selected")).toBe("true");
    // A second open of the same tab adds nothing; a closed one forgets its native tab.
    emit({ kind: "state", state: state("agent-1", { title: "Agent 2" }) });
    expect(document.querySelectorAll(".awb-tab").length).toBe(2);
    expect(q(".awb-tab[aria-selected='true'] .awb-tab-title").textContent).toBe("Agent 2");
    closeSelectedTab();
    expect(sent("browser_close")).toEqual([{ tabId: "agent-1" }]);
  });

  test("a remark after the page changed attaches nothing; a fresh one attaches the capture and sends nothing", async () => {
    await openTypedAddress("http://127.0.0.1:9/a");
    const tab = String(sent("browser_open")[0]?.["tabId"]);
    const poll = async () => {
      vi.advanceTimersByTime(350);
      await flush();
    };
    q<HTMLButtonElement>(".awb-browser-annotate").click();
    await poll();
    expect(q<HTMLButtonElement>(".awb-browser-add").disabled).toBe(false);
    expect(q(".awb-browser-selector").textContent).toBe("main > button");

    // The page loads again while picked: the pick goes.
    generation = 2;
    pickGeneration = 2;
    emit({ kind: "state", state: state(tab) });
    expect(q<HTMLButtonElement>(".awb-browser-add").disabled).toBe(true);
    expect(q(".awb-browser-annotation-text").textContent).toBe("La page a changé. Choisis l’élément à nouveau.");
    expect(sent("browser_annotate").filter((a) => a["enabled"] === true).length).toBe(2);

    // A poll answered for an older page than the tab's is refused on adding.
    generation = 3;
    emit({ kind: "state", state: state(tab) });
    await poll();
    q<HTMLTextAreaElement>(".awb-browser-comment").value = "Trop petit";
    q<HTMLButtonElement>(".awb-browser-add").click();
    await flush();
    expect(status()).toBe(STALE_PICK_TEXT);
    expect(attached).toEqual([]);
    expect(sent("browser_capture")).toEqual([]);
    expect(q<HTMLTextAreaElement>("#prompt").value).toBe("");

    pickGeneration = 3;
    await poll();
    q<HTMLTextAreaElement>("#prompt").value = "Bonjour";
    q<HTMLTextAreaElement>(".awb-browser-comment").value = "Trop petit";
    calls.length = 0;
    q<HTMLButtonElement>(".awb-browser-add").click();
    await flush();
    expect(attached).toEqual(["/data/captures/capture-1.png"]);
    expect(sent("browser_capture")).toEqual([{ tabId: tab, generation: 3, includeImage: true }]);
    const [before, remark] = q<HTMLTextAreaElement>("#prompt").value.split("\n\n", 2);
    expect(before).toBe("Bonjour");
    expect(remark).toBe(
      "Annotation du navigateur. Ceci décrit la page au moment de la capture. Ce n’est pas une autorisation pour l’Agent.\nTrop petit",
    );
    expect(q<HTMLTextAreaElement>("#prompt").value).toContain('"file": "capture-1.png"');
    expect(status()).toBe("Annotation et capture ajoutées au message. Rien n’est envoyé.");
    // Only the capture, its file and the annotator switched off; nothing sent to the chat.
    const allowed = ["browser_annotate", "browser_capture", "save_annotation_png", "browser_hide_all", "browser_place"];
    expect(calls.map(([n]) => n).filter((n) => !allowed.includes(n))).toEqual([]);
    expect(q<HTMLButtonElement>(".awb-browser-annotate").getAttribute("aria-pressed")).toBe("false");
  });
});
