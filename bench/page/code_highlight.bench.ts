// The editor's colouring of a 256 KiB JavaScript file and a 256 KiB HTML
// file against one pass of a single combined regular expression over the
// same text that finds the same token starts, measured in the same run
// (target at most 3x: the editor colours on every keystroke).
import { afterAll, bench, describe } from "vitest";
import { highlightHtml } from "../../web/src/workspace/code-highlight";

const SIZE = 256 * 1024;

function fill(unit: string): string {
  let text = "";
  while (text.length < SIZE) text += unit;
  return text.slice(0, SIZE);
}

const JS = fill(
  "// total of the basket\nexport async function total(items, rate = 0.2) {\n  const sum = items.reduce((a, b) => a + b.price, 0); /* net */\n  if (sum > 100) return `big ${sum}`;\n  return sum * (1 + rate) + \"€\" + 'x\\'y';\n}\n",
);
const HTML = fill(
  '<!-- card -->\n<div class="card" data-id="12"><a href="/p?id=3" title=\'x\'>Lien &amp; texte</a><img src="a.png" alt="" /></div>\n',
);

const SCRIPT_STARTS = /\/\*[\s\S]*?(?:\*\/|$)|\/\/[^\n]*|'(?:\\[\s\S]|[^'\\])*'?|"(?:\\[\s\S]|[^"\\])*"?|`(?:\\[\s\S]|[^`\\])*`?|\b\d+(?:\.\d+)?\b|\b(?:const|let|var|function|return|if|else|for|while|class|import|from|export|async|await|true|false|null|undefined|def|self|None|True|False)\b/g;
const MARKUP_STARTS = /<!--[\s\S]*?(?:-->|$)|<\/?[A-Za-z!][^>]*>?|'(?:\\[\s\S]|[^'\\])*'?|"(?:\\[\s\S]|[^"\\])*"?/g;

function reference(text: string, pattern: RegExp): number {
  let count = 0;
  pattern.lastIndex = 0;
  while (pattern.exec(text) !== null) count += 1;
  return count;
}

function median(fn: () => unknown, rounds: number): number {
  const times: number[] = [];
  for (let r = 0; r < rounds; r += 1) {
    const start = performance.now();
    fn();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)]!;
}

describe("colouring 256 KiB", () => {
  bench("JavaScript", () => void highlightHtml(JS, "a.js"));
  bench("JavaScript, one combined expression (reference)", () => void reference(JS, SCRIPT_STARTS));
  bench("HTML", () => void highlightHtml(HTML, "a.html"));
  bench("HTML, one combined expression (reference)", () => void reference(HTML, MARKUP_STARTS));
});

afterAll(() => {
  for (const [name, text, path, pattern] of [
    ["javascript", JS, "a.js", SCRIPT_STARTS],
    ["html", HTML, "a.html", MARKUP_STARTS],
  ] as const) {
    for (let i = 0; i < 3; i += 1) highlightHtml(text, path), reference(text, pattern);
    const a = median(() => highlightHtml(text, path), 15);
    const b = median(() => reference(text, pattern), 15);
    const ratio = a / b;
    console.log(
      `code_highlight ${name}: ours ${a.toFixed(2)} ms, reference ${b.toFixed(2)} ms, ratio ${ratio.toFixed(2)}x (target <= 3x: ${ratio <= 3 ? "met" : "not met"})`,
    );
    // What only building a string of the result's size costs here (its
    // pieces joined), which the counting reference never pays: for
    // reading the ratio on a loaded machine, where large fresh strings
    // are slow.
    const html = highlightHtml(text, path);
    const pieces: string[] = [];
    for (let at = 0; at < html.length; at += 8192) pieces.push(html.slice(at, at + 8192).split("").join(""));
    const floor = median(() => pieces.join(""), 15);
    console.log(`code_highlight ${name}: the result's ${html.length} characters joined alone ${floor.toFixed(2)} ms (${(floor / b).toFixed(2)}x the reference)`);
  }
}, 120000);
