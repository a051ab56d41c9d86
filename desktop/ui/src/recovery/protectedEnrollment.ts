// The protected-profile enrollment answers as the account redundancy panel
// reads them, and the checks its requests pass before they leave the page.
// Every answer must have exactly its keys and values; a request that fails
// its check is never sent.

import { exactObject, listOf, Malformed, nullable, oneOf, readAnswer, text, unsigned, type Reader } from "../records/check";
import { digest, PREFIXED_DIGEST, SCOPE_ID, scopeId } from "./takeoverRecords";

export const CONFIRMATION = "AUTHORIZE PROTECTED ACTOR";
const MAX_TIME = 253_402_300_799;

export interface WorkflowStatus {
  enrollmentId: string;
  localMemberId: string;
  state: "pending" | "expired" | "completed";
  expiresAt: number;
}

export interface ProposalSummary {
  enrollmentId: string;
  memberId: string;
  proposalDigest: string;
  receivedAt: number;
  expiresAt: number;
}

export interface EnrollmentReview {
  handle: string;
  enrollmentId: string;
  memberId: string;
  memberRole: "writer" | "full-data-replica" | "voter";
  effect: string;
  expiresAt: number;
  enrollmentExpiresAt: number;
  confirmation: string;
}

export interface EnrollmentApproval {
  enrollmentId: string;
  memberId: string;
}

export const isScopeId = (value: string): boolean => SCOPE_ID.test(value);
export const isPrefixedDigest = (value: string): boolean => PREFIXED_DIGEST.test(value);

function time(value: unknown): number {
  const n = unsigned(value);
  if (n < 1 || n > MAX_TIME) throw new Malformed("time out of range");
  return n;
}

const readStatusRecord: Reader<WorkflowStatus> = (value) => {
  const v = exactObject(value, ["contract", "enrollmentId", "localMemberId", "state", "expiresAt"]);
  if (text(v.contract) !== "quillmarsh.actor-protected-profile-enrollment-workflow.v1") {
    throw new Malformed("another contract");
  }
  return {
    enrollmentId: scopeId(v.enrollmentId),
    localMemberId: scopeId(v.localMemberId),
    state: oneOf(v.state, ["pending", "expired", "completed"]),
    expiresAt: time(v.expiresAt),
  };
};

const readProposal: Reader<ProposalSummary> = (value) => {
  const v = exactObject(value, ["enrollmentId", "memberId", "proposalDigest", "receivedAt", "expiresAt"]);
  const proposal = {
    enrollmentId: scopeId(v.enrollmentId),
    memberId: scopeId(v.memberId),
    proposalDigest: digest(v.proposalDigest),
    receivedAt: unsigned(v.receivedAt),
    expiresAt: unsigned(v.expiresAt),
  };
  if (proposal.expiresAt <= proposal.receivedAt) throw new Malformed("expires before it was received");
  return proposal;
};

const readProposalList: Reader<ProposalSummary[]> = (value) => {
  const proposals = listOf(readProposal, 256)(value);
  const pairs = new Set(proposals.map((p) => JSON.stringify([p.enrollmentId, p.memberId])));
  if (pairs.size !== proposals.length) throw new Malformed("repeated enrollment and member");
  return proposals;
};

const readReviewRecord: Reader<EnrollmentReview> = (value) => {
  const v = exactObject(value, [
    "handle",
    "enrollmentId",
    "memberId",
    "memberRole",
    "effect",
    "expiresAt",
    "enrollmentExpiresAt",
    "confirmation",
  ]);
  const effect = text(v.effect);
  if (effect.length < 1 || effect.length > 1024) throw new Malformed("effect length");
  const review: EnrollmentReview = {
    handle: digest(v.handle),
    enrollmentId: scopeId(v.enrollmentId),
    memberId: scopeId(v.memberId),
    memberRole: oneOf(v.memberRole, ["writer", "full-data-replica", "voter"]),
    effect,
    expiresAt: unsigned(v.expiresAt),
    enrollmentExpiresAt: unsigned(v.enrollmentExpiresAt),
    confirmation: text(v.confirmation),
  };
  if (review.confirmation !== CONFIRMATION) throw new Malformed("another confirmation");
  if (review.enrollmentExpiresAt <= review.expiresAt) throw new Malformed("ceremony ends before the review");
  return review;
};

const readApprovalRecord: Reader<EnrollmentApproval> = (value) => {
  const v = exactObject(value, ["contract", "state", "enrollmentId", "memberId", "consentDigest"]);
  if (text(v.contract) !== "quillmarsh.keystead.protected-profile-enrollment-result.v1" || text(v.state) !== "approved") {
    throw new Malformed("not an approval");
  }
  text(v.consentDigest);
  return { enrollmentId: scopeId(v.enrollmentId), memberId: scopeId(v.memberId) };
};

const MALFORMED = "Actor returned an unexpected protected enrollment answer.";

export const readWorkflowStatus = (value: unknown) => readAnswer(value, readStatusRecord, MALFORMED);
export const readProposals = (value: unknown) => readAnswer(value, readProposalList, MALFORMED);
export const readPendingReview = (value: unknown) => readAnswer(value, nullable(readReviewRecord), MALFORMED);
export const readReview = (value: unknown) => readAnswer(value, readReviewRecord, MALFORMED);
export const readApproval = (value: unknown) => readAnswer(value, readApprovalRecord, MALFORMED);

/** The checks a request passes before the page sends it. */
export function checkSelection(enrollmentId: string, memberId: string): void {
  if (!isScopeId(enrollmentId) || !isScopeId(memberId)) throw new Error("Invalid protected Actor enrollment selection");
}
export function checkApproval(handle: string, confirmation: string): void {
  if (!isPrefixedDigest(handle) || confirmation !== CONFIRMATION) {
    throw new Error("Invalid protected Actor enrollment approval");
  }
}
export function checkCancellation(handle: string): void {
  if (!isPrefixedDigest(handle)) throw new Error("Invalid protected Actor enrollment cancellation");
}
