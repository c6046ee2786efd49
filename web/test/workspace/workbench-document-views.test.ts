// @vitest-environment happy-dom
// The document views over a stand-in workbench: a diff is read-only and
// marked line by line, and the demo dialog starts or stops the workspace's
// demo server and opens its page in the "@demo:" browser tab.
import { beforeEach, describe, expect, it } from "vitest";
import type { WorkbenchDocument } from "../../src/shell/page-functions";
import { type DocumentsHost, createDocumentViews } from "../../src/workspace/workbench-documents";
import { MemoryStorage } from "../memory-storage";

function doc(over: Partial<WorkbenchDocument>): WorkbenchDocument {
  return {
    id: 0, workspace: "/p", kind: "code", title: "", path: "", value: "", original: "", diskOriginal: "", partial: false,
    address: "", browserId: "", profileId: "", generation: 0, canBack: false, canForward: false, loading: false, browserError: "",
    ...over,
  };
}

function stand(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  let workspace = "/p";
  let status = "";
  let nextId = 1;
  const docs: WorkbenchDocument[] = [];
  const calls: [string, Record<string, unknown>][] = [];
  const navigated: [number, string][] = [];
  let selected = 0;
  const store = new MemoryStorage();
  const host: DocumentsHost = {
    invoke: async (name, args = {}) => {
      calls.push([name, args]);
      const answer = answers[name];
      if (answer === undefined) throw new Error(`unexpected ${name}`);
      return answer(args);
    },
    read: async () => ({ ok: false }),
    attachCapture: () => undefined,
    bridged: () => true,
    inApp: () => true,
    workspace: () => workspace,
    wanted: () => true,
    documents: () => docs,
    selected: () => docs.find((d) => d.id === selected),
    open: (fields) => {
      const d = doc({ workspace, ...fields, id: nextId++ });
      docs.push(d);
      return d;
    },
    select: (id) => {
      selected = id;
    },
    renderTabs: () => undefined,
    setStatus: (text) => {
      status = text;
    },
    navigate: async (d, url) => {
      navigated.push([d.id, url]);
    },
    store,
  };
  return {
    host, docs, calls, navigated, store,
    status: () => status,
    setWorkspace: (w: string) => {
      workspace = w;
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const q = <T extends Element>(sel: string) => document.querySelector<T>(sel);
const alertText = () => q(".awb-demo-alert")?.textContent ?? null;

beforeEach(() => {
  document.body.replaceChildren();
});

describe("a diff", () => {
  it("marks additions and removals and is read-only", () => {
    const s = stand({});
    const views = createDocumentViews(s.host);
    const into = document.createElement("div");
    const d = s.host.open({ kind: "diff", title: "a.js · différences", path: "src/a.js", value: "-old\n+new\n same" });
    s.host.select(d.id);
    views.render(d, into);
    const lines = [...into.querySelectorAll(".awb-diff-line")].map((l) => [l.className.replace("awb-diff-line awb-diff-", ""), l.textContent]);
    expect(lines).toEqual([["del", "-old\n"], ["add", "+new\n"], ["same", " same\n"]]);
    expect(into.querySelector("textarea, [contenteditable]")).toBeNull();
    expect(into.querySelector(".awb-doc-path")?.textContent).toBe("src/a.js");
    expect(s.status()).toBe("Différences enregistrées par MVD · lecture seule");
  });
});

describe("the demo dialog", () => {
  it("opens the served page in the demo tab, reuses it and stores the entry", async () => {
    const s = stand({ workspace_preview_start: (a) => ({ url: `http://127.0.0.1:5/${String(a["entry"])}` }) });
    const views = createDocumentViews(s.host);
    views.openDemo();
    views.openDemo();
    expect(document.querySelectorAll(".awb-demo-dialog").length).toBe(1);
    expect(q<HTMLInputElement>(".awb-demo-entry")?.value).toBe("index.html");
    q<HTMLInputElement>(".awb-demo-entry")!.value = "  site/a.html ";
    q<HTMLButtonElement>(".awb-demo-open")!.click();
    await settle();
    expect(s.calls).toEqual([["workspace_preview_start", { workspace: "/p", entry: "site/a.html" }]]);
    expect(s.docs.map((d) => [d.kind, d.title, d.path])).toEqual([["browser", "Démo", "@demo:site/a.html"]]);
    expect(s.navigated).toEqual([[s.docs[0]!.id, "http://127.0.0.1:5/site/a.html"]]);
    expect(q(".awb-demo-dialog")).toBeNull();
    expect(s.store.getItem("mvd.ui.demoEntry:/p")).toBe('"site/a.html"');
    // Again: the stored entry is proposed and the same tab is used.
    views.openDemo();
    expect(q<HTMLInputElement>(".awb-demo-entry")?.value).toBe("site/a.html");
    q<HTMLButtonElement>(".awb-demo-open")!.click();
    await settle();
    expect(s.docs.length).toBe(1);
    expect(s.navigated.length).toBe(2);
  });

  it("proposes the selected HTML file", () => {
    const s = stand({});
    const views = createDocumentViews(s.host);
    const code = s.host.open({ kind: "code", title: "b.htm", path: "pages/b.htm" });
    s.host.select(code.id);
    views.openDemo();
    expect(q<HTMLInputElement>(".awb-demo-entry")?.value).toBe("pages/b.htm");
  });

  it.each([
    ["the folder changed before", "before", "Le dossier a changé."],
    ["the folder changed meanwhile", "meanwhile", "Le dossier a changé. Rouvre la démo depuis son projet."],
    ["the server refused", "refused", "Aucune page à servir."],
  ])("%s: the dialog stays with its message and nothing opens", async (_what, when, message) => {
    let stand_: ReturnType<typeof stand>;
    const s = (stand_ = stand({
      workspace_preview_start: () => {
        if (when === "meanwhile") stand_.setWorkspace("/autre");
        if (when === "refused") throw new Error("Aucune page à servir.");
        return { url: "http://127.0.0.1:5/index.html" };
      },
    }));
    const views = createDocumentViews(s.host);
    views.openDemo();
    if (when === "before") s.setWorkspace("/autre");
    q<HTMLButtonElement>(".awb-demo-open")!.click();
    await settle();
    expect(alertText()).toBe(message);
    expect(s.docs).toEqual([]);
    expect(s.navigated).toEqual([]);
    expect(q<HTMLButtonElement>(".awb-demo-open")!.disabled).toBe(false);
    expect(s.calls.length).toBe(when === "before" ? 0 : 1);
  });

  it("stops the demo server of the dialog's folder, or says why not", async () => {
    let fail = true;
    const s = stand({
      workspace_preview_stop: () => {
        if (fail) throw new Error("Arrêt impossible.");
        return null;
      },
    });
    const views = createDocumentViews(s.host);
    views.openDemo();
    q<HTMLButtonElement>(".awb-demo-stop")!.click();
    await settle();
    expect(alertText()).toBe("Arrêt impossible.");
    fail = false;
    q<HTMLButtonElement>(".awb-demo-stop")!.click();
    await settle();
    expect(s.calls).toEqual([["workspace_preview_stop", { workspace: "/p" }], ["workspace_preview_stop", { workspace: "/p" }]]);
    expect(s.status()).toBe("Serveur de démo arrêté. Les autres services sont conservés.");
    expect(q(".awb-demo-dialog")).toBeNull();
  });

  it("outside the application says where the demo runs", async () => {
    const s = stand({});
    s.host.inApp = () => false;
    const views = createDocumentViews(s.host);
    views.openDemo();
    q<HTMLButtonElement>(".awb-demo-open")!.click();
    await settle();
    expect(alertText()).toBe("La démo est disponible dans MVD.");
    expect(s.calls).toEqual([]);
  });
});
