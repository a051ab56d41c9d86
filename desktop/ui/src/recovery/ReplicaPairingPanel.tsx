// Comparing two native hosts: the file exchange that starts a read-only
// replica pairing. The panel builds each pairing request, checks it before it
// is sent and checks the answer before it shows it. Where this system does
// not carry replica pairing, every request fails, and the panel says so in
// the backend's own sentence beside its own; nothing is claimed as paired.

import { useEffect, useRef, useState } from "react";
import { useActionStatus, useShell } from "../shell/context";
import { ReplicaApprovalPanel } from "./ReplicaApprovalPanel";
import { Outcome, type Message } from "./ReplicaPreparationPanel";
import {
  INVALID_PAIRING_DATA,
  isBareDigest,
  JOIN_CONFIRMATION,
  lifetimeDays,
  pairingRequestIsValid,
  platformRefusal,
  previewIsUsable,
  readPairingAnswer,
  replicaExpiry,
  RETIRE_CONFIRMATION,
  sameStores,
  scopeIsValid,
  START_CONFIRMATION,
  STORE_NAMES,
  STORES,
  storesAreValid,
  type Candidate,
  type FilePreview,
  type PairingAnswer,
  type PairingReview,
  type PairingScope,
  type Role,
  type Store,
} from "./replicaRecords";

const TEXT = {
  intro:
    "Exchange candidate files, then compare both trusted screens. This records local comparison only: no signing, admission, active replica, backup coverage, or failover.",
  scopeHint:
    "Use the exact configured family and lane on both hosts. Native account bindings select the local service; a file's peer origin is never a local endpoint.",
  noFiles: "No candidate files found. Copy the other host's exported file into this folder.",
  unusable:
    "This file is expired, has the wrong role, or does not match the selected runtime scope. It cannot be joined or imported here.",
  sourceHint: "Preview the target's incoming file first. Joining answers that target's invitation with this host's candidate.",
  loadFirst: "Load pairings for this account and scope before starting or joining.",
  liveExists:
    "An unexpired local pairing already exists. Resume it, cancel it locally, or wait for expiry before creating another.",
  unknownPending:
    "Load pairings before retrying a start or join. Do not create another candidate to resolve an unknown outcome.",
  outcomeUnknown:
    "Pairing outcome unknown or denied. Load pairings before considering another start or join; a candidate may already exist.",
  failed:
    "Pairing operation failed, was denied, or returned invalid data. Outcome is not confirmed. Load pairings and re-preview any changed file; no automatic repair or retry was attempted.",
  exported: "Candidate file exported. Copy it to the other account's native pairing folder, then load files there.",
  cancelled: "Cancelled locally only. The other host and copied files are not cancelled or erased.",
  retireHint:
    "Expired local pairing records can be retired here. Carrier files stay where they are and approvals are not revoked.",
  compareHint:
    "Read the fingerprint shown on the other trusted screen and type it below. Compare it yourself; do not copy it from this screen.",
  mismatch: "Fingerprints do not match. Do not confirm; check both trusted hosts.",
  compareExpired: "Pairing expired. Comparison is unavailable.",
  recorded: "Local comparison recorded. The other host must confirm independently. No signing or admission has occurred.",
};

const retiredText = (count: number) =>
  `Retired ${count} expired local pairing record(s). Load pairings again. Carrier files were not removed and approvals were not revoked.`;

const nowSeconds = () => Math.floor(Date.now() / 1000);

function candidateLabel(candidate: Candidate, now: number): string {
  if (candidate.state === "cancelled") return "Cancelled locally";
  if (candidate.expired || candidate.pairingExpiresAt <= now) return "Expired";
  if (candidate.state === "confirmed") return "Local comparison recorded only";
  if (candidate.state === "reviewing") return "Awaiting comparison";
  return "Candidate only";
}

const isLive = (candidate: Candidate, now: number) =>
  candidate.state !== "cancelled" && !candidate.expired && candidate.pairingExpiresAt > now;

export function ReplicaPairingPanel() {
  const api = useShell();
  const account = api.state.signer?.deviceAccountId ?? "";
  const [role, setRole] = useState<Role>("target");
  const [family, setFamily] = useState("");
  const [lane, setLane] = useState("");
  // Everything below is dropped when the scope changes.
  const [directory, setDirectory] = useState<string | null>(null);
  const [files, setFiles] = useState<string[] | null>(null);
  const [chosenFile, setChosenFile] = useState("");
  const [preview, setPreview] = useState<{ file: string; preview: FilePreview } | null>(null);
  const [candidates, setCandidates] = useState<Candidate[] | null>(null);
  const [loadedSinceChange, setLoadedSinceChange] = useState(false);
  const [unknownOutcome, setUnknownOutcome] = useState(false);
  const [days, setDays] = useState("30");
  const [stores, setStores] = useState<Store[]>(["profiles"]);
  const [typed, setTyped] = useState("");
  const [selected, setSelected] = useState("");
  const [review, setReview] = useState<PairingReview | null>(null);
  const [typedRetire, setTypedRetire] = useState("");
  const [typedFingerprint, setTypedFingerprint] = useState("");
  const [exportedPath, setExportedPath] = useState<string | null>(null);
  // Its outcome, stale once a later action starts elsewhere.
  const [message, setMessage] = useActionStatus<Message>();
  const [busy, setBusy] = useState(false);
  const [now, setNow] = useState(nowSeconds());
  const generation = useRef(0);

  // Once a second, so that a pairing that expires disables its buttons then.
  useEffect(() => {
    const timer = window.setInterval(() => setNow(nowSeconds()), 1000);
    return () => window.clearInterval(timer);
  }, []);

  const scope: PairingScope = { role, runtimeFamilyId: family, runtimeNetworkLaneId: lane };
  const usablePreview = preview !== null && previewIsUsable(preview.preview, scope, now) ? preview : null;
  const liveExists = candidates?.some((c) => isLive(c, now)) ?? false;

  /**
   * The steps below start again for the new scope: what was shown is
   * dropped, and an answer still on its way for the old scope is ignored
   * when it comes, so the new steps need not wait for it.
   */
  function changeScope(apply: () => void) {
    generation.current += 1;
    apply();
    setBusy(false);
    setDirectory(null);
    setFiles(null);
    setChosenFile("");
    setPreview(null);
    setCandidates(null);
    setLoadedSinceChange(false);
    setUnknownOutcome(false);
    setTyped("");
    setSelected("");
    setReview(null);
    setTypedRetire("");
    setTypedFingerprint("");
    setExportedPath(null);
    setMessage(null);
  }

  /**
   * Sends one request after its check and reads the answer for its action.
   * A start or join that fails leaves its outcome unknown.
   */
  async function send(request: Record<string, unknown>, then: (answer: PairingAnswer) => void) {
    if (busy) return;
    const action = String(request.action);
    const startsSomething = action === "begin_target" || action === "join_target";
    setBusy(true);
    setMessage(null);
    setExportedPath(null);
    const mine = ++generation.current;
    try {
      if (account.length < 1 || [...account].length > 256 || !pairingRequestIsValid(request, nowSeconds())) {
        throw new Error(INVALID_PAIRING_DATA);
      }
      const scopeRole = "scope" in request ? role : null;
      const answer = readPairingAnswer(await api.broker.nativeReplicaPairing(request, account), action, scopeRole);
      if (mine === generation.current) then(answer);
    } catch (failure) {
      if (mine !== generation.current) return;
      if (startsSomething) {
        // A candidate may exist now: nothing more is started until pairings are loaded again.
        setUnknownOutcome(true);
        setLoadedSinceChange(false);
      }
      if (action === "preview_file") setPreview(null);
      if (action === "review" || action === "import" || action === "join_target" || action === "confirm") setReview(null);
      setMessage({ text: startsSomething ? TEXT.outcomeUnknown : TEXT.failed, error: true, refusal: platformRefusal(failure) });
    } finally {
      // An attempt for a scope no longer shown leaves the new steps alone.
      if (mine === generation.current) {
        if (startsSomething) setTyped("");
        if (action === "retire_expired") setTypedRetire("");
        if (action === "confirm") setTypedFingerprint("");
        setBusy(false);
      }
    }
  }

  function showFiles(answer: PairingAnswer) {
    if (answer.state !== "files") return;
    setDirectory(answer.directory);
    setFiles(answer.files);
    setChosenFile(answer.files[0] ?? "");
  }

  function listPairings() {
    void send({ action: "list", scope }, (answer) => {
      if (answer.state !== "candidates") return;
      setCandidates(answer.candidates);
      setSelected((current) =>
        answer.candidates.some((c) => c.handle === current) ? current : (answer.candidates[0]?.handle ?? ""),
      );
      setLoadedSinceChange(true);
      setUnknownOutcome(false);
    });
  }

  function previewFile() {
    const file = chosenFile;
    void send({ action: "preview_file", fileName: file }, (answer) => {
      if (answer.state === "preview") setPreview({ file, preview: answer.preview });
    });
  }

  const lifetime = lifetimeDays(days);
  const confirmation = role === "target" ? START_CONFIRMATION : JOIN_CONFIRMATION;
  const blocker = !loadedSinceChange
    ? unknownOutcome
      ? TEXT.unknownPending
      : TEXT.loadFirst
    : liveExists
      ? TEXT.liveExists
      : null;
  const canStart =
    role === "target" && blocker === null && typed === confirmation && lifetime !== null && storesAreValid(stores);
  const canJoin = role === "source" && blocker === null && typed === confirmation && usablePreview !== null;

  function start() {
    if (!canStart || lifetime === null) return;
    void send(
      {
        action: "begin_target",
        runtimeFamilyId: family,
        runtimeNetworkLaneId: lane,
        stores,
        replicaExpiresAt: replicaExpiry(nowSeconds(), lifetime),
        confirmation: typed,
      },
      (answer) => {
        if (answer.state !== "started") return;
        setCandidates((list) => [answer.candidate, ...(list ?? [])]);
        setSelected(answer.candidate.handle);
        setLoadedSinceChange(false);
      },
    );
  }

  /**
   * A reviewed pairing is taken only for this scope and role and, when it
   * answers a previewed file, for exactly that file's peer, expiries and
   * stores; it then heads the list of local pairings.
   */
  function adoptReview(answer: PairingAnswer, file: FilePreview | null) {
    if (answer.state !== "review" && answer.state !== "comparison_recorded") return;
    const reviewed = answer.review;
    const peerOrigin = role === "source" ? reviewed.targetOrigin : reviewed.sourceOrigin;
    if (
      reviewed.runtimeFamilyId !== family ||
      reviewed.runtimeNetworkLaneId !== lane ||
      reviewed.localRole !== role ||
      (file !== null &&
        (peerOrigin !== file.origin ||
          reviewed.replicaExpiresAt !== file.replicaExpiresAt ||
          reviewed.pairingExpiresAt !== file.pairingExpiresAt ||
          !sameStores(reviewed.stores, file.stores)))
    ) {
      throw new Error(INVALID_PAIRING_DATA);
    }
    const entry: Candidate = {
      handle: reviewed.handle,
      state: reviewed.comparisonRecorded ? "confirmed" : "reviewing",
      localRole: role,
      pairingExpiresAt: reviewed.pairingExpiresAt,
      expired: false,
    };
    setCandidates((list) => [entry, ...(list ?? []).filter((c) => c.handle !== reviewed.handle)]);
    setSelected(reviewed.handle);
    setReview(reviewed);
    setTypedFingerprint("");
  }

  function join() {
    if (!canJoin || usablePreview === null) return;
    const file = usablePreview.preview;
    void send(
      {
        action: "join_target",
        fileName: usablePreview.file,
        candidateDigest: file.candidateDigest,
        confirmation: typed,
      },
      (answer) => {
        setLoadedSinceChange(false);
        adoptReview(answer, file);
      },
    );
  }

  const chosen = candidates?.find((c) => c.handle === selected) ?? null;
  const chosenLive = chosen !== null && isLive(chosen, now);

  function exportSelected() {
    if (chosen === null || !chosenLive) return;
    void send({ action: "export", scope, handle: chosen.handle }, (answer) => {
      if (answer.state !== "exported") return;
      setMessage({ text: TEXT.exported, error: false, refusal: null });
      setExportedPath(answer.path);
    });
  }

  function reviewSelected() {
    if (chosen === null || !chosenLive) return;
    void send({ action: "review", scope, handle: chosen.handle }, (answer) => adoptReview(answer, null));
  }

  function cancelSelected() {
    if (chosen === null) return;
    const handle = chosen.handle;
    void send({ action: "cancel", scope, handle }, (answer) => {
      if (answer.state !== "cancelled") return;
      setCandidates((list) => (list ?? []).map((c) => (c.handle === handle ? { ...c, state: "cancelled" } : c)));
      setReview((current) => (current?.handle === handle ? null : current));
      setMessage({ text: TEXT.cancelled, error: false, refusal: null });
    });
  }

  function importSelected() {
    if (chosen === null || !chosenLive || usablePreview === null || role !== "target") return;
    const file = usablePreview.preview;
    void send(
      {
        action: "import",
        scope,
        handle: chosen.handle,
        fileName: usablePreview.file,
        candidateDigest: file.candidateDigest,
      },
      (answer) => adoptReview(answer, file),
    );
  }

  function retireExpired() {
    if (typedRetire !== RETIRE_CONFIRMATION) return;
    void send({ action: "retire_expired", scope, confirmation: typedRetire }, (answer) => {
      if (answer.state !== "retired") return;
      setLoadedSinceChange(false);
      setMessage({ text: retiredText(answer.count), error: false, refusal: null });
    });
  }

  const reviewExpired = review !== null && review.pairingExpiresAt <= now;
  const fingerprintMismatch = review !== null && typedFingerprint !== "" && typedFingerprint !== review.fingerprint;
  const canConfirm =
    review !== null &&
    !reviewExpired &&
    !review.comparisonRecorded &&
    isBareDigest(typedFingerprint) &&
    typedFingerprint === review.fingerprint;

  function confirmComparison() {
    if (!canConfirm || review === null) return;
    void send(
      {
        action: "confirm",
        scope,
        handle: review.handle,
        displayedFingerprint: review.fingerprint,
        independentlyCompared: typedFingerprint,
      },
      (answer) => {
        if (answer.state !== "comparison_recorded" || answer.review.handle !== review.handle) {
          throw new Error(INVALID_PAIRING_DATA);
        }
        adoptReview(answer, null);
        setMessage({ text: TEXT.recorded, error: false, refusal: null });
      },
    );
  }

  function toggleStore(store: Store, on: boolean) {
    setStores((current) => STORES.filter((s) => (s === store ? on : current.includes(s))));
  }

  return (
    <section className="card replica-panel" data-testid="replica-pairing">
      <p className="eyebrow">READ-ONLY REPLICA PAIRING</p>
      <h2>Compare two native hosts</h2>
      <p>{TEXT.intro}</p>
      <label className="gate-field">
        <span>Pairing role</span>
        <select value={role} onChange={(e) => changeScope(() => setRole(e.target.value as Role))}>
          <option value="target">Target: receive a read-only mirror</option>
          <option value="source">Source: join a target invitation</option>
        </select>
      </label>
      <label className="gate-field">
        <span>Pairing runtime family</span>
        <input value={family} maxLength={128} onChange={(e) => changeScope(() => setFamily(e.target.value))} autoComplete="off" spellCheck={false} />
      </label>
      <label className="gate-field">
        <span>Pairing runtime lane</span>
        <input value={lane} maxLength={128} onChange={(e) => changeScope(() => setLane(e.target.value))} autoComplete="off" spellCheck={false} />
      </label>
      <p className="fine-print">{TEXT.scopeHint}</p>

      <h3>1. Prepare the file exchange</h3>
      <div className="task-buttons">
        <button type="button" className="secondary" disabled={busy} onClick={() => void send({ action: "prepare_files" }, showFiles)}>
          Prepare pairing folder
        </button>
        <button type="button" className="secondary" disabled={busy} onClick={() => void send({ action: "list_files" }, showFiles)}>
          Load pairing files
        </button>
        <button type="button" className="secondary" disabled={busy || !scopeIsValid(scope)} onClick={listPairings}>
          Load pairings
        </button>
      </div>
      {directory !== null && files !== null && (
        <div data-testid="replica-pairing-files">
          <p className="fine-print">{directory}</p>
          {files.length === 0 ? (
            <p>{TEXT.noFiles}</p>
          ) : (
            <>
              <label className="gate-field">
                <span>Pairing file</span>
                <select value={chosenFile} onChange={(e) => { setChosenFile(e.target.value); setPreview(null); }}>
                  {files.map((file) => (
                    <option key={file} value={file}>
                      {file}
                    </option>
                  ))}
                </select>
              </label>
              <div className="task-buttons">
                <button type="button" className="secondary" disabled={busy || chosenFile === ""} onClick={previewFile}>
                  Preview selected file
                </button>
              </div>
            </>
          )}
        </div>
      )}
      {preview !== null && (
        <div className="replica-preview" data-testid="replica-pairing-preview">
          <p className="replica-record-title">Advertised peer candidate</p>
          <p>Peer role: {preview.preview.role === "source" ? "Source" : "Target"}</p>
          <p>Peer origin: {preview.preview.origin}</p>
          <p>
            Runtime: {preview.preview.runtimeFamilyId} / {preview.preview.runtimeNetworkLaneId}
          </p>
          <p>Mode: read-only mirror</p>
          <p>Stores: {preview.preview.stores.map((s) => STORE_NAMES[s]).join(", ")}</p>
          <p>Pairing expires: {new Date(preview.preview.pairingExpiresAt * 1000).toISOString()}</p>
          <p>Replica expires: {new Date(preview.preview.replicaExpiresAt * 1000).toISOString()}</p>
          {usablePreview === null && <p className="error">{TEXT.unusable}</p>}
        </div>
      )}

      <h3>{role === "target" ? "2. Start on the target" : "2. Join on the source"}</h3>
      {role === "target" ? (
        <>
          <label className="gate-field">
            <span>Replica lifetime in days</span>
            <input value={days} inputMode="numeric" onChange={(e) => setDays(e.target.value)} autoComplete="off" />
          </label>
          <fieldset className="replica-stores">
            <legend>Read-only stores</legend>
            {STORES.map((store) => (
              <label key={store}>
                <input type="checkbox" checked={stores.includes(store)} onChange={(e) => toggleStore(store, e.target.checked)} />{" "}
                {STORE_NAMES[store]}
              </label>
            ))}
          </fieldset>
          <p>Type {START_CONFIRMATION}.</p>
        </>
      ) : (
        <>
          <p>{TEXT.sourceHint}</p>
          <p>Type {JOIN_CONFIRMATION}.</p>
        </>
      )}
      <label className="gate-field">
        <span>Pairing start or join confirmation</span>
        <input value={typed} onChange={(e) => setTyped(e.target.value)} autoComplete="off" spellCheck={false} />
      </label>
      {blocker !== null && <p className="fine-print" data-testid="replica-pairing-blocker">{blocker}</p>}
      <div className="task-buttons">
        {role === "target" ? (
          <button type="button" disabled={busy || !canStart} onClick={start}>
            Start target pairing
          </button>
        ) : (
          <button type="button" disabled={busy || !canJoin} onClick={join}>
            Join reviewed target
          </button>
        )}
      </div>

      {candidates !== null && (
        <div data-testid="replica-pairing-resume">
          <h3>3. Resume and exchange</h3>
          {candidates.length === 0 ? (
            <p>No local pairings in this scope.</p>
          ) : (
            <>
              <label className="gate-field">
                <span>Local pairing</span>
                <select value={selected} onChange={(e) => setSelected(e.target.value)} data-testid="replica-pairing-list">
                  {candidates.map((candidate, i) => (
                    <option key={candidate.handle} value={candidate.handle}>
                      Pairing {i + 1}: {candidateLabel(candidate, now)}
                    </option>
                  ))}
                </select>
              </label>
              {chosen !== null && (
                <p>Pairing expiry: {new Date(chosen.pairingExpiresAt * 1000).toISOString()}</p>
              )}
              <div className="task-buttons">
                <button type="button" className="secondary" disabled={busy || !chosenLive} onClick={exportSelected}>
                  Export selected candidate
                </button>
                <button type="button" className="secondary" disabled={busy || !chosenLive} onClick={reviewSelected}>
                  Review selected pairing
                </button>
                <button type="button" className="secondary" disabled={busy || chosen === null} onClick={cancelSelected}>
                  Cancel selected pairing locally
                </button>
                {role === "target" && (
                  <button
                    type="button"
                    className="secondary"
                    disabled={busy || !chosenLive || usablePreview === null}
                    onClick={importSelected}
                  >
                    Import reviewed source candidate
                  </button>
                )}
              </div>
            </>
          )}
          {exportedPath !== null && <p className="fine-print" data-testid="replica-pairing-exported">{exportedPath}</p>}
          <h4>Retire expired local records</h4>
          <p className="fine-print">{TEXT.retireHint}</p>
          <p>Type {RETIRE_CONFIRMATION}.</p>
          <label className="gate-field">
            <span>Retirement confirmation</span>
            <input value={typedRetire} onChange={(e) => setTypedRetire(e.target.value)} autoComplete="off" spellCheck={false} />
          </label>
          <div className="task-buttons">
            <button
              type="button"
              className="secondary"
              disabled={busy || typedRetire !== RETIRE_CONFIRMATION || !scopeIsValid(scope)}
              onClick={retireExpired}
            >
              Retire expired local pairings
            </button>
          </div>
        </div>
      )}

      {review !== null && (
        <div className="replica-preview" data-testid="replica-pairing-compare">
          <h3>4. Compare both trusted screens</h3>
          <p>Source origin: {review.sourceOrigin}</p>
          <p>Target origin: {review.targetOrigin}</p>
          <p>
            Runtime: {review.runtimeFamilyId} / {review.runtimeNetworkLaneId}
          </p>
          <p>Mode: read-only mirror</p>
          <p>Stores: {review.stores.map((s) => STORE_NAMES[s]).join(", ")}</p>
          <p>Pairing expires: {new Date(review.pairingExpiresAt * 1000).toISOString()}</p>
          <p>Replica expires: {new Date(review.replicaExpiresAt * 1000).toISOString()}</p>
          <p className="replica-record-title">Full 256-bit comparison fingerprint</p>
          <p className="replica-fingerprint" data-testid="replica-pairing-fingerprint">
            {review.fingerprint}
          </p>
          <p className="fine-print">{TEXT.compareHint}</p>
          {reviewExpired ? (
            <p className="error">{TEXT.compareExpired}</p>
          ) : review.comparisonRecorded ? (
            <p>{TEXT.recorded}</p>
          ) : (
            <>
              <label className="gate-field">
                <span>Fingerprint independently read from the other trusted screen</span>
                <input
                  value={typedFingerprint}
                  maxLength={64}
                  onChange={(e) => setTypedFingerprint(e.target.value)}
                  autoComplete="off"
                  spellCheck={false}
                />
              </label>
              {fingerprintMismatch && <p className="error">{TEXT.mismatch}</p>}
              <div className="task-buttons">
                <button type="button" disabled={busy || !canConfirm} onClick={confirmComparison}>
                  Confirm independent comparison
                </button>
              </div>
            </>
          )}
        </div>
      )}

      {message && <Outcome message={message} testId="replica-pairing-outcome" />}

      {review !== null && review.comparisonRecorded && !reviewExpired && (
        <ReplicaApprovalPanel
          key={`${role}:${family}:${lane}:${review.handle}`}
          scope={scope}
          peerConsentId={review.handle}
          pairing={review}
          account={account}
        />
      )}
    </section>
  );
}
