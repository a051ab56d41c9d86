// A website asks to sign in with this account. The person compares the
// origin and the code with the browser, then approves or cancels; the
// answer must name this very request and the state asked for, else the
// request stays and the decision counts as not confirmed. Once answered,
// the request goes and what was done is said in its place, at its height,
// so nothing below it moves under the pointer; it stays until the next
// action or arrival.

import { useRef, useState } from "react";
import { runAction, useShell } from "./context";

export const WEB_SIGNIN_UNCONFIRMED = "Native web sign-in decision was not confirmed";

function confirms(answer: unknown, requestId: string, expected: string): boolean {
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) return false;
  const record = answer as Record<string, unknown>;
  return record.requestId === requestId && record.state === expected;
}

export function WebSigninRequest() {
  const { broker, state, update, setErrorText } = useShell();
  const [busy, setBusy] = useState<"approve" | "cancel" | null>(null);
  const card = useRef<HTMLElement>(null);
  const request = state.webSignin;
  if (request === null) {
    const done = state.webSigninDone;
    if (done === null) return null;
    return (
      <section className="card web-signin-done" style={{ minHeight: done.height }} data-testid="web-signin-done">
        <p className="eyebrow">WEB SIGN-IN</p>
        <p className="action-result" role="status">
          {done.text}
        </p>
      </section>
    );
  }

  const decide = async (kind: "approve" | "cancel") => {
    if (busy !== null) return;
    setBusy(kind);
    const answer = await runAction(setErrorText, async () =>
      kind === "approve"
        ? broker.approveNativeWebSignin(request.requestId)
        : broker.rejectNativeWebSignin(request.requestId),
    );
    if (answer !== undefined) {
      if (confirms(answer, request.requestId, kind === "approve" ? "approved" : "cancelled")) {
        const text =
          kind === "approve"
            ? `Approved the sign-in to ${request.targetOrigin}. The browser continues there.`
            : `Cancelled the sign-in to ${request.targetOrigin}.`;
        update({ webSignin: null, webSigninDone: { text, height: card.current?.offsetHeight ?? 0 } });
      } else {
        setErrorText(WEB_SIGNIN_UNCONFIRMED);
      }
    }
    setBusy(null);
  };

  return (
    <section ref={card} className="card web-signin" aria-labelledby="web-signin-title" data-testid="web-signin-request">
      <p className="eyebrow">WEB SIGN-IN</p>
      <h2 id="web-signin-title">Sign in to {request.targetOrigin}?</h2>
      <p>
        Quillmarsh will approve one short-lived browser session for your existing account. Your Keystead key
        remains protected on this device.
      </p>
      <dl>
        <dt>Website</dt>
        <dd>{request.targetOrigin}</dd>
        <dt>Comparison code</dt>
        <dd className="short-code" data-testid="web-signin-code">
          {request.displayCode}
        </dd>
        <dt>Expires</dt>
        <dd>{request.expiresAt}</dd>
      </dl>
      <p>Approve only if this origin and comparison code match the browser.</p>
      <div className="request-actions">
        <button type="button" disabled={busy !== null} onClick={() => void decide("approve")}>
          {busy === "approve" ? "Confirming…" : "Approve web sign-in"}
        </button>
        <button type="button" className="secondary" disabled={busy !== null} onClick={() => void decide("cancel")}>
          Cancel sign-in
        </button>
      </div>
    </section>
  );
}
