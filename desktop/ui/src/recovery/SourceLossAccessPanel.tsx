// Source-loss access: the protected native credential's witness at the
// Actor. The person loads its status, enrolls it, or revokes it after the
// system's confirmation dialog. A loaded witness is shown with its floors;
// any failure drops what was shown, so nothing half-verified stays.

import { useState } from "react";
import { useShell } from "../shell/context";
import { exactObject, flag, Malformed, oneOf, readAnswer, text, unsigned, type Reader } from "../records/check";

const STATUS_FAILED =
  "Credential protection status could not be verified. No authority was created, changed, or revoked.";
const REVOKE_QUESTION = "Revoke source-loss protection for this installed credential? This is permanent.";
const MAX_TIME = 253_402_300_799;

interface Witness {
  status: "active" | "revoked";
  accountSpaceCurrent: boolean;
  credentialRevision: number;
  accountSpaceRevision: number;
  securityFloor: number;
  tombstoneFloor: number;
  witnessedAt: number;
}
type CredentialStatus = { status: "not_enrolled" } | Witness;

const BASE_KEYS = ["contractFamily", "contractVersion", "authorityConfigured", "status"] as const;
const WITNESS_KEYS = [
  "accountSpaceCurrent",
  "credentialRevision",
  "accountSpaceRevision",
  "securityFloor",
  "tombstoneFloor",
  "witnessedAt",
] as const;

const readStatusRecord: Reader<CredentialStatus> = (value) => {
  const status = oneOf((value as Record<string, unknown> | null)?.status, ["not_enrolled", "active", "revoked"]);
  if (status === "not_enrolled") {
    // The backend writes every key of the record, an absent value as null:
    // a witness that is not enrolled has the four base keys and, if any
    // others, exactly the six witness keys, all null.
    const withWitness = Object.keys(value as object).length > BASE_KEYS.length;
    const v = withWitness ? exactObject(value, [...BASE_KEYS, ...WITNESS_KEYS]) : exactObject(value, BASE_KEYS);
    if (withWitness && WITNESS_KEYS.some((key) => (v as Record<string, unknown>)[key] !== null)) {
      throw new Malformed("numbers without a witness");
    }
    checkBase(v);
    return { status };
  }
  const v = exactObject(value, [...BASE_KEYS, ...WITNESS_KEYS]);
  checkBase(v);
  const witness: Witness = {
    status,
    accountSpaceCurrent: flag(v.accountSpaceCurrent),
    credentialRevision: unsigned(v.credentialRevision),
    accountSpaceRevision: unsigned(v.accountSpaceRevision),
    securityFloor: unsigned(v.securityFloor),
    tombstoneFloor: unsigned(v.tombstoneFloor),
    witnessedAt: unsigned(v.witnessedAt),
  };
  const floorsHold =
    status === "active"
      ? witness.tombstoneFloor === 0
      : witness.tombstoneFloor > 0 && witness.tombstoneFloor >= witness.securityFloor;
  if (
    witness.credentialRevision < 1 ||
    witness.accountSpaceRevision < 1 ||
    witness.witnessedAt < 1 ||
    witness.witnessedAt > MAX_TIME ||
    !floorsHold
  ) {
    throw new Malformed("inconsistent witness");
  }
  return witness;
};

function checkBase(v: Record<string, unknown>) {
  if (
    text(v.contractFamily) !== "actor-protected-native-credential-witness-status" ||
    text(v.contractVersion) !== "1" ||
    flag(v.authorityConfigured) !== true
  ) {
    throw new Malformed("another contract");
  }
}

export function readCredentialStatus(value: unknown): CredentialStatus {
  return readAnswer(value, readStatusRecord, STATUS_FAILED);
}

export function SourceLossAccessPanel() {
  const api = useShell();
  const [status, setStatus] = useState<CredentialStatus | null>(null);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);

  async function act(call: () => Promise<unknown>) {
    if (busy) return;
    setBusy(true);
    try {
      setStatus(readCredentialStatus(await call()));
      setFailed(false);
    } catch {
      setStatus(null);
      setFailed(true);
    } finally {
      setBusy(false);
    }
  }

  function revoke() {
    if (!window.confirm(REVOKE_QUESTION)) return;
    void act(() => api.broker.revokeProtectedNativeCredential());
  }

  return (
    <section className="card source-loss-access" data-testid="source-loss-access">
      <p className="eyebrow">SOURCE-LOSS ACCESS</p>
      <h2>Protected native credential</h2>
      <div className="task-buttons">
        <button
          type="button"
          className="secondary"
          disabled={busy}
          onClick={() => void act(() => api.broker.protectedNativeCredentialStatus())}
        >
          Load credential protection
        </button>
        {status?.status === "not_enrolled" && (
          <button type="button" disabled={busy} onClick={() => void act(() => api.broker.enrollProtectedNativeCredential())}>
            Enroll source-loss protection
          </button>
        )}
        {status?.status === "active" && (
          <button type="button" className="secondary" disabled={busy} onClick={revoke}>
            Revoke source-loss protection
          </button>
        )}
      </div>
      {status?.status === "not_enrolled" && (
        <p>
          This installed credential has no pre-loss witness yet. Enrolling records one at the Actor, so that a later
          source-loss admission can show this credential existed before the loss.
        </p>
      )}
      {status !== null && status.status !== "not_enrolled" && (
        <div className="witness" data-testid="source-loss-witness">
          <p className="witness-state">{status.status === "active" ? "Witness active" : "Witness revoked"}</p>
          <p>
            {status.status === "active"
              ? "This credential has pre-loss witness evidence."
              : "This credential no longer grants source-loss admission."}
          </p>
          <dl>
            <dt>Credential revision</dt>
            <dd>{status.credentialRevision}</dd>
            <dt>Account state</dt>
            <dd>
              Revision {status.accountSpaceRevision}
              {status.accountSpaceCurrent ? " (current)" : " (not current)"}
            </dd>
            <dt>Security / deletion floors</dt>
            <dd>
              {status.securityFloor} / {status.tombstoneFloor}
            </dd>
            <dt>Witnessed</dt>
            <dd>{new Date(status.witnessedAt * 1000).toISOString()}</dd>
          </dl>
          <p className="fine-print">
            A witness alone is not takeover authority. Source-absent access also requires fresh quorum evidence,
            protected full-data receipts, and a valid promotion with writer fencing.
          </p>
        </div>
      )}
      {failed && (
        <p className="error" role="status">
          {STATUS_FAILED}
        </p>
      )}
    </section>
  );
}
