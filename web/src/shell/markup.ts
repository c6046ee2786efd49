// Escaping of every text that goes into markup.
const ENTITIES: Record<string, string> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  "'": "&#39;",
  '"': "&quot;",
};

export function escapeHtml(text: unknown): string {
  return String(text ?? "").replace(/[&<>'"]/g, (c) => ENTITIES[c] ?? c);
}
