// The answers of the protected-profile enrollment commands, checked before
// the account redundancy panel shows anything, and the checks of what the
// panel sends: ids that are scope identifiers, an approval's exact handle
// and confirmation, a cancellation's handle.

import { exactObject, listOf, Malformed, oneOf, readAnswer, text, type Reader } from "../records/check";
import { digest, positive, PREFIXED_DIGEST, SCOPE_ID, scopeId } from "./takeoverRecords";

export const ENROLLMENT_CONFIRMATION = "AUTHORIZE PROTECTED ACTOR";
const MAX_TIME = 253_402_300_799;
const MAX_PENDING = 256;

export interface WorkflowStatus {
  enrollmentId: string;
  localMemberId: string;
  state: "pending" | "expired" | "completed";
  expiresAt: number;
}

export interface PendingEnrollment {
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

const readWorkflowRecord: Reader<WorkflowStatus> = (value) => {
  const v = exactObject(value, ["contract", "enrollmentId", "localMemberId", "state", "expiresAt"]);
  if (text(v.contract) !== "quillmarsh.actor-protected-profile-enrollment-workflow.v1") {
    throw new Malformed("another contract");
  }
  const expiresAt = positive(v.expiresAt);
  if (expiresAt > MAX_TIME) throw new Malformed("expiry out of range");
  return {
    enrollmentId: scopeId(v.enrollmentId),
    localMemberId: scopeId(v.localMemberId),
    state: oneOf(v.state, ["pending", "expired", "completed"]),
    expiresAt,
  };
};

const readPendingRecord: Reader<PendingEnrollment> = (value) => {
  const v = exactObject(value, ["enrollmentId", "memberId", "proposalDigest", "receivedAt", "expiresAt"]);
  const pending = {
    enrollmentId: scopeId(v.enrollmentId),
    memberId: scopeId(v.memberId),
    proposalDigest: digest(v.proposalDigest),
    receivedAt: positive(v.receivedAt),
    expiresAt: positive(v.expiresAt),
  };
  if (pending.expiresAt <= pending.receivedAt) throw new Malformed("lapses before it was received");
  return pending;
};

const readPendingList: Reader<PendingEnrollment[]> = (value) => {
  const list = listOf(readPendingRecord, MAX_PENDING)(value);
  const pairs = new Set(list.map((item) => JSON.stringify([item.enrollmentId, item.memberId])));
  if (pairs.size !== list.length) throw new Malformed("repeated enrollment and member");
  return list;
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
  if (effect.length < 1 || effect.length > 1024) throw new Malformed("effect out of bounds");
  const review: EnrollmentReview = {
    handle: digest(v.handle),
    enrollmentId: scopeId(v.enrollmentId),
    memberId: scopeId(v.memberId),
    memberRole: oneOf(v.memberRole, ["writer", "full-data-replica", "voter"]),
    effect,
    expiresAt: positive(v.expiresAt),
    enrollmentExpiresAt: positive(v.enrollmentExpiresAt),
    confirmation: text(v.confirmation),
  };
  if (review.enrollmentExpiresAt <= review.expiresAt) throw new Malformed("enrollment lapses first");
  if (review.confirmation !== ENROLLMENT_CONFIRMATION) throw new Malformed("another confirmation");
  return review;
};

const readApprovalRecord: Reader<{ enrollmentId: string; memberId: string }> = (value) => {
  const v = exactObject(value, ["contract", "state", "enrollmentId", "memberId", "consentDigest"]);
  if (text(v.contract) !== "quillmarsh.keystead.protected-profile-enrollment-result.v1" || v.state !== "approved") {
    throw new Malformed("not an approval");
  }
  digest(v.consentDigest);
  return { enrollmentId: scopeId(v.enrollmentId), memberId: scopeId(v.memberId) };
};

export const readWorkflowStatus = (value: unknown) =>
  readAnswer(value, readWorkflowRecord, "Invalid protected Actor enrollment workflow");
export const readPendingEnrollments = (value: unknown) =>
  readAnswer(value, readPendingList, "Invalid protected Actor enrollment list");
/** The pending review, or null when none is prepared. */
export const readPendingReview = (value: unknown) =>
  value === null ? null : readAnswer(value, readReviewRecord, "Invalid protected Actor enrollment review");
export const readEnrollmentReview = (value: unknown) =>
  readAnswer(value, readReviewRecord, "Invalid protected Actor enrollment review");
export const readEnrollmentApproval = (value: unknown) =>
  readAnswer(value, readApprovalRecord, "Invalid protected Actor enrollment result");

// What the panel may send, checked before it is sent.
export function checkSelection(enrollmentId: string, memberId: string): void {
  if (!SCOPE_ID.test(enrollmentId) || !SCOPE_ID.test(memberId)) {
    throw new Error("Invalid protected Actor enrollment selection");
  }
}

export function checkApproval(handle: string, confirmation: string): void {
  if (!PREFIXED_DIGEST.test(handle) || confirmation !== ENROLLMENT_CONFIRMATION) {
    throw new Error("Invalid protected Actor enrollment approval");
  }
}

export function checkCancellation(handle: string): void {
  if (!PREFIXED_DIGEST.test(handle)) throw new Error("Invalid protected Actor enrollment cancellation");
}
