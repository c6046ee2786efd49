// Small element builders for the views that draw their own rows: text goes
// in through textContent, never as markup.

export function make<K extends keyof HTMLElementTagNameMap>(tag: K, className = "", text = ""): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className !== "") node.className = className;
  if (text !== "") node.textContent = text;
  return node;
}

// A file path as text that may wrap after its separators, and only there
// (the style sheet breaks a part longer than the line as a last resort).
export function makePath<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, path: string): HTMLElementTagNameMap[K] {
  const node = make(tag, className);
  path.split(/(?<=[\\/])/).forEach((part, i) => {
    if (i > 0) node.append(document.createElement("wbr"));
    node.append(part);
  });
  return node;
}

// A plain button (never a form submit); the label, when given, is both its
// accessible name and its tooltip.
export function makeButton(className: string, text: string, label = ""): HTMLButtonElement {
  const node = make("button", className, text);
  node.type = "button";
  if (label !== "") {
    node.setAttribute("aria-label", label);
    node.title = label;
  }
  return node;
}

// Sets a node's text only when it differs: writing the same text again
// still makes the engine lay the node out and repaint it.
export function setText(node: Node, text: string): void {
  if (node.textContent !== text) node.textContent = text;
}

// Makes the children of `into` equal to those of `from` (a parsed copy),
// keeping every node whose kind and tag already match and changing only
// the texts and attributes that differ; `from` is emptied on the way.
export function patchChildren(into: Node, from: Node): void {
  const wanted = [...from.childNodes];
  let current = into.firstChild;
  for (const want of wanted) {
    if (current !== null && current.nodeType === want.nodeType && current.nodeName === want.nodeName) {
      if (current instanceof Element && want instanceof Element) {
        for (const name of current.getAttributeNames()) if (!want.hasAttribute(name)) current.removeAttribute(name);
        for (const name of want.getAttributeNames()) {
          const value = want.getAttribute(name) ?? "";
          if (current.getAttribute(name) !== value) current.setAttribute(name, value);
        }
        patchChildren(current, want);
      } else if (current.nodeValue !== want.nodeValue) {
        current.nodeValue = want.nodeValue;
      }
      current = current.nextSibling;
    } else {
      into.insertBefore(want, current);
    }
  }
  while (current !== null) {
    const next = current.nextSibling;
    into.removeChild(current);
    current = next;
  }
}

// Puts markup into an element by patching what is already there.
export function patchHtml(into: Element, html: string): void {
  const parsed = document.createElement("template");
  parsed.innerHTML = html;
  patchChildren(into, parsed.content);
}
