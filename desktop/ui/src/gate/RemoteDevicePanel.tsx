// "Use a setup invitation from another screen": this computer joins an
// account through a device that is already signed in. The person pastes the
// invitation, compares the display code on both screens and, once the other
// device approved, finishes here; the whole page then reloads. Any failure
// shows one fixed sentence, never the backend's text.

import { useRef, useState } from "react";
import { readEnrollmentReview, type EnrollmentReview } from "../records/account";
import { readAnswer } from "../records/check";
import type { RemoteDeviceOperations } from "./remoteDevice";

const FAILED =
  "Setup could not finish. Reopen the app to check whether sign-in completed, or cancel and try again. No private keys were copied.";

export interface RemoteDevicePanelProps {
  readonly operations: RemoteDeviceOperations;
  /** True while another choice of the gate runs (a browser sign-in). */
  readonly disabled?: boolean;
  /** Reloads the whole page once the sign-in has finished. */
  readonly reload?: () => void;
}

// The whole page, loaded anew from its own address. The desktop's window
// refuses a reload as such (it would drop what the person typed), so the
// page navigates to itself instead.
const loadPageAnew = () => window.location.replace(window.location.href);

export function RemoteDevicePanel({
  operations,
  disabled = false,
  reload = loadPageAnew,
}: RemoteDevicePanelProps) {
  const [invitation, setInvitation] = useState("");
  const [review, setReview] = useState<EnrollmentReview | null>(null);
  const [running, setRunning] = useState(false);
  const busy = running || disabled;
  // One step at a time, even if a second press arrives before the re-render.
  const inFlight = useRef(false);
  const [failed, setFailed] = useState(false);

  const step = async (work: () => Promise<void>) => {
    if (busy || inFlight.current) return;
    inFlight.current = true;
    setRunning(true);
    setFailed(false);
    try {
      await work();
    } catch {
      setFailed(true);
    } finally {
      inFlight.current = false;
      setRunning(false);
    }
  };

  const readReview = (answer: unknown) => readAnswer(answer, readEnrollmentReview, FAILED);

  const begin = () =>
    step(async () => {
      setReview(readReview(await operations.begin(invitation.trim())));
    });
  const check = () =>
    step(async () => {
      setReview(readReview(await operations.review()));
    });
  const finish = (current: EnrollmentReview) =>
    step(async () => {
      await operations.finish(current.requestDigest);
      reload();
    });
  const cancel = () =>
    step(async () => {
      await operations.cancel();
      setReview(null);
      setInvitation("");
    });

  return (
    <article className="gate-panel remote-device" data-testid="remote-device-panel">
      <h3>Use a setup invitation from another screen</h3>
      <p>
        On a signed-in browser, open Account &gt; Add a device. Copy its setup invitation here. This alternative does
        not require a laptop camera or Quillmarsh to be installed.
      </p>
      <p>Signing in does not copy private keys or grant Keystead authority.</p>
      {review === null ? (
        <>
          <label className="gate-field">
            Setup invitation
            <input
              type="text"
              value={invitation}
              autoComplete="off"
              spellCheck={false}
              onChange={(e) => setInvitation(e.target.value)}
            />
          </label>
          <div className="gate-actions">
            <button type="button" disabled={busy || invitation.trim() === ""} onClick={() => void begin()}>
              Review setup invitation
            </button>
            <button type="button" className="secondary" disabled={busy} onClick={() => void cancel()}>
              Cancel setup
            </button>
          </div>
        </>
      ) : (
        <>
          <p className="remote-target">
            {review.targetProductId} on {review.platform}
          </p>
          <p>Compare this code on both screens, then approve on the signed-in device.</p>
          <p className="remote-display-code" data-testid="remote-display-code">
            {review.displayCode}
          </p>
          <div className="gate-actions">
            <button type="button" className="secondary" disabled={busy} onClick={() => void check()}>
              Check approval
            </button>
            {review.state === "approved" ? (
              <button type="button" disabled={busy} onClick={() => void finish(review)}>
                Codes match: sign in here
              </button>
            ) : null}
            <button type="button" className="secondary" disabled={busy} onClick={() => void cancel()}>
              Cancel setup
            </button>
          </div>
        </>
      )}
      {failed ? (
        <p className="error" role="alert">
          {FAILED}
        </p>
      ) : null}
    </article>
  );
}
