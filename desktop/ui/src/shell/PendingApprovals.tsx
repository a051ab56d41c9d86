// Pending approvals: the broker requests the Actor holds for this Keystead
// host, each answered by one backend decision. An answered request leaves
// the list; a failure shows the rejected sentence as the shell's error text
// and keeps the request. Approving needs a ready signer. While a decision
// runs, its request says what it waits for (an approval waits for the
// system's prompt); once answered, the section says what was done. A link
// that brought a request rather than a Home operation says so here, above
// the request, and is brought into view: the section lies at the page's
// end, screens away from where the window opened.

import { useLayoutEffect, useRef, useState } from "react";
import { runAction, useActionStatus, useShell } from "./context";
import { placeOf, scrollOnPurpose, useKeptInPlace, useOutcomeInPlace } from "./keptInPlace";

export function PendingApprovals() {
  const { broker, state, update, setErrorText } = useShell();
  const [deciding, setDeciding] = useState<{ requestId: string; decision: "accepted" | "rejected" } | null>(null);
  // What was done goes once a later action starts anywhere on the page, or
  // the person moves to another view: it stayed for the whole session.
  const [held, setDone] = useActionStatus<string>();
  const done = held ?? "";
  const doneSlot = useRef<HTMLDivElement>(null);
  useKeptInPlace(doneSlot, done);
  // The request's buttons go with it: what was done stands where the
  // pressed one was.
  const pressedAt = useRef<number | null>(null);
  useOutcomeInPlace(doneSlot, done, pressedAt);
  const ready = state.signer?.state === "ready";
  const requests = state.approvals;
  const notice = state.linkNotice;
  const noticeLine = useRef<HTMLParagraphElement>(null);
  // Before the notice is painted, so it is never seen out of view.
  useLayoutEffect(() => {
    const line = noticeLine.current;
    if (notice === "" || line === null) return;
    // The notice and the first request under it, unless already in view.
    const first = line.parentElement?.querySelector(".request") ?? line;
    const top = line.getBoundingClientRect().top;
    const bottom = first.getBoundingClientRect().bottom;
    if (top < 0 || bottom > window.innerHeight) scrollOnPurpose(() => line.scrollIntoView({ block: "start" }));
  }, [notice]);

  const decide = async (requestId: string, decision: "accepted" | "rejected", pressed: Element) => {
    if (deciding !== null) return;
    pressedAt.current = placeOf(pressed);
    const request = requests.find((one) => one.requestId === requestId);
    setDeciding({ requestId, decision });
    setDone(null);
    const answered = await runAction(setErrorText, async () => {
      await broker.decide(requestId, decision);
      return true;
    });
    if (answered !== true) pressedAt.current = null;
    if (answered === true) {
      update({ approvals: state.approvals.filter((one) => one.requestId !== requestId) });
      const what = request === undefined ? `request ${requestId}` : `“${request.title}” from ${request.appName}`;
      setDone(decision === "accepted" ? `Approved ${what}.` : `Rejected ${what}.`);
    }
    setDeciding(null);
  };

  return (
    <section className="card pending-approvals" aria-labelledby="pending-approvals-title"
      data-testid="pending-approvals">
      <h2 id="pending-approvals-title">
        Pending approvals <span className="count">{requests.length}</span>
      </h2>
      <p>Review requests from installed Quillmarsh apps.</p>
      {notice !== "" && (
        <p ref={noticeLine} className="section-status link-notice" role="status" data-testid="link-notice">
          {notice}
        </p>
      )}
      <div ref={doneSlot} className="result-slot">
        {done !== "" && (
          <p className="section-status" role="status" data-testid="approval-done">
            {done}
          </p>
        )}
      </div>
      {requests.length === 0 ? (
        <div className="empty">
          <span className="signer-mark ready" aria-hidden="true">
            ✓
          </span>
          <strong>Nothing waiting</strong>
          <p>New actor-backed requests will appear here.</p>
        </div>
      ) : (
        <ul className="requests">
          {requests.map((request) => (
            <li key={request.requestId} className="request" data-request={request.requestId}>
              <span className="app-badge" aria-hidden="true">
                {request.appName.slice(0, 1)}
              </span>
              <div className="request-body">
                <strong>{request.appName}</strong>
                <p className="request-title">{request.title}</p>
                <span className="risk-tag">{request.risk} risk</span>
                <p>{request.effect}</p>
                <dl>
                  <dt>Request</dt>
                  <dd>{request.requestId}</dd>
                  <dt>Actor intent</dt>
                  <dd>{request.intentId}</dd>
                </dl>
                <div className="request-actions">
                  <button
                    type="button"
                    className="secondary"
                    disabled={deciding !== null}
                    onClick={(event) => void decide(request.requestId, "rejected", event.currentTarget)}
                  >
                    Reject
                  </button>
                  <button
                    type="button"
                    disabled={deciding !== null || !ready}
                    onClick={(event) => void decide(request.requestId, "accepted", event.currentTarget)}
                  >
                    Approve in Keystead
                  </button>
                </div>
                {deciding?.requestId === request.requestId && (
                  <p className="section-status" role="status" data-testid="approval-waiting">
                    {deciding.decision === "accepted"
                      ? "Waiting for protected approval… Approve or cancel in the system prompt."
                      : "Rejecting…"}
                  </p>
                )}
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
