// Plan candidates and execution proofs over a 1,000-message conversation
// (100 plans of 16 steps, 300 results with change sets), against one
// regular-expression pass over the same texts, measured in the same run.
// Prints the ratio of the medians; the target is at most 5x.
import { afterAll, bench, describe } from "vitest";
import { executionProofs, planCandidates, type ChatMessage } from "../../web/src/chat/saved-task-requests";

function conversation(): ChatMessage[] {
  const messages: ChatMessage[] = [];
  let plans = 0;
  let results = 0;
  for (let i = 0; messages.length < 1000; i += 1) {
    if (i % 10 === 0 && plans < 100) {
      const steps = Array.from({ length: 16 }, (_, s) => `${s + 1}. Modifier module_${plans}_${s}.ts pour la partie ${s}`);
      messages.push({ id: `p${plans}`, role: "assistant", content: `Plan proposé numéro ${plans}\n${steps.join("\n")}\nContrainte : ne pas casser l’API` });
      plans += 1;
    } else if (i % 10 <= 3 && results < 300) {
      const files = Array.from({ length: 4 }, (_, f) => ({ relative_path: `src/module_${Math.floor(results / 3)}_${f}.ts`, disposition: "retained" }));
      messages.push({
        id: `r${results}`,
        role: "assistant",
        content: "Modifications appliquées.",
        runtime_results: [
          {
            applied_change_sets: [{ applied: true, files }],
            change_set: { applied: false, files: files.slice(0, 1) },
            tool_traces: [{ status: "ok", note: "" }],
            validation_history: [{ process_started: true, status: "PASSED", exit_code: 0 }],
            stopped: "completed",
            cancellation: "none",
          },
        ],
      });
      results += 1;
    } else {
      messages.push({ id: `u${i}`, role: "user", content: `Message ${i} : continue avec la suite du travail demandé` });
    }
  }
  return messages;
}

const messages = conversation();
const LINE = /^\s*(?:\d+[.)]|[-*])\s+(\S.*)$/gm;

function candidates(): number {
  return planCandidates(messages, executionProofs(messages, "c"), "c").length;
}

function reference(): number {
  let n = 0;
  for (const m of messages) n += m.content.match(LINE)?.length ?? 0;
  return n;
}

function median(fn: () => number, rounds: number): number {
  const times: number[] = [];
  for (let r = 0; r < rounds; r += 1) {
    const start = performance.now();
    fn();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)]!;
}

describe("saved-task requests over 1,000 messages", () => {
  bench("plan candidates and proofs", () => void candidates());
  bench("one regular-expression pass (reference)", () => void reference());
});

afterAll(() => {
  // medians of whole runs, after a warm-up
  for (let i = 0; i < 5; i += 1) candidates(), reference();
  const ours = median(candidates, 41);
  const base = median(reference, 41);
  const ratio = ours / base;
  console.log(
    `saved_task_requests: candidates ${ours.toFixed(3)} ms, reference ${base.toFixed(3)} ms, ratio ${ratio.toFixed(2)}x (target <= 5x: ${ratio <= 5 ? "met" : "not met"})`,
  );
}, 120000);
