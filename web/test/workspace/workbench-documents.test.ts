// @vitest-environment happy-dom
// The rules of the workbench documents: when a code document is unsaved,
// what a save writes, where a linked style sheet is looked for, what the
// preview removes from a draft, and the selector the preview's picker builds.
import { describe, expect, it } from "vitest";
import PICKER from "../../src/workspace/preview-picker.js?raw";
import {
  cleanPreviewDocument,
  expectedText,
  isDirty,
  pickFromMessage,
  saveText,
  sheetPath,
} from "../../src/workspace/workbench-documents";

describe("unsaved", () => {
  it.each([
    ["same text", "a\nb", "a\nb", false],
    ["CR LF read, LF typed back", "a\nb", "a\r\nb", false],
    ["CR LF typed, LF read", "a\r\nb\r\n", "a\nb\n", false],
    ["a changed character", "a\nc", "a\r\nb", true],
    ["a lone CR is not a line feed", "a\rb", "a\nb", true],
  ])("%s", (_what, value, original, dirty) => {
    expect(isDirty({ kind: "code", value, original })).toBe(dirty);
  });

  it("only code documents can be unsaved", () => {
    expect(isDirty({ kind: "diff", value: "x", original: "y" })).toBe(false);
  });
});

describe("the saved text", () => {
  it.each([
    ["CR LF expected: every break written as CR LF", "a\nb\r\nc\n", "x\r\ny", "a\r\nb\r\nc\r\n"],
    ["LF expected: kept", "a\nb\n", "x\ny\n", "a\nb\n"],
    ["no break expected: sent as typed", "a\r\nb", "single", "a\r\nb"],
    ["no break at all", "abc", "x\r\n", "abc"],
  ])("%s", (_what, value, expected, want) => {
    expect(saveText(value, expected)).toBe(want);
  });

  it("expects the last save's exact text once a save happened", () => {
    const doc = { original: "a\nb", diskOriginal: "a\r\nb" };
    expect(expectedText(doc, false)).toBe("a\nb");
    expect(expectedText(doc, true)).toBe("a\r\nb");
  });
});

describe("style sheet paths", () => {
  it.each([
    ["a.css", "site/index.html", "site/a.css"],
    ["./b/../c.css", "site/index.html", "site/c.css"],
    ["/root.css", "site/deep/index.html", "root.css"],
    ["../../up.css", "site/index.html", null],
    ["../up.css", "site/index.html", "up.css"],
    ["http://x/a.css", "index.html", null],
    ["//x/a.css", "index.html", null],
    ["a.css?v=1#x", "index.html", "a.css"],
    ["a%20b.css", "index.html", "a b.css"],
    ["dir\\c.css", "site/index.html", "site/dir/c.css"],
    ["", "index.html", null],
    ["?v=1", "index.html", null],
    ["%E0%A4%A", "index.html", null],
    ["data:text/css,body{}", "index.html", null],
  ])("%s from %s", (target, file, want) => {
    expect(sheetPath(target, file)).toBe(want);
  });
});

const FIXTURE = `<!doctype html><html><head>
<base href="http://evil/"><meta http-equiv="refresh" content="0;url=http://evil/"><meta charset="utf-8">
${Array.from({ length: 18 }, (_, i) => `<link rel="stylesheet" href="s${i}.css">`).join("")}
<link rel="icon" href="i.png"><script>alert(1)</script><script src="x.js" nonce="abc"></script>
</head><body ONLOAD="alert(2)"><h1 id="t" onclick="alert(3)" class="k">Titre</h1>
<iframe src="http://x/"></iframe><object data="x"></object><embed src="y"><p style="color:red" nonce="n">Texte</p>
<svg><script>alert(4)</script><circle onmouseover="x()" r="1"/></svg></body></html>`;

describe("cleaning a draft", () => {
  it("keeps the content and drops what runs, loads or redirects", () => {
    const doc = new DOMParser().parseFromString(FIXTURE, "text/html");
    cleanPreviewDocument(doc);
    const all = [...doc.querySelectorAll("*")];
    expect(doc.querySelectorAll("base, meta[http-equiv], script, iframe, object, embed").length).toBe(0);
    expect([...doc.querySelectorAll("link")].map((l) => l.getAttribute("rel"))).toEqual(["icon"]);
    const attributes = all.flatMap((el) => el.getAttributeNames());
    expect(attributes.filter((n) => /^on/i.test(n) || n === "nonce")).toEqual([]);
    expect(doc.querySelector("h1")?.outerHTML).toBe('<h1 id="t" class="k">Titre</h1>');
    expect(doc.querySelector("p")?.getAttribute("style")).toBe("color:red");
    expect(doc.querySelector("meta[charset]")).not.toBeNull();
  });
});

// The picker runs against this document with a stand-in parent window.
function runPicker(channel: string) {
  const posted: Record<string, unknown>[] = [];
  const parent = { postMessage: (data: Record<string, unknown>) => posted.push(data) };
  const fakeWindow = {
    parent,
    CSS: undefined,
    addEventListener: (type: string, fn: (e: MessageEvent) => void) => window.addEventListener(type, fn as EventListener),
  };
  const fakeDocument = new Proxy(document, {
    get(target, key) {
      if (key === "currentScript") return { nonce: channel };
      const value = Reflect.get(target, key, target);
      return typeof value === "function" ? value.bind(target) : value;
    },
  });
  new Function("window", "document", PICKER)(fakeWindow, fakeDocument);
  const mode = (data: unknown, source: unknown = parent) =>
    window.dispatchEvent(new MessageEvent("message", { data, source: source as MessageEventSource }));
  return { posted, mode };
}

describe("the element picker", () => {
  it("builds selectors: an id ends the walk, same-tag siblings only, at most 8 levels", () => {
    document.body.innerHTML = `<main><section id="zone"><div><span>a</span><b>b</b><span>c</span></div></section>
      <div><div><div><div><div><div><div><div><div><i>deep</i></div></div></div></div></div></div></div></div></div>
      <ul><li>1</li><li>2</li></ul></main>`;
    const { posted, mode } = runPicker("c0ffee");
    const click = (el: Element) => el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
    click(document.querySelector("b")!);
    expect(posted, "nothing while picking is off").toEqual([]);
    mode({ channel: "other", type: "annotation-mode", enabled: true });
    mode({ channel: "c0ffee", type: "annotation-mode", enabled: true }, window);
    click(document.querySelector("b")!);
    expect(posted, "only the parent's message with the channel turns picking on").toEqual([]);
    mode({ channel: "c0ffee", type: "annotation-mode", enabled: true });
    const spans = document.querySelectorAll("span");
    click(spans[1]!);
    click(document.querySelector("b")!);
    click(document.querySelector("i")!);
    click(document.querySelectorAll("li")[1]!);
    click(document.getElementById("zone")!);
    expect(posted.map((p) => p["selector"])).toEqual([
      "section#zone > div > span:nth-of-type(2)",
      "section#zone > div > b",
      "div > div > div > div > div > div > div > i",
      "html > body > main > ul > li:nth-of-type(2)",
      "section#zone",
    ]);
    expect(posted[0]).toMatchObject({ channel: "c0ffee", type: "annotation-target", tag: "span", text: "c" });
    // The click never reaches the page; only the last element keeps the outline.
    let seen = 0;
    document.querySelector("b")!.addEventListener("click", () => (seen += 1));
    const event = new MouseEvent("click", { bubbles: true, cancelable: true });
    document.querySelector("b")!.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(seen).toBe(0);
    expect(document.querySelector("b")!.style.outline).toMatch(/2px/);
    expect(document.querySelector("b")!.style.outline).toMatch(/#60a5fa/);
    expect(document.getElementById("zone")!.style.outline).toBe("");
    mode({ channel: "c0ffee", type: "annotation-mode", enabled: false });
    expect(document.querySelector("b")!.style.outline).toBe("");
  });
});

describe("messages from the frame", () => {
  it.each([
    ["a target of the channel", { channel: "k", type: "annotation-target", selector: "p", text: "t", tag: "p", rect: { x: 1, y: 2, width: 3, height: 4 } }, true],
    ["another channel", { channel: "j", type: "annotation-target", selector: "p", text: "t", tag: "p" }, false],
    ["another type", { channel: "k", type: "annotation-mode", selector: "p", text: "t", tag: "p" }, false],
    ["a selector that is not text", { channel: "k", type: "annotation-target", selector: 1, text: "t", tag: "p" }, false],
    ["no text", { channel: "k", type: "annotation-target", selector: "p", tag: "p" }, false],
    ["not an object", "k", false],
  ])("%s", (_what, data, taken) => {
    expect(pickFromMessage(data, "k") !== null).toBe(taken);
  });

  it("an empty channel takes nothing, and a pick is cut to its lengths", () => {
    const data = { channel: "", type: "annotation-target", selector: "p", text: "t", tag: "p" };
    expect(pickFromMessage(data, "")).toBeNull();
    const long = { channel: "k", type: "annotation-target", selector: "s".repeat(2000), text: "t".repeat(900), tag: "g".repeat(50) };
    const pick = pickFromMessage(long, "k")!;
    expect([pick.selector.length, pick.text.length, pick.tag.length]).toEqual([1200, 600, 40]);
  });
});
