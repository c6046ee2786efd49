import { describe, expect, it } from "vitest";
import { conversationAsText } from "../../src/chat/chat-menu";
import { chatTitleFrom, newConversation } from "../../src/chat/conversations";

describe("chatTitleFrom", () => {
  it.each([
    ["   ", "Nouveau chat"],
    ["Fais-moi une app de notes", "Application de notes"],
    ["Mes NOTES de cours", "Application de notes"],
    ["Notebook en Python", "Notebook en Python"],
    ["Règle le vélo.  Ensuite le reste.", "Règle le vélo."],
    ["  un\n texte   sur\tplusieurs lignes ", "un texte sur plusieurs lignes"],
    ["é".repeat(43), `${"é".repeat(42)}…`],
    ["é".repeat(42), "é".repeat(42)],
    ["v1.2 est sortie", "v1.2 est sortie"],
  ])("%j", (text, title) => {
    expect(chatTitleFrom(text)).toBe(title);
  });
});

describe("conversationAsText", () => {
  it("writes each message as its speaker and content, one blank line apart", () => {
    const chat = newConversation("", [
      { id: "1", role: "user", content: "Bonjour" },
      { id: "2", role: "assistant", content: "Salut\nça va ?" },
      { id: "3", role: "user", content: "Oui" },
    ]);
    expect(conversationAsText(chat)).toBe("Vous : Bonjour\n\nAssistant : Salut\nça va ?\n\nVous : Oui");
    expect(conversationAsText(newConversation(""))).toBe("");
  });
});
