// A failure the program words in two parts: its sentence on the first
// line, then "Détails techniques : …" with the words of the tool that
// failed (a server's log). The sentence reads as it is; the details stay
// folded beneath it.
import { translate as t } from "./dictionary";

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

// Fills `node` with the failure's sentence and, when it has some, its
// details in a closed "Détails techniques" block.
export function showFailure(node: HTMLElement, text: string): void {
  const { line, details } = splitFailure(text);
  node.replaceChildren(document.createTextNode(line));
  if (details === "") return;
  node.append(technicalDetails(details, "failure-details"));
}
