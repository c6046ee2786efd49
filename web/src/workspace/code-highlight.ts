// The code editor's colouring: one left-to-right pass over the text that
// cuts it into tokens. The layer under the text area receives only escaped
// text and our own `span` elements, so a file can never add markup to the page.
//
// The editor colours the whole text on every keystroke, so the pass is kept
// lean: one expression finds the tokens and the characters to escape, a
// token's kind is read from its first character, the few tokens that can
// hold "&", "<" or ">" are escaped on their own, and tags are cut by hand.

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

// Receives each token, or each run of plain text, in order; `escape` is one
// character of plain text that HTML needs escaped. Plain runs hold none of
// those characters unless `raw` says they may; a token known to hold none
// comes `clean`.
interface Sink {
  plain(from: number, to: number, raw?: boolean): void;
  token(kind: TokenKind, from: number, to: number, clean?: boolean): void;
  escape(at: number): void;
}

// Comments, strings, whole-word numbers and keywords, earliest first; then
// any character to escape (which no earlier kind can start with).
const SCRIPT_TOKENS =
  /\/\*[\s\S]*?(?:\*\/|$)|\/\/[^\n]*|'(?:\\[\s\S]|[^'\\])*'?|"(?:\\[\s\S]|[^"\\])*"?|`(?:\\[\s\S]|[^`\\])*`?|(?<![\w$])\d+(?:\.\d+)?(?![\w$])|(?<![\w$])(?:const|let|var|function|return|if|else|for|while|class|import|from|export|async|await|true|false|null|undefined|def|self|None|True|False)(?![\w$])|[&<>]/g;
// Comments, tags (from "<" and a letter, "/" or "!" to the next ">"),
// strings; then a character to escape ("<" when it opens no tag).
const MARKUP_TOKENS = /<!--[\s\S]*?(?:-->|$)|<\/?[A-Za-z!][^>]*>?|'(?:\\[\s\S]|[^'\\])*'?|"(?:\\[\s\S]|[^"\\])*"?|[&<>]/g;

const AMP = 38;
const LT = 60;
const GT = 62;
const SLASH = 47;
const QUOTE = 34;
const APOSTROPHE = 39;
const BACKQUOTE = 96;
const BACKSLASH = 92;
const EQUALS = 61;
const SPACE = 32;
const TAB = 9;

const isEscaped = (c: number) => c === AMP || c === LT || c === GT;

function scanScript(text: string, sink: Sink): void {
  const re = SCRIPT_TOKENS;
  re.lastIndex = 0;
  let plain = 0;
  for (let m = re.exec(text); m !== null; m = re.exec(text)) {
    const at = m.index;
    const end = at + m[0].length;
    if (at > plain) sink.plain(plain, at);
    const c = text.charCodeAt(at);
    if (end === at + 1 && isEscaped(c)) sink.escape(at);
    else sink.token(c === SLASH ? "comment" : c === APOSTROPHE || c === QUOTE || c === BACKQUOTE ? "string" : c <= 57 ? "number" : "keyword", at, end);
    plain = end;
  }
  if (plain < text.length) sink.plain(plain, text.length);
}

// Letters, digits and "!:_.-": a tag's name.
function isTagNameChar(c: number): boolean {
  return (c >= 97 && c <= 122) || (c >= 65 && c <= 90) || (c >= 48 && c <= 58) || c === 33 || c === 95 || c === 46 || c === 45;
}
// An attribute's first character: a letter or "_:@".
function isNameStart(c: number): boolean {
  return (c >= 97 && c <= 122) || (c >= 65 && c <= 90) || c === 95 || c === 58 || c === 64;
}
// Its next ones: word characters and ":.@-".
function isNameChar(c: number): boolean {
  return isNameStart(c) || (c >= 48 && c <= 57) || c === 46 || c === 45;
}

// One tag, text[from, to): "<" or "</", its name, then inside it quoted
// strings (up to the tag's end at most), names followed by optional spaces
// and "=" (attributes), and a closing ">" or "/>".
function scanTag(text: string, from: number, to: number, sink: Sink): void {
  const opener = text.charCodeAt(from + 1) === SLASH ? 2 : 1;
  sink.token("punctuation", from, from + opener);
  let i = from + opener;
  while (i < to && isTagNameChar(text.charCodeAt(i))) i += 1;
  if (i > from + opener) sink.token("tag", from + opener, i);
  // Whether the plain run since `plain` holds a character to escape.
  let plain = i;
  let dirty = false;
  while (i < to) {
    const c = text.charCodeAt(i);
    if (c === QUOTE || c === APOSTROPHE) {
      let j = i + 1;
      let held = false;
      while (j < to) {
        const d = text.charCodeAt(j);
        if (d === c) {
          j += 1;
          break;
        }
        // A backslash escapes the next character, when there is one.
        if (d === BACKSLASH) {
          if (j + 1 >= to) break;
          held ||= isEscaped(text.charCodeAt(j + 1));
          j += 2;
        } else {
          held ||= isEscaped(d);
          j += 1;
        }
      }
      if (i > plain) sink.plain(plain, i, dirty);
      sink.token("string", i, j, !held);
      plain = i = j;
      dirty = false;
    } else if (isNameStart(c)) {
      let j = i + 1;
      while (j < to && isNameChar(text.charCodeAt(j))) j += 1;
      let k = j;
      while (k < to && (text.charCodeAt(k) === SPACE || text.charCodeAt(k) === TAB)) k += 1;
      if (k < to && text.charCodeAt(k) === EQUALS) {
        if (i > plain) sink.plain(plain, i, dirty);
        sink.token("attribute", i, j);
        plain = j;
        dirty = false;
      }
      i = j;
    } else if ((c === GT && i === to - 1) || (c === SLASH && i === to - 2 && text.charCodeAt(to - 1) === GT)) {
      if (i > plain) sink.plain(plain, i, dirty);
      sink.token("punctuation", i, to);
      plain = i = to;
      dirty = false;
    } else {
      dirty ||= isEscaped(c);
      i += 1;
    }
  }
  if (plain < to) sink.plain(plain, to, dirty);
}

function scanMarkup(text: string, sink: Sink): void {
  const re = MARKUP_TOKENS;
  re.lastIndex = 0;
  let plain = 0;
  for (let m = re.exec(text); m !== null; m = re.exec(text)) {
    const at = m.index;
    const end = at + m[0].length;
    if (at > plain) sink.plain(plain, at);
    const c = text.charCodeAt(at);
    if (end === at + 1 && isEscaped(c)) sink.escape(at);
    else if (c !== LT) sink.token("string", at, end);
    else if (text.startsWith("<!--", at)) sink.token("comment", at, end);
    else scanTag(text, at, end, sink);
    plain = end;
  }
  if (plain < text.length) sink.plain(plain, text.length);
}

function scan(text: string, path: string, sink: Sink): void {
  if (isMarkupPath(path)) scanMarkup(text, sink);
  else scanScript(text, sink);
}

export function tokenize(text: string, path: string): Token[] {
  const tokens: Token[] = [];
  // Plain text is what lies between the tokens.
  let plain = 0;
  const none = () => undefined;
  scan(text, path, {
    plain: none,
    escape: none,
    token(kind, from, to) {
      if (from > plain) tokens.push({ kind: null, text: text.slice(plain, from) });
      tokens.push({ kind, text: text.slice(from, to) });
      plain = to;
    },
  });
  if (plain < text.length) tokens.push({ kind: null, text: text.slice(plain) });
  return tokens;
}

const OPEN: Readonly<Record<TokenKind, string>> = {
  comment: '<span class="tok-comment">',
  tag: '<span class="tok-tag">',
  string: '<span class="tok-string">',
  number: '<span class="tok-number">',
  keyword: '<span class="tok-keyword">',
  attribute: '<span class="tok-attribute">',
  punctuation: '<span class="tok-punctuation">',
};

// Tokens per joined piece of the layer's markup: the small strings of a
// piece are dropped as soon as it is joined, so a large file never holds
// hundreds of thousands of them at once (their collection cost more than
// the colouring itself).
const TOKENS_PER_PIECE = 256;

// The layer's markup: escaped text, and spans whose class names the kind.
export function highlightHtml(text: string, path: string): string {
  const pieces: string[] = [];
  const parts: string[] = [];
  let tokens = 0;
  const flush = () => {
    pieces.push(parts.join(""));
    parts.length = 0;
    tokens = 0;
  };
  scan(text, path, {
    plain(from, to, raw) {
      parts.push(raw === true ? escapeHtml(text.slice(from, to)) : text.slice(from, to));
    },
    escape(at) {
      const c = text.charCodeAt(at);
      parts.push(c === AMP ? "&amp;" : c === LT ? "&lt;" : "&gt;");
    },
    token(kind, from, to, clean) {
      if (kind === "punctuation") {
        // "<", "</", ">" or "/>".
        const opens = text.charCodeAt(from) === LT;
        parts.push(OPEN.punctuation, to - from === 1 ? (opens ? "&lt;" : "&gt;") : opens ? "&lt;/" : "/&gt;", "</span>");
      } else {
        const piece = text.slice(from, to);
        // Names, numbers and keywords never hold a character to escape.
        parts.push(OPEN[kind], clean === true || (kind !== "comment" && kind !== "string") ? piece : escapeHtml(piece), "</span>");
      }
      if (++tokens === TOKENS_PER_PIECE) flush();
    },
  });
  flush();
  pieces.push("\n");
  return pieces.join("");
}
