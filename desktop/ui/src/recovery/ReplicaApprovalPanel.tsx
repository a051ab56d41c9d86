// Protected replica approval: after both screens' fingerprints were compared,
// the person asks the native host for an approval review of the exact peer,
// resumes the pending ceremony and approves it with operating-system
// presence, or cancels it locally. The panel checks each request before it
// is sent and each answer before it is shown; an approval whose outcome is
// unknown blocks any new request until the ceremonies are loaded again.

import { useEffect, useRef, useState } from "react";
import { useActionStatus, useShell } from "../shell/context";
import { ReplicaExchangePanel } from "./ReplicaExchangePanel";
import { Outcome, type Message } from "./ReplicaPreparationPanel";
import {
  APPROVE_CONFIRMATION,
  approvalRequestIsValid,
  CANCEL_APPROVAL_CONFIRMATION,
  INVALID_PAIRING_DATA,
  platformRefusal,
  readApprovalAnswer,
  STORE_NAMES,
  type ApprovalAnswer,
  type ApprovalReview,
  type Ceremony,
  type PairingReview,
  type PairingScope,
} from "./replicaRecords";

const TEXT = {
  liveExists: "A live pending, signing, or approved ceremony exists. Resume the pending record; do not issue a replacement.",
  loadFirst: "Load approvals for this pairing before requesting a review.",
  requested: "Approval requested, not signed. Load approvals and resume the exact pending record before approving.",
  noKeys:
    "No private keys, application sessions, payment authority, protected writes, or automatic promotion are transferred or authorized. Raw signatures and keys remain native-only.",
  removal:
    "After separate Actor activation, removing this approving device does not revoke synchronization. Replica revocation is a separate account action.",
  risk: "Risk: high. OS-protected presence is required after your explicit approval.",
  notSignable: "This review is expired or no longer signable. Load approvals again.",
  completed: "Protected local approval recorded. No active replica, preparation send, or remote admission is established.",
  cancelled: "Approval cancelled locally only. This does not revoke a remote binding or delete carrier files.",
  approveUnknown:
    "Signing outcome unknown or denied. The native journal may remain Signing. Load approvals to reconcile; do not issue a replacement or sign again.",
  failed:
    "Approval operation unavailable, changed, expired, or denied. Outcome is not confirmed. Load approvals before another attempt; nothing is automatically issued, signed, or repaired.",
  none: "No local approval ceremonies for this pairing.",
};

const iso = (ms: number) => new Date(ms).toISOString();

function ceremonyLabel(ceremony: Ceremony, nowMs: number): string {
  if (ceremony.state === "signing") return "Signing outcome unresolved";
  if (ceremony.state === "cancelled") return "Cancelled locally";
  if (ceremony.state === "expired" || ceremony.expired || ceremony.expiresAt <= nowMs) return "Expired";
  if (ceremony.state === "approved") return "Approved locally only";
  return "Pending review";
}

const isLive = (ceremony: Ceremony, nowMs: number) =>
  (ceremony.state === "pending" || ceremony.state === "signing" || ceremony.state === "approved") &&
  !ceremony.expired &&
  ceremony.expiresAt > nowMs;

const pendingAndUnexpired = (ceremony: Ceremony, nowMs: number) =>
  ceremony.state === "pending" && !ceremony.expired && ceremony.expiresAt > nowMs;

export function ReplicaApprovalPanel({
  scope,
  peerConsentId,
  pairing,
  account,
}: {
  scope: PairingScope;
  peerConsentId: string;
  pairing: PairingReview;
  account: string;
}) {
  const api = useShell();
  const [ceremonies, setCeremonies] = useState<Ceremony[] | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [unknownOutcome, setUnknownOutcome] = useState(false);
  const [selected, setSelected] = useState("");
  const [review, setReview] = useState<ApprovalReview | null>(null);
  const [typedApproval, setTypedApproval] = useState("");
  const [typedCancel, setTypedCancel] = useState("");
  // Its outcome, stale once a later action starts elsewhere.
  const [message, setMessage] = useActionStatus<Message>();
  const [busy, setBusy] = useState(false);
  const [nowMs, setNowMs] = useState(Date.now());
  const generation = useRef(0);

  // Buttons disable as soon as a deadline passes.
  useEffect(() => {
    const timer = window.setInterval(() => setNowMs(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, []);

  const peer = { peerConsentId };
  const chosen = ceremonies?.find((c) => c.ceremony.ceremonyId === selected) ?? null;
  const liveExists = ceremonies?.some((c) => isLive(c, nowMs)) ?? false;

  async function send(
    request: Record<string, unknown>,
    then: (answer: ApprovalAnswer) => void,
    failure: string = TEXT.failed,
  ) {
    if (busy) return;
    setBusy(true);
    setMessage(null);
    const mine = ++generation.current;
    const action = String(request.action);
    try {
      if (!approvalRequestIsValid(request, account)) throw new Error(INVALID_PAIRING_DATA);
      const answer = readApprovalAnswer(
        await api.broker.nativeReplicaApproval(request, account),
        request,
        scope,
        peerConsentId,
      );
      if (mine === generation.current) then(answer);
    } catch (fault) {
      if (mine !== generation.current) return;
      if (action === "approve") {
        setUnknownOutcome(true);
        setLoaded(false);
      }
      if (action === "resume" || action === "approve") setReview(null);
      setMessage({ text: failure, error: true, refusal: platformRefusal(fault) });
    } finally {
      if (action === "approve") setTypedApproval("");
      if (action === "cancel") setTypedCancel("");
      setBusy(false);
    }
  }

  function load() {
    void send({ action: "list", scope }, (answer) => {
      if (answer.state !== "ceremonies") return;
      setCeremonies(answer.ceremonies);
      setSelected((current) =>
        answer.ceremonies.some((c) => c.ceremony.ceremonyId === current)
          ? current
          : (answer.ceremonies[0]?.ceremony.ceremonyId ?? ""),
      );
      setLoaded(true);
      setUnknownOutcome(false);
    });
  }

  const issueBlocker = !loaded ? TEXT.loadFirst : liveExists ? TEXT.liveExists : null;

  function issue() {
    if (issueBlocker !== null) return;
    void send({ action: "issue", scope, peer }, (answer) => {
      if (answer.state !== "review") return;
      setMessage({ text: TEXT.requested, error: false, refusal: null });
    });
  }

  function resume() {
    if (chosen === null || !pendingAndUnexpired(chosen, nowMs)) return;
    const asked = chosen;
    void send({ action: "resume", scope, peer, ceremony: asked.ceremony }, (answer) => {
      if (answer.state !== "review") return;
      if (answer.review.intentExpiresAt !== asked.expiresAt) throw new Error(INVALID_PAIRING_DATA);
      setReview(answer.review);
      setTypedApproval("");
    });
  }

  const reviewed = review === null ? null : (ceremonies?.find((c) => c.ceremony.ceremonyId === review.ceremony.ceremonyId) ?? null);
  const signable =
    review !== null &&
    reviewed !== null &&
    pendingAndUnexpired(reviewed, nowMs) &&
    review.intentExpiresAt > nowMs &&
    review.replicaExpiresAt * 1000 > nowMs;

  function approve() {
    if (!signable || review === null || typedApproval !== APPROVE_CONFIRMATION) return;
    void send(
      {
        action: "approve",
        scope,
        peer,
        ceremony: review.ceremony,
        displayedReviewDigest: review.ceremony.reviewDigest,
        confirmation: typedApproval,
      },
      (answer) => {
        if (answer.state !== "completed") return;
        const approval = answer.approval;
        setCeremonies((list) =>
          (list ?? []).map((c) => (c.ceremony.ceremonyId === approval.ceremony.ceremonyId ? approval : c)),
        );
        setReview(null);
        setMessage({ text: TEXT.completed, error: false, refusal: null });
      },
      TEXT.approveUnknown,
    );
  }

  const canCancel = chosen !== null && (chosen.state === "pending" || chosen.state === "signing");

  function cancel() {
    if (!canCancel || chosen === null || typedCancel !== CANCEL_APPROVAL_CONFIRMATION) return;
    void send({ action: "cancel", scope, ceremony: chosen.ceremony, confirmation: typedCancel }, (answer) => {
      if (answer.state !== "cancelled") return;
      const approval = answer.approval;
      setCeremonies((list) =>
        (list ?? []).map((c) => (c.ceremony.ceremonyId === approval.ceremony.ceremonyId ? approval : c)),
      );
      setReview((current) => (current?.ceremony.ceremonyId === approval.ceremony.ceremonyId ? null : current));
      setMessage({ text: TEXT.cancelled, error: false, refusal: null });
    });
  }

  return (
    <div className="replica-preview" data-testid="replica-approval">
      <h3>Protected replica approval</h3>
      <p>
        Runtime: {scope.runtimeFamilyId} / {scope.runtimeNetworkLaneId}. Local role:{" "}
        {scope.role === "source" ? "Source" : "Target"}.
      </p>
      <div className="task-buttons">
        <button type="button" className="secondary" disabled={busy} onClick={load}>
          Load approvals
        </button>
        <button type="button" className="secondary" disabled={busy || issueBlocker !== null || unknownOutcome} onClick={issue}>
          Request approval review
        </button>
      </div>
      {issueBlocker !== null && <p className="fine-print">{issueBlocker}</p>}

      {ceremonies !== null &&
        (ceremonies.length === 0 ? (
          <p>{TEXT.none}</p>
        ) : (
          <>
            <label className="gate-field">
              <span>Local approval ceremony</span>
              <select value={selected} onChange={(e) => { setSelected(e.target.value); setReview(null); }} data-testid="replica-approval-list">
                {ceremonies.map((ceremony, i) => (
                  <option key={ceremony.ceremony.ceremonyId} value={ceremony.ceremony.ceremonyId}>
                    Approval {i + 1}: {ceremonyLabel(ceremony, nowMs)}
                  </option>
                ))}
              </select>
            </label>
            {chosen !== null && (
              <p>
                Created: {iso(chosen.createdAt)} Intent expiry: {iso(chosen.expiresAt)}
              </p>
            )}
            <div className="task-buttons">
              <button
                type="button"
                className="secondary"
                disabled={busy || chosen === null || !pendingAndUnexpired(chosen, nowMs)}
                onClick={resume}
              >
                Resume selected approval
              </button>
            </div>
            {canCancel && (
              <>
                <p>Type {CANCEL_APPROVAL_CONFIRMATION}.</p>
                <label className="gate-field">
                  <span>Approval cancellation confirmation</span>
                  <input value={typedCancel} onChange={(e) => setTypedCancel(e.target.value)} autoComplete="off" spellCheck={false} />
                </label>
                <div className="task-buttons">
                  <button
                    type="button"
                    className="secondary"
                    disabled={busy || typedCancel !== CANCEL_APPROVAL_CONFIRMATION}
                    onClick={cancel}
                  >
                    Cancel local approval
                  </button>
                </div>
              </>
            )}
          </>
        ))}

      {review !== null && (
        <div data-testid="replica-approval-review">
          <p className="replica-record-title">{review.title}</p>
          <p>Source realm: {review.sourceActorRealm}</p>
          <p>Source origin: {review.sourceOrigin}</p>
          <p>Source controller: {review.sourceControllerFingerprint}</p>
          <p>Source application: {review.sourceApplicationFingerprint}</p>
          <p>Target realm: {review.targetActorRealm}</p>
          <p>Target origin: {review.targetOrigin}</p>
          <p>Target controller: {review.targetControllerFingerprint}</p>
          <p>Target application: {review.targetApplicationFingerprint}</p>
          <p>Stores: {review.stores.map((s) => STORE_NAMES[s]).join(", ")}</p>
          <p>Mode: read-only mirror</p>
          <p>Replica expires: {iso(review.replicaExpiresAt * 1000)}</p>
          <p>Intent expires: {iso(review.intentExpiresAt)}</p>
          <p>{TEXT.noKeys}</p>
          <p>{TEXT.removal}</p>
          <p>{TEXT.risk}</p>
          {signable ? (
            <>
              <p>Type {APPROVE_CONFIRMATION}.</p>
              <label className="gate-field">
                <span>Approval confirmation</span>
                <input value={typedApproval} onChange={(e) => setTypedApproval(e.target.value)} autoComplete="off" spellCheck={false} />
              </label>
            </>
          ) : (
            <p className="error">{TEXT.notSignable}</p>
          )}
          <div className="task-buttons">
            <button type="button" disabled={busy || !signable || typedApproval !== APPROVE_CONFIRMATION} onClick={approve}>
              Approve with OS presence
            </button>
          </div>
        </div>
      )}

      {message && <Outcome message={message} testId="replica-approval-outcome" />}

      {chosen !== null && chosen.state === "approved" && !chosen.expired && chosen.expiresAt > nowMs && (
        <ReplicaExchangePanel
          key={chosen.ceremony.ceremonyId}
          scope={scope}
          peerConsentId={peerConsentId}
          pairing={pairing}
          ceremony={chosen.ceremony}
          account={account}
        />
      )}
    </div>
  );
}
