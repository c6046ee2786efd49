// The running request's activity: while a send runs, task_activity every
// 800 ms (never two calls at once), its events kept in liveEvents and the
// label of the latest one shown under the thread; one last read when the
// send ends, then the poll stops.
import { translate } from "./dictionary";
import { findElement } from "./elements";
import { invokeCommand } from "./ipc";
import { provideFunctions } from "./page-functions";
import { browserTimers, startPoll, type Poll, type Timers } from "./poll-scheduler";
import { pageState } from "./state";
import { isRecord } from "./storage";

export const ACTIVITY_INTERVAL_MS = 800;

export interface ActivityDeps {
  invoke: (name: string, args: Record<string, unknown>) => Promise<unknown>;
  render: (label: string) => void;
  timers: Timers;
}

// The dictionary text of the latest event's label key; "" when none.
export function latestActivityLabel(events: readonly unknown[]): string {
  const last = events[events.length - 1];
  if (!isRecord(last) || typeof last["label_key"] !== "string" || last["label_key"] === "") return "";
  return translate(last["label_key"]);
}

function showActivity(label: string): void {
  const line = findElement("liveActivity");
  if (line === null) return;
  line.textContent = label;
  line.hidden = label === "";
}

const browserDeps: ActivityDeps = {
  invoke: (name, args) => invokeCommand(name, args),
  render: showActivity,
  timers: browserTimers,
};

export class ActivityWatch {
  private poll: Poll | null = null;
  private requestId = "";
  private reading: Promise<void> = Promise.resolve();

  constructor(private readonly deps: ActivityDeps = browserDeps) {}

  private read(requestId: string): Promise<void> {
    this.reading = this.deps.invoke("task_activity", { requestId }).then(
      (events) => {
        // an answer for a request that is no longer watched is dropped
        if (requestId !== this.requestId || !Array.isArray(events)) return;
        pageState.liveEvents = events;
        this.deps.render(latestActivityLabel(events));
      },
      () => undefined,
    );
    return this.reading;
  }

  start(requestId: string): void {
    this.poll?.stop();
    this.requestId = requestId;
    pageState.liveEvents = [];
    this.deps.render("");
    this.poll = startPoll(
      {
        name: "task-activity",
        intervalMs: ACTIVITY_INTERVAL_MS,
        when: () => pageState.sending && pageState.activeRequestId === requestId,
        run: () => this.read(requestId),
      },
      this.deps.timers,
    );
  }

  // The last read, after any call still in flight, then no more.
  async end(): Promise<void> {
    const poll = this.poll;
    if (poll === null) return;
    poll.stop();
    this.poll = null;
    await this.reading;
    await this.read(this.requestId);
    this.requestId = "";
  }

  running(): boolean {
    return this.poll !== null;
  }
}

const watch = new ActivityWatch();

provideFunctions({
  startTaskActivity: (requestId: string) => watch.start(requestId),
  endTaskActivity: () => watch.end(),
});
