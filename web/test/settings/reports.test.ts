// The problem reports' consent rules and sender, with fetch stubbed: the
// label and permission for each state, nothing queued or sent unless
// permitted, a one-time report sent once, and switching off emptying the
// queue.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../memory-storage";

const storage = new MemoryStorage();
(globalThis as Record<string, unknown>)["localStorage"] = storage;
(globalThis as Record<string, unknown>)["document"] = { getElementById: () => null };
for (const name of ["HTMLInputElement", "HTMLButtonElement", "HTMLDialogElement"]) (globalThis as Record<string, unknown>)[name] ??= class {};

const reports = await import("../../src/settings/reports");
const { reportConsent } = await import("../../src/shell/state");

const fetchStub = vi.fn(async (_url: unknown, _init?: RequestInit) => new Response("ack-1", { status: 200 }));
(globalThis as Record<string, unknown>)["fetch"] = fetchStub;

beforeEach(() => {
  storage.items.clear();
  fetchStub.mockClear();
  reports.reportSender.deactivate();
  Object.assign(reportConsent, { consent: false, localOnly: false, collectorConfigured: false });
});

describe("consent", () => {
  it.each([
    // collector, consent, local-only -> label, permitted
    [false, false, false, "Désactivés", false],
    [false, true, false, "Désactivés", false],
    [true, false, false, "Désactivés", false],
    [true, true, false, "Autorisés", true],
    [true, true, true, "Bloqués en mode local", false],
    [false, false, true, "Bloqués en mode local", false],
  ])("collector %s, consent %s, local-only %s: %s", (collectorConfigured, consent, localOnly, label, permitted) => {
    Object.assign(reportConsent, { collectorConfigured, consent, localOnly });
    expect(reports.consentLabel()).toBe(label);
    expect(reports.reportsPermitted()).toBe(permitted);
  });

  it("this build has no collector", () => {
    expect(reports.REPORT_COLLECTOR_URL).toBe("");
  });
});

describe("sender", () => {
  it("queues and sends nothing unless permitted", async () => {
    Object.assign(reportConsent, { collectorConfigured: false, consent: true });
    await reports.reportOnce("runtime_started");
    reports.reportSender.activate();
    expect(reports.reportSender.enqueue(reports.buildReport("manual"))).toBe(false);
    expect(reports.reportSender.queue()).toEqual([]);
    expect(fetchStub).not.toHaveBeenCalled();
  });

  it("sends a one-time report once", async () => {
    Object.assign(reportConsent, { collectorConfigured: true, consent: true });
    await reports.reportOnce("runtime_started");
    await reports.reportOnce("runtime_started");
    expect(fetchStub).toHaveBeenCalledTimes(1);
    const body = JSON.parse(String(fetchStub.mock.calls[0]?.[1]?.body)) as Record<string, unknown>;
    expect(body["kind"]).toBe("runtime_started");
    expect(reports.reportSender.queue()).toEqual([]);
    expect(JSON.parse(storage.getItem(reports.LOCAL_KEY) ?? "[]")).toEqual(["runtime_started"]);
  });

  it("switched off, it empties the queue and cancels the send under way", async () => {
    Object.assign(reportConsent, { collectorConfigured: true, consent: true });
    let seen: AbortSignal | undefined;
    fetchStub.mockImplementationOnce(
      (_url: unknown, init?: RequestInit) =>
        new Promise<Response>((_resolve, reject) => {
          seen = init?.signal ?? undefined;
          seen?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
        }),
    );
    reports.reportSender.activate();
    reports.reportSender.enqueue(reports.buildReport("manual"));
    reports.reportSender.enqueue(reports.buildReport("manual"));
    const flushing = reports.reportSender.flush();
    reports.reportSender.deactivate();
    await flushing;
    expect(seen?.aborted).toBe(true);
    expect(reports.reportSender.queue()).toEqual([]);
    expect(fetchStub).toHaveBeenCalledTimes(1);
  });
});
