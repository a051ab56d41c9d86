// The answers of the protected Actor takeover commands, checked before the
// panel shows anything: the preparation state, the preparation review and
// the final review, each with exactly its keys, and the adapter-side checks
// of what an approval or a cancellation sends.

import { exactObject, flag, Malformed, oneOf, readAnswer, text, unsigned, type Reader } from "../records/check";

export const PREPARATION_STATES = ["idle", "review", "retained", "final_review_ready"] as const;
export type PreparationState = (typeof PREPARATION_STATES)[number];

export const SECOND_APPROVAL_WARNING =
  "Durable promises may fence the current writer; a second approval is required to install the candidate.";

const MAX_OBJECTS = 1_000_000_000;
const MAX_BYTES = 2 ** 50;

export interface PreparationReview {
  handle: string;
  currentWriter: string;
  proposedWriter: string;
  currentTerm: number;
  proposedTerm: number;
  committedLogPosition: number;
  committedCheckpoint: string;
  committedObjectCount: number;
  committedByteCount: number;
  expiresAt: number;
  warning: string;
  confirmation: string;
}

export interface FinalReview {
  handle: string;
  failedWriter: string;
  replacementWriter: string;
  currentTerm: number;
  proposedTerm: number;
  committedLogPosition: number;
  committedCheckpoint: string;
  committedObjectCount: number;
  committedByteCount: number;
  expiresAt: number;
  confirmation: string;
}

export interface PreparationStatus {
  state: PreparationState;
  review: PreparationReview | null;
}

export const SCOPE_ID = /^[A-Za-z0-9._:-]{1,128}$/;
export const PREFIXED_DIGEST = /^sha256:[0-9a-f]{64}$/;

export function scopeId(value: unknown): string {
  const id = text(value);
  if (!SCOPE_ID.test(id)) throw new Malformed("not a scope identifier");
  return id;
}

export function digest(value: unknown): string {
  const d = text(value);
  if (!PREFIXED_DIGEST.test(d)) throw new Malformed("not a prefixed digest");
  return d;
}

function bounded(value: unknown, max: number): number {
  const n = unsigned(value);
  if (n > max) throw new Malformed("out of range");
  return n;
}

export function positive(value: unknown): number {
  const n = unsigned(value);
  if (n < 1) throw new Malformed("not positive");
  return n;
}

const readPreparationReviewRecord: Reader<PreparationReview> = (value) => {
  const v = exactObject(value, [
    "handle",
    "currentWriter",
    "proposedWriter",
    "currentTerm",
    "proposedTerm",
    "committedLogPosition",
    "committedCheckpoint",
    "committedObjectCount",
    "committedByteCount",
    "expiresAt",
    "warning",
    "secondApprovalRequired",
    "confirmation",
  ]);
  const review: PreparationReview = {
    handle: digest(v.handle),
    currentWriter: scopeId(v.currentWriter),
    proposedWriter: scopeId(v.proposedWriter),
    currentTerm: positive(v.currentTerm),
    proposedTerm: positive(v.proposedTerm),
    committedLogPosition: unsigned(v.committedLogPosition),
    committedCheckpoint: scopeId(v.committedCheckpoint),
    committedObjectCount: bounded(v.committedObjectCount, MAX_OBJECTS),
    committedByteCount: bounded(v.committedByteCount, MAX_BYTES),
    expiresAt: positive(v.expiresAt),
    warning: text(v.warning),
    confirmation: text(v.confirmation),
  };
  if (
    review.proposedWriter === review.currentWriter ||
    review.proposedTerm <= review.currentTerm ||
    review.warning !== SECOND_APPROVAL_WARNING ||
    flag(v.secondApprovalRequired) !== true ||
    review.confirmation !== `PREPARE TAKEOVER AS ${review.proposedWriter}`
  ) {
    throw new Malformed("inconsistent preparation review");
  }
  return review;
};

const readFinalReviewRecord: Reader<FinalReview> = (value) => {
  const v = exactObject(value, [
    "handle",
    "failedWriter",
    "replacementWriter",
    "currentTerm",
    "proposedTerm",
    "committedLogPosition",
    "committedCheckpoint",
    "committedObjectCount",
    "committedByteCount",
    "expiresAt",
    "confirmation",
  ]);
  const review: FinalReview = {
    handle: digest(v.handle),
    failedWriter: scopeId(v.failedWriter),
    replacementWriter: scopeId(v.replacementWriter),
    currentTerm: positive(v.currentTerm),
    proposedTerm: positive(v.proposedTerm),
    committedLogPosition: unsigned(v.committedLogPosition),
    committedCheckpoint: scopeId(v.committedCheckpoint),
    committedObjectCount: bounded(v.committedObjectCount, MAX_OBJECTS),
    committedByteCount: bounded(v.committedByteCount, MAX_BYTES),
    expiresAt: positive(v.expiresAt),
    confirmation: text(v.confirmation),
  };
  if (
    review.proposedTerm !== review.currentTerm + 1 ||
    review.confirmation !== `TAKE OVER AS ${review.replacementWriter}`
  ) {
    throw new Malformed("inconsistent final review");
  }
  return review;
};

export function readPreparationReview(value: unknown): PreparationReview {
  return readAnswer(value, readPreparationReviewRecord, "Invalid recovery preparation review");
}

export function readFinalReview(value: unknown): FinalReview {
  return readAnswer(value, readFinalReviewRecord, "Invalid recovery promotion review");
}

export function readPreparationStatus(value: unknown): PreparationStatus {
  const status = readAnswer(
    value,
    (v) => {
      const o = exactObject(v, ["state", "review"]);
      const state = oneOf(o.state, PREPARATION_STATES);
      if ((state === "review") !== (o.review !== null)) throw new Malformed("review out of place");
      return { state, review: o.review };
    },
    "Invalid recovery preparation state",
  );
  return { state: status.state, review: status.review === null ? null : readPreparationReview(status.review) };
}

/** The takeover's answer: "completed" or "retained". */
export function readTakeoverOutcome(value: unknown): "completed" | "retained" {
  if (value !== "completed" && value !== "retained") throw new Error("Invalid recovery takeover result");
  return value;
}

const PREPARATION_CONFIRMATION = /^PREPARE TAKEOVER AS [A-Za-z0-9._:-]{1,128}$/;
const TAKEOVER_CONFIRMATION = /^TAKE OVER AS [A-Za-z0-9._:-]{1,128}$/;

/** The checks a request passes before the page sends it; nothing is sent otherwise. */
export function checkPreparationApproval(handle: string, confirmation: string): void {
  if (!PREFIXED_DIGEST.test(handle) || !PREPARATION_CONFIRMATION.test(confirmation)) {
    throw new Error("Invalid recovery preparation approval");
  }
}
export function checkPreparationCancellation(handle: string): void {
  if (!PREFIXED_DIGEST.test(handle)) throw new Error("Invalid recovery preparation cancellation");
}
export function checkTakeoverApproval(handle: string, confirmation: string): void {
  if (!PREFIXED_DIGEST.test(handle) || !TAKEOVER_CONFIRMATION.test(confirmation)) {
    throw new Error("Invalid recovery takeover approval");
  }
}
