// A website asks to sign in with this account. The person compares the
// origin and the code with the browser, then approves or cancels; the
// answer must name this very request and the state asked for, else the
// request stays and the decision counts as not confirmed. Once answered,
// the request goes and what was done is said in its place, at its height,
// so nothing below it moves under the pointer; it stays until the next
// action or arrival. A request that arrives out of view (above the screen,
// the shell keeping in place what the person is typing in, or with its
// buttons below the fold) is announced in a line that stands over the page,
// in view, and moves nothing; the line goes once the card is in view, or at
// "Show request", which brings it there.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { runAction, useShell } from "./context";
import { scrollOnPurpose } from "./keptInPlace";
import { PersonTime } from "./PersonTime";

function wholeInView(element: HTMLElement | null): boolean {
  const box = element?.getBoundingClientRect();
  return box !== undefined && box.top >= 0 && box.bottom <= window.innerHeight;
}

export const WEB_SIGNIN_UNCONFIRMED = "Native web sign-in decision was not confirmed";

function confirms(answer: unknown, requestId: string, expected: string): boolean {
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) return false;
  const record = answer as Record<string, unknown>;
  return record.requestId === requestId && record.state === expected;
}

/**
 * What was done, in the request's place. It takes only the room its sentence
 * needs; the page scrolls by as much as it gave back, so what lay below stays
 * where it was and the sentence stands where the pressed button was. Where
 * the page cannot scroll that far (the request at its top) the card keeps
 * the rest of its height, the sentence at its foot, until the pointer leaves
 * it or the page scrolls: nothing slides under the pointer that pressed.
 */
function WebSigninDone({ text, height }: { readonly text: string; readonly height: number }) {
  const box = useRef<HTMLElement>(null);
  const [kept, setKept] = useState(height);
  useLayoutEffect(() => {
    const element = box.current;
    if (element === null) return;
    const held = element.style.minHeight;
    element.style.minHeight = "0px";
    const given = height - element.offsetHeight;
    element.style.minHeight = held;
    const room = Math.max(0, Math.min(given, Math.floor(window.scrollY)));
    if (room > 0) scrollOnPurpose(() => window.scrollBy(0, -room));
    setKept(given - room > 0 ? height - room : 0);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    if (kept === 0) return undefined;
    const release = () => setKept(0);
    // A scroll event already on its way when the card came is no scroll of
    // the person's: only a page that moved since releases the room.
    const at = window.scrollY;
    const scrolled = () => {
      if (Math.abs(window.scrollY - at) >= 1) release();
    };
    const element = box.current;
    element?.addEventListener("pointerleave", release);
    window.addEventListener("scroll", scrolled, { passive: true });
    return () => {
      element?.removeEventListener("pointerleave", release);
      window.removeEventListener("scroll", scrolled);
    };
  }, [kept]);
  return (
    <section
      ref={box}
      className="card web-signin-done"
      style={kept > 0 ? { minHeight: kept } : undefined}
      data-testid="web-signin-done"
    >
      <p className="eyebrow">WEB SIGN-IN</p>
      <p className="action-result" role="status">
        {text}
      </p>
    </section>
  );
}

export function WebSigninRequest() {
  const { broker, state, update, setErrorText } = useShell();
  const [busy, setBusy] = useState<"approve" | "cancel" | null>(null);
  const card = useRef<HTMLElement>(null);
  const request = state.webSignin;
  const [announced, setAnnounced] = useState<string | null>(null);
  const arrived = request?.requestId ?? null;
  // Once the shell has kept the person's place (its own layout effect runs
  // after this card's).
  useEffect(() => {
    setAnnounced(arrived !== null && !wholeInView(card.current) ? arrived : null);
  }, [arrived]);
  useEffect(() => {
    if (announced === null) return undefined;
    const seen = () => {
      if (wholeInView(card.current)) setAnnounced(null);
    };
    window.addEventListener("scroll", seen, { passive: true });
    window.addEventListener("resize", seen, { passive: true });
    return () => {
      window.removeEventListener("scroll", seen);
      window.removeEventListener("resize", seen);
    };
  }, [announced]);
  if (request === null) {
    const done = state.webSigninDone;
    return done === null ? null : <WebSigninDone text={done.text} height={done.height} />;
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
      {announced === request.requestId && (
        <div className="arrival-notice" role="status" data-testid="web-signin-arrival">
          <span>A website asks to sign in: {request.targetOrigin}</span>
          <button
            type="button"
            className="secondary"
            onClick={() => {
              setAnnounced(null);
              scrollOnPurpose(() => card.current?.scrollIntoView({ block: "start" }));
            }}
          >
            Show request
          </button>
        </div>
      )}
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
        <dd>
          <PersonTime value={request.expiresAt} />
        </dd>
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
