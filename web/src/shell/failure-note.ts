// A failure the program words in two parts: its sentence on the first
// line, then "Détails techniques : …" with the words of the tool that
// failed (a server's log). The sentence reads as it is; the details stay
// folded beneath it.
import { translate as t } from "./dictionary";
import { escapeHtml } from "./markup";

// The failure text of `sentence` with `detail` as its technical details,
// in the form splitFailure takes apart.
export function withTechnicalDetails(sentence: string, detail: string): string {
  return detail === "" ? sentence : `${sentence}\n${t("net.details", { detail })}`;
}

export function splitFailure(text: string): { line: string; details: string } {
  const head = t("net.details", { detail: "" });
  const at = text.indexOf(`\n${head}`);
  if (head === "net.details" || at < 0) return { line: text, details: "" };
  return { line: text.slice(0, at), details: text.slice(at + 1 + head.length) };
}

// A closed "Détails techniques" block (of class `className`) holding
// `details` as they are, in a `pre` of class `textClass`.
export function technicalDetails(details: string, className: string, textClass = ""): HTMLDetailsElement {
  const box = document.createElement("details");
  box.className = className;
  const summary = document.createElement("summary");
  summary.textContent = t("ux.tech_details");
  const pre = document.createElement("pre");
  if (textClass !== "") pre.className = textClass;
  pre.textContent = details;
  box.append(summary, pre);
  return box;
}

// The markup of technicalDetails (without a class on its `pre`).
export function technicalDetailsMarkup(details: string, className: string): string {
  return `<details class="${escapeHtml(className)}"><summary>${escapeHtml(t("ux.tech_details"))}</summary><pre>${escapeHtml(details)}</pre></details>`;
}

// The markup of a failure: its sentence, then its details (when it has
// some) in a closed "Détails techniques" block of class "failure-details".
export function failureMarkup(text: string): string {
  const { line, details } = splitFailure(text);
  if (details === "") return escapeHtml(line);
  return `${escapeHtml(line)}${technicalDetailsMarkup(details, "failure-details")}`;
}

// Fills `node` with the failure's sentence and, when it has some, its
// details in a closed "Détails techniques" block.
export function showFailure(node: HTMLElement, text: string): void {
  const { line, details } = splitFailure(text);
  node.replaceChildren(document.createTextNode(line));
  if (details === "") return;
  node.append(technicalDetails(details, "failure-details"));
}
