// Account redundancy: enrolling the configured Actors as equal-standing
// replicas of this account. The panel starts or resumes the one enrollment
// workflow, lists the Actor proposals waiting for this device's consent, and
// shows one prepared review at a time; the backend signs an approval only
// after the operating-system presence prompt. One operation runs at a time,
// and an answer that does not check counts as a failure.

import { useEffect, useRef, useState } from "react";
import { useShell } from "../shell/context";
import { ConfirmationField, isoTime, useNow } from "./CatastrophicRecoveryPanel";
import {
  checkApproval,
  checkCancellation,
  checkSelection,
  readEnrollmentApproval,
  readEnrollmentReview,
  readPendingEnrollments,
  readPendingReview,
  readWorkflowStatus,
  type EnrollmentReview,
  type PendingEnrollment,
  type WorkflowStatus,
} from "./protectedEnrollment";

const TEXT = {
  completed: "This account is protected by its enrolled equal-standing Actors.",
  distributed: "The enrollment was distributed. Approve the request on each listed Actor before the ceremony expires.",
  profileSet:
    "This account has several profiles. Protection setup currently requires exactly one complete profile, so no partial protection was enabled.",
  startFailed:
    "Account protection could not be started or resumed. Check that the configured Actors are reachable, then retry the same enrollment.",
  listFailed: "Pending protected Actor enrollments could not be loaded for this account.",
  empty: "No protected Actor enrollment requests are pending.",
  prepareFailed: "Actor could not prepare this exact enrollment review. Refresh before retrying.",
  approved:
    "This Actor member now holds your protected local consent. Enrollment completes only after the writer collects all required consents and admits the replicated domain.",
  approveFailed: "Approval was not confirmed. If it was signed, retry this same review; do not create another enrollment.",
  cancelled: "The unsigned local review was cancelled. The Actor proposal remains available until it expires.",
  cancelFailed: "The review could not be cancelled. A signed approval must be retried or allowed to expire.",
  expired: "This enrollment review expired. Refresh the Actor proposals.",
} as const;

const PROFILE_SET_UNSUPPORTED = "protected_profile_enrollment_profile_set_unsupported";

const ROLE_NAMES: Record<EnrollmentReview["memberRole"], string> = {
  writer: "Writer",
  "full-data-replica": "Full-data replica",
  voter: "Voter",
};

function workflowSentence(status: WorkflowStatus): string {
  return status.state === "completed" ? TEXT.completed : TEXT.distributed;
}

export function AccountRedundancyPanel() {
  const api = useShell();
  const now = useNow();
  const [workflow, setWorkflow] = useState("");
  const [workflowFailed, setWorkflowFailed] = useState(false);
  const [pending, setPending] = useState<PendingEnrollment[] | null>(null);
  const [review, setReview] = useState<EnrollmentReview | null>(null);
  const [typed, setTyped] = useState("");
  const [message, setMessage] = useState("");
  const [isError, setIsError] = useState(false);
  const [busy, setBusy] = useState(false);
  const started = useRef(false);

  function say(text: string, error: boolean) {
    setMessage(text);
    setIsError(error);
  }

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    // The workflow status is read silently: a failure shows nothing.
    void (async () => {
      try {
        const status = readWorkflowStatus(await api.broker.protectedProfileEnrollmentWorkflowStatus());
        if (status.state !== "expired") setWorkflow(workflowSentence(status));
      } catch {
        // nothing is shown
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

  async function loadList(): Promise<void> {
    try {
      setPending(readPendingEnrollments(await api.broker.listProtectedProfileEnrollments()));
    } catch {
      setPending(null);
      say(TEXT.listFailed, true);
    }
  }

  const start = () =>
    run(async () => {
      try {
        const status = readWorkflowStatus(await api.broker.startOrResumeProtectedProfileEnrollmentWorkflow());
        setWorkflow(workflowSentence(status));
        setWorkflowFailed(false);
      } catch (failure) {
        const said = failure instanceof Error ? failure.message : String(failure);
        setWorkflow(said.includes(PROFILE_SET_UNSUPPORTED) ? TEXT.profileSet : TEXT.startFailed);
        setWorkflowFailed(true);
        return;
      }
      say("", false);
      await loadList();
    });

  const loadApprovals = () =>
    run(async () => {
      say("", false);
      try {
        setReview(readPendingReview(await api.broker.pendingProtectedProfileEnrollment()));
      } catch {
        setReview(null);
      }
      setTyped("");
      await loadList();
    });

  const prepare = (item: PendingEnrollment) =>
    run(async () => {
      try {
        checkSelection(item.enrollmentId, item.memberId);
        setReview(
          readEnrollmentReview(await api.broker.prepareProtectedProfileEnrollment(item.enrollmentId, item.memberId)),
        );
        setTyped("");
        say("", false);
      } catch {
        say(TEXT.prepareFailed, true);
      }
    });

  const approve = () =>
    run(async () => {
      if (review === null) return;
      try {
        checkApproval(review.handle, typed);
        const approved = readEnrollmentApproval(await api.broker.approveProtectedProfileEnrollment(review.handle, typed));
        setPending((list) =>
          (list ?? []).filter(
            (item) => !(item.enrollmentId === approved.enrollmentId && item.memberId === approved.memberId),
          ),
        );
        setReview(null);
        setTyped("");
        say(TEXT.approved, false);
      } catch {
        say(TEXT.approveFailed, true);
      }
    });

  const cancel = () =>
    run(async () => {
      if (review === null) return;
      try {
        checkCancellation(review.handle);
        await api.broker.cancelProtectedProfileEnrollment(review.handle);
        setReview(null);
        setTyped("");
        say(TEXT.cancelled, false);
      } catch {
        say(TEXT.cancelFailed, true);
      }
    });

  const reviewExpired = review !== null && now >= review.expiresAt;

  return (
    <section className="card account-redundancy" data-testid="account-redundancy">
      <p className="eyebrow">ACCOUNT REDUNDANCY</p>
      <h2>Protect this account across Actors</h2>
      <p>
        Enroll the configured Actors as equal-standing account replicas. This protects account state, not private
        payment or signing keys.
      </p>
      <div className="task-buttons">
        <button type="button" disabled={busy} onClick={() => void start()}>
          Start or resume account protection
        </button>
      </div>
      {workflow !== "" && (
        <p className={workflowFailed ? "error" : "status"} role="status" data-testid="account-redundancy-workflow">
          {workflow}
        </p>
      )}

      <h3>Actor approvals</h3>
      <div className="task-buttons">
        <button type="button" className="secondary" disabled={busy} onClick={() => void loadApprovals()}>
          Load Actor approvals
        </button>
      </div>
      {pending !== null && pending.length === 0 && <p>{TEXT.empty}</p>}
      {pending !== null && pending.length > 0 && (
        <ul className="enrollment-requests" data-testid="protected-enrollment-requests">
          {pending.map((item) => (
            <li key={`${item.enrollmentId} ${item.memberId}`}>
              <span>
                {item.memberId} in {item.enrollmentId}, until {isoTime(item.expiresAt)}
              </span>
              <button type="button" className="secondary" disabled={busy} onClick={() => void prepare(item)}>
                Review
              </button>
            </li>
          ))}
        </ul>
      )}

      {review !== null && (
        <div className="enrollment-review" data-testid="protected-enrollment-review">
          <dl className="takeover-review">
            <dt>Local member</dt>
            <dd>{review.memberId}</dd>
            <dt>Assigned role</dt>
            <dd>{ROLE_NAMES[review.memberRole]}</dd>
            <dt>Approval expiry</dt>
            <dd>{isoTime(review.expiresAt)}</dd>
            <dt>Enrollment ceremony expiry</dt>
            <dd>{isoTime(review.enrollmentExpiresAt)}</dd>
            <dt>Effect</dt>
            <dd>{review.effect}</dd>
          </dl>
          <ConfirmationField
            expired={reviewExpired}
            expiredText={TEXT.expired}
            confirmation={review.confirmation}
            typed={typed}
            onType={setTyped}
          />
          <div className="task-buttons">
            <button
              type="button"
              disabled={busy || reviewExpired || typed !== review.confirmation}
              onClick={() => void approve()}
            >
              Approve with OS presence
            </button>
            <button type="button" className="secondary" disabled={busy} onClick={() => void cancel()}>
              Cancel unsigned review
            </button>
          </div>
        </div>
      )}
      {message !== "" && (
        <p className={isError ? "error" : "status"} role="status" data-testid="account-redundancy-status">
          {message}
        </p>
      )}
    </section>
  );
}
