// @vitest-environment happy-dom
import { afterAll, beforeAll, describe, expect, test, vi } from "vitest";
import { mountShell } from "../../src/shell/app-shell";
import { detachedSettingsView } from "../../src/shell/elements";
import type { Workbench, WorkbenchCard, WorkbenchHost } from "../../src/shell/page-functions";
import { mountWorkbench } from "../../src/workspace/workbench";
import { MemoryStorage } from "../memory-storage";

const HOSTILE = "<img src=x onerror=alert(1)>";
const pins: Array<[string, boolean]> = [];
const store = new MemoryStorage({ "mvd.ui.hiddenModelCards": JSON.stringify(["gpu:0"]) });
let bench: Workbench;

beforeAll(() => {
  vi.useFakeTimers({ toFake: ["setInterval"] });
  document.body.innerHTML = `<div id="app"></div>`;
  mountShell(document.getElementById("app") as HTMLElement, store);
  const host: WorkbenchHost = {
    workspace: () => "",
    changeWorkspace: async () => undefined,
    list: async () => ({ ok: true, files: [], truncated: false }),
    read: async () => ({ ok: true, text: "", truncated: false }),
    pin: (id, on) => pins.push([id, on]),
    invoke: async () => [],
    attachCapture: () => undefined,
    listen: () => () => undefined,
    inApp: () => false,
  };
  bench = mountWorkbench(host, store);
});
afterAll(() => vi.useRealTimers());

const cards = (): WorkbenchCard[] => [
  { key: "cpu", title: "CPU", value: "12 %", subtitle: "8 cœurs", html: "<b class='detail'>détail</b>", selected: true },
  { key: `model:/m/${HOSTILE}.gguf`, title: HOSTILE, value: HOSTILE, subtitle: HOSTILE, html: "", selected: true },
  { key: "gpu:0", title: "GPU 0", value: "40 %", selected: true },
  { key: "memory", title: "Mémoire", value: "9 Go", selected: false },
  { key: "disk:0", title: "Disque", value: "1 To", selected: true },
];

describe("resource cards", () => {
  test("titles, values and subtitles go in as text; the detail as given; other keys are dropped", () => {
    bench.paintHardware(cards());
    const shown = [...document.querySelectorAll<HTMLElement>(".awb-cards .awb-card")];
    expect(shown.map((c) => c.dataset["cardKey"])).toEqual(["cpu", `model:/m/${HOSTILE}.gguf`]);
    const hostile = shown[1] as HTMLElement;
    expect(hostile.querySelector(".awb-card-title")?.textContent).toBe(HOSTILE);
    expect(hostile.querySelector(".awb-card-value")?.textContent).toBe(HOSTILE);
    expect(hostile.querySelector(".awb-card-subtitle")?.textContent).toBe(HOSTILE);
    expect(document.querySelector(".awb-cards img, .awb-card-picker img")).toBeNull();
    // A closed card's detail is written only once it opens (next test).
    expect(shown[0]?.querySelector(".awb-card-detail")?.childNodes.length).toBe(0);
    // Hidden and unselected cards are offered in the picker.
    const picks = [...document.querySelectorAll<HTMLElement>(".awb-card-pick")].map((p) => p.textContent);
    expect(picks).toEqual(["GPU 0 +", "Mémoire +"]);
  });

  test("a summary expands its card and keeps the focus over the repaint", () => {
    bench.paintHardware(cards());
    const summary = document.querySelector<HTMLButtonElement>('[data-card-key="cpu"] .awb-card-summary') as HTMLButtonElement;
    summary.focus();
    summary.click();
    const again = document.querySelector<HTMLButtonElement>('[data-card-key="cpu"] .awb-card-summary') as HTMLButtonElement;
    expect(again.getAttribute("aria-expanded")).toBe("true");
    expect(again.querySelector(".awb-card-arrow")?.textContent).toBe("⌄");
    expect(document.activeElement).toBe(again);
    expect((document.querySelector('[data-card-key="cpu"] .awb-card-detail') as HTMLElement).hidden).toBe(false);
    expect(document.querySelector('[data-card-key="cpu"] .awb-card-detail b.detail')?.textContent).toBe("détail");
  });

  test("a repaint with new figures changes only the texts that moved, in the same nodes", () => {
    const detail = (usage: string, width: string) =>
      `<div class="hw-row"><span>Utilisation</span><b>${usage}</b></div><div class="hw-bar"><i style="width:${width}%"></i></div>`;
    const painted = (usage: string, width: string, extra: WorkbenchCard[] = []): WorkbenchCard[] => [
      { key: "cpu", title: "CPU", value: usage, html: detail(usage, width), selected: true },
      { key: "memory", title: "RAM", value: "8,0 / 16,0 Go", subtitle: "DDR5", html: "<b>8</b>", selected: true },
      ...extra,
    ];
    bench.paintHardware(painted("12%", "12.0"));
    const cpu = document.querySelector<HTMLElement>('.awb-cards [data-card-key="cpu"]') as HTMLElement;
    const value = cpu.querySelector(".awb-card-value") as HTMLElement;
    const usage = cpu.querySelector(".awb-card-detail b") as HTMLElement;
    const bar = cpu.querySelector(".awb-card-detail i") as HTMLElement;
    const memory = document.querySelector<HTMLElement>('.awb-cards [data-card-key="memory"]') as HTMLElement;
    const memoryText = (memory.querySelector(".awb-card-value") as HTMLElement).firstChild;

    bench.paintHardware(painted("47%", "47.0"));
    const now = document.querySelector<HTMLElement>('.awb-cards [data-card-key="cpu"]') as HTMLElement;
    expect(now).toBe(cpu);
    expect(now.querySelector(".awb-card-value")).toBe(value);
    expect(value.textContent).toBe("47%");
    expect(now.querySelector(".awb-card-detail b")).toBe(usage);
    expect(usage.textContent).toBe("47%");
    expect(now.querySelector(".awb-card-detail i")).toBe(bar);
    expect(bar.getAttribute("style")).toBe("width:47.0%");
    // An unchanged card keeps even its text node.
    expect((memory.querySelector(".awb-card-value") as HTMLElement).firstChild).toBe(memoryText);

    // A detail of another shape is replaced; a subtitle that goes away is removed;
    // a new card takes its place in order, a card no longer shown leaves.
    bench.paintHardware([
      { key: "gpu:1", title: "GPU 1", value: "3%", html: "", selected: true },
      { key: "memory", title: "RAM", value: "8,0 / 16,0 Go", html: "<p>autre</p>", selected: true },
    ]);
    const keys = [...document.querySelectorAll<HTMLElement>(".awb-cards .awb-card")].map((c) => c.dataset["cardKey"]);
    expect(keys).toEqual(["gpu:1", "memory"]);
    expect(memory.querySelector(".awb-card-subtitle")).toBeNull();
    // Closed, the memory card's detail was never written; it opens on the
    // latest one.
    expect(memory.querySelector(".awb-card-detail")?.innerHTML).toBe("");
    (memory.querySelector(".awb-card-summary") as HTMLElement).click();
    expect(memory.querySelector(".awb-card-detail")?.innerHTML).toBe("<p>autre</p>");
    expect(document.querySelector('.awb-cards [data-card-key="cpu"]')).toBeNull();
  });

  test("the sensor settings' button opens the picker; Escape closes it", () => {
    const picker = document.querySelector(".awb-card-picker") as HTMLElement;
    // The settings view is out of the document while the chat is shown.
    (detachedSettingsView()?.querySelector(".awb-choose-cards") as HTMLElement).click();
    expect(picker.hidden).toBe(false);
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(picker.hidden).toBe(true);
  });

  test("choosing a picker entry unhides, stores and pins it", () => {
    bench.paintHardware(cards());
    (document.querySelector('.awb-card-pick[data-card-key="gpu:0"]') as HTMLElement).click();
    expect(JSON.parse(store.getItem("mvd.ui.hiddenModelCards") ?? "null")).toEqual([]);
    expect(pins).toEqual([["gpu:0", true]]);
    expect([...document.querySelectorAll<HTMLElement>(".awb-cards .awb-card")].map((c) => c.dataset["cardKey"])).toContain("gpu:0");
    bench.paintHardware(cards().map((c) => ({ ...c, selected: true })));
    expect(document.querySelector(".awb-card-picker")?.textContent).toBe("Toutes les cartes disponibles sont affichées.");
  });

  test("the window is arranged once: sidebar blocks, footer, the live panel in the sidebar", () => {
    expect(document.querySelector(".awb-main-navigation [data-view='chat']")).not.toBeNull();
    expect(document.querySelector(".awb-chat-history #chatTabs")?.getAttribute("aria-label")).toBe("Conversations");
    expect([...document.querySelectorAll<HTMLElement>(".awb-sidebar-footer [data-view]")].map((b) => b.dataset["view"])).toEqual([
      "hardware",
      "tasks",
      "library",
      "updates",
      "settings",
    ]);
    expect(document.getElementById("hardwareToggleBtn")).toBeNull();
    expect(document.querySelector(".app-shell > .awb-app-status .status-mini")).not.toBeNull();
    expect(document.querySelector(".awb-app-status .awb-app-version #appVersionLabel")).not.toBeNull();
    expect(document.querySelector(".sidebar #hardwareLive")?.getAttribute("aria-label")).toBe("Ressources du PC et agent");
    expect(document.querySelector(".topbar #navToggleBtn")).not.toBeNull();
    expect(document.querySelector(".brandmark img")?.getAttribute("src")).toBe("./brand/emblem.png");
    expect(document.querySelector("#workspaceSplit > .mvd-workbench .mvd-terminal-dock")).not.toBeNull();
  });
});
