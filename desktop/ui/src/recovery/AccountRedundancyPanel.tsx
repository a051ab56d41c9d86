// Account redundancy: enrolling the configured Actors as equal-standing
// replicas of this account's protected profile. The person starts or
// resumes the enrollment, loads the requests waiting for this member's
// approval, reviews one, and approves it with the typed confirmation; the
// backend signs the consent with the protected host key after an
// operating-system presence prompt. A review is cancelled only while
// nothing has been signed.

import { useEffect, useRef, useState } from "react";
import { useShell } from "../shell/context";
import { placeOf, useOutcomeInPlace } from "../shell/keptInPlace";
import { PersonTime } from "../shell/PersonTime";
import { isoTime, useNow } from "./reviewClock";
import {
  checkApproval,
  checkCancellation,
  checkSelection,
  readApproval,
  readPendingReview,
  readProposals,
  readReview,
  readWorkflowStatus,
  type EnrollmentReview,
  type ProposalSummary,
  type WorkflowStatus,
} from "./protectedEnrollment";

const TEXT = {
  completed: "This account is protected by its enrolled equal-standing Actors.",
  distributed: "The enrollment was distributed. Approve the request on each listed Actor before the ceremony expires.",
  severalProfiles:
    "This account has several profiles. Protection setup currently requires exactly one complete profile, so no partial protection was enabled.",
  startFailed:
    "Account protection could not be started or resumed. Check that the configured Actors are reachable, then retry the same enrollment.",
  listFailed: "Pending protected Actor enrollments could not be loaded for this account.",
  noneWaiting: "No protected Actor enrollment requests are pending.",
  prepareFailed: "Actor could not prepare this exact enrollment review. Refresh before retrying.",
  approved:
    "This Actor member now holds your protected local consent. Enrollment completes only after the writer collects all required consents and admits the replicated domain.",
  approveFailed: "Approval was not confirmed. If it was signed, retry this same review; do not create another enrollment.",
  cancelled: "The unsigned local review was cancelled. The Actor proposal remains available until it expires.",
  cancelRefused: "The review could not be cancelled. A signed approval must be retried or allowed to expire.",
  expired: "This enrollment review expired. Refresh the Actor proposals.",
} as const;

const PROFILE_SET_UNSUPPORTED = "protected_profile_enrollment_profile_set_unsupported";

function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : typeof failure === "string" ? failure : "";
}

export function AccountRedundancyPanel() {
  const api = useShell();
  const now = useNow();
  const [status, setStatus] = useState<WorkflowStatus | null>(null);
  const [proposals, setProposals] = useState<ProposalSummary[] | null>(null);
  const [review, setReview] = useState<EnrollmentReview | null>(null);
  const [typed, setTyped] = useState("");
  const [message, setMessage] = useState("");
  const [isError, setIsError] = useState(false);
  const [busy, setBusy] = useState(false);
  const started = useRef(false);
  // The review goes with its approval: the panel's sentence of what was
  // done stands where "Approve with OS presence" was.
  const messageSlot = useRef<HTMLParagraphElement>(null);
  const approvedAt = useRef<number | null>(null);
  useOutcomeInPlace(messageSlot, message, approvedAt);

  function say(text: string, error: boolean) {
    setMessage(text);
    setIsError(error);
  }

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      try {
        setStatus(readWorkflowStatus(await api.broker.protectedProfileEnrollmentWorkflowStatus()));
      } catch {
        // Read silently: a status that cannot be read leaves the panel as it was.
      }
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  async function run(work: () => Promise<void>) {
    if (busy) return;
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  }

  async function loadApprovals(): Promise<boolean> {
    try {
      const pending = readPendingReview(await api.broker.pendingProtectedProfileEnrollment());
      const listed = readProposals(await api.broker.listProtectedProfileEnrollments());
      setReview(pending);
      setProposals(listed);
      return true;
    } catch {
      setProposals(null);
      say(TEXT.listFailed, true);
      return false;
    }
  }

  const startOrResume = () =>
    run(async () => {
      try {
        const started = readWorkflowStatus(await api.broker.startOrResumeProtectedProfileEnrollmentWorkflow());
        setStatus(started);
        if (await loadApprovals()) say(started.state === "completed" ? TEXT.completed : TEXT.distributed, false);
      } catch (failure) {
        say(failureText(failure).includes(PROFILE_SET_UNSUPPORTED) ? TEXT.severalProfiles : TEXT.startFailed, true);
      }
    });

  const load = () =>
    run(async () => {
      if (await loadApprovals()) say("", false);
    });

  const prepare = (proposal: ProposalSummary) =>
    run(async () => {
      try {
        checkSelection(proposal.enrollmentId, proposal.memberId);
        setReview(
          readReview(await api.broker.prepareProtectedProfileEnrollment(proposal.enrollmentId, proposal.memberId)),
        );
        setTyped("");
        // The line above the list keeps what it said: clearing it would move
        // the list, and the pressed "Review" with it, under the pointer. Only
        // an earlier attempt's failure goes, as it no longer holds.
        if (isError) say("", false);
      } catch {
        say(TEXT.prepareFailed, true);
      }
    });

  const approve = (shown: EnrollmentReview, pressed: Element) =>
    run(async () => {
      try {
        checkApproval(shown.handle, typed);
        approvedAt.current = placeOf(pressed);
        const approval = readApproval(await api.broker.approveProtectedProfileEnrollment(shown.handle, typed));
        setReview(null);
        setTyped("");
        setProposals((list) =>
          list === null
            ? list
            : list.filter((p) => p.enrollmentId !== approval.enrollmentId || p.memberId !== approval.memberId),
        );
        say(TEXT.approved, false);
      } catch {
        // The review stays, and its button with it.
        approvedAt.current = null;
        say(TEXT.approveFailed, true);
      }
    });

  const cancel = (shown: EnrollmentReview) =>
    run(async () => {
      try {
        checkCancellation(shown.handle);
        await api.broker.cancelProtectedProfileEnrollment(shown.handle);
        setReview(null);
        setTyped("");
        say(TEXT.cancelled, false);
      } catch {
        say(TEXT.cancelRefused, true);
      }
    });

  const expired = review !== null && review.expiresAt <= now;
  const statusText = status === null ? "" : status.state === "completed" ? TEXT.completed : "";
  return (
    <section className="card account-redundancy" aria-labelledby="account-redundancy-title" data-testid="account-redundancy">
      <p className="eyebrow">ACCOUNT REDUNDANCY</p>
      <h2 id="account-redundancy-title">Protect this account across Actors</h2>
      <p>
        Enroll the configured Actors as equal-standing account replicas. This protects account state, not private
        payment or signing keys.
      </p>
      {message === "" && statusText !== "" && <p className="status">{statusText}</p>}
      <div className="task-buttons">
        <button type="button" disabled={busy} onClick={() => void startOrResume()}>
          Start or resume protection
        </button>
        <button type="button" className="secondary" disabled={busy} onClick={() => void load()}>
          Load Actor approvals
        </button>
      </div>
      {message !== "" && (
        <p
          ref={messageSlot}
          className={isError ? "error" : "status"}
          role="status"
          data-testid="account-redundancy-status"
        >
          {message}
        </p>
      )}
      {proposals !== null && (
        <div className="enrollment-requests" data-testid="enrollment-requests">
          <h3>Actor approvals</h3>
          {proposals.length === 0 ? (
            <p>{TEXT.noneWaiting}</p>
          ) : (
            <ul>
              {proposals.map((p) => (
                <li key={`${p.enrollmentId} ${p.memberId}`}>
                  <span>
                    {p.memberId} · {p.enrollmentId} · expires <PersonTime value={isoTime(p.expiresAt)} />
                  </span>
                  <button
                    type="button"
                    className="secondary"
                    disabled={busy || review !== null}
                    onClick={() => void prepare(p)}
                  >
                    Review
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {review !== null && (
        <div className="enrollment-review" data-testid="enrollment-review">
          <dl>
            <dt>Local member</dt>
            <dd>{review.memberId}</dd>
            <dt>Assigned role</dt>
            <dd>{review.memberRole}</dd>
            <dt>Approval expiry</dt>
            <dd>
              <PersonTime value={isoTime(review.expiresAt)} />
            </dd>
            <dt>Enrollment ceremony expiry</dt>
            <dd>
              <PersonTime value={isoTime(review.enrollmentExpiresAt)} />
            </dd>
            <dt>Effect</dt>
            <dd>{review.effect}</dd>
          </dl>
          {expired ? (
            <p className="error">{TEXT.expired}</p>
          ) : (
            <label className="gate-field">
              <span>Type {review.confirmation} to continue</span>
              <input
                value={typed}
                onChange={(e) => setTyped(e.target.value)}
                autoComplete="off"
                spellCheck={false}
                data-testid="enrollment-confirmation"
              />
            </label>
          )}
          <div className="task-buttons">
            <button
              type="button"
              disabled={busy || expired || typed !== review.confirmation}
              onClick={(event) => void approve(review, event.currentTarget)}
            >
              Approve with OS presence
            </button>
            <button type="button" className="secondary" disabled={busy} onClick={() => void cancel(review)}>
              Cancel unsigned review
            </button>
          </div>
        </div>
      )}
    </section>
  );
}
