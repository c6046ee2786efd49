// The model's answers as Markdown. Model text reaches the page only through
// markdown-it's own escaping: raw HTML is written out as text, images are
// not a rule at all (so nothing is ever fetched), and a link keeps its
// target in data-href instead of href, so that no click, middle click or
// keyboard action can navigate the page. The chat's click handler sends
// http(s) targets to the system browser through the native side.
import MarkdownIt from "markdown-it";

const markdown = new MarkdownIt({ html: false, linkify: false, typographer: false, breaks: true });
markdown.disable(["image"]);

// markdown-it already refuses javascript:, vbscript:, file: and data:
// targets; a link it accepts still never navigates here.
markdown.renderer.rules["link_open"] = (tokens, index, options, _env, self) => {
  const token = tokens[index];
  if (token !== undefined) {
    const href = token.attrGet("href");
    token.attrs = (token.attrs ?? []).filter(([name]) => name !== "href");
    if (href !== null) token.attrSet("data-href", href);
    token.attrSet("role", "link");
    token.attrSet("tabindex", "0");
  }
  return self.renderToken(tokens, index, options);
};

export function renderMarkdown(text: string): string {
  return markdown.render(text);
}

// The target of a link that the system browser may open: http and https
// only, as written.
export function openableLink(href: string | null | undefined): string | null {
  if (href === null || href === undefined) return null;
  const trimmed = href.trim();
  return /^https?:\/\//i.test(trimmed) ? trimmed : null;
}
