import { describe, expect, it } from "vitest";
import { readExportResult, readResumeState } from "../../src/recovery/ActorFailoverPanel";
import {
  checkApproval,
  checkCancellation,
  checkSelection,
  readEnrollmentApproval,
  readPendingEnrollments,
  readPendingReview,
  readWorkflowStatus,
} from "../../src/recovery/protectedEnrollment";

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

  it("finds an id's colons written as %3A in the file name", () => {
    const colon = {
      transitionId: "tr:2",
      filePath: "/home/ada/Quillmarsh Recovery Evidence/quillmarsh-authority-transition-tr%3A2.json",
      byteCount: 912,
      appliedAt: "2026-12-16T20:00:00Z",
    };
    expect(readExportResult(colon).filePath).toBe(colon.filePath);
    expect(() =>
      readExportResult({ ...colon, filePath: "/home/ada/Quillmarsh Recovery Evidence/quillmarsh-authority-transition-tr:2.json" }),
    ).toThrow(INVALID);
  });
});

const D = (c: string) => "sha256:" + c.repeat(64);

describe("Protected Actor enrollment records", () => {
  const workflow = {
    contract: "quillmarsh.actor-protected-profile-enrollment-workflow.v1",
    enrollmentId: "enr-1",
    localMemberId: "member-1",
    state: "pending",
    expiresAt: 1_900_000_000,
  };
  const proposal = { enrollmentId: "enr-1", memberId: "m-2", proposalDigest: D("a"), receivedAt: 10, expiresAt: 20 };
  const review = {
    handle: D("b"),
    enrollmentId: "enr-1",
    memberId: "m-2",
    memberRole: "full-data-replica",
    effect: "Admits this Actor as a replica.",
    expiresAt: 100,
    enrollmentExpiresAt: 200,
    confirmation: "AUTHORIZE PROTECTED ACTOR",
  };

  it("reads each answer only with exactly its keys and rules", () => {
    expect(readWorkflowStatus(workflow).state).toBe("pending");
    expect(readPendingEnrollments([proposal])).toHaveLength(1);
    expect(readPendingReview(null)).toBeNull();
    expect(readPendingReview(review)?.memberRole).toBe("full-data-replica");
    const approval = {
      contract: "quillmarsh.keystead.protected-profile-enrollment-result.v1",
      state: "approved",
      enrollmentId: "enr-1",
      memberId: "m-2",
      consentDigest: D("c"),
    };
    expect(readEnrollmentApproval(approval)).toEqual({ enrollmentId: "enr-1", memberId: "m-2" });
    const refused: Array<[string, () => unknown]> = [
      ["a cancelled workflow", () => readWorkflowStatus({ ...workflow, state: "cancelled" })],
      ["an empty local member", () => readWorkflowStatus({ ...workflow, localMemberId: "" })],
      ["a workflow expiry of 0", () => readWorkflowStatus({ ...workflow, expiresAt: 0 })],
      ["a proposal received as it lapses", () => readPendingEnrollments([{ ...proposal, receivedAt: 20 }])],
      ["a repeated pair", () => readPendingEnrollments([proposal, { ...proposal, proposalDigest: D("d") }])],
      ["257 proposals", () => readPendingEnrollments(Array.from({ length: 257 }, (_, i) => ({ ...proposal, memberId: `m-${i}` })))],
      ["an upper-case digest", () => readPendingEnrollments([{ ...proposal, proposalDigest: D("A") }])],
      ["a ceremony lapsing with the review", () => readPendingReview({ ...review, enrollmentExpiresAt: 100 })],
      ["an unknown role", () => readPendingReview({ ...review, memberRole: "observer" })],
      ["an empty effect", () => readPendingReview({ ...review, effect: "" })],
      ["another confirmation", () => readPendingReview({ ...review, confirmation: "AUTHORIZE" })],
      ["an extra key", () => readPendingReview({ ...review, extra: 1 })],
      ["a declined approval", () => readEnrollmentApproval({ ...approval, state: "declined" })],
    ];
    for (const [what, read] of refused) expect(read, what).toThrow(/^Invalid protected Actor enrollment/);
  });

  it("checks what is sent before sending it", () => {
    expect(() => checkSelection("enr-1", "m-2")).not.toThrow();
    expect(() => checkSelection("enr 1", "m-2")).toThrow("Invalid protected Actor enrollment selection");
    expect(() => checkSelection("enr-1", "")).toThrow("Invalid protected Actor enrollment selection");
    expect(() => checkApproval(D("b"), "AUTHORIZE PROTECTED ACTOR")).not.toThrow();
    expect(() => checkApproval(D("b"), "authorize protected actor")).toThrow("Invalid protected Actor enrollment approval");
    expect(() => checkApproval("b", "AUTHORIZE PROTECTED ACTOR")).toThrow("Invalid protected Actor enrollment approval");
    expect(() => checkCancellation("sha256:xyz")).toThrow("Invalid protected Actor enrollment cancellation");
  });
});
