// Small element builders for the views that draw their own rows: text goes
// in through textContent, never as markup.

export function make<K extends keyof HTMLElementTagNameMap>(tag: K, className = "", text = ""): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className !== "") node.className = className;
  if (text !== "") node.textContent = text;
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
