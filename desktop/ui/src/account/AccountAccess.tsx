// The account-access sections of the product shell: add another device, the
// recommended next step and the ways to sign in with the removal panel. Each
// failure shows the section's own fixed sentence, never the backend's text.

import { useEffect, useRef, useState } from "react";
import { parseRfc3339, readMethodRemovalReview } from "../records/account";
import { readAnswer } from "../records/check";
import { readSignInMethods, type SignInMethod, type SignInMethods } from "../records/shell";
import { useShell } from "../shell/context";

export const ADD_DEVICE_FAILED = "Could not open device setup. Your account is unchanged.";
export const MANAGE_FAILED = "Ways to sign in could not be opened. Check your connection and try again.";
export const METHODS_UNVERIFIED = "Sign-in methods could not be verified. Your existing device access is unchanged.";
export const METHODS_LOADING = "Loading…";
export const LOAD_FAILED = "Methods could not be loaded. Your account has not been changed.";
export const REVIEW_FAILED = "Removal could not be prepared. Keep this method until this device's access can be verified.";
export const REMOVED = "The method was removed. This device and existing sessions remain signed in.";
export const CONFIRM_FAILED = "Removal was not confirmed. Refresh methods before retrying; a lost response may have completed.";
export const CLOSE_FAILED = "The review could not be closed. Try again.";

/** Runs `work` once at a time; a failure shows `failure` in the section. */
function useSectionAction(failure: string) {
  const { setErrorText } = useShell();
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState("");
  const running = useRef(false);
  const run = async (work: () => Promise<unknown>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setFailed("");
    setErrorText("");
    try {
      await work();
    } catch {
      setFailed(failure);
    } finally {
      running.current = false;
      setBusy(false);
    }
  };
  return { busy, failed, run };
}

function Failure({ text }: { readonly text: string }) {
  return text === "" ? null : (
    <p className="error" role="alert">
      {text}
    </p>
  );
}

export function AddDeviceSection() {
  const { broker } = useShell();
  const { busy, failed, run } = useSectionAction(ADD_DEVICE_FAILED);
  return (
    <section className="card" data-testid="add-device" aria-labelledby="add-device-title">
      <h2 id="add-device-title">Add another device</h2>
      <p>
        Open a protected browser handoff for this account. Scan its setup QR on a new phone or enter its invitation
        on another computer. Approve the matching code on both screens. Private keys are not copied.
      </p>
      <button type="button" disabled={busy} onClick={() => void run(() => broker.openPhoneEnrollment())}>
        Add another device
      </button>
      <Failure text={failed} />
    </section>
  );
}

export function RecommendedNextStep() {
  const { broker, state, update } = useShell();
  const { busy, failed, run } = useSectionAction(MANAGE_FAILED);
  const canManage = state.signInMethods?.canManageInBrowser === true;
  return (
    <section className="card" data-testid="recommended-next-step" aria-labelledby="next-step-title">
      <p className="eyebrow">RECOMMENDED NEXT STEP</p>
      <h2 id="next-step-title">Use this account on other devices</h2>
      <p>
        Add a sign-in method so you can find this same Quillmarsh account from the web, another phone, or a
        computer. Your device key remains active.
      </p>
      <div className="task-buttons">
        <button
          type="button"
          disabled={!canManage || busy}
          onClick={() => void run(() => broker.manageSignInMethods())}
        >
          {busy ? "Opening…" : "Add a way to sign in · Recommended"}
        </button>
        <button type="button" className="secondary" onClick={() => update({ nextStepDismissed: true })}>
          Not now
        </button>
      </div>
      <Failure text={failed} />
    </section>
  );
}

function MethodEntry({ label, state }: { readonly label: string; readonly state: string }) {
  return (
    <li>
      <strong>{label}</strong>
      <span className="method-state">{state}</span>
    </li>
  );
}

export function WaysToSignIn() {
  const { broker, state } = useShell();
  const { busy, failed, run } = useSectionAction(MANAGE_FAILED);
  const [removing, setRemoving] = useState(false);
  const methods = state.signInMethods;
  const removalAvailable =
    typeof broker.reviewSignInMethodRemoval === "function" &&
    typeof broker.confirmSignInMethodRemoval === "function" &&
    typeof broker.cancelSignInMethodRemoval === "function";
  return (
    <section className="card" data-testid="ways-to-sign-in" aria-labelledby="ways-to-sign-in-title">
      <p className="eyebrow">ACCOUNT ACCESS</p>
      <h2 id="ways-to-sign-in-title">Ways to sign in</h2>
      <p>Add another sign-in method to this same account. This does not create or merge identities automatically.</p>
      {methods === null && state.signInMethodsPending ? (
        // The refresh under way has not read them yet (the shell can appear
        // before it has, as when a Persona is saved quickly): that is no
        // failure to verify them.
        <p role="status" data-testid="methods-loading">
          {METHODS_LOADING}
        </p>
      ) : methods === null ? (
        <p data-testid="methods-unverified">{METHODS_UNVERIFIED}</p>
      ) : (
        <>
          <ul className="sign-in-methods" aria-label="Sign-in methods">
            <MethodEntry label={methods.deviceAccess.label} state="Connected on this computer" />
            {methods.methods.map((method) => (
              <MethodEntry
                key={method.id}
                label={method.label}
                state={method.state === "connected" ? "Connected" : "Available"}
              />
            ))}
          </ul>
          {methods.canManageInBrowser ? (
            <button
              type="button"
              className="secondary"
              disabled={busy}
              onClick={() => void run(() => broker.manageSignInMethods())}
            >
              Add or manage sign-in methods
            </button>
          ) : null}
          <Failure text={failed} />
          {removalAvailable ? (
            removing ? (
              <MethodRemovalPanel onClosed={() => setRemoving(false)} />
            ) : (
              <div className="task-buttons">
                <button type="button" className="secondary" onClick={() => setRemoving(true)}>
                  Remove a way to sign in
                </button>
              </div>
            )
          ) : null}
        </>
      )}
    </section>
  );
}

interface AcceptedReview {
  method: string;
  label: string;
}

interface StatusLine {
  text: string;
  failure: boolean;
}

function MethodRemovalPanel({ onClosed }: { readonly onClosed: () => void }) {
  const { broker, update } = useShell();
  const [methods, setMethods] = useState<SignInMethods | null>(null);
  const [review, setReview] = useState<AcceptedReview | null>(null);
  const [status, setStatus] = useState<StatusLine>({ text: "", failure: false });
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  // Set once the close button discarded the review: leaving the screen then
  // has nothing more to discard.
  const closed = useRef(false);

  const step = async (work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const load = () =>
    step(async () => {
      setStatus({ text: "", failure: false });
      try {
        const loaded = readAnswer(await broker.signInMethods(), readSignInMethods, LOAD_FAILED);
        setMethods(loaded);
        // The list above shows the same answer, so it never lags behind a removal.
        update({ signInMethods: loaded });
      } catch {
        setStatus({ text: LOAD_FAILED, failure: true });
      }
    });

  // Opening the panel loads the methods; leaving the screen discards any
  // prepared removal, whatever the answer.
  useEffect(() => {
    closed.current = false;
    void load();
    return () => {
      if (!closed.current) broker.cancelSignInMethodRemoval().catch(() => undefined);
    };
    // The panel loads once per opening.
  }, [broker]);

  const startReview = (method: SignInMethod) =>
    step(async () => {
      setStatus({ text: "", failure: false });
      setReview(null);
      try {
        const answer = readAnswer(
          await broker.reviewSignInMethodRemoval(method.id),
          readMethodRemovalReview,
          REVIEW_FAILED,
        );
        const expires = parseRfc3339(answer.expiresAt);
        if (answer.method !== method.id || expires === null || expires <= Date.now()) {
          throw new Error(REVIEW_FAILED);
        }
        setReview({ method: method.id, label: method.label });
      } catch {
        setStatus({ text: REVIEW_FAILED, failure: true });
      }
    });

  const confirm = (accepted: AcceptedReview) =>
    step(async () => {
      setStatus({ text: "", failure: false });
      let removed = false;
      try {
        await broker.confirmSignInMethodRemoval(accepted.method);
        removed = true;
        setStatus({ text: REMOVED, failure: false });
      } catch {
        setStatus({ text: CONFIRM_FAILED, failure: true });
      } finally {
        setReview(null);
        setMethods(null);
      }
      if (!removed) return;
      // The removed method leaves the list above at once: the methods are
      // read again for it, so no stale "Connected" stands there until
      // "Refresh methods". The panel itself keeps its loaded methods dropped.
      try {
        const loaded = readAnswer(await broker.signInMethods(), readSignInMethods, LOAD_FAILED);
        update({ signInMethods: loaded });
      } catch {
        // The removal stands; "Refresh methods" reads them again.
      }
    });

  const close = () =>
    step(async () => {
      try {
        await broker.cancelSignInMethodRemoval();
        closed.current = true;
        onClosed();
      } catch {
        setStatus({ text: CLOSE_FAILED, failure: true });
      }
    });

  const connected = methods?.methods.filter((method) => method.state === "connected") ?? [];

  return (
    <div className="removal-panel" data-testid="method-removal-panel">
      <h3>Keep access through this computer</h3>
      <p>Removing a method does not delete your account, move private keys or sign out existing sessions.</p>
      {review !== null ? (
        <div className="removal-review" data-testid="removal-review">
          <h4>Remove {review.label}?</h4>
          <p>
            This computer keeps its installation-key access. If you lose it, you will need another independently
            usable sign-in or recovery method.
          </p>
          <button type="button" disabled={busy} onClick={() => void confirm(review)}>
            Confirm removal of {review.label}
          </button>
        </div>
      ) : methods !== null ? (
        connected.length > 0 ? (
          <div className="task-buttons">
            {connected.map((method) => (
              <button
                key={method.id}
                type="button"
                className="secondary"
                disabled={busy}
                onClick={() => void startReview(method)}
              >
                Review removal of {method.label}
              </button>
            ))}
          </div>
        ) : (
          <p>No connected external methods to remove.</p>
        )
      ) : null}
      <div className="task-buttons">
        <button type="button" className="secondary" disabled={busy} onClick={() => void load()}>
          Refresh methods
        </button>
        <button type="button" className="secondary" disabled={busy} onClick={() => void close()}>
          {review !== null ? "Keep this method" : "Close"}
        </button>
      </div>
      <p
        className={status.failure ? "section-status error" : "section-status"}
        role={status.failure ? "alert" : "status"}
        data-testid="removal-status"
      >
        {status.text}
      </p>
    </div>
  );
}
