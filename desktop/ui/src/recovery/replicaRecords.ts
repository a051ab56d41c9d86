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
];

export function platformRefusal(failure: unknown): string | null {
  const message = errorText(failure);
  return PLATFORM_REFUSALS.includes(message) ? message : null;
}
