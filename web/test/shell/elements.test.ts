// @vitest-environment happy-dom
import { beforeEach, describe, expect, test } from "vitest";
import { setElementText } from "../../src/shell/elements";

describe("setElementText", () => {
  beforeEach(() => {
    document.body.innerHTML = `<span id="line">Prêt</span><span id="empty"></span><span id="rich"><b>Pr</b>êt</span>`;
  });

  test("the same text leaves the line's node in place; a new text is written", () => {
    const line = document.getElementById("line") as HTMLElement;
    const node = line.firstChild;
    const seen: MutationRecord[] = [];
    const watch = new MutationObserver((records) => seen.push(...records));
    watch.observe(document.body, { subtree: true, childList: true, characterData: true });
    setElementText("line", "Prêt");
    setElementText("empty", "");
    expect(watch.takeRecords()).toEqual([]);
    expect(line.firstChild).toBe(node);
    setElementText("line", "Démarrage…");
    expect(line.textContent).toBe("Démarrage…");
    setElementText("empty", "x");
    expect(document.getElementById("empty")?.textContent).toBe("x");
    watch.disconnect();
  });

  test("a line whose markup spells the text is still made plain text", () => {
    setElementText("rich", "Prêt");
    const rich = document.getElementById("rich") as HTMLElement;
    expect(rich.innerHTML).toBe("Prêt");
    setElementText("missing", "nothing happens");
  });
});
