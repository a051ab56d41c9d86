// The contact-point records the page reads and the requests it sends: each
// answer is checked against its exact form before it is shown, and each
// request is checked before it is sent (nothing is sent when a check fails).

export type ContactOperation = "enroll" | "advance" | "rehome" | "revoke";

export interface ContactScope {
  readonly kind: "public" | "context" | "relationship";
  readonly runtimeFamilyId: string;
  readonly runtimeNetworkLaneId: string;
  readonly contextId: string | null;
}

export interface ContactPointInput {
  readonly pointId: string;
  readonly actorRef: string;
  readonly baseUrl: string;
  readonly publicKey: string;
}

export interface ContactSet {
  readonly subjectId: string;
  readonly scope: ContactScope;
  readonly revision: number;
  readonly digest: string;
  readonly expiresAt: number;
  readonly points: readonly ContactPointInput[];
}

export interface ContactRecord {
  readonly disabled: boolean;
  readonly set: ContactSet;
}

export interface PendingSummary {
  readonly operationId: string;
  readonly reviewDigest: string;
  readonly operation: ContactOperation;
  readonly intentExpiresAt: string;
}

export type ContactAnswer =
  | { readonly state: "records"; readonly items: readonly ContactRecord[]; readonly pending: PendingSummary | null }
  | { readonly state: "record"; readonly item: ContactRecord }
  | {
      readonly state: "review";
      readonly operationId: string;
      readonly reviewDigest: string;
      readonly review: Readonly<Record<string, unknown>>;
      readonly intentExpiresAt: string;
      readonly approvalAvailable: boolean;
      readonly approvalBlocker: string | null;
    }
  | { readonly state: "applied"; readonly receipt: Readonly<Record<string, unknown>> }
  | { readonly state: "cancelled"; readonly operationId: string }
  | { readonly state: "verification"; readonly item: ContactRecord; readonly controllerPublicKey: string };

export const AWAITING_REVIEW = "awaiting Actor review";
export const SET_LIFETIME_SECONDS = 2_592_000;
export const PHRASES: Record<ContactOperation, string> = {
  enroll: "APPROVE PUBLIC CONTACT POINT CHANGE",
  advance: "APPROVE PUBLIC CONTACT POINT CHANGE",
  rehome: "REHOME PUBLIC CONTACT POINT CONTROLLER",
  revoke: "PERMANENTLY REVOKE PUBLIC CONTACT POINTS",
};
const OPERATIONS: readonly string[] = ["enroll", "advance", "rehome", "revoke"];
const SCOPE_KINDS: readonly string[] = ["public", "context", "relationship"];
const RECEIPT_KEYS =
  "appliedAt,contract,disabled,intentHash,intentId,operation,principalId,requestDigest,resultingRevision,resultingSetDigest,subjectId";

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
function keysAre(value: Record<string, unknown>, keys: string): boolean {
  return Object.keys(value).sort().join(",") === keys;
}

const ID = /^[A-Za-z0-9_.:-]{1,128}$/;
const DIGEST = /^sha256:[0-9a-f]{64}$/;
const KEY = /^[A-Za-z0-9+/]{43}=$/;
export const isContactId = (text: unknown): text is string => typeof text === "string" && ID.test(text);

/** An https origin in lower case: no path, no trailing slash, no default port, a public-looking host. */
export function isContactOrigin(text: string): boolean {
  const match = /^https:\/\/([a-z0-9.-]+)(?::([1-9][0-9]{0,4}))?$/.exec(text);
  if (match === null) return false;
  const host = match[1] ?? "";
  const port = match[2];
  if (port === "443") return false;
  if (/^[0-9.]+$/.test(host)) return false;
  if (host.endsWith(".localhost") || host.endsWith(".local") || host.endsWith(".internal")) return false;
  const labels = host.split(".");
  return labels.length >= 2 && labels.every((label) => /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/.test(label));
}

function readScope(value: unknown): ContactScope | null {
  if (!isObject(value) || !keysAre(value, "contextId,kind,runtimeFamilyId,runtimeNetworkLaneId")) return null;
  const { kind, runtimeFamilyId, runtimeNetworkLaneId, contextId } = value;
  if (typeof kind !== "string" || !SCOPE_KINDS.includes(kind)) return null;
  if (!isContactId(runtimeFamilyId) || !isContactId(runtimeNetworkLaneId)) return null;
  if (kind === "public" ? contextId !== null : !isContactId(contextId)) return null;
  return value as unknown as ContactScope;
}

const SET_KEYS =
  "anchorRef,authorityEpoch,contractFamily,contractVersion,digest,expiresAt,issuedAt,points,previousDigest,revision,scope,signature,subjectId";
const SIGNATURE = /^[A-Za-z0-9+/]{86}==$/;
const POINT_ID = /^[^\s\p{Cc}]{1,128}$/u;
const ACTOR_REF = /^[^\s\p{Cc}]{1,256}$/u;

function isDigest(value: unknown): value is string {
  return typeof value === "string" && DIGEST.test(value);
}

/** One point of a set: exactly its four members, each of its form. */
function readPoint(value: unknown): ContactPointInput | null {
  if (!isObject(value) || !keysAre(value, "actorRef,baseUrl,pointId,publicKey")) return null;
  const { pointId, actorRef, baseUrl, publicKey } = value;
  if (typeof pointId !== "string" || !POINT_ID.test(pointId)) return null;
  if (typeof actorRef !== "string" || !ACTOR_REF.test(actorRef)) return null;
  if (typeof baseUrl !== "string" || !isContactOrigin(baseUrl)) return null;
  if (typeof publicKey !== "string" || !KEY.test(publicKey)) return null;
  return { pointId, actorRef, baseUrl, publicKey };
}

/** A signed contact-point set as the Actor keeps it, with its enabled flag. */
function readRecord(value: unknown): ContactRecord | null {
  if (!isObject(value) || !keysAre(value, "disabled,set") || typeof value.disabled !== "boolean") return null;
  const set = value.set;
  if (!isObject(set) || !keysAre(set, SET_KEYS)) return null;
  if (set.contractFamily !== "quillmarsh-contact-point-set" || set.contractVersion !== "1") return null;
  const scope = readScope(set.scope);
  if (
    scope === null ||
    !isContactId(set.subjectId) ||
    !isDigest(set.anchorRef) ||
    !isDigest(set.digest) ||
    !(set.previousDigest === null || isDigest(set.previousDigest)) ||
    !Number.isSafeInteger(set.authorityEpoch) ||
    !Number.isSafeInteger(set.revision) ||
    !Number.isSafeInteger(set.issuedAt) ||
    !Number.isSafeInteger(set.expiresAt) ||
    typeof set.signature !== "string" ||
    !SIGNATURE.test(set.signature) ||
    !Array.isArray(set.points) ||
    set.points.length < 1 ||
    set.points.length > 8
  ) {
    return null;
  }
  const points = set.points.map(readPoint);
  if (points.some((point) => point === null)) return null;
  return {
    disabled: value.disabled,
    set: {
      subjectId: set.subjectId,
      scope,
      revision: set.revision as number,
      digest: set.digest,
      expiresAt: set.expiresAt as number,
      points: points as ContactPointInput[],
    },
  };
}

function readPending(value: unknown): PendingSummary | null | undefined {
  if (value === null) return null;
  if (!isObject(value) || !keysAre(value, "intentExpiresAt,operation,operationId,reviewDigest")) return undefined;
  const { operationId, reviewDigest, operation, intentExpiresAt } = value;
  if (typeof operationId !== "string" || typeof reviewDigest !== "string" || typeof operation !== "string") {
    return undefined;
  }
  if (!OPERATIONS.includes(operation) || typeof intentExpiresAt !== "string" || intentExpiresAt.length > 64) {
    return undefined;
  }
  return value as unknown as PendingSummary;
}

// The members of a review, by operation: a new set shows what it publishes,
// a change also what it replaces, a revoke only what it ends.
const REVIEW_KEYS: Record<ContactOperation, string> = {
  enroll: "effect,expiresAt,operation,points,principalId,revision,risk,scope,setDigest,subjectId",
  advance:
    "currentRevision,currentSetDigest,effect,expiresAt,operation,points,principalId,revision,risk,scope,setDigest,subjectId",
  rehome:
    "currentRevision,currentSetDigest,effect,expiresAt,operation,points,principalId,revision,risk,scope,setDigest,subjectId",
  revoke: "currentRevision,currentSetDigest,effect,operation,principalId,risk,scope,subjectId",
};

/** A point as a review shows it: its id, its Actor and its origin (no key). */
function isShownPoint(value: unknown): boolean {
  if (!isObject(value)) return false;
  const { pointId, actorRef, baseUrl } = value;
  return (
    typeof pointId === "string" &&
    POINT_ID.test(pointId) &&
    typeof actorRef === "string" &&
    ACTOR_REF.test(actorRef) &&
    typeof baseUrl === "string" &&
    isContactOrigin(baseUrl)
  );
}

function readReview(value: unknown): boolean {
  if (!isObject(value) || value.risk !== "high" || typeof value.operation !== "string") return false;
  if (!OPERATIONS.includes(value.operation)) return false;
  const operation = value.operation as ContactOperation;
  if (!keysAre(value, REVIEW_KEYS[operation])) return false;
  if (typeof value.effect !== "string" || value.effect.length < 1 || value.effect.length > 2048) return false;
  if (!isContactId(value.principalId) || !isContactId(value.subjectId) || readScope(value.scope) === null) return false;
  if (operation !== "enroll") {
    if (!Number.isSafeInteger(value.currentRevision) || !isDigest(value.currentSetDigest)) return false;
  }
  if (operation === "revoke") return true;
  return (
    Number.isSafeInteger(value.revision) &&
    isDigest(value.setDigest) &&
    Number.isSafeInteger(value.expiresAt) &&
    Array.isArray(value.points) &&
    value.points.length >= 1 &&
    value.points.length <= 8 &&
    value.points.every(isShownPoint)
  );
}

/** The answer of one contact request, or null when it has another form. */
export function readContactAnswer(value: unknown): ContactAnswer | null {
  if (!isObject(value)) return null;
  switch (value.state) {
    case "records": {
      if (!keysAre(value, "items,pending,state") || !Array.isArray(value.items) || value.items.length > 64) return null;
      const items = value.items.map(readRecord);
      const pending = readPending(value.pending);
      if (items.some((item) => item === null) || pending === undefined) return null;
      return { state: "records", items: items as ContactRecord[], pending };
    }
    case "record": {
      const item = readRecord(value.item);
      return item === null ? null : { state: "record", item };
    }
    case "review": {
      if (!keysAre(value, "approvalAvailable,approvalBlocker,intentExpiresAt,operationId,review,reviewDigest,state")) {
        return null;
      }
      const available = value.approvalAvailable === true && value.approvalBlocker === null;
      const blocked =
        value.approvalAvailable === false && value.approvalBlocker === "typed_contact_intent_signer_unavailable";
      if ((!available && !blocked) || !readReview(value.review)) return null;
      if (typeof value.operationId !== "string" || typeof value.reviewDigest !== "string") return null;
      if (typeof value.intentExpiresAt !== "string") return null;
      return value as unknown as ContactAnswer;
    }
    case "applied": {
      const receipt = value.receipt;
      if (!isObject(receipt) || !keysAre(receipt, RECEIPT_KEYS)) return null;
      if (receipt.contract !== "quillmarsh.actor.contact-point-mutation-receipt.v1") return null;
      return { state: "applied", receipt };
    }
    case "cancelled":
      return typeof value.operationId === "string" ? { state: "cancelled", operationId: value.operationId } : null;
    case "verification": {
      if (!keysAre(value, "controllerPublicKey,item,state")) return null;
      const item = readRecord(value.item);
      if (item === null || item.disabled || typeof value.controllerPublicKey !== "string") return null;
      if (!KEY.test(value.controllerPublicKey)) return null;
      return { state: "verification", item, controllerPublicKey: value.controllerPublicKey };
    }
    default:
      return null;
  }
}

function pointsProblem(points: readonly ContactPointInput[]): boolean {
  if (points.length < 1 || points.length > 8) return true;
  return points.some(
    (point) =>
      !POINT_ID.test(point.pointId) ||
      !ACTOR_REF.test(point.actorRef) ||
      !isContactOrigin(point.baseUrl) ||
      !KEY.test(point.publicKey),
  );
}

function scopeProblem(scope: ContactScope): boolean {
  return readScope(scope) === null;
}

/** Whether a request may be sent: its fields as the backend expects them. */
export function contactRequestIsValid(request: Record<string, unknown>, expectedDeviceAccountId: string): boolean {
  const bytes = new TextEncoder().encode(expectedDeviceAccountId).length;
  if (bytes < 1 || bytes > 256) return false;
  const keys = Object.keys(request).sort().join(",");
  switch (request.action) {
    case "list":
      return keys === "action";
    case "read":
    case "verification_material":
    case "prepare_revoke":
      return (
        keys === "action,scope,subjectId" &&
        isContactId(request.subjectId) &&
        !scopeProblem(request.scope as ContactScope)
      );
    case "prepare_enroll":
    case "prepare_advance":
    case "prepare_rehome":
      return (
        keys === "action,expiresAt,points,scope,subjectId" &&
        isContactId(request.subjectId) &&
        !scopeProblem(request.scope as ContactScope) &&
        Array.isArray(request.points) &&
        !pointsProblem(request.points as ContactPointInput[]) &&
        Number.isSafeInteger(request.expiresAt)
      );
    case "apply":
      return (
        keys === "action,confirmation,displayedReviewDigest,operationId" &&
        isContactId(request.operationId) &&
        typeof request.displayedReviewDigest === "string" &&
        DIGEST.test(request.displayedReviewDigest) &&
        Object.values(PHRASES).includes(request.confirmation as string)
      );
    case "retry":
    case "cancel":
      return keys === "action,operationId" && isContactId(request.operationId);
    default:
      return false;
  }
}

/** The expiry of a set prepared now: 30 days less one minute, whole seconds. */
export function setExpiry(nowMs: number): number {
  return Math.floor(nowMs / 1000) + SET_LIFETIME_SECONDS - 60;
}

/** What each field of the contact-point form takes, shown under it. */
export const CONTACT_FIELD_HINTS = {
  subjectId: "Whom the set is for: 1 to 128 letters, digits, “_”, “.”, “:” or “-”, such as subject-1.",
  kind: "Public sets need nothing more; context and relationship sets name theirs below.",
  runtimeFamilyId: "The application family the set serves, such as chatterly (same characters as the subject).",
  runtimeNetworkLaneId: "Its network lane, such as prod (same characters as the subject).",
  contextId: "The context or relationship the set belongs to, such as ctx-1 (same characters as the subject).",
  pointId: "This point's own name: 1 to 128 characters without spaces, such as p1.",
  actorRef: "The actor that answers at this point: 1 to 256 characters without spaces, such as actor-1.",
  baseUrl: "https:// and a public host name, with no path and no “/” at the end, such as https://p1.contact.example.",
  publicKey: "The point's 32-byte proof key in base64: 43 characters and a final “=”.",
} as const;

/**
 * The first field of a set about to be prepared that the page would refuse
 * to send, named as the form names it, with what it takes; null when every
 * field is of its form.
 */
export function contactFormProblem(
  subjectId: string,
  scope: ContactScope,
  points: readonly ContactPointInput[],
): string | null {
  if (!isContactId(subjectId)) return `Contact subject: ${CONTACT_FIELD_HINTS.subjectId}`;
  if (!isContactId(scope.runtimeFamilyId)) return `Runtime family: ${CONTACT_FIELD_HINTS.runtimeFamilyId}`;
  if (!isContactId(scope.runtimeNetworkLaneId)) return `Runtime lane: ${CONTACT_FIELD_HINTS.runtimeNetworkLaneId}`;
  if (scope.kind !== "public" && !isContactId(scope.contextId)) return `Context id: ${CONTACT_FIELD_HINTS.contextId}`;
  if (points.length < 1 || points.length > 8) return "Reachable points: a set has one to eight points.";
  for (const [index, point] of points.entries()) {
    const which = points.length === 1 ? "" : ` (point ${index + 1})`;
    if (!POINT_ID.test(point.pointId)) return `Point id${which}: ${CONTACT_FIELD_HINTS.pointId}`;
    if (!ACTOR_REF.test(point.actorRef)) return `Actor ref${which}: ${CONTACT_FIELD_HINTS.actorRef}`;
    if (!isContactOrigin(point.baseUrl)) return `HTTPS origin${which}: ${CONTACT_FIELD_HINTS.baseUrl}`;
    if (!KEY.test(point.publicKey)) return `Proof public key${which}: ${CONTACT_FIELD_HINTS.publicKey}`;
  }
  return null;
}
