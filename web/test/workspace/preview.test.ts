import { describe, expect, it } from "vitest";
import {
  checkSummaryLines,
  failedChecksText,
  resultKeepsHtml,
  runPreviewValidation,
  sendPreviewAction,
  type ActionAnswer,
  type Check,
  type ElementInfo,
} from "../../src/workspace/preview";

// --- a notes page as the frame would report it -----------------------------------

interface NotesPage {
  saves: boolean; // the add button works
  persists: boolean; // notes survive a reload
}

function notesApp(options: NotesPage) {
  let notes: string[] = [];
  let stored: string[] = [];
  let editing = -1;
  let query = "";
  const fields: Record<string, string> = {};
  let refs: Record<string, string> = {};
  const count = { actions: 0 };
  const el = (type: string, name: string, text = "", placeholder = ""): ElementInfo & { name: string } => ({
    element_ref: "",
    type,
    text,
    label: "",
    placeholder,
    name,
  });
  const listing = (): ElementInfo[] => {
    const items = [el("input", "title", "", "Titre"), el("textarea", "body", "", "Écrivez une note"), el("button", "add", "Ajouter"), el("input", "search", "", "Rechercher")];
    notes.forEach((_, i) => {
      items.push(el("button", `edit:${i}`, "Modifier"), el("button", `delete:${i}`, "Supprimer"));
      if (editing === i) items.push(el("textarea", "editbox"), el("button", "save", "Sauvegarder"));
    });
    refs = {};
    return items.map((item, i) => {
      refs[`el_${i + 1}`] = item.name;
      const { name: _name, ...info } = item;
      return { ...info, element_ref: `el_${i + 1}` };
    });
  };
  const answer = (over: Partial<ActionAnswer> = {}): ActionAnswer => ({ ok: true, text: "", value: "", exists: false, elements: [], errors: [], dialogs: [], ...over });
  const act = async (action: string, params: Record<string, unknown> = {}): Promise<ActionAnswer> => {
    count.actions += 1;
    const target = refs[String(params["element_ref"] ?? "")] ?? "";
    const [kind, index] = target.split(":");
    switch (action) {
      case "browser_find":
        return answer({ elements: listing() });
      case "browser_read_text":
        return answer({ text: ["Mes notes", ...notes.filter((n) => n.includes(query))].join("\n") });
      case "browser_type":
        if (target === "search") query = String(params["text"]);
        else fields[target] = String(params["text"]);
        return answer();
      case "browser_clear":
        if (target === "search") query = "";
        else fields[target] = "";
        return answer();
      case "browser_click":
        if (kind === "add" && options.saves) notes.push(`${fields["title"] ?? ""} ${fields["body"] ?? ""}`);
        if (kind === "edit") editing = Number(index);
        if (kind === "save" && editing >= 0) {
          notes[editing] = fields["editbox"] ?? "";
          editing = -1;
        }
        if (kind === "delete") notes.splice(Number(index), 1);
        stored = [...notes];
        return answer();
      case "browser_console_errors":
        return answer({ errors: [] });
      default:
        return answer({ ok: false });
    }
  };
  const reload = async (): Promise<void> => {
    count.actions += 1;
    notes = options.persists ? [...stored] : [];
    editing = -1;
    query = "";
  };
  return { act, reload, count };
}

function deps(page: { act: (a: string, p?: Record<string, unknown>) => Promise<ActionAnswer>; reload: () => Promise<void> }, kinds: string[] = []) {
  return { wait: async () => undefined, act: page.act, reload: page.reload, setKind: (k: string) => kinds.push(k), now: () => 1_700_000_123_456 };
}

const states = (checks: Check[]) => checks.map((c) => `${c.id}:${c.state}`).join(",");

describe("the validation run", () => {
  it("passes all six checks on a working notes page in fewer than 40 actions", async () => {
    const page = notesApp({ saves: true, persists: true });
    const kinds: string[] = [];
    const result = await runPreviewValidation(deps(page, kinds));
    expect(states(result.checks)).toBe("ui:PASSED,add:PASSED,edit:PASSED,search:PASSED,persist:PASSED,delete:PASSED");
    expect(page.count.actions).toBeLessThan(40);
    expect(kinds).toEqual(["browser.inspect", "browser.test_add", "browser.test_edit", "browser.test_search", "browser.test_persist", "browser.test_delete"]);
  });

  it("reports what a broken page does not do", async () => {
    const broken = await runPreviewValidation(deps(notesApp({ saves: false, persists: true })));
    expect(states(broken.checks)).toBe("ui:PASSED,add:FAILED,edit:FAILED,search:FAILED,persist:FAILED,delete:FAILED");
    expect(failedChecksText(broken.checks)).toBe(
      "add: the new note did not appear; edit: the edited text did not appear; search: search did not filter the rendered notes; persist: the note disappeared after reload; delete: delete control was not visible",
    );
    const forgetful = await runPreviewValidation(deps(notesApp({ saves: true, persists: false })));
    expect(states(forgetful.checks)).toBe("ui:PASSED,add:PASSED,edit:PASSED,search:PASSED,persist:FAILED,delete:FAILED");
  });

  it("checks a generator page by the identifier it shows", async () => {
    for (const [shown, state] of [
      ["Identifiant : 3F2504E0-4F89-11D3-9A0C-0305E82C3301", "PASSED"],
      ["Jeton : abcdefghijklmnop_-", "PASSED"],
      ["Jeton : court", "FAILED"],
    ] as const) {
      let clicked = false;
      const page = {
        reload: async () => undefined,
        act: async (action: string): Promise<ActionAnswer> => {
          if (action === "browser_click") clicked = true;
          const elements = action === "browser_find" ? [{ element_ref: "el_1", type: "button", text: "Générer", label: "", placeholder: "" }] : [];
          const text = action === "browser_read_text" ? (clicked ? shown : "Générateur") : "";
          return { ok: true, text, value: "", exists: false, elements, errors: ["boom"], dialogs: [] };
        },
      };
      const result = await runPreviewValidation(deps(page));
      expect(states(result.checks)).toBe(`ui:PASSED,add:${state}`);
      expect(result.consoleErrors).toEqual(["boom"]);
    }
  });

  it("ends with the error of a refused action", async () => {
    const page = notesApp({ saves: true, persists: true });
    let n = 0;
    const refusing = { ...page, act: async (a: string, p?: Record<string, unknown>) => (++n > 3 ? Promise.reject(new Error("browser validation timed out")) : page.act(a, p)) };
    await expect(runPreviewValidation(deps(refusing))).rejects.toThrow("browser validation timed out");
  });
});

describe("frame messages", () => {
  function fakeFrame() {
    const posted: Array<{ data: Record<string, unknown>; origin: string }> = [];
    const frame = { postMessage: (data: Record<string, unknown>, origin: string) => posted.push({ data, origin }) } as unknown as Window;
    return { frame, posted };
  }

  it("accepts only the frame's own answer on its channel and number", async () => {
    const { frame, posted } = fakeFrame();
    const other = {} as Window;
    const target = new EventTarget();
    const origin = "http://127.0.0.1:5000";
    const pending = sendPreviewAction(frame, origin, "browser_read_text", {}, target as unknown as Window, 2000);
    const id = posted[0]?.data["id"];
    expect(posted[0]).toEqual({ data: { channel: "mvd-preview", id, action: "browser_read_text" }, origin });
    const send = (source: unknown, from: string, data: Record<string, unknown>) =>
      target.dispatchEvent(Object.assign(new Event("message"), { source, origin: from, data }));
    send(other, origin, { channel: "mvd-preview-result", id, ok: true, text: "forged" });
    send(frame, "http://127.0.0.1:5001", { channel: "mvd-preview-result", id, ok: true, text: "wrong origin" });
    send(frame, origin, { channel: "mvd-preview", id, ok: true, text: "wrong channel" });
    send(frame, origin, { channel: "mvd-preview-result", id: Number(id) + 1, ok: true, text: "wrong id" });
    send(frame, origin, { channel: "mvd-preview-result", id, ok: true, text: "real", errors: Array.from({ length: 25 }, (_, i) => `e${i}`) });
    const answer = await pending;
    expect(answer.text).toBe("real");
    expect(answer.errors).toHaveLength(20);
    expect(answer.dialogs).toEqual([]);
  });

  it("answers a timeout when the frame stays silent", async () => {
    const { frame } = fakeFrame();
    const answer = await sendPreviewAction(frame, "http://127.0.0.1:5000", "browser_find", {}, new EventTarget() as unknown as Window, 30);
    expect(answer).toEqual({ ok: false, text: "", value: "", exists: false, elements: [], errors: ["timeout"], dialogs: [] });
  });
});

describe("results", () => {
  it("summarises the stored checks", () => {
    const c = (id: string, state: Check["state"]): Check => ({ id, state, evidence: "" });
    expect(checkSummaryLines([c("ui", "PASSED"), c("add", "PASSED"), c("console", "UNAVAILABLE")])).toEqual([
      "Interface chargée",
      "Ajouter une note",
      "Validation fonctionnelle réussie",
    ]);
    expect(checkSummaryLines([c("ui", "PASSED"), c("add", "UNAVAILABLE"), c("edit", "FAILED")])).toEqual([
      "Interface chargée",
      "Validation fonctionnelle non disponible pour : Ajouter une note",
    ]);
    expect(checkSummaryLines([c("ui", "FAILED")])).toEqual(["Validation fonctionnelle échouée"]);
  });

  it("offers the preview only for a retained HTML page of an applied cycle", () => {
    const set = (applied: boolean, path: string, disposition = "retained") => ({ applied, files: [{ relative_path: path, disposition }] });
    const rows: Array<[Record<string, unknown>, boolean]> = [
      [{ change_set: set(true, "site/Index.HTML") }, true],
      [{ applied_change_sets: [set(true, "a.js"), set(true, "b.html")] }, true],
      [{ change_set: set(false, "index.html") }, false],
      [{ change_set: set(true, "index.html", "reverted") }, false],
      [{ change_set: set(true, "index.htm") }, false],
      [{}, false],
    ];
    for (const [result, offered] of rows) expect(resultKeepsHtml(result)).toBe(offered);
  });
});
