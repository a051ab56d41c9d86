// Exchanging approvals and preparing the inactive replica, under one approved
// local ceremony: the approval files are exchanged with the other host, the
// peer's approval is previewed, and an inactive replica is prepared before
// the shorter of the two deadlines. A preparation whose outcome is unknown is
// reconciled only through the retained records, never by preparing again.

import { useEffect, useRef, useState } from "react";
import { useActionStatus, useShell } from "../shell/context";
import { Outcome, type Message } from "./ReplicaPreparationPanel";
import {
  exchangeRequestIsValid,
  INVALID_PAIRING_DATA,
  platformRefusal,
  PREPARE_CONFIRMATION,
  previewFitsPairing,
  readExchangeAnswer,
  RETRY_CONFIRMATION,
  STORE_NAMES,
  type CeremonySelection,
  type ExchangeAnswer,
  type ExchangePreview,
  type PairingReview,
  type PairingScope,
  type PreparationRecord,
} from "./replicaRecords";

const TEXT = {
  previewNote:
    "The shorter preparation deadline is a display-only limit, not authorization. No private keys or protected writes are included.",
  deadlinePassed: "Preparation deadline expired. This preview cannot be used to prepare.",
  noFiles: "No approval files found. Copy the other host's exported approval into this folder.",
  noRetained: "No retained preparations for this local approval.",
  onlyUnknown: "Only unknown observations can be explicitly retried here.",
  grantExpired: "The grant has expired. Retry is unavailable.",
  retryNote:
    "Grant expiry is not a retry deadline. Native code rechecks the same confirmed peer, account, both short approval deadlines, and pairing deadline. An unknown observation does not establish retry eligibility.",
  unknownPending: "Load retained preparations before preparing again. A preparation may already be reserved or sent.",
  failed:
    "Exchange operation unavailable, changed, expired, or denied. Outcome is not confirmed. Load retained preparations before another attempt; nothing is automatically prepared or repaired.",
};

const observation = (lifecycle: string) =>
  `Local preparation observation: ${lifecycle}. This is not an active replica. Load preparation status and refresh its receipt to reconcile.`;

const nowSeconds = () => Math.floor(Date.now() / 1000);
const iso = (seconds: number) => new Date(seconds * 1000).toISOString();

export function ReplicaExchangePanel({
  scope,
  peerConsentId,
  pairing,
  ceremony,
  account,
}: {
  scope: PairingScope;
  peerConsentId: string;
  pairing: PairingReview;
  ceremony: CeremonySelection;
  account: string;
}) {
  const api = useShell();
  const [directory, setDirectory] = useState<string | null>(null);
  const [files, setFiles] = useState<string[] | null>(null);
  const [chosenFile, setChosenFile] = useState("");
  const [preview, setPreview] = useState<{ file: string; preview: ExchangePreview } | null>(null);
  const [exportedPath, setExportedPath] = useState<string | null>(null);
  const [retained, setRetained] = useState<PreparationRecord[] | null>(null);
  const [chosenRetained, setChosenRetained] = useState("");
  const [unknownOutcome, setUnknownOutcome] = useState(false);
  const [typedPrepare, setTypedPrepare] = useState("");
  const [typedRetry, setTypedRetry] = useState("");
  // Its outcome, stale once a later action starts elsewhere.
  const [message, setMessage] = useActionStatus<Message>();
  const [busy, setBusy] = useState(false);
  const [now, setNow] = useState(nowSeconds());
  const generation = useRef(0);

  useEffect(() => {
    const timer = window.setInterval(() => setNow(nowSeconds()), 1000);
    return () => window.clearInterval(timer);
  }, []);

  const peer = { peerConsentId };
  const base = { scope, peer, localCeremony: ceremony };

  async function send(request: Record<string, unknown>, then: (answer: ExchangeAnswer) => void) {
    if (busy) return;
    setBusy(true);
    setMessage(null);
    const mine = ++generation.current;
    const action = String(request.action);
    try {
      if (!exchangeRequestIsValid(request, account)) throw new Error(INVALID_PAIRING_DATA);
      const answer = readExchangeAnswer(await api.broker.nativeReplicaExchange(request, account), request, scope);
      if (mine === generation.current) then(answer);
    } catch (fault) {
      if (mine !== generation.current) return;
      if (action === "prepare" || action === "retry_retained") setUnknownOutcome(true);
      if (action === "preview_peer_approval") setPreview(null);
      setMessage({ text: TEXT.failed, error: true, refusal: platformRefusal(fault) });
    } finally {
      if (action === "prepare") setTypedPrepare("");
      if (action === "retry_retained") setTypedRetry("");
      setBusy(false);
    }
  }

  function showFiles(answer: ExchangeAnswer) {
    if (answer.state !== "files") return;
    setDirectory(answer.directory);
    setFiles(answer.files);
    setChosenFile(answer.files[0] ?? "");
  }

  function previewApproval() {
    const file = chosenFile;
    void send({ action: "preview_peer_approval", ...base, fileName: file }, (answer) => {
      if (answer.state !== "preview") return;
      // An approval for another source, target or set of stores than the
      // compared pairing's is not this pairing's peer approval.
      if (!previewFitsPairing(answer.preview, pairing)) throw new Error(INVALID_PAIRING_DATA);
      setPreview({ file, preview: answer.preview });
    });
  }

  const deadlinePassed = preview !== null && preview.preview.preparationExpiresAt <= now;
  const canPrepare = preview !== null && !deadlinePassed && !unknownOutcome && typedPrepare === PREPARE_CONFIRMATION;

  function shown(record: PreparationRecord): string {
    return record.lifecycle === "prepared" && record.expiresAt <= nowSeconds() ? "expired" : record.lifecycle;
  }

  function prepare() {
    if (!canPrepare || preview === null) return;
    void send(
      {
        action: "prepare",
        ...base,
        fileName: preview.file,
        previewDigest: preview.preview.previewDigest,
        confirmation: typedPrepare,
      },
      (answer) => {
        if (answer.state !== "preparation") return;
        setMessage({ text: observation(shown(answer.preparation)), error: false, refusal: null });
      },
    );
  }

  function loadRetained() {
    void send({ action: "list_retained", scope, localCeremony: ceremony }, (answer) => {
      if (answer.state !== "retained") return;
      setRetained(answer.preparations);
      setChosenRetained(answer.preparations[0]?.operation ?? "");
      setUnknownOutcome(false);
    });
  }

  const picked = retained?.find((r) => r.operation === chosenRetained) ?? null;
  const retryable = picked !== null && picked.lifecycle === "unknown" && picked.expiresAt > now;

  function retry() {
    if (!retryable || picked === null || typedRetry !== RETRY_CONFIRMATION) return;
    void send({ action: "retry_retained", ...base, operation: picked.operation, confirmation: typedRetry }, (answer) => {
      if (answer.state !== "preparation") return;
      setMessage({ text: observation(shown(answer.preparation)), error: false, refusal: null });
    });
  }

  return (
    <div className="replica-preview" data-testid="replica-exchange">
      <h3>Exchange approvals and prepare</h3>
      <div className="task-buttons">
        <button type="button" className="secondary" disabled={busy} onClick={() => void send({ action: "prepare_files", scope }, showFiles)}>
          Prepare approval folder
        </button>
        <button type="button" className="secondary" disabled={busy} onClick={() => void send({ action: "list_files", scope }, showFiles)}>
          Load approval files
        </button>
        <button
          type="button"
          className="secondary"
          disabled={busy}
          onClick={() =>
            void send({ action: "export_approval", ...base }, (answer) => {
              if (answer.state === "exported") setExportedPath(answer.path);
            })
          }
        >
          Export local approval
        </button>
      </div>
      {exportedPath !== null && <p className="fine-print" data-testid="replica-exchange-exported">{exportedPath}</p>}
      {directory !== null && files !== null && (
        <div>
          <p className="fine-print">{directory}</p>
          {files.length === 0 ? (
            <p>{TEXT.noFiles}</p>
          ) : (
            <>
              <label className="gate-field">
                <span>Approval file</span>
                <select value={chosenFile} onChange={(e) => { setChosenFile(e.target.value); setPreview(null); }}>
                  {files.map((file) => (
                    <option key={file} value={file}>
                      {file}
                    </option>
                  ))}
                </select>
              </label>
              <div className="task-buttons">
                <button type="button" className="secondary" disabled={busy || chosenFile === ""} onClick={previewApproval}>
                  Preview peer approval
                </button>
              </div>
            </>
          )}
        </div>
      )}
      {preview !== null && (
        <div data-testid="replica-exchange-preview">
          <p className="replica-record-title">Verified peer approval</p>
          <p>Peer role: {preview.preview.role === "source" ? "Source" : "Target"}</p>
          <p>Source origin: {preview.preview.sourceOrigin}</p>
          <p>Target origin: {preview.preview.targetOrigin}</p>
          <p>
            Runtime: {preview.preview.runtimeFamilyId} / {preview.preview.runtimeNetworkLaneId}
          </p>
          <p>Mode: read-only mirror</p>
          <p>Stores: {preview.preview.stores.map((s) => STORE_NAMES[s]).join(", ")}</p>
          <p>Replica expires: {iso(preview.preview.replicaExpiresAt)}</p>
          <p>Preparation deadline: {iso(preview.preview.preparationExpiresAt)}</p>
          <p className="fine-print">{TEXT.previewNote}</p>
          {deadlinePassed ? (
            <p className="error">{TEXT.deadlinePassed}</p>
          ) : (
            <>
              <p>Type {PREPARE_CONFIRMATION}.</p>
              <label className="gate-field">
                <span>Preparation confirmation</span>
                <input value={typedPrepare} onChange={(e) => setTypedPrepare(e.target.value)} autoComplete="off" spellCheck={false} />
              </label>
              {unknownOutcome && <p className="fine-print">{TEXT.unknownPending}</p>}
              <div className="task-buttons">
                <button type="button" disabled={busy || !canPrepare} onClick={prepare}>
                  Prepare inactive replica
                </button>
              </div>
            </>
          )}
        </div>
      )}

      <h4>Reconcile a retained preparation</h4>
      <p className="fine-print">{TEXT.retryNote}</p>
      <div className="task-buttons">
        <button type="button" className="secondary" disabled={busy} onClick={loadRetained}>
          Load retained preparations
        </button>
      </div>
      {retained !== null &&
        (retained.length === 0 ? (
          <p>{TEXT.noRetained}</p>
        ) : (
          <div data-testid="replica-exchange-retained">
            <label className="gate-field">
              <span>Retained preparation</span>
              <select value={chosenRetained} onChange={(e) => setChosenRetained(e.target.value)}>
                {retained.map((record, i) => (
                  <option key={record.operation} value={record.operation}>
                    Preparation {i + 1}: {record.lifecycle}
                  </option>
                ))}
              </select>
            </label>
            {picked !== null && !retryable && (
              <p>{picked.lifecycle === "unknown" ? TEXT.grantExpired : TEXT.onlyUnknown}</p>
            )}
            {retryable && (
              <>
                <p>Type {RETRY_CONFIRMATION}.</p>
                <label className="gate-field">
                  <span>Retry confirmation</span>
                  <input value={typedRetry} onChange={(e) => setTypedRetry(e.target.value)} autoComplete="off" spellCheck={false} />
                </label>
                <div className="task-buttons">
                  <button type="button" disabled={busy || typedRetry !== RETRY_CONFIRMATION} onClick={retry}>
                    Retry retained preparation
                  </button>
                </div>
              </>
            )}
          </div>
        ))}

      {message && <Outcome message={message} testId="replica-exchange-outcome" />}
    </div>
  );
}
