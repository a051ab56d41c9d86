// The non-secret completion evidence of an Actor authority transition, as
// the backend retains it: checked member by member, its routing attestation
// included, before the panel offers it for export. Evidence of another form
// is treated as none.

import { exactObject, Malformed, readAnswer, text, unsigned, type Reader } from "../records/check";
import { digest, positive, scopeId } from "./takeoverRecords";

export const INVALID_EVIDENCE = "Native authority recovery returned an invalid result";

export interface CompletionEvidence {
  readonly transitionId: string;
  readonly newActorBaseUrl: string;
  readonly appliedAt: string;
  readonly sessionExpiresAt: string;
}

const BARE_DIGEST = /^[0-9a-f]{64}$/;
const SIGNATURE = /^[A-Za-z0-9+/]{86}==$/;

function timeText(value: unknown): string {
  const t = text(value);
  if (t.length < 1 || t.length > 64) throw new Malformed("not a time");
  return t;
}

/** An https origin with no user, password, path, query or fragment. */
function httpsOrigin(value: unknown): string {
  const t = text(value);
  let url: URL;
  try {
    url = new URL(t);
  } catch {
    throw new Malformed("not a URL");
  }
  if (url.protocol !== "https:" || url.username !== "" || url.password !== "" || url.origin !== t) {
    throw new Malformed("not an https origin");
  }
  return t;
}

function readAttestation(value: unknown, applicationId: string): void {
  const t = text(value);
  if (t.length < 64 || t.length > 16_384) throw new Malformed("attestation size");
  let parsed: unknown;
  try {
    parsed = JSON.parse(t);
  } catch {
    throw new Malformed("attestation is no JSON");
  }
  const a = exactObject(parsed, ["version", "signature", "claims"]);
  if (a.version !== "quillmarsh-native-session-route-v1") throw new Malformed("attestation version");
  if (!SIGNATURE.test(text(a.signature))) throw new Malformed("attestation signature");
  const c = exactObject(a.claims, ["applicationId", "bearerSha256", "issuedAt", "expiresAt", "issuerKeyId", "realmId"]);
  if (scopeId(c.applicationId) !== applicationId) throw new Malformed("attestation application");
  if (!BARE_DIGEST.test(text(c.bearerSha256))) throw new Malformed("attestation bearer digest");
  const issued = positive(c.issuedAt);
  if (unsigned(c.expiresAt) <= issued) throw new Malformed("attestation window");
  scopeId(c.issuerKeyId);
  scopeId(c.realmId);
}

const readEvidenceRecord: Reader<CompletionEvidence> = (value) => {
  const v = exactObject(value, [
    "contract",
    "transitionId",
    "requestDigest",
    "evidenceDigest",
    "configurationDigest",
    "promotionTerm",
    "committedLogPosition",
    "newActorRuntimeId",
    "newActorBaseUrl",
    "sourcePrincipalId",
    "newActorRegistrationId",
    "applicationId",
    "appInstanceId",
    "appliedAt",
    "sessionExpiresAt",
    "routingAttestation",
  ]);
  if (v.contract !== "quillmarsh.desktop.authority-transition-completion-evidence.v1") {
    throw new Malformed("contract");
  }
  digest(v.requestDigest);
  digest(v.evidenceDigest);
  digest(v.configurationDigest);
  positive(v.promotionTerm);
  positive(v.committedLogPosition);
  for (const id of [v.newActorRuntimeId, v.sourcePrincipalId, v.newActorRegistrationId, v.appInstanceId]) scopeId(id);
  const applicationId = scopeId(v.applicationId);
  const appliedAt = timeText(v.appliedAt);
  const sessionExpiresAt = timeText(v.sessionExpiresAt);
  const applied = Date.parse(appliedAt);
  const expires = Date.parse(sessionExpiresAt);
  if (Number.isNaN(applied) || Number.isNaN(expires) || expires <= applied) throw new Malformed("session window");
  readAttestation(v.routingAttestation, applicationId);
  return {
    // An identifier, as the transition record gives it, not a digest.
    transitionId: scopeId(v.transitionId),
    newActorBaseUrl: httpsOrigin(v.newActorBaseUrl),
    appliedAt,
    sessionExpiresAt,
  };
};

/** The retained evidence, or null when there is none; another form throws. */
export function readCompletionEvidence(value: unknown): CompletionEvidence | null {
  if (value === null) return null;
  return readAnswer(value, readEvidenceRecord, INVALID_EVIDENCE);
}
