// Catastrophic recovery: the two-step protected Actor takeover. On
// appearance it resumes whatever the backend retained (never beginning
// anything by itself), then shows, in this order, the preparation review,
// the final review, or the start. Every approval is signed by the backend
// after an operating-system presence prompt; this panel only asks, and each
// failure has its fixed sentence while the retained state stays in place.

import { useEffect, useRef, useState } from "react";
import { useShell } from "../shell/context";
import { PersonTime } from "../shell/PersonTime";
import { isoTime, useNow } from "./reviewClock";
import {
  checkPreparationApproval,
  checkPreparationCancellation,
  checkTakeoverApproval,
  readFinalReview,
  readPreparationStatus,
  readTakeoverOutcome,
  type FinalReview,
  type PreparationReview,
  type PreparationState,
} from "./takeoverRecords";

const TEXT = {
  checking: "Checking protected Actor recovery state.",
  reconciling: "Reconciling the protected recovery state.",
  resumeFailed:
    "An exact retained recovery preparation could not be reconciled automatically. Retry preserves it and never creates another approval.",
  retainedWarning:
    "Recovery promises may already have been consumed. This state cannot be cancelled as though it rolled them back. Resume or repair the exact retained preparation.",
  retainedRetryFailed:
    "The exact retained preparation is still unresolved. Do not begin or sign another recovery authorization; keep this repair path available.",
  beginFailed:
    "Actor could not prepare a bound recovery review. No candidate, term, floor, authority, or key was supplied by this screen.",
  finalUnavailable: "The final Actor recovery review is unavailable.",
  preparationFailed:
    "Recovery preparation did not complete. If durable promises were consumed, use the exact retained repair path; do not create or sign another authorization.",
  cancelRefused:
    "Cancellation was refused because recovery promises may already have been consumed. Resume or repair the exact preparation instead.",
  preparationExpired: "This preparation expired before approval. Cancel it and request a fresh Actor-selected review.",
  completed: "The replacement Actor writer was installed after both protected approvals.",
  takeoverRetained:
    "The exact signed takeover was retained after delivery did not complete. Retry it without preparing or signing again.",
  takeoverFailed:
    "The protected takeover was not completed. Reconcile any retained signed request before preparing or signing again.",
  retryCompleted: "The retained final takeover completed without another signature.",
  retryPending: "The retained takeover is still pending. No new authorization was prepared or signed.",
  finalExpired: "This takeover preparation expired. Request a fresh review from the authenticated Actor.",
  discarded: "The unusable retained preparation was discarded. Nothing else was changed.",
  discardRefused:
    "The retained preparation was not discarded: it may still be usable, or it could not be checked. Resume it instead.",
} as const;

// A retained preparation that has expired, or no longer reads, can never be
// finished; the backend discards it only once it has proven that, and only
// with this exact confirmation.
const DISCARD_CONFIRMATION = "DISCARD RETAINED PREPARATION";

type Known = PreparationState | "unknown";

/**
 * The typed confirmation of a review, or, once the review has expired, the
 * sentence that says so in its place.
 */
export function ConfirmationField(props: {
  expired: boolean;
  expiredText: string;
  confirmation: string;
  typed: string;
  onType: (typed: string) => void;
}) {
  if (props.expired) return <p className="error">{props.expiredText}</p>;
  return (
    <label className="gate-field">
      Type {props.confirmation}
      <input
        value={props.typed}
        onChange={(e) => props.onType(e.target.value)}
        autoComplete="off"
        spellCheck={false}
      />
    </label>
  );
}

export function CatastrophicRecoveryPanel() {
  const api = useShell();
  const now = useNow();
  const [state, setState] = useState<Known>("unknown");
  const [review, setReview] = useState<PreparationReview | null>(null);
  const [final, setFinal] = useState<FinalReview | null>(null);
  const [message, setMessage] = useState("");
  const [isError, setIsError] = useState(false);
  const [typed, setTyped] = useState("");
  const [typedDiscard, setTypedDiscard] = useState("");
  const [busy, setBusy] = useState(false);
  const started = useRef(false);

  function say(text: string, error: boolean) {
    setMessage(text);
    setIsError(error);
  }

  async function loadFinal(): Promise<void> {
    try {
      setFinal(readFinalReview(await api.broker.pendingRecoveryPromotion()));
    } catch {
      setFinal(null);
      say(TEXT.finalUnavailable, true);
    }
  }

  async function adopt(answer: unknown): Promise<void> {
    const status = readPreparationStatus(answer);
    setState(status.state);
    setReview(status.review);
    setTyped("");
    if (status.state === "final_review_ready") await loadFinal();
    else setFinal(null);
  }

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      try {
        await adopt(await api.broker.resumeRecoveryPromotionPreparation());
      } catch {
        setState("retained");
        say(TEXT.resumeFailed, true);
      }
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  async function run(action: () => Promise<void>) {
    if (busy) return;
    setBusy(true);
    try {
      await action();
    } finally {
      setBusy(false);
    }
  }

  const start = () =>
    run(async () => {
      const retained = state === "retained";
      say(TEXT.reconciling, false);
      try {
        await adopt(
          retained
            ? await api.broker.retryRecoveryPromotionPreparation()
            : await api.broker.beginRecoveryPromotionPreparation(),
        );
        say("", false);
      } catch {
        say(retained ? TEXT.retainedRetryFailed : TEXT.beginFailed, true);
      }
    });

  const approvePreparation = () =>
    run(async () => {
      if (review === null) return;
      try {
        checkPreparationApproval(review.handle, typed);
        await adopt(await api.broker.approveRecoveryPromotionPreparation(review.handle, typed));
        say("", false);
      } catch {
        say(TEXT.preparationFailed, true);
      }
    });

  const cancelPreparation = () =>
    run(async () => {
      if (review === null) return;
      try {
        checkPreparationCancellation(review.handle);
        await api.broker.cancelRecoveryPromotionPreparation(review.handle);
        setState("idle");
        setReview(null);
        setTyped("");
        say("", false);
      } catch {
        say(TEXT.cancelRefused, true);
      }
    });

  const approveFinal = () =>
    run(async () => {
      if (final === null) return;
      try {
        checkTakeoverApproval(final.handle, typed);
        const outcome = readTakeoverOutcome(await api.broker.approveRecoveryPromotion(final.handle, typed));
        setFinal(null);
        setTyped("");
        if (outcome === "completed") {
          setState("idle");
          say(TEXT.completed, false);
        } else {
          say(TEXT.takeoverRetained, true);
        }
      } catch {
        say(TEXT.takeoverFailed, true);
      }
    });

  const retryFinal = () =>
    run(async () => {
      try {
        await api.broker.retryRecoveryPromotion();
        setState("idle");
        say(TEXT.retryCompleted, false);
      } catch {
        say(TEXT.retryPending, true);
      }
    });

  const discard = () =>
    run(async () => {
      try {
        await api.broker.discardRecoveryPromotionPreparation(typedDiscard);
        setTypedDiscard("");
        await adopt(await api.broker.resumeRecoveryPromotionPreparation());
        say(TEXT.discarded, false);
      } catch {
        say(TEXT.discardRefused, true);
      }
    });

  const status =
    message !== "" ? (
      <p className={isError ? "error" : "status"} role="status" data-testid="catastrophic-recovery-status">
        {message}
      </p>
    ) : null;

  if (state === "unknown") {
    return (
      <section className="card catastrophic-recovery" data-testid="catastrophic-recovery">
        <p className="eyebrow">CATASTROPHIC RECOVERY</p>
        <p role="status">{TEXT.checking}</p>
      </section>
    );
  }

  if (state === "review" && review !== null) {
    const expired = now >= review.expiresAt;
    return (
      <section className="card catastrophic-recovery" data-testid="catastrophic-recovery">
        <p className="eyebrow">CATASTROPHIC RECOVERY</p>
        <h2>Prepare protected Actor recovery</h2>
        <dl className="takeover-review">
          <dt>Current writer</dt>
          <dd>{review.currentWriter}</dd>
          <dt>Proposed writer</dt>
          <dd>{review.proposedWriter}</dd>
          <dt>Proposed writer term</dt>
          <dd>{review.proposedTerm}</dd>
          <dt>Durable data floor</dt>
          <dd>Log position {review.committedLogPosition}</dd>
          <dt>Replicated closure</dt>
          <dd>
            {review.committedCheckpoint}: {review.committedObjectCount} objects, {review.committedByteCount} bytes
          </dd>
          <dt>Preparation expiry</dt>
          <dd>
            <PersonTime value={isoTime(review.expiresAt)} />
          </dd>
        </dl>
        <p className="warning">{review.warning}</p>
        <ConfirmationField
          expired={expired}
          expiredText={TEXT.preparationExpired}
          confirmation={review.confirmation}
          typed={typed}
          onType={setTyped}
        />
        <div className="task-buttons">
          <button
            type="button"
            disabled={busy || expired || typed !== review.confirmation}
            onClick={() => void approvePreparation()}
          >
            Approve preparation with OS presence
          </button>
          <button type="button" className="secondary" disabled={busy} onClick={() => void cancelPreparation()}>
            Cancel preparation
          </button>
        </div>
        {status}
      </section>
    );
  }

  if (state === "final_review_ready" && final !== null) {
    const expired = now >= final.expiresAt;
    return (
      <section className="card catastrophic-recovery" data-testid="catastrophic-recovery">
        <p className="eyebrow">FINAL CATASTROPHIC RECOVERY APPROVAL</p>
        <h2>Replace the protected Actor writer</h2>
        <dl className="takeover-review">
          <dt>Writer being fenced</dt>
          <dd>{final.failedWriter}</dd>
          <dt>Replacement writer</dt>
          <dd>{final.replacementWriter}</dd>
          <dt>Writer term</dt>
          <dd>{final.proposedTerm}</dd>
          <dt>Durable data floor</dt>
          <dd>Log position {final.committedLogPosition}</dd>
          <dt>Replicated closure</dt>
          <dd>
            {final.committedCheckpoint}: {final.committedObjectCount} objects, {final.committedByteCount} bytes
          </dd>
          <dt>Approval expiry</dt>
          <dd>
            <PersonTime value={isoTime(final.expiresAt)} />
          </dd>
        </dl>
        <p className="warning">
          This approval is the installation boundary: the replacement writer is installed once it is delivered. Your
          recovery key signs only this exact authorization. Leaving this screen does not roll anything back.
        </p>
        <ConfirmationField
          expired={expired}
          expiredText={TEXT.finalExpired}
          confirmation={final.confirmation}
          typed={typed}
          onType={setTyped}
        />
        <div className="task-buttons">
          <button
            type="button"
            disabled={busy || expired || typed !== final.confirmation}
            onClick={() => void approveFinal()}
          >
            Install replacement with second OS presence
          </button>
        </div>
        {status}
      </section>
    );
  }

  const takeoverRetained = message === TEXT.takeoverRetained || message === TEXT.retryPending;
  return (
    <section className="card catastrophic-recovery" data-testid="catastrophic-recovery">
      <p className="eyebrow">CATASTROPHIC RECOVERY</p>
      <h2>Protected Actor takeover</h2>
      {state === "retained" && <p className="warning">{TEXT.retainedWarning}</p>}
      <div className="task-buttons">
        {takeoverRetained ? (
          <button type="button" disabled={busy} onClick={() => void retryFinal()}>
            Retry retained takeover
          </button>
        ) : (
          <button type="button" disabled={busy} onClick={() => void start()}>
            {state === "retained" ? "Resume exact recovery preparation" : "Prepare protected Actor recovery"}
          </button>
        )}
      </div>
      {state === "retained" && !takeoverRetained && (
        <details className="discard-retained">
          <summary>The retained preparation can no longer be finished</summary>
          <p>
            A retained preparation whose authorization has expired, or that can no longer be read, blocks every new
            preparation. Quillmarsh discards it only after checking that it is unusable; nothing else is changed.
          </p>
          <label className="gate-field">
            Type {DISCARD_CONFIRMATION}
            <input
              value={typedDiscard}
              onChange={(e) => setTypedDiscard(e.target.value)}
              autoComplete="off"
              spellCheck={false}
            />
          </label>
          <button
            type="button"
            className="secondary"
            disabled={busy || typedDiscard !== DISCARD_CONFIRMATION}
            onClick={() => void discard()}
          >
            Discard unusable retained preparation
          </button>
        </details>
      )}
      {status}
    </section>
  );
}
