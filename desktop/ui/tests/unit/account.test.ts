import { describe, expect, it } from "vitest";
import {
  parseRfc3339,
  readEnrollmentReview,
  readHostActivation,
  readMethodRemovalReview,
} from "../../src/records/account";
import { readAnswer, type Reader } from "../../src/records/check";
import { visibleSections } from "../../src/shell/sections";
import { initialShellState, type ShellState } from "../../src/shell/state";
import * as s from "../shared/scenarios.mjs";

const SENTENCE = "refused";

const enrollment = {
  invitationId: "den_" + "a".repeat(43),
  state: "target_proposed",
  requestDigest: "sha256:7c1f",
  displayCode: "417 229",
  expiresAt: "2026-12-17T10:05:00Z",
  targetProductId: "Quillmarsh Desktop",
  platform: "linux",
  targetConfirmed: false,
};

describe("answers of the account-access actions", () => {
  const rows: [string, Reader<unknown>, unknown, boolean][] = [
    ["activation", readHostActivation, { state: "active", code: "protected_host_ready" }, true],
    ["activation without its code", readHostActivation, { state: "active" }, false],
    ["activation with a number state", readHostActivation, { state: 1, code: "x" }, false],
    ["removal review", readMethodRemovalReview, { method: "google", expiresAt: "2026-12-17T10:05:00Z" }, true],
    ["removal review with an extra member", readMethodRemovalReview, { method: "g", expiresAt: "x", more: 1 }, false],
    ["removal review as an array", readMethodRemovalReview, ["google", "2026-12-17T10:05:00Z"], false],
    ["enrollment review", readEnrollmentReview, enrollment, true],
    ["approved enrollment review", readEnrollmentReview, { ...enrollment, state: "approved" }, true],
    ["enrollment review in an unknown state", readEnrollmentReview, { ...enrollment, state: "confirmed" }, false],
    ["enrollment review without a digest", readEnrollmentReview, { ...enrollment, requestDigest: " " }, false],
    ["enrollment review with a text flag", readEnrollmentReview, { ...enrollment, targetConfirmed: "false" }, false],
    ["null", readEnrollmentReview, null, false],
  ];
  it.each(rows)("%s", (_name, reader, value, accepted) => {
    if (accepted) expect(readAnswer(value, reader, SENTENCE)).toEqual(value);
    else expect(() => readAnswer(value, reader, SENTENCE)).toThrow(SENTENCE);
  });
});

describe("RFC 3339 date-times", () => {
  it.each([
    ["2026-12-17T10:05:00Z", Date.UTC(2026, 11, 17, 10, 5, 0)],
    ["2026-12-17t10:05:00z", Date.UTC(2026, 11, 17, 10, 5, 0)],
    ["2026-12-17T10:05:00.250Z", Date.UTC(2026, 11, 17, 10, 5, 0, 250)],
    ["2026-12-17T12:05:00+02:00", Date.UTC(2026, 11, 17, 10, 5, 0)],
    ["2026-12-17T05:05:00-05:00", Date.UTC(2026, 11, 17, 10, 5, 0)],
    ["2016-12-31T23:59:60Z", Date.UTC(2016, 11, 31, 23, 59, 59)],
    ["2024-02-29T00:00:00Z", Date.UTC(2024, 1, 29)],
  ])("reads %s", (text, millis) => {
    expect(parseRfc3339(text)).toBe(millis);
  });

  it.each([
    "2026-12-17",
    "2026-12-17 10:05:00Z",
    "2026-12-17T10:05Z",
    "2026-12-17T10:05:00",
    "Dec 17 2026 10:05:00 GMT",
    "2026-13-01T00:00:00Z",
    "2026-12-32T00:00:00Z",
    "2026-02-29T00:00:00Z",
    "2026-04-31T00:00:00Z",
    "2026-12-17T24:00:00Z",
    "2026-12-17T10:05:00+24:00",
    "",
  ])("refuses %j", (text) => {
    expect(parseRfc3339(text)).toBeNull();
  });
});

describe("the recommended next step", () => {
  const shell = (patch: Partial<ShellState>): ShellState => ({ ...initialShellState(), ...patch });
  const methods = (states: string[]) => ({
    ...s.signInMethods,
    methods: states.map((state, n) => ({ id: `m${n}`, label: `M${n}`, state })),
  });
  it.each([
    ["methods not loaded", { signInMethods: null }, false],
    ["no methods", { signInMethods: methods([]) }, true],
    ["only available methods", { signInMethods: methods(["available", "available"]) }, true],
    ["one connected method", { signInMethods: methods(["available", "connected"]) }, false],
    ["dismissed", { signInMethods: methods([]), nextStepDismissed: true }, false],
  ] as const)("with %s: shown %s", (_name, patch, shown) => {
    const visible = visibleSections(shell(patch as Partial<ShellState>));
    expect(visible.includes("recommendedNextStep")).toBe(shown);
    expect(visible).toContain("addDevice");
    expect(visible).toContain("waysToSignIn");
  });
});
