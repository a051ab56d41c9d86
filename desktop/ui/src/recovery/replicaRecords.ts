// The checks of the two native replica panels: the requests they build and
// the answers they accept. A request that fails its check never leaves the
// page; an answer that fails its check is never shown as fact. Each reader
// throws `Malformed`, which the panel turns into its own failure sentence.

import { errorText } from "../bridge";
import { exactObject, listOf, Malformed, oneOf, readAnswer, text, type Reader } from "../records/check";

export const INVALID_PAIRING_DATA = "Invalid native replica pairing data";
export const INVALID_PREPARATION_STATUS = "Invalid replica preparation status";

export const JOURNAL_CONFIRMATION = "INITIALIZE LOCAL REPLICA JOURNALS";
export const START_CONFIRMATION = "START READ-ONLY TARGET PAIRING";
export const JOIN_CONFIRMATION = "JOIN READ-ONLY TARGET PAIRING";
export const RETIRE_CONFIRMATION = "RETIRE EXPIRED LOCAL PAIRINGS";

const MAX_SECONDS = 8_640_000_000_000;
const DAY_SECONDS = 86_400;

export type Role = "source" | "target";
export const STORES = ["continuity_application_state", "profiles"] as const;
export type Store = (typeof STORES)[number];
export const STORE_NAMES: Record<Store, string> = {
  continuity_application_state: "Continuity application state",
  profiles: "Profiles",
};

const SCOPE_ID = /^[A-Za-z0-9_.:-]{1,128}$/;
const BARE_DIGEST = /^[0-9a-f]{64}$/;
const PREFIXED_DIGEST = /^sha256:[0-9a-f]{64}$/;
const CARRIER_FILE = /^rpcf_[0-9a-f]{32}\.quillmarsh-replica\.json$/;

export const isScopeIdentifier = (value: string) => SCOPE_ID.test(value);
export const isBareDigest = (value: string) => BARE_DIGEST.test(value);
export const isPrefixedDigest = (value: string) => PREFIXED_DIGEST.test(value);
export const isCarrierFileName = (value: string) => CARRIER_FILE.test(value);
const isBareDigestValue = (value: unknown): value is string => typeof value === "string" && BARE_DIGEST.test(value);

export function isFolderPath(value: string): boolean {
  if (!value.startsWith("/") || value.startsWith("//") || value.length > 4096) return false;
  if (/[\u0000-\u001f\u007f]/.test(value)) return false;
  return value.split("/").every((segment) => segment !== "." && segment !== "..");
}

function isSecondsTime(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value > 0 && value <= MAX_SECONDS;
}

function seconds(value: unknown): number {
  if (!isSecondsTime(value)) throw new Malformed("not a seconds time");
  return value;
}

/** One or two known stores, in the fixed order, without repeats. */
export function storesAreValid(stores: readonly string[]): boolean {
  if (stores.length < 1 || stores.length > 2) return false;
  const positions = stores.map((store) => (STORES as readonly string[]).indexOf(store));
  return positions.every((at, i) => at >= 0 && (i === 0 || at > positions[i - 1]!));
}

function stores(value: unknown): Store[] {
  const list = listOf(text)(value);
  if (!storesAreValid(list)) throw new Malformed("stores");
  return list as Store[];
}

// ---------------------------------------------------------------------------
// Preparation status

export type Lifecycle = "unknown" | "prepared" | "revoked" | "expired";

export interface PreparationRecord {
  operation: string;
  localRole: Role;
  lifecycle: Lifecycle;
  expiresAt: number;
}

export function preparationStatusReader(role: Role): Reader<PreparationRecord[]> {
  return (value) => {
    const records = listOf((item): PreparationRecord => {
      const v = exactObject(item, ["operation", "localRole", "lifecycle", "expiresAt"]);
      const operation = text(v.operation);
      if (!isPrefixedDigest(operation)) throw new Malformed("operation");
      if (v.localRole !== role) throw new Malformed("role");
      const lifecycle = oneOf(v.lifecycle, ["unknown", "prepared", "revoked", "expired"]);
      const expiresAt = v.expiresAt;
      if (typeof expiresAt !== "number" || !Number.isSafeInteger(expiresAt) || expiresAt < 0 || expiresAt > MAX_SECONDS) {
        throw new Malformed("expiresAt");
      }
      return { operation, localRole: role, lifecycle, expiresAt };
    }, 32)(value);
    if (new Set(records.map((r) => r.operation)).size !== records.length) throw new Malformed("repeated operation");
    return records;
  };
}

export function readPreparationStatus(value: unknown, role: Role): PreparationRecord[] {
  return readAnswer(value, preparationStatusReader(role), INVALID_PREPARATION_STATUS);
}

/** The lifecycle as the panel shows it; an expiry at or before now is "Expired". */
export function shownLifecycle(record: PreparationRecord, nowSeconds: number): string {
  if (record.lifecycle === "expired" || record.expiresAt <= nowSeconds) return "Expired";
  switch (record.lifecycle) {
    case "revoked":
      return "Revoked";
    case "prepared":
      return "Prepared only";
    default:
      return "Unknown preparation state";
  }
}

// ---------------------------------------------------------------------------
// Pairing

export interface PairingScope {
  role: Role;
  runtimeFamilyId: string;
  runtimeNetworkLaneId: string;
}

export function scopeIsValid(scope: PairingScope): boolean {
  return isScopeIdentifier(scope.runtimeFamilyId) && isScopeIdentifier(scope.runtimeNetworkLaneId);
}

export interface Candidate {
  handle: string;
  state: "candidate" | "reviewing" | "confirmed" | "cancelled";
  localRole: Role;
  pairingExpiresAt: number;
  expired: boolean;
}

export interface FilePreview {
  runtimeFamilyId: string;
  runtimeNetworkLaneId: string;
  stores: Store[];
  mode: "read-only-mirror";
  pairingExpiresAt: number;
  replicaExpiresAt: number;
  candidateDigest: string;
  role: Role;
  origin: string;
}

/** A reviewed pairing: both sides, the shared runtime, and the fingerprint both screens show. */
/** The same stores in the same order. */
export const sameStores = (a: readonly Store[], b: readonly Store[]) =>
  a.length === b.length && a.every((s, i) => s === b[i]);

/**
 * A peer approval belongs to the pairing it is previewed under only if it
 * names the pairing's own source and target and exactly its stores.
 */
export const previewFitsPairing = (preview: ExchangePreview, pairing: PairingReview) =>
  preview.sourceOrigin === pairing.sourceOrigin &&
  preview.targetOrigin === pairing.targetOrigin &&
  sameStores(preview.stores, pairing.stores);

export interface PairingReview {
  handle: string;
  fingerprint: string;
  sourceOrigin: string;
  targetOrigin: string;
  localRole: Role;
  runtimeFamilyId: string;
  runtimeNetworkLaneId: string;
  stores: Store[];
  mode: "read-only-mirror";
  pairingExpiresAt: number;
  replicaExpiresAt: number;
  comparisonRecorded: boolean;
}

export type PairingAnswer =
  | { state: "files"; directory: string; files: string[] }
  | { state: "candidates"; candidates: Candidate[] }
  | { state: "started"; candidate: Candidate }
  | { state: "preview"; preview: FilePreview }
  | { state: "exported"; path: string }
  | { state: "cancelled" }
  | { state: "retired"; count: number }
  | { state: "review" | "comparison_recorded"; review: PairingReview };

function candidateReader(localRole: Role): Reader<Candidate> {
  return (value) => {
    const v = exactObject(value, ["handle", "state", "localRole", "pairingExpiresAt", "expired"]);
    const handle = text(v.handle);
    if (!isBareDigest(handle)) throw new Malformed("handle");
    if (v.localRole !== localRole) throw new Malformed("role");
    if (typeof v.expired !== "boolean") throw new Malformed("expired");
    return {
      handle,
      state: oneOf(v.state, ["candidate", "reviewing", "confirmed", "cancelled"]),
      localRole,
      pairingExpiresAt: seconds(v.pairingExpiresAt),
      expired: v.expired,
    };
  };
}

/** An https origin of at most 512 characters, without credentials, equal to its own origin. */
export function isOrigin(value: string): boolean {
  if (value.length > 512) return false;
  try {
    const url = new URL(value);
    return url.protocol === "https:" && url.username === "" && url.password === "" && url.origin === value;
  } catch {
    return false;
  }
}

function previewReader(value: unknown): FilePreview {
  const v = exactObject(value, [
    "runtimeFamilyId",
    "runtimeNetworkLaneId",
    "stores",
    "mode",
    "pairingExpiresAt",
    "replicaExpiresAt",
    "candidateDigest",
    "role",
    "origin",
  ]);
  const preview: FilePreview = {
    runtimeFamilyId: text(v.runtimeFamilyId),
    runtimeNetworkLaneId: text(v.runtimeNetworkLaneId),
    stores: stores(v.stores),
    mode: oneOf(v.mode, ["read-only-mirror"]),
    pairingExpiresAt: seconds(v.pairingExpiresAt),
    replicaExpiresAt: seconds(v.replicaExpiresAt),
    candidateDigest: text(v.candidateDigest),
    role: oneOf(v.role, ["source", "target"]),
    origin: text(v.origin),
  };
  if (
    !isScopeIdentifier(preview.runtimeFamilyId) ||
    !isScopeIdentifier(preview.runtimeNetworkLaneId) ||
    !isBareDigest(preview.candidateDigest) ||
    !isOrigin(preview.origin) ||
    preview.replicaExpiresAt <= preview.pairingExpiresAt
  ) {
    throw new Malformed("preview");
  }
  return preview;
}

function pairingReviewReader(value: unknown): PairingReview {
  const v = exactObject(value, [
    "handle",
    "fingerprint",
    "sourceOrigin",
    "targetOrigin",
    "localRole",
    "runtimeFamilyId",
    "runtimeNetworkLaneId",
    "stores",
    "mode",
    "pairingExpiresAt",
    "replicaExpiresAt",
    "comparisonRecorded",
  ]);
  if (typeof v.comparisonRecorded !== "boolean") throw new Malformed("comparisonRecorded");
  const review: PairingReview = {
    handle: text(v.handle),
    fingerprint: text(v.fingerprint),
    sourceOrigin: text(v.sourceOrigin),
    targetOrigin: text(v.targetOrigin),
    localRole: oneOf(v.localRole, ["source", "target"]),
    runtimeFamilyId: text(v.runtimeFamilyId),
    runtimeNetworkLaneId: text(v.runtimeNetworkLaneId),
    stores: stores(v.stores),
    mode: oneOf(v.mode, ["read-only-mirror"]),
    pairingExpiresAt: seconds(v.pairingExpiresAt),
    replicaExpiresAt: seconds(v.replicaExpiresAt),
    comparisonRecorded: v.comparisonRecorded,
  };
  if (
    !isBareDigest(review.handle) ||
    !isBareDigest(review.fingerprint) ||
    !isOrigin(review.sourceOrigin) ||
    !isOrigin(review.targetOrigin) ||
    !isScopeIdentifier(review.runtimeFamilyId) ||
    !isScopeIdentifier(review.runtimeNetworkLaneId) ||
    review.replicaExpiresAt <= review.pairingExpiresAt
  ) {
    throw new Malformed("review");
  }
  return review;
}

/**
 * The answer to one pairing action, checked against the state that action
 * expects. `scopeRole` is the role of the request's scope, or null for the
 * actions without one (whose candidates are then the target's).
 */
export function pairingAnswerReader(action: string, scopeRole: Role | null): Reader<PairingAnswer> {
  const localRole: Role = scopeRole ?? "target";
  return (value) => {
    const state = (value as Record<string, unknown> | null)?.state;
    if (action === "prepare_files" || action === "list_files") {
      if (state !== "files") throw new Malformed("state");
      const v = exactObject(value, ["state", "directory", "files"]);
      const directory = text(v.directory);
      const files = listOf(text, 64)(v.files);
      if (!isFolderPath(directory) || !files.every(isCarrierFileName) || new Set(files).size !== files.length) {
        throw new Malformed("files");
      }
      return { state, directory, files };
    }
    if (action === "list") {
      if (state !== "candidates") throw new Malformed("state");
      const v = exactObject(value, ["state", "candidates"]);
      const candidates = listOf(candidateReader(localRole), 32)(v.candidates);
      if (new Set(candidates.map((c) => c.handle)).size !== candidates.length) throw new Malformed("repeated handle");
      return { state, candidates };
    }
    if (action === "begin_target") {
      if (state !== "started") throw new Malformed("state");
      const v = exactObject(value, ["state", "candidate"]);
      const candidate = candidateReader(localRole)(v.candidate);
      if (candidate.state !== "candidate" || candidate.expired) throw new Malformed("started candidate");
      return { state, candidate };
    }
    if (action === "preview_file") {
      if (state !== "preview") throw new Malformed("state");
      const v = exactObject(value, ["state", "preview"]);
      return { state, preview: previewReader(v.preview) };
    }
    if (action === "export") {
      if (state !== "exported") throw new Malformed("state");
      const v = exactObject(value, ["state", "path"]);
      const path = text(v.path);
      if (!isFolderPath(path)) throw new Malformed("path");
      return { state, path };
    }
    if (action === "cancel") {
      if (state !== "cancelled") throw new Malformed("state");
      exactObject(value, ["state"]);
      return { state };
    }
    if (action === "retire_expired") {
      if (state !== "retired") throw new Malformed("state");
      const v = exactObject(value, ["state", "count"]);
      const count = v.count;
      if (typeof count !== "number" || !Number.isInteger(count) || count < 0 || count > 32) throw new Malformed("count");
      return { state, count };
    }
    if (action === "review" || action === "join_target" || action === "import" || action === "confirm") {
      const expected = action === "confirm" ? "comparison_recorded" : "review";
      if (state !== expected) throw new Malformed("state");
      const v = exactObject(value, ["state", "review"]);
      const review = pairingReviewReader(v.review);
      if (review.localRole !== localRole) throw new Malformed("role");
      return { state: expected, review };
    }
    throw new Malformed("action");
  };
}

export function readPairingAnswer(value: unknown, action: string, scopeRole: Role | null): PairingAnswer {
  return readAnswer(value, pairingAnswerReader(action, scopeRole), INVALID_PAIRING_DATA);
}

/** A previewed file can be joined or imported only on the opposite side of the same scope, before its expiries. */
export function previewIsUsable(preview: FilePreview, scope: PairingScope, nowSeconds: number): boolean {
  return (
    preview.runtimeFamilyId === scope.runtimeFamilyId &&
    preview.runtimeNetworkLaneId === scope.runtimeNetworkLaneId &&
    preview.role !== scope.role &&
    preview.pairingExpiresAt > nowSeconds &&
    preview.replicaExpiresAt > nowSeconds
  );
}

/** Whole days from 1 to 90, as typed; anything else is no lifetime. */
export function lifetimeDays(typed: string): number | null {
  if (!/^[1-9][0-9]?$/.test(typed)) return null;
  const days = Number(typed);
  return days >= 1 && days <= 90 ? days : null;
}

export function replicaExpiry(nowSeconds: number, days: number): number {
  return Math.floor(nowSeconds) + days * DAY_SECONDS;
}

/** Checks a pairing request before it is sent: exactly the action's keys and their rules. */
export function pairingRequestIsValid(request: Record<string, unknown>, nowSeconds: number): boolean {
  const keys = Object.keys(request);
  const has = (...expected: string[]) =>
    keys.length === expected.length + 1 && expected.every((key) => keys.includes(key));
  const scopeOk = (scope: unknown) => {
    try {
      const v = exactObject(scope, ["role", "runtimeFamilyId", "runtimeNetworkLaneId"]);
      return (
        (v.role === "source" || v.role === "target") &&
        isScopeIdentifier(text(v.runtimeFamilyId)) &&
        isScopeIdentifier(text(v.runtimeNetworkLaneId))
      );
    } catch {
      return false;
    }
  };
  switch (request.action) {
    case "prepare_files":
    case "list_files":
      return has();
    case "preview_file":
      return has("fileName") && typeof request.fileName === "string" && isCarrierFileName(request.fileName);
    case "list":
      return has("scope") && scopeOk(request.scope);
    case "begin_target": {
      if (!has("runtimeFamilyId", "runtimeNetworkLaneId", "stores", "replicaExpiresAt", "confirmation")) return false;
      const expiry = request.replicaExpiresAt;
      return (
        typeof request.runtimeFamilyId === "string" &&
        isScopeIdentifier(request.runtimeFamilyId) &&
        typeof request.runtimeNetworkLaneId === "string" &&
        isScopeIdentifier(request.runtimeNetworkLaneId) &&
        Array.isArray(request.stores) &&
        request.stores.every((s) => typeof s === "string") &&
        storesAreValid(request.stores as string[]) &&
        isSecondsTime(expiry) &&
        expiry > nowSeconds + 300 &&
        expiry <= nowSeconds + 90 * DAY_SECONDS &&
        request.confirmation === START_CONFIRMATION
      );
    }
    case "join_target":
      return (
        has("fileName", "candidateDigest", "confirmation") &&
        typeof request.fileName === "string" &&
        isCarrierFileName(request.fileName) &&
        typeof request.candidateDigest === "string" &&
        isBareDigest(request.candidateDigest) &&
        request.confirmation === JOIN_CONFIRMATION
      );
    case "retire_expired":
      return has("scope", "confirmation") && scopeOk(request.scope) && request.confirmation === RETIRE_CONFIRMATION;
    case "export":
    case "review":
    case "cancel":
      return has("scope", "handle") && scopeOk(request.scope) && isBareDigestValue(request.handle);
    case "import":
      return (
        has("scope", "handle", "fileName", "candidateDigest") &&
        scopeOk(request.scope) &&
        isBareDigestValue(request.handle) &&
        typeof request.fileName === "string" &&
        isCarrierFileName(request.fileName) &&
        isBareDigestValue(request.candidateDigest)
      );
    case "confirm":
      return (
        has("scope", "handle", "displayedFingerprint", "independentlyCompared") &&
        scopeOk(request.scope) &&
        isBareDigestValue(request.handle) &&
        isBareDigestValue(request.displayedFingerprint) &&
        request.independentlyCompared === request.displayedFingerprint
      );
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// What this system answers when it does not carry replicas: each is one of the
// backend's fixed sentences, shown as it came. Any other failure text (a check
// message, a transport fault) is never shown; the panel's own sentence stands.

export const PLATFORM_REFUSALS: readonly string[] = [
  "Native replica journals are unavailable on this platform.",
  "Native replica pairing failed or was denied. Keep this account selected and check the current pairing, file and expiry.",
  "Native replica approval failed or was denied. Load the current ceremony before retrying; signing may already have been attempted.",
  "Native replica exchange failed or was denied. Preparation may already be reserved or sent; load preparation status and refresh its receipt before another attempt.",
];

export function platformRefusal(failure: unknown): string | null {
  const message = errorText(failure);
  return PLATFORM_REFUSALS.includes(message) ? message : null;
}

// ---------------------------------------------------------------------------
// Protected replica approval

export const APPROVE_CONFIRMATION = "APPROVE READ-ONLY REPLICA";
export const CANCEL_APPROVAL_CONFIRMATION = "CANCEL REPLICA APPROVAL";
export const APPROVAL_TITLE = "Approve private Actor synchronization";

const MIN_MILLISECONDS = 1_000_000_000_000;
const MAX_MILLISECONDS = 8_640_000_000_000_000;
const NINETY_DAYS_MS = 90 * DAY_SECONDS * 1000;

function milliseconds(value: unknown): number {
  if (typeof value !== "number" || !Number.isSafeInteger(value) || value < MIN_MILLISECONDS || value > MAX_MILLISECONDS) {
    throw new Malformed("not a milliseconds time");
  }
  return value;
}

export interface CeremonySelection {
  ceremonyId: string;
  reviewDigest: string;
}

export type CeremonyState = "pending" | "signing" | "approved" | "cancelled" | "expired";

export interface Ceremony {
  ceremony: CeremonySelection;
  state: CeremonyState;
  createdAt: number;
  expiresAt: number;
  expired: boolean;
}

export interface ApprovalReview {
  ceremony: CeremonySelection;
  peer: { peerConsentId: string };
  localRole: Role;
  title: string;
  risk: string;
  sourceActorRealm: string;
  sourceOrigin: string;
  sourceControllerFingerprint: string;
  sourceApplicationFingerprint: string;
  targetActorRealm: string;
  targetOrigin: string;
  targetControllerFingerprint: string;
  targetApplicationFingerprint: string;
  stores: Store[];
  mode: "read-only-mirror";
  runtimeFamilyId: string;
  runtimeNetworkLaneId: string;
  replicaExpiresAt: number;
  intentExpiresAt: number;
}

export type ApprovalAnswer =
  | { state: "ceremonies"; ceremonies: Ceremony[] }
  | { state: "review"; review: ApprovalReview }
  | { state: "completed" | "cancelled"; approval: Ceremony };

function selectionReader(value: unknown): CeremonySelection {
  const v = exactObject(value, ["ceremonyId", "reviewDigest"]);
  const ceremonyId = text(v.ceremonyId);
  const reviewDigest = text(v.reviewDigest);
  if (!isBareDigest(ceremonyId) || !isBareDigest(reviewDigest)) throw new Malformed("ceremony");
  return { ceremonyId, reviewDigest };
}

function ceremonyReader(value: unknown): Ceremony {
  const v = exactObject(value, ["ceremony", "state", "createdAt", "expiresAt", "expired"]);
  if (typeof v.expired !== "boolean") throw new Malformed("expired");
  const ceremony: Ceremony = {
    ceremony: selectionReader(v.ceremony),
    state: oneOf(v.state, ["pending", "signing", "approved", "cancelled", "expired"]),
    createdAt: milliseconds(v.createdAt),
    expiresAt: milliseconds(v.expiresAt),
    expired: v.expired,
  };
  if (ceremony.expiresAt <= ceremony.createdAt) throw new Malformed("ceremony window");
  return ceremony;
}

const sameSelection = (a: CeremonySelection, b: CeremonySelection) =>
  a.ceremonyId === b.ceremonyId && a.reviewDigest === b.reviewDigest;

function approvalReviewReader(value: unknown, scope: PairingScope, peerConsentId: string): ApprovalReview {
  const v = exactObject(value, [
    "ceremony",
    "peer",
    "localRole",
    "title",
    "risk",
    "sourceActorRealm",
    "sourceOrigin",
    "sourceControllerFingerprint",
    "sourceApplicationFingerprint",
    "targetActorRealm",
    "targetOrigin",
    "targetControllerFingerprint",
    "targetApplicationFingerprint",
    "stores",
    "mode",
    "runtimeFamilyId",
    "runtimeNetworkLaneId",
    "replicaExpiresAt",
    "intentExpiresAt",
  ]);
  const peer = exactObject(v.peer, ["peerConsentId"]);
  const review: ApprovalReview = {
    ceremony: selectionReader(v.ceremony),
    peer: { peerConsentId: text(peer.peerConsentId) },
    localRole: oneOf(v.localRole, ["source", "target"]),
    title: text(v.title),
    risk: text(v.risk),
    sourceActorRealm: text(v.sourceActorRealm),
    sourceOrigin: text(v.sourceOrigin),
    sourceControllerFingerprint: text(v.sourceControllerFingerprint),
    sourceApplicationFingerprint: text(v.sourceApplicationFingerprint),
    targetActorRealm: text(v.targetActorRealm),
    targetOrigin: text(v.targetOrigin),
    targetControllerFingerprint: text(v.targetControllerFingerprint),
    targetApplicationFingerprint: text(v.targetApplicationFingerprint),
    stores: stores(v.stores),
    mode: oneOf(v.mode, ["read-only-mirror"]),
    runtimeFamilyId: text(v.runtimeFamilyId),
    runtimeNetworkLaneId: text(v.runtimeNetworkLaneId),
    replicaExpiresAt: seconds(v.replicaExpiresAt),
    intentExpiresAt: milliseconds(v.intentExpiresAt),
  };
  const replicaMs = review.replicaExpiresAt * 1000;
  if (
    review.peer.peerConsentId !== peerConsentId ||
    review.localRole !== scope.role ||
    review.runtimeFamilyId !== scope.runtimeFamilyId ||
    review.runtimeNetworkLaneId !== scope.runtimeNetworkLaneId ||
    review.title !== APPROVAL_TITLE ||
    review.risk !== "high" ||
    !isScopeIdentifier(review.sourceActorRealm) ||
    !isScopeIdentifier(review.targetActorRealm) ||
    !isOrigin(review.sourceOrigin) ||
    !isOrigin(review.targetOrigin) ||
    review.sourceOrigin === review.targetOrigin ||
    ![
      review.sourceControllerFingerprint,
      review.sourceApplicationFingerprint,
      review.targetControllerFingerprint,
      review.targetApplicationFingerprint,
    ].every(isPrefixedDigest) ||
    review.sourceApplicationFingerprint === review.targetApplicationFingerprint ||
    replicaMs <= review.intentExpiresAt ||
    replicaMs - review.intentExpiresAt > NINETY_DAYS_MS
  ) {
    throw new Malformed("approval review");
  }
  return review;
}

/**
 * The answer to one approval action, for the request that asked it: the
 * review is the requested peer's, in the scope's runtime and role; a resumed
 * review is the requested ceremony's; a completed or cancelled approval is
 * the requested ceremony in the state it asked for.
 */
export function readApprovalAnswer(
  value: unknown,
  request: Record<string, unknown>,
  scope: PairingScope,
  peerConsentId: string,
): ApprovalAnswer {
  return readAnswer(
    value,
    (answer): ApprovalAnswer => {
      const state = (answer as Record<string, unknown> | null)?.state;
      const asked = request.ceremony as CeremonySelection | undefined;
      switch (request.action) {
        case "list": {
          if (state !== "ceremonies") throw new Malformed("state");
          const v = exactObject(answer, ["state", "ceremonies"]);
          const ceremonies = listOf(ceremonyReader, 32)(v.ceremonies);
          if (new Set(ceremonies.map((c) => c.ceremony.ceremonyId)).size !== ceremonies.length) {
            throw new Malformed("repeated ceremony");
          }
          return { state, ceremonies };
        }
        case "issue":
        case "resume": {
          if (state !== "review") throw new Malformed("state");
          const v = exactObject(answer, ["state", "review"]);
          const review = approvalReviewReader(v.review, scope, peerConsentId);
          if (asked !== undefined && !sameSelection(review.ceremony, asked)) throw new Malformed("another ceremony");
          return { state, review };
        }
        case "approve":
        case "cancel": {
          const expected = request.action === "approve" ? "completed" : "cancelled";
          if (state !== expected) throw new Malformed("state");
          const v = exactObject(answer, ["state", "approval"]);
          const approval = ceremonyReader(v.approval);
          const wanted = request.action === "approve" ? "approved" : "cancelled";
          if (asked === undefined || !sameSelection(approval.ceremony, asked) || approval.state !== wanted) {
            throw new Malformed("approval");
          }
          return { state: expected, approval };
        }
        default:
          throw new Malformed("action");
      }
    },
    INVALID_PAIRING_DATA,
  );
}

/** Whether a check runs through without finding a fault. */
function passes(check: () => unknown): boolean {
  try {
    check();
    return true;
  } catch {
    return false;
  }
}

/** The device account a request names: 1 to 256 bytes of UTF-8. */
function deviceAccountIdFits(id: string): boolean {
  const bytes = new TextEncoder().encode(id).length;
  return bytes >= 1 && bytes <= 256;
}

/** A request's scope: exactly its role and the runtime family and lane identifiers. */
function requestScopeIsValid(scope: unknown): boolean {
  return passes(() => {
    const v = exactObject(scope, ["role", "runtimeFamilyId", "runtimeNetworkLaneId"]);
    if (v.role !== "source" && v.role !== "target") throw new Malformed("role");
    if (!isScopeIdentifier(text(v.runtimeFamilyId)) || !isScopeIdentifier(text(v.runtimeNetworkLaneId))) {
      throw new Malformed("scope");
    }
  });
}

/** A request's peer: exactly its consent id, a bare digest. */
function requestPeerIsValid(peer: unknown): boolean {
  return passes(() => {
    if (!isBareDigest(text(exactObject(peer, ["peerConsentId"]).peerConsentId))) throw new Malformed("peer");
  });
}

/** Checks an approval request before it is sent: exactly the action's keys and their rules. */
export function approvalRequestIsValid(request: Record<string, unknown>, expectedDeviceAccountId: string): boolean {
  if (!deviceAccountIdFits(expectedDeviceAccountId)) return false;
  const keys = Object.keys(request).sort().join(",");
  const ok = passes;
  const scopeOk = () => requestScopeIsValid(request.scope);
  const peerOk = () => requestPeerIsValid(request.peer);
  const ceremonyOk = () => ok(() => selectionReader(request.ceremony));
  switch (request.action) {
    case "list":
      return keys === "action,scope" && scopeOk();
    case "issue":
      return keys === "action,peer,scope" && scopeOk() && peerOk();
    case "resume":
      return keys === "action,ceremony,peer,scope" && scopeOk() && peerOk() && ceremonyOk();
    case "approve":
      return (
        keys === "action,ceremony,confirmation,displayedReviewDigest,peer,scope" &&
        scopeOk() &&
        peerOk() &&
        ceremonyOk() &&
        request.confirmation === APPROVE_CONFIRMATION &&
        request.displayedReviewDigest === (request.ceremony as CeremonySelection).reviewDigest
      );
    case "cancel":
      return (
        keys === "action,ceremony,confirmation,scope" &&
        scopeOk() &&
        ceremonyOk() &&
        request.confirmation === CANCEL_APPROVAL_CONFIRMATION
      );
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Exchange of approvals and the inactive preparation

export const PREPARE_CONFIRMATION = "PREPARE READ-ONLY REPLICA";
export const RETRY_CONFIRMATION = "RETRY RETAINED REPLICA PREPARATION";
const LATEST_SECONDS = 253_402_300_799;

export interface ExchangePreview {
  role: Role;
  sourceOrigin: string;
  targetOrigin: string;
  stores: Store[];
  mode: "read-only-mirror";
  runtimeFamilyId: string;
  runtimeNetworkLaneId: string;
  replicaExpiresAt: number;
  preparationExpiresAt: number;
  previewDigest: string;
}

export type ExchangeAnswer =
  | { state: "files"; directory: string; files: string[] }
  | { state: "exported"; path: string }
  | { state: "preview"; preview: ExchangePreview }
  | { state: "retained"; preparations: PreparationRecord[] }
  | { state: "preparation"; preparation: PreparationRecord };

function boundedSeconds(value: unknown): number {
  const n = seconds(value);
  if (n > LATEST_SECONDS) throw new Malformed("too late");
  return n;
}

function exchangePreviewReader(value: unknown, scope: PairingScope): ExchangePreview {
  const v = exactObject(value, [
    "role",
    "sourceOrigin",
    "targetOrigin",
    "stores",
    "mode",
    "runtimeFamilyId",
    "runtimeNetworkLaneId",
    "replicaExpiresAt",
    "preparationExpiresAt",
    "previewDigest",
  ]);
  const preview: ExchangePreview = {
    role: oneOf(v.role, ["source", "target"]),
    sourceOrigin: text(v.sourceOrigin),
    targetOrigin: text(v.targetOrigin),
    stores: stores(v.stores),
    mode: oneOf(v.mode, ["read-only-mirror"]),
    runtimeFamilyId: text(v.runtimeFamilyId),
    runtimeNetworkLaneId: text(v.runtimeNetworkLaneId),
    replicaExpiresAt: boundedSeconds(v.replicaExpiresAt),
    preparationExpiresAt: boundedSeconds(v.preparationExpiresAt),
    previewDigest: text(v.previewDigest),
  };
  if (
    preview.role === scope.role ||
    preview.runtimeFamilyId !== scope.runtimeFamilyId ||
    preview.runtimeNetworkLaneId !== scope.runtimeNetworkLaneId ||
    !isOrigin(preview.sourceOrigin) ||
    !isOrigin(preview.targetOrigin) ||
    !isBareDigest(preview.previewDigest) ||
    preview.preparationExpiresAt > preview.replicaExpiresAt ||
    preview.replicaExpiresAt - preview.preparationExpiresAt > 90 * DAY_SECONDS
  ) {
    throw new Malformed("exchange preview");
  }
  return preview;
}

function preparationRecordReader(role: Role): Reader<PreparationRecord> {
  return (value) => {
    const [record] = preparationStatusReader(role)([value]);
    if (record === undefined || record.expiresAt > LATEST_SECONDS) throw new Malformed("preparation");
    return record;
  };
}

/** The answer to one exchange action, for the request that asked it. */
export function readExchangeAnswer(value: unknown, request: Record<string, unknown>, scope: PairingScope): ExchangeAnswer {
  return readAnswer(
    value,
    (answer): ExchangeAnswer => {
      const state = (answer as Record<string, unknown> | null)?.state;
      switch (request.action) {
        case "prepare_files":
        case "list_files": {
          if (state !== "files") throw new Malformed("state");
          const v = exactObject(answer, ["state", "directory", "files"]);
          const directory = text(v.directory);
          const files = listOf(text, 64)(v.files);
          if (!isFolderPath(directory) || !files.every(isCarrierFileName) || new Set(files).size !== files.length) {
            throw new Malformed("files");
          }
          return { state, directory, files };
        }
        case "export_approval": {
          if (state !== "exported") throw new Malformed("state");
          const v = exactObject(answer, ["state", "path"]);
          const path = text(v.path);
          if (!isFolderPath(path) || !isCarrierFileName(path.slice(path.lastIndexOf("/") + 1))) throw new Malformed("path");
          return { state, path };
        }
        case "preview_peer_approval": {
          if (state !== "preview") throw new Malformed("state");
          const v = exactObject(answer, ["state", "preview"]);
          return { state, preview: exchangePreviewReader(v.preview, scope) };
        }
        case "list_retained": {
          if (state !== "retained") throw new Malformed("state");
          const v = exactObject(answer, ["state", "preparations"]);
          const preparations = preparationStatusReader(scope.role)(v.preparations);
          if (preparations.some((p) => p.expiresAt > LATEST_SECONDS)) throw new Malformed("preparations");
          return { state, preparations };
        }
        case "prepare":
        case "retry_retained": {
          if (state !== "preparation") throw new Malformed("state");
          const v = exactObject(answer, ["state", "operation", "localRole", "lifecycle", "expiresAt"]);
          const { state: _state, ...record } = v;
          const preparation = preparationRecordReader(scope.role)(record);
          if (request.action === "retry_retained" && preparation.operation !== request.operation) {
            throw new Malformed("another operation");
          }
          return { state, preparation };
        }
        default:
          throw new Malformed("action");
      }
    },
    INVALID_PAIRING_DATA,
  );
}

/** Checks an exchange request before it is sent: exactly the action's keys and their rules. */
export function exchangeRequestIsValid(request: Record<string, unknown>, expectedDeviceAccountId: string): boolean {
  if (!deviceAccountIdFits(expectedDeviceAccountId)) return false;
  const keys = Object.keys(request).sort().join(",");
  const ok = passes;
  const scopeOk = () => requestScopeIsValid(request.scope);
  const peerOk = () => requestPeerIsValid(request.peer);
  const ceremonyOk = () => ok(() => selectionReader(request.localCeremony));
  const fileOk = () => typeof request.fileName === "string" && isCarrierFileName(request.fileName);
  switch (request.action) {
    case "prepare_files":
    case "list_files":
      return keys === "action,scope" && scopeOk();
    case "list_retained":
      return keys === "action,localCeremony,scope" && scopeOk() && ceremonyOk();
    case "export_approval":
      return keys === "action,localCeremony,peer,scope" && scopeOk() && peerOk() && ceremonyOk();
    case "preview_peer_approval":
      return keys === "action,fileName,localCeremony,peer,scope" && scopeOk() && peerOk() && ceremonyOk() && fileOk();
    case "prepare":
      return (
        keys === "action,confirmation,fileName,localCeremony,peer,previewDigest,scope" &&
        scopeOk() &&
        peerOk() &&
        ceremonyOk() &&
        fileOk() &&
        typeof request.previewDigest === "string" &&
        isBareDigest(request.previewDigest) &&
        request.confirmation === PREPARE_CONFIRMATION
      );
    case "retry_retained":
      return (
        keys === "action,confirmation,localCeremony,operation,peer,scope" &&
        scopeOk() &&
        peerOk() &&
        ceremonyOk() &&
        typeof request.operation === "string" &&
        isPrefixedDigest(request.operation) &&
        request.confirmation === RETRY_CONFIRMATION
      );
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Prepared-copy inventory

export interface InventorySelection {
  expectedDeviceAccount: string;
  runtimeFamilyId: string;
  runtimeNetworkLaneId: string;
  operation: string;
  descriptorDigest: string;
  manifestDigest: string;
  throughSequence: number;
}

export interface Inventory {
  manifestDigest: string;
  checkpointSequence: number;
  reviewDigest: string;
  sourceOrigin: string;
  targetOrigin: string;
  records: number;
  bytes: number;
  stores: { name: string; puts: number; deletions: number }[];
}

const MAX_INVENTORY_RECORDS = 10_000;
const MAX_INVENTORY_BYTES = 201_326_592;

/** A public https origin: two or more lower-case labels, no IPv4 literal or local name, no port 443. */
export function isPublicOrigin(value: string): boolean {
  const match = /^https:\/\/([a-z0-9.-]+)(?::([1-9][0-9]{0,4}))?$/.exec(value);
  if (match === null) return false;
  const host = match[1] ?? "";
  if (match[2] === "443") return false;
  if (/^[0-9.]+$/.test(host)) return false;
  if (host.endsWith(".localhost") || host.endsWith(".local") || host.endsWith(".internal")) return false;
  const labels = host.split(".");
  return labels.length >= 2 && labels.every((label) => /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/.test(label));
}

export function inventorySelectionIsValid(selection: InventorySelection): boolean {
  const keys = Object.keys(selection).sort().join(",");
  return (
    keys === "descriptorDigest,expectedDeviceAccount,manifestDigest,operation,runtimeFamilyId,runtimeNetworkLaneId,throughSequence" &&
    [...selection.expectedDeviceAccount].length >= 1 &&
    [...selection.expectedDeviceAccount].length <= 256 &&
    isScopeIdentifier(selection.runtimeFamilyId) &&
    isScopeIdentifier(selection.runtimeNetworkLaneId) &&
    isPrefixedDigest(selection.operation) &&
    isPrefixedDigest(selection.descriptorDigest) &&
    isPrefixedDigest(selection.manifestDigest) &&
    Number.isSafeInteger(selection.throughSequence) &&
    selection.throughSequence > 0
  );
}

function count(value: unknown, max: number): number {
  if (typeof value !== "number" || !Number.isInteger(value) || value < 0 || value > max) throw new Malformed("count");
  return value;
}

/** The inventory of the selected copy, or a refusal: never a restore, and its counts add up. */
export function readInventory(value: unknown, selection: InventorySelection): Inventory {
  return readAnswer(
    value,
    (answer): Inventory => {
      const v = exactObject(answer, [
        "manifestDigest",
        "checkpointSequence",
        "reviewDigest",
        "sourceOrigin",
        "targetOrigin",
        "restoreAuthorized",
        "records",
        "bytes",
        "stores",
      ]);
      if (v.restoreAuthorized !== false) throw new Malformed("restore");
      if (v.manifestDigest !== selection.manifestDigest || v.checkpointSequence !== selection.throughSequence) {
        throw new Malformed("another copy");
      }
      const reviewDigest = text(v.reviewDigest);
      const sourceOrigin = text(v.sourceOrigin);
      const targetOrigin = text(v.targetOrigin);
      if (!isPrefixedDigest(reviewDigest) || !isPublicOrigin(sourceOrigin) || !isPublicOrigin(targetOrigin)) {
        throw new Malformed("inventory");
      }
      if (sourceOrigin === targetOrigin) throw new Malformed("same origins");
      const records = count(v.records, MAX_INVENTORY_RECORDS);
      const bytes = count(v.bytes, MAX_INVENTORY_BYTES);
      if (typeof v.stores !== "object" || v.stores === null || Array.isArray(v.stores)) throw new Malformed("stores");
      const entries = Object.entries(v.stores as Record<string, unknown>);
      if (entries.length < 1 || entries.length > 64) throw new Malformed("stores");
      const classes = entries.map(([name, entry]) => {
        const size = new TextEncoder().encode(name).length;
        if (size < 1 || size > 234 || /[\u0000-\u001f\u007f]/.test(name)) throw new Malformed("class name");
        const e = exactObject(entry, ["puts", "deletions"]);
        return { name, puts: count(e.puts, MAX_INVENTORY_RECORDS), deletions: count(e.deletions, MAX_INVENTORY_RECORDS) };
      });
      if (classes.reduce((sum, c) => sum + c.puts + c.deletions, 0) !== records) throw new Malformed("totals");
      return {
        manifestDigest: selection.manifestDigest,
        checkpointSequence: selection.throughSequence,
        reviewDigest,
        sourceOrigin,
        targetOrigin,
        records,
        bytes,
        stores: classes,
      };
    },
    INVALID_PAIRING_DATA,
  );
}
