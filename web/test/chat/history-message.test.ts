import { describe, expect, it } from "vitest";
import { historyMessage } from "../../src/chat/chat-view";

const file = (relative_path: string, disposition = "retained") => ({ relative_path, disposition });
const cycle = (cycleNumber: number, applied: boolean, files: Array<ReturnType<typeof file>>) => ({
  request_id: `r-${cycleNumber}`,
  cycle: cycleNumber,
  applied,
  files,
});
const history = (id: string, cycles: unknown[]) => ({ request_id: id, task_id: `t-${id}`, workspace: `/w/${id}`, cycles });

describe("the first conversation from the change history", () => {
  it("takes the first protected history holding index.html, its page cycle shown", () => {
    const histories = [
      history("undone", [cycle(1, true, [file("index.html", "reverted")])]),
      history("notes", [cycle(1, true, [file("src/a.js")]), cycle(2, true, [file("INDEX.html")])]),
      history("later", [cycle(1, true, [file("index.html")])]),
    ];
    const message = historyMessage(histories, "m1");
    expect(message?.content).toBe("Travail retrouvé dans l’historique des modifications : src/a.js, INDEX.html.");
    const result = (message?.["results"] as Array<Record<string, unknown>>)[0];
    expect(result).toMatchObject({ request_id: "notes", task_id: "t-notes", stopped: "completed" });
    expect((result?.["change_set"] as { cycle: number }).cycle).toBe(2);
    expect(message?.["task_workspace"]).toBe("/w/notes");
  });

  it("else the last protected history; nothing without one", () => {
    const histories = [
      history("a", [cycle(1, true, [file("a.txt")])]),
      history("b", [cycle(1, true, [file("b.txt")]), cycle(2, false, [file("c.txt")])]),
      history("proposed", [cycle(1, false, [file("index.html")])]),
    ];
    const result = (historyMessage(histories, "m")?.["results"] as Array<Record<string, unknown>>)[0];
    expect(result?.["request_id"]).toBe("b");
    expect((result?.["change_set"] as { cycle: number }).cycle).toBe(1);
    expect(historyMessage([histories[2], "junk", null], "m")).toBeNull();
  });
});
