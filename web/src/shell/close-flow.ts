// The window's close request: the conversations are saved, or else a
// recovery copy is stashed, each within its time limit, before the window
// may go; when neither worked the user decides in a banner. Every step is
// traced natively. The handler is idle, in progress (further requests are
// ignored) or allowed (the next request passes).

export type CloseOutcome = "saved" | "stashed" | "unsaved";

export const CLOSE_STEP_LIMIT_MS = 4000;

export const STASHED_TEXT =
  "Les conversations n’ont pas pu être enregistrées. Une copie de récupération a été gardée ; elle sera proposée au prochain démarrage.";
export const UNSAVED_TEXT =
  "Les conversations n’ont pas pu être enregistrées et aucune copie de récupération n’a pu être gardée. Exporte-les avant de quitter, sinon les derniers changements seront perdus.";

export function closeOutcomeText(outcome: string): string {
  if (outcome === "saved") return "";
  return outcome === "stashed" ? STASHED_TEXT : UNSAVED_TEXT;
}

type Attempt = "ok" | "timeout" | "error";

function attempt(step: () => Promise<unknown>, limitMs: number, schedule: (fn: () => void, ms: number) => unknown): Promise<Attempt> {
  return new Promise<Attempt>((resolve) => {
    let settled = false;
    const finish = (value: Attempt) => {
      if (settled) return;
      settled = true;
      resolve(value);
    };
    schedule(() => finish("timeout"), limitMs);
    let running: Promise<unknown>;
    try {
      running = Promise.resolve(step());
    } catch {
      finish("error");
      return;
    }
    running.then(
      () => finish("ok"),
      () => finish("error"),
    );
  });
}

// Save within the limit, else stash within the limit.
export async function saveOrStashOnClose(
  save: () => Promise<unknown>,
  stash: () => Promise<unknown>,
  onEvent: (event: string) => void,
  limitMs: number = CLOSE_STEP_LIMIT_MS,
  schedule: (fn: () => void, ms: number) => unknown = (fn, ms) => globalThis.setTimeout(fn, ms),
): Promise<CloseOutcome> {
  const saved = await attempt(save, limitMs, schedule);
  onEvent(`save-${saved}`);
  if (saved === "ok") return "saved";
  const stashed = await attempt(stash, limitMs, schedule);
  onEvent(`stash-${stashed}`);
  return stashed === "ok" ? "stashed" : "unsaved";
}

export interface CloseRequestLike {
  preventDefault(): void;
}

export interface CloseFlowDeps {
  now(): number;
  trace(step: string, elapsedMs: number): void;
  conversationsReady(): boolean;
  cancelDictation(): void;
  save(): Promise<unknown>;
  stash(): Promise<unknown>;
  destroy(): Promise<unknown>;
  showDecision(text: string): void;
  limitMs?: number;
  schedule?: (fn: () => void, ms: number) => unknown;
}

export interface CloseFlow {
  handle(request: CloseRequestLike): Promise<void>;
  // The banner's "Quitter quand même".
  leave(): Promise<void>;
  traceStep(step: string): void;
  inProgress(): boolean;
  allowed(): boolean;
}

export function createCloseFlow(deps: CloseFlowDeps): CloseFlow {
  let startedAt = deps.now();
  let inProgress = false;
  let allowed = false;

  const traceStep = (step: string) => {
    const elapsed = Math.max(0, Math.round(deps.now() - startedAt));
    try {
      deps.trace(step, elapsed);
    } catch {
      // tracing never stops the close
    }
  };

  const destroy = async () => {
    allowed = true;
    traceStep("destroy-requested");
    try {
      await deps.destroy();
    } catch {
      traceStep("destroy-failed");
    }
  };

  const handle = async (request: CloseRequestLike) => {
    startedAt = deps.now();
    traceStep("close-received");
    if (!deps.conversationsReady()) {
      traceStep("close-before-history-ready");
      return;
    }
    try {
      deps.cancelDictation();
    } catch {
      // dictation is best effort here
    }
    if (allowed) {
      traceStep("close-allowed");
      return;
    }
    request.preventDefault();
    traceStep("close-prevented");
    if (inProgress) {
      traceStep("close-concurrent-ignored");
      return;
    }
    inProgress = true;
    try {
      const outcome = await saveOrStashOnClose(
        deps.save,
        deps.stash,
        (event) => traceStep(event),
        deps.limitMs ?? CLOSE_STEP_LIMIT_MS,
        deps.schedule,
      );
      if (outcome === "saved") {
        await destroy();
      } else {
        deps.showDecision(closeOutcomeText(outcome));
        traceStep("banner-shown");
      }
    } catch {
      traceStep("close-handler-error");
      try {
        deps.showDecision(closeOutcomeText("unsaved"));
      } catch {
        // nothing more can be shown
      }
      traceStep("banner-shown");
    } finally {
      inProgress = false;
    }
  };

  return {
    handle,
    leave: async () => {
      traceStep("choice-leave");
      await destroy();
    },
    traceStep,
    inProgress: () => inProgress,
    allowed: () => allowed,
  };
}
