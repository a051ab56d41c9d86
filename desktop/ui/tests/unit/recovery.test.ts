import { describe, expect, it } from "vitest";
import { readExportResult, readResumeState } from "../../src/recovery/ActorFailoverPanel";

const INVALID = "Native authority recovery returned an invalid result";

describe("Actor failover results", () => {
  it("accepts exactly the two resume states", () => {
    expect(readResumeState({ state: "completed" })).toBe("completed");
    expect(readResumeState({ state: "no_retained_transition" })).toBe("no_retained_transition");
    for (const odd of [null, [], { state: "done" }, { state: "completed", extra: 1 }, { State: "completed" }]) {
      expect(() => readResumeState(odd)).toThrow(INVALID);
    }
  });

  it("accepts an export result only for its own file", () => {
    const good = {
      transitionId: "tr-1",
      filePath: "/home/ada/Quillmarsh Recovery Evidence/quillmarsh-authority-transition-tr-1.json",
      byteCount: 912,
      appliedAt: "2026-12-16T20:00:00Z",
    };
    expect(readExportResult(good).filePath).toBe(good.filePath);
    for (const odd of [
      { ...good, filePath: "/tmp/quillmarsh-authority-transition-tr-2.json" },
      { ...good, byteCount: 0 },
      { ...good, byteCount: 65537 },
      { ...good, byteCount: 1.5 },
      { ...good, extra: true },
      { transitionId: "tr-1", filePath: good.filePath, byteCount: 1 },
    ]) {
      expect(() => readExportResult(odd)).toThrow(INVALID);
    }
  });
});
