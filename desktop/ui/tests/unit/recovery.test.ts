import { describe, expect, it } from "vitest";
import { readExportResult, readResumeState } from "../../src/recovery/ActorFailoverPanel";
import { readCompletionEvidence } from "../../src/recovery/transitionEvidence";
import {
  checkApproval,
  checkCancellation,
  checkSelection,
  readApproval,
  readProposals,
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

  it("finds an id's colons as they are in the file name", () => {
    const colon = {
      transitionId: "tr:2",
      filePath: "/home/ada/Quillmarsh Recovery Evidence/quillmarsh-authority-transition-tr:2.json",
      byteCount: 912,
      appliedAt: "2026-12-16T20:00:00Z",
    };
    expect(readExportResult(colon).filePath).toBe(colon.filePath);
    expect(() =>
      readExportResult({ ...colon, filePath: "/home/ada/Quillmarsh Recovery Evidence/quillmarsh-authority-transition-tr%3A2.json" }),
    ).toThrow(INVALID);
  });
});

const D = (c: string) => "sha256:" + c.repeat(64);

describe("Actor transition completion evidence", () => {
  const route = (claims: Record<string, unknown> = {}) =>
    JSON.stringify({
      version: "quillmarsh-native-session-route-v1",
      signature: `${"S".repeat(86)}==`,
      claims: {
        applicationId: "com.tarnwick.desktop.quillmarsh",
        bearerSha256: "b".repeat(64),
        issuedAt: 1797000000,
        expiresAt: 1797086400,
        issuerKeyId: "route-key-1",
        realmId: "realm-1",
        ...claims,
      },
    });
  const evidence = {
    contract: "quillmarsh.desktop.authority-transition-completion-evidence.v1",
    transitionId: "tr:1",
    requestDigest: D("1"),
    evidenceDigest: D("2"),
    configurationDigest: D("3"),
    promotionTerm: 4,
    committedLogPosition: 41,
    newActorRuntimeId: "actor-runtime-2",
    sourcePrincipalId: "prn_0001",
    newActorRegistrationId: "reg-0002",
    newActorBaseUrl: "https://actor-2.example:8443",
    applicationId: "com.tarnwick.desktop.quillmarsh",
    appInstanceId: "inst-0001",
    appliedAt: "2026-12-16T20:00:00Z",
    sessionExpiresAt: "2026-12-23T20:00:00Z",
    routingAttestation: route(),
  };

  it("reads none, or exactly the retained record", () => {
    expect(readCompletionEvidence(null)).toBeNull();
    expect(readCompletionEvidence(evidence)?.transitionId).toBe("tr:1");
    for (const change of [
      { committedLogPosition: 0 },
      { newActorBaseUrl: "http://actor-2.example" },
      { newActorBaseUrl: "https://actor-2.example/" },
      { appliedAt: "x".repeat(65) },
      { routingAttestation: route({ realmId: "realm 1" }) },
      { routingAttestation: route({ issuedAt: 0 }) },
      { routingAttestation: "{}" },
      { extra: 1 },
    ]) {
      expect(() => readCompletionEvidence({ ...evidence, ...change })).toThrow(INVALID);
    }
  });
});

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
    expect(readProposals([proposal])).toHaveLength(1);
    expect(readPendingReview(null)).toBeNull();
    expect(readPendingReview(review)?.memberRole).toBe("full-data-replica");
    const approval = {
      contract: "quillmarsh.keystead.protected-profile-enrollment-result.v1",
      state: "approved",
      enrollmentId: "enr-1",
      memberId: "m-2",
      consentDigest: D("c"),
    };
    expect(readApproval(approval)).toEqual({ enrollmentId: "enr-1", memberId: "m-2" });
    const refused: Array<[string, () => unknown]> = [
      ["a cancelled workflow", () => readWorkflowStatus({ ...workflow, state: "cancelled" })],
      ["an empty local member", () => readWorkflowStatus({ ...workflow, localMemberId: "" })],
      ["a workflow expiry of 0", () => readWorkflowStatus({ ...workflow, expiresAt: 0 })],
      ["a proposal received as it lapses", () => readProposals([{ ...proposal, receivedAt: 20 }])],
      ["a repeated pair", () => readProposals([proposal, { ...proposal, proposalDigest: D("d") }])],
      ["257 proposals", () => readProposals(Array.from({ length: 257 }, (_, i) => ({ ...proposal, memberId: `m-${i}` })))],
      ["an upper-case digest", () => readProposals([{ ...proposal, proposalDigest: D("A") }])],
      ["a ceremony lapsing with the review", () => readPendingReview({ ...review, enrollmentExpiresAt: 100 })],
      ["an unknown role", () => readPendingReview({ ...review, memberRole: "observer" })],
      ["an empty effect", () => readPendingReview({ ...review, effect: "" })],
      ["another confirmation", () => readPendingReview({ ...review, confirmation: "AUTHORIZE" })],
      ["an extra key", () => readPendingReview({ ...review, extra: 1 })],
      ["a declined approval", () => readApproval({ ...approval, state: "declined" })],
    ];
    for (const [what, read] of refused) expect(read, what).toThrow("Actor returned an unexpected protected enrollment answer.");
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
