import { describe, expect, it } from "vitest";
import { readCredentialStatus } from "../../src/recovery/SourceLossAccessPanel";
import {
  checkPreparationApproval,
  checkPreparationCancellation,
  checkTakeoverApproval,
  readFinalReview,
  readPreparationStatus,
  readTakeoverOutcome,
  SECOND_APPROVAL_WARNING,
} from "../../src/recovery/takeoverRecords";

const digest = `sha256:${"a".repeat(64)}`;
const preparation = {
  handle: digest,
  currentWriter: "member-lost",
  proposedWriter: "member-candidate",
  currentTerm: 3,
  proposedTerm: 6,
  committedLogPosition: 0,
  committedCheckpoint: "checkpoint-7",
  committedObjectCount: 0,
  committedByteCount: 2 ** 50,
  expiresAt: 1,
  warning: SECOND_APPROVAL_WARNING,
  secondApprovalRequired: true,
  confirmation: "PREPARE TAKEOVER AS member-candidate",
};
const final = {
  handle: digest,
  failedWriter: "member-lost",
  replacementWriter: "member-candidate",
  currentTerm: 3,
  proposedTerm: 4,
  committedLogPosition: 41,
  committedCheckpoint: "checkpoint-7",
  committedObjectCount: 12,
  committedByteCount: 4096,
  expiresAt: 1_900_000_000,
  confirmation: "TAKE OVER AS member-candidate",
};

describe("takeover records", () => {
  it("reads each preparation state with its review only for state review", () => {
    expect(readPreparationStatus({ state: "idle", review: null })).toEqual({ state: "idle", review: null });
    expect(readPreparationStatus({ state: "review", review: preparation }).review?.proposedTerm).toBe(6);
    for (const odd of [
      { state: "review", review: null },
      { state: "retained", review: preparation },
      { state: "done", review: null },
      { state: "idle" },
      { state: "idle", review: null, extra: 1 },
    ]) {
      expect(() => readPreparationStatus(odd)).toThrow("Invalid recovery preparation state");
    }
  });

  it("refuses preparation reviews that do not hold together", () => {
    for (const change of [
      { proposedWriter: "member-lost", confirmation: "PREPARE TAKEOVER AS member-lost" },
      { proposedTerm: 3 },
      { confirmation: "PREPARE TAKEOVER AS member-candidate " },
      { warning: SECOND_APPROVAL_WARNING.slice(0, -1) },
      { secondApprovalRequired: false },
      { handle: `sha256:${"A".repeat(64)}` },
      { committedByteCount: 2 ** 50 + 1 },
      { committedObjectCount: 1_000_000_001 },
      { currentTerm: 0 },
    ]) {
      expect(() => readPreparationStatus({ state: "review", review: { ...preparation, ...change } })).toThrow(
        "Invalid recovery preparation review",
      );
    }
  });

  it("refuses a final review whose term skips one or whose confirmation names another writer", () => {
    expect(readFinalReview(final).replacementWriter).toBe("member-candidate");
    for (const change of [{ proposedTerm: 5 }, { confirmation: "TAKE OVER AS member-lost" }, { extra: true }]) {
      expect(() => readFinalReview({ ...final, ...change })).toThrow("Invalid recovery promotion review");
    }
    expect(readTakeoverOutcome("retained")).toBe("retained");
    expect(() => readTakeoverOutcome("complete")).toThrow("Invalid recovery takeover result");
  });

  it("checks what an approval or a cancellation sends, each with its own sentence", () => {
    const rows: [string, () => void, string | null][] = [
      ["a preparation approval", () => checkPreparationApproval(digest, "PREPARE TAKEOVER AS member-candidate"), null],
      ["a bare handle", () => checkPreparationApproval("a".repeat(64), "PREPARE TAKEOVER AS m"), "Invalid recovery preparation approval"],
      ["a lower-case phrase", () => checkPreparationApproval(digest, "prepare takeover as m"), "Invalid recovery preparation approval"],
      ["a writer with a space", () => checkPreparationApproval(digest, "PREPARE TAKEOVER AS m 1"), "Invalid recovery preparation approval"],
      ["a writer of 129 characters", () => checkPreparationApproval(digest, `PREPARE TAKEOVER AS ${"m".repeat(129)}`), "Invalid recovery preparation approval"],
      ["a cancellation", () => checkPreparationCancellation(digest), null],
      ["a cancellation of a bare handle", () => checkPreparationCancellation("x"), "Invalid recovery preparation cancellation"],
      ["a takeover approval", () => checkTakeoverApproval(digest, "TAKE OVER AS member-candidate"), null],
      ["the preparation phrase for the takeover", () => checkTakeoverApproval(digest, "PREPARE TAKEOVER AS m"), "Invalid recovery takeover approval"],
      ["a takeover of an upper-case digest", () => checkTakeoverApproval(`sha256:${"A".repeat(64)}`, "TAKE OVER AS m"), "Invalid recovery takeover approval"],
    ];
    for (const [name, check, sentence] of rows) {
      if (sentence === null) expect(check, name).not.toThrow();
      else expect(check, name).toThrow(sentence);
    }
  });
});

describe("source-loss credential status", () => {
  const base = {
    contractFamily: "actor-protected-native-credential-witness-status",
    contractVersion: "1",
    authorityConfigured: true,
  };
  const witness = {
    ...base,
    accountSpaceCurrent: true,
    credentialRevision: 1,
    accountSpaceRevision: 1,
    securityFloor: 2,
    witnessedAt: 253_402_300_799,
  };
  const FAILED = "Credential protection status could not be verified. No authority was created, changed, or revoked.";

  it("checks the floors of active and revoked witnesses", () => {
    expect(readCredentialStatus({ ...base, status: "not_enrolled" })).toEqual({ status: "not_enrolled" });
    // The backend's form: every key written, the absent numbers as null.
    const nulls = {
      accountSpaceCurrent: null,
      credentialRevision: null,
      accountSpaceRevision: null,
      securityFloor: null,
      tombstoneFloor: null,
      witnessedAt: null,
    };
    expect(readCredentialStatus({ ...base, status: "not_enrolled", ...nulls })).toEqual({ status: "not_enrolled" });
    expect(readCredentialStatus({ ...witness, status: "active", tombstoneFloor: 0 }).status).toBe("active");
    expect(readCredentialStatus({ ...witness, status: "revoked", tombstoneFloor: 2 }).status).toBe("revoked");
    for (const odd of [
      { ...witness, status: "active", tombstoneFloor: 1 },
      { ...witness, status: "revoked", tombstoneFloor: 0 },
      { ...witness, status: "revoked", tombstoneFloor: 1 },
      { ...witness, status: "active", tombstoneFloor: 0, witnessedAt: 253_402_300_800 },
      { ...witness, status: "active", tombstoneFloor: 0, credentialRevision: 0 },
      { ...base, status: "not_enrolled", extra: 1 },
      { ...base, status: "not_enrolled", ...nulls, credentialRevision: 1 },
      { ...base, status: "not_enrolled", ...nulls, witnessedAt: undefined },
      { ...base, authorityConfigured: false, status: "not_enrolled" },
      null,
    ]) {
      expect(() => readCredentialStatus(odd)).toThrow(FAILED);
    }
  });
});
