// The code editor's colouring: one left-to-right pass over the text that
// cuts it into tokens. The layer under the text area receives only escaped
// text and our own `span` elements, so a file can never add markup to the page.

export type TokenKind = "comment" | "tag" | "string" | "number" | "keyword" | "attribute" | "punctuation";

export interface Token {
  kind: TokenKind | null;
  text: string;
}

export const KEYWORDS: ReadonlySet<string> = new Set([
  "const", "let", "var", "function", "return", "if", "else", "for", "while", "class", "import", "from",
  "export", "async", "await", "true", "false", "null", "undefined", "def", "self", "None", "True", "False",
]);

export function isMarkupPath(path: string): boolean {
  return /\.(html?|xml|svg)$/i.test(path);
}

const ESCAPES = /[&<>]/g;
const ESCAPE_NEEDED = /[&<>]/;
function escapeChar(c: string): string {
  return c === "&" ? "&amp;" : c === "<" ? "&lt;" : "&gt;";
}

// Text content escaped for HTML.
export function escapeHtml(text: string): string {
  return ESCAPE_NEEDED.test(text) ? text.replace(ESCAPES, escapeChar) : text;
}

type Emit = (kind: TokenKind | null, from: number, to: number) => void;

// Comments, strings, whole-word numbers and keywords, earliest first.
const SCRIPT_TOKENS =
  /(\/\*[\s\S]*?(?:\*\/|$)|\/\/[^\n]*)|('(?:\\[\s\S]|[^'\\])*'?|"(?:\\[\s\S]|[^"\\])*"?|`(?:\\[\s\S]|[^`\\])*`?)|(?<![\w$])(\d+(?:\.\d+)?)(?![\w$])|(?<![\w$])(const|let|var|function|return|if|else|for|while|class|import|from|export|async|await|true|false|null|undefined|def|self|None|True|False)(?![\w$])/g;
// Comments, tags (from "<" and a letter, "/" or "!" to the next ">") and strings.
const MARKUP_TOKENS = /(<!--[\s\S]*?(?:-->|$))|(<\/?[A-Za-z!][^>]*>?)|('(?:\\[\s\S]|[^'\\])*'?|"(?:\\[\s\S]|[^"\\])*"?)/g;
// Inside one tag: strings, attribute names (followed by "="), the closing marks.
const TAG_PARTS = /('(?:\\[\s\S]|[^'\\])*'?|"(?:\\[\s\S]|[^"\\])*"?)|([A-Za-z_:@][\w:.@-]*)(?=[ \t]*=)|(\/?>)$/g;

function scanScript(text: string, emit: Emit): void {
  const re = SCRIPT_TOKENS;
  re.lastIndex = 0;
  let plain = 0;
  for (let m = re.exec(text); m !== null; m = re.exec(text)) {
    const at = m.index;
    const end = at + m[0].length;
    if (end === at) {
      re.lastIndex += 1;
      continue;
    }
    if (at > plain) emit(null, plain, at);
    emit(m[1] !== undefined ? "comment" : m[2] !== undefined ? "string" : m[3] !== undefined ? "number" : "keyword", at, end);
    plain = end;
  }
  if (plain < text.length) emit(null, plain, text.length);
}

function scanTag(text: string, from: number, to: number, emit: Emit): void {
  const opener = text.charCodeAt(from + 1) === 47 ? 2 : 1;
  emit("punctuation", from, from + opener);
  let name = from + opener;
  while (name < to && /[A-Za-z0-9!:_.-]/.test(text.charAt(name))) name += 1;
  if (name > from + opener) emit("tag", from + opener, name);
  const inner = text.slice(name, to);
  const re = TAG_PARTS;
  re.lastIndex = 0;
  let plain = 0;
  for (let m = re.exec(inner); m !== null; m = re.exec(inner)) {
    const at = m.index;
    const end = at + m[0].length;
    if (end === at) {
      re.lastIndex += 1;
      continue;
    }
    if (at > plain) emit(null, name + plain, name + at);
    emit(m[1] !== undefined ? "string" : m[2] !== undefined ? "attribute" : "punctuation", name + at, name + end);
    plain = end;
  }
  if (plain < inner.length) emit(null, name + plain, to);
}

function scanMarkup(text: string, emit: Emit): void {
  const re = MARKUP_TOKENS;
  re.lastIndex = 0;
  let plain = 0;
  for (let m = re.exec(text); m !== null; m = re.exec(text)) {
    const at = m.index;
    const end = at + m[0].length;
    if (at > plain) emit(null, plain, at);
    if (m[2] !== undefined) scanTag(text, at, end, emit);
    else emit(m[1] !== undefined ? "comment" : "string", at, end);
    plain = end;
  }
  if (plain < text.length) emit(null, plain, text.length);
}

function scan(text: string, path: string, emit: Emit): void {
  if (isMarkupPath(path)) scanMarkup(text, emit);
  else scanScript(text, emit);
}

export function tokenize(text: string, path: string): Token[] {
  const tokens: Token[] = [];
  scan(text, path, (kind, from, to) => tokens.push({ kind, text: text.slice(from, to) }));
  return tokens;
}

// The layer's markup: escaped text, and spans whose class names the kind.
export function highlightHtml(text: string, path: string): string {
  const parts: string[] = [];
  scan(text, path, (kind, from, to) => {
    const escaped = escapeHtml(text.slice(from, to));
    parts.push(kind === null ? escaped : `<span class="tok-${kind}">${escaped}</span>`);
  });
  parts.push("\n");
  return parts.join("");
}
