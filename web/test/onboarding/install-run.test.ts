// The first-run installation's rows as download statuses come in: a failed
// file's row says the failure's sentence, and the run's end keeps the whole
// text for the wizard's technical details and the code the issue is read by.
import { describe, expect, it } from "vitest";
import { readDownloadStatus } from "../../src/models/downloads";
import { type FileRow, takeStatus } from "../../src/onboarding/install-run";

describe("a file of the installation on its way", () => {
  it.each([
    [{ phase: "downloading", completed: 0 }, "Téléchargement"],
    [{ phase: "downloading", completed: 2_000_000 }, "2,0 Mo téléchargés"],
    [{ phase: "downloading", completed: 0, total: 4_000_000 }, "0 o / 4,0 Mo"],
  ])("%j reads %s", (fields, line) => {
    const rows: FileRow[] = [{ repository: "o/r", file: "m.gguf", name: "M", bytes: 4_000_000, state: "pending", line: "", percent: null }];
    takeStatus(rows, readDownloadStatus({ repository: "o/r", file: "m.gguf", detail: "", ...fields }));
    expect(rows[0]?.state).toBe("active");
    expect(rows[0]?.line.startsWith(line)).toBe(true);
  });
});

describe("a failed file of the installation", () => {
  it("shows its sentence in the row and ends the run with the whole text and its code", () => {
    const rows: FileRow[] = [{ repository: "o/r", file: "m.gguf", name: "M", bytes: 0, state: "pending", line: "", percent: null }];
    const detail = "Le hub a renvoyé le téléchargement d’adresse en adresse plus de trois fois : le téléchargement est arrêté.\nDétails techniques : redirect limit";
    const end = takeStatus(rows, readDownloadStatus({ phase: "failed", repository: "o/r", file: "m.gguf", completed: 0, detail, code: "hf.redirect_limit" }));
    expect(rows[0]?.state).toBe("failed");
    expect(rows[0]?.line).toBe("Le hub a renvoyé le téléchargement d’adresse en adresse plus de trois fois : le téléchargement est arrêté.");
    expect(end).toEqual({ kind: "failed", detail, code: "hf.redirect_limit" });
  });
});
