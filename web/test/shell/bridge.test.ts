import { describe, expect, it } from "vitest";
import { BRIDGE_UNAVAILABLE, Bridge, CALL_EVENT, NATIVE_EVENT, REPLY_EVENT, answerOfText, onAnswerNotices } from "../../src/shell/bridge";
import { onCloseRequested } from "../../src/shell/shell";

interface Call {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

// The shell's end of the bridge, answering from a script given per test.
function fakeShell(answer: (call: Call, reply: (body: object) => void) => void) {
  const target = new EventTarget();
  const calls: Call[] = [];
  target.addEventListener(CALL_EVENT, (event) => {
    const call = JSON.parse((event as CustomEvent<string>).detail) as Call;
    calls.push(call);
    answer(call, (body) =>
      target.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify({ id: call.id, ...body }) })),
    );
  });
  const emit = (event: string, payload: unknown) =>
    !target.dispatchEvent(
      new CustomEvent(NATIVE_EVENT, { detail: JSON.stringify({ event, payload }), cancelable: true }),
    );
  return { bridge: new Bridge(target, () => true), calls, emit };
}

describe("Bridge.call", () => {
  it("sends the name and arguments and resolves with the value", async () => {
    const shell = fakeShell((call, reply) => reply({ ok: true, value: { echoed: call.args } }));
    await expect(shell.bridge.call("privacy_set", { enabled: true })).resolves.toEqual({
      echoed: { enabled: true },
    });
    expect(shell.calls.map((c) => c.cmd)).toEqual(["privacy_set"]);
  });

  it("rejects with the raw error value", async () => {
    const shell = fakeShell((_call, reply) => reply({ ok: false, error: "local.spawn_failed" }));
    await expect(shell.bridge.call("local_runtime_start", {})).rejects.toBe("local.spawn_failed");
  });

  it("resolves with null when the command has no value", async () => {
    const shell = fakeShell((_call, reply) => reply({ ok: true, value: null }));
    await expect(shell.bridge.call("preview_close", {})).resolves.toBeNull();
  });

  it("matches answers to calls by id whatever their order", async () => {
    const held: Array<() => void> = [];
    const shell = fakeShell((call, reply) => held.push(() => reply({ ok: true, value: call.cmd })));
    const first = shell.bridge.call("first_command", {});
    const second = shell.bridge.call("second_command", {});
    held[1]?.();
    held[0]?.();
    await expect(first).resolves.toBe("first_command");
    await expect(second).resolves.toBe("second_command");
  });

  it("ignores replies that are not JSON or name no pending call", async () => {
    const target = new EventTarget();
    const bridge = new Bridge(target, () => true);
    let settled = false;
    const pending = bridge.call("storage_status", {}).then(
      () => (settled = true),
      () => (settled = true),
    );
    target.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: "{not json" }));
    target.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify({ id: 99, ok: true }) }));
    target.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: { id: 1, ok: true } }));
    await Promise.resolve();
    expect(settled).toBe(false);
    target.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify({ id: 1, ok: true, value: 3 }) }));
    await pending;
    expect(settled).toBe(true);
  });

  it("rejects at once without the shell's bridge", async () => {
    const bridge = new Bridge(new EventTarget(), () => false);
    await expect(bridge.call("privacy_status", {})).rejects.toBe(BRIDGE_UNAVAILABLE);
  });
});

describe("Bridge.callText", () => {
  it("keeps the reply as text, which answers as call would", async () => {
    const shell = fakeShell((call, reply) =>
      reply(call.cmd === "bad" ? { ok: false, error: "refusé" } : call.cmd === "none" ? { ok: true } : { ok: true, value: { n: [1, "é"] } }),
    );
    const texts = await Promise.all([shell.bridge.callText("load", {}), shell.bridge.callText("bad", {}), shell.bridge.callText("none", {})]);
    expect(texts[0]).toBe('{"id":1,"ok":true,"value":{"n":[1,"é"]}}');
    expect(answerOfText(texts[0])).toEqual(await shell.bridge.call("load", {}));
    expect(() => answerOfText(texts[1])).toThrow("refusé");
    expect(answerOfText(texts[2])).toBeNull();
    expect(() => answerOfText("not json")).toThrow();
  });

  it("leaves the other calls' replies to them", async () => {
    const later: Array<() => void> = [];
    const shell = fakeShell((call, reply) => later.push(() => reply({ ok: true, value: call.cmd })));
    const text = shell.bridge.callText("a", {});
    const value = shell.bridge.call("b", {});
    for (const send of later.reverse()) send();
    await expect(value).resolves.toBe("b");
    await expect(text).resolves.toBe('{"id":1,"ok":true,"value":"a"}');
  });

  it("rejects at once without the shell's bridge", async () => {
    await expect(new Bridge(new EventTarget(), () => false).callText("x", {})).rejects.toBe(BRIDGE_UNAVAILABLE);
  });
});

describe("answer notices", () => {
  it("hands what a command told besides its answer to the page's listener", async () => {
    const told: string[][] = [];
    onAnswerNotices((texts) => told.push(texts));
    const shell = fakeShell((call, reply) => {
      if (call.cmd === "saved_task_list")
        reply({ ok: true, value: [], notices: ["Le fichier des tâches mémorisées est endommagé", 3, ""] });
      else if (call.cmd === "saved_task_save") reply({ ok: false, error: "refusé", notices: ["mis de côté"] });
      else reply({ ok: true, value: null });
    });
    await expect(shell.bridge.call("saved_task_list", {})).resolves.toEqual([]);
    await expect(shell.bridge.call("saved_task_save", {})).rejects.toBe("refusé");
    expect(() => answerOfText('{"id":9,"ok":true,"value":1,"notices":["dans un texte"]}')).not.toThrow();
    expect(told).toEqual([["Le fichier des tâches mémorisées est endommagé"], ["mis de côté"], ["dans un texte"]]);
    // An answer without notices tells nothing.
    await shell.bridge.call("privacy_status", {});
    expect(told).toHaveLength(3);
    onAnswerNotices(() => undefined);
  });
});

describe("native events", () => {
  it("reach only the listeners of that event, until removed", () => {
    const shell = fakeShell(() => undefined);
    const seen: unknown[] = [];
    const stop = shell.bridge.listen("mvd-browser", (payload) => seen.push(payload));
    shell.emit("other-event", 1);
    shell.emit("mvd-browser", { tab: "a" });
    stop();
    shell.emit("mvd-browser", { tab: "b" });
    expect(seen).toEqual([{ tab: "a" }]);
  });
});

describe("onCloseRequested", () => {
  it("takes the request and destroys the window when the handler lets it close", async () => {
    const shell = fakeShell((_call, reply) => reply({ ok: true, value: null }));
    let ran = false;
    onCloseRequested(() => {
      ran = true;
    }, shell.bridge);
    expect(shell.emit("close-requested", null)).toBe(true);
    await new Promise((r) => setTimeout(r, 0));
    expect(ran).toBe(true);
    expect(shell.calls.map((c) => c.cmd)).toEqual(["window:destroy"]);
  });

  it("keeps the window when the handler prevents the close", async () => {
    const shell = fakeShell((_call, reply) => reply({ ok: true, value: null }));
    onCloseRequested(async (request) => {
      request.preventDefault();
      await Promise.resolve();
    }, shell.bridge);
    expect(shell.emit("close-requested", null)).toBe(true);
    await new Promise((r) => setTimeout(r, 0));
    expect(shell.calls).toEqual([]);
  });

  it("leaves the request to the shell when no handler is registered", () => {
    const shell = fakeShell(() => undefined);
    expect(shell.emit("close-requested", null)).toBe(false);
  });
});
