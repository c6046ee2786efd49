// The editor's colouring: the two token sets, and that nothing but escaped
// text and our own spans reaches the layer.
import { describe, expect, it } from "vitest";
import { highlightHtml, tokenize } from "../../src/workspace/code-highlight";

const kinds = (text: string, path: string) =>
  tokenize(text, path)
    .filter((t) => t.kind !== null)
    .map((t) => [t.kind, t.text]);

describe("script tokens", () => {
  it.each([
    ["an unterminated block comment runs to the end", "x = 1; /* open\nstill", [["number", "1"], ["comment", "/* open\nstill"]]],
    ["a line comment stops at the line feed", "a // note\nb", [["comment", "// note"]]],
    ["a string keeps its escaped quotes", 'say("a\\"b") + 1', [["string", '"a\\"b"'], ["number", "1"]]],
    ["backquoted and single-quoted strings", "`t${x}` + 'q'", [["string", "`t${x}`"], ["string", "'q'"]]],
    ["keywords are whole words only", "const constant = letter; return", [["keyword", "const"], ["keyword", "return"]]],
    ["python words", "def f(self): return None", [["keyword", "def"], ["keyword", "self"], ["keyword", "return"], ["keyword", "None"]]],
    ["numbers: integers and decimals, never inside a word", "12 3.5 a1 1a", [["number", "12"], ["number", "3.5"]]],
    ["a comment marker inside a string is text", '"/* no */" x', [["string", '"/* no */"']]],
  ])("%s", (_what, text, want) => {
    expect(kinds(text, "src/app.js")).toEqual(want);
  });

  it("keeps every character, in order", () => {
    const text = "if (a) { return 'x'; } /* c */ 2.5";
    expect(tokenize(text, "a.ts").map((t) => t.text).join("")).toBe(text);
  });
});

describe("markup tokens", () => {
  it.each([
    ["a tag with an attribute", '<a href="x">', [["punctuation", "<"], ["tag", "a"], ["attribute", "href"], ["string", '"x"'], ["punctuation", ">"]]],
    ["a comment", "<!-- x --> t", [["comment", "<!-- x -->"]]],
    ["an unterminated comment", "<!-- x", [["comment", "<!-- x"]]],
    ["closing and self-closing tags", "</p><br/>", [["punctuation", "</"], ["tag", "p"], ["punctuation", ">"], ["punctuation", "<"], ["tag", "br"], ["punctuation", "/>"]]],
    ["an attribute name needs its =", "<input disabled  value = 'v'>", [["punctuation", "<"], ["tag", "input"], ["attribute", "value"], ["string", "'v'"], ["punctuation", ">"]]],
    ["a < that opens no tag is text", "a < b", []],
    ["keywords mean nothing in markup", "<p>const 12</p>", [["punctuation", "<"], ["tag", "p"], ["punctuation", ">"], ["punctuation", "</"], ["tag", "p"], ["punctuation", ">"]]],
    ["names with dashes and dots; a tab before =; a name cannot start with a digit", "<x data-a.b\t= 1 9k=2>", [["punctuation", "<"], ["tag", "x"], ["attribute", "data-a.b"], ["attribute", "k"], ["punctuation", ">"]]],
    ["a string in a tag ends with the tag", '<a t="x>y"', [["punctuation", "<"], ["tag", "a"], ["attribute", "t"], ["string", '"x>'], ["string", '"']]],
    ["an escaped quote stays in a tag's string", '<a t="x\\"y">', [["punctuation", "<"], ["tag", "a"], ["attribute", "t"], ["string", '"x\\"y"'], ["punctuation", ">"]]],
    ["a backslash ending an unclosed tag is not part of its string", '<a t="x\\', [["punctuation", "<"], ["tag", "a"], ["attribute", "t"], ["string", '"x']]],
    ["a slash that does not close the tag is text", "<a / b>", [["punctuation", "<"], ["tag", "a"], ["punctuation", ">"]]],
  ])("%s", (_what, text, want) => {
    expect(kinds(text, "index.html")).toEqual(want);
  });

  it.each(["a.HTML", "b.htm", "c.xml", "d.SVG"])("%s is markup", (path) => {
    expect(kinds("<b>", path)[1]).toEqual(["tag", "b"]);
  });

  it("a .js path is not markup", () => {
    expect(kinds("<b>", "a.js")).toEqual([]);
  });
});

describe("the layer's markup", () => {
  it.each([
    ["index.html", '<img src=x onerror="alert(1)"><script>alert(2)</script>'],
    ["a.js", "const s = '<img src=x onerror=alert(1)>'; // </span><b>"],
    ["a.txt", "&lt; already & <i>"],
    ["a.js", "if (a && b < c) x => y; /* <b> & */ `<i>`"],
    ["page.xml", "<a t=\"<b>\" c<d=1>&amp; x > y <!-- <i> & --> <"],
  ])("%s: only escaped text and our spans", (path, text) => {
    const html = highlightHtml(text, path);
    const bare = html.replace(/<span class="tok-[a-z]+">/g, "").replace(/<\/span>/g, "");
    expect(bare).not.toMatch(/[<>]/);
    // Unescaped, the text comes back whole, with the added line feed.
    const back = bare.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
    expect(back).toBe(`${text}\n`);
  });
});
