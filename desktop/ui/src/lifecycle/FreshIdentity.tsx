// Starting fresh on this computer: the typed confirmation that begins the
// cutover, where a recorded operation stands, and the resume of one that
// stopped. An operation whose seven-day window passed unfinished can no
// longer be written or resumed; it is offered only the abandonment, which the
// backend checks with the account service before anything is removed.

import { useState } from "react";
import { readAnswer } from "../records/check";
import { INVALID, readFreshIdentity } from "../records/shell";
import { runAction, useShell } from "../shell/context";
import { spacedWord } from "../shell/navigation";
import { PersonTime } from "../shell/PersonTime";
import {
  ABANDON_EXPIRED_PHRASE,
  INVALID_ABANDONMENT,
  START_FRESH_PHRASE,
  freshIdentityExpired,
  readFreshIdentityAbandonment,
} from "./freshIdentity";

export function FreshIdentitySection() {
  const { broker, state, update, refresh, setErrorText } = useShell();
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [abandoned, setAbandoned] = useState<string | null>(null);
  const status = state.freshIdentity;

  const reloadStatus = async () => {
    try {
      const current = await broker.freshIdentityStatus();
      update({ freshIdentity: current === null ? null : readAnswer(current, readFreshIdentity, INVALID.freshIdentity) });
    } catch {
      // The error text already says what failed; the last status stays.
    }
  };
  const begin = async () => {
    setBusy(true);
    setAbandoned(null);
    const result = await runAction(setErrorText, async () =>
      readAnswer(await broker.beginFreshIdentity(typed), readFreshIdentity, INVALID.freshIdentity),
    );
    // The phrase confirmed this one press, whatever came of it: a start that
    // stopped part-way must leave neither the start nor the abandonment
    // typed for a later press.
    setTyped("");
    if (result !== undefined) {
      update({ freshIdentity: result });
      await refresh();
    } else {
      await reloadStatus();
    }
    setBusy(false);
  };
  const resume = async () => {
    setBusy(true);
    const result = await runAction(setErrorText, async () =>
      readAnswer(await broker.resumeFreshIdentity(), readFreshIdentity, INVALID.freshIdentity),
    );
    if (result !== undefined) update({ freshIdentity: result });
    await refresh();
    setBusy(false);
  };
  const abandon = async () => {
    setBusy(true);
    const result = await runAction(setErrorText, async () =>
      readAnswer(await broker.abandonExpiredFreshIdentity(typed), readFreshIdentityAbandonment, INVALID_ABANDONMENT),
    );
    if (result !== undefined) {
      setTyped("");
      setAbandoned(
        result.oldAccessClosed
          ? "The expired operation was abandoned. Its closure of this computer's old access had completed; connect an account again."
          : "The expired operation was abandoned. This computer's old access was not closed.",
      );
      update({ freshIdentity: null });
      await refresh();
    }
    setBusy(false);
  };

  const expired = status !== null && freshIdentityExpired(status, Date.now());
  return (
    <section
      className="card"
      data-testid="fresh-identity"
      data-status={status?.status ?? "none"}
      aria-labelledby="fresh-identity-title"
    >
      <p className="eyebrow">DEVICE LIFECYCLE</p>
      <h2 id="fresh-identity-title">Start fresh on this computer</h2>
      <p>
        Create a new device-native principal and one-member Account Space, establish protected Keystead custody, then
        close this computer's old access. Nothing is merged, and no owned data or private key is copied.
      </p>
      {abandoned !== null ? <p data-testid="fresh-identity-abandoned">{abandoned}</p> : null}
      {status === null ? (
        <>
          <p>
            This is a security cutover, not account unlinking. Other devices keep the old account and its data. This
            computer receives a genuinely new identity; the operation does not promise anonymity or erase old history
            and prior correlations.
          </p>
          <p>Type {START_FRESH_PHRASE}.</p>
          <label className="gate-field">
            Fresh identity confirmation
            <input value={typed} onChange={(event) => setTyped(event.target.value)} />
          </label>
          <button type="button" disabled={busy || typed !== START_FRESH_PHRASE} onClick={() => void begin()}>
            {busy ? "Preparing protected identity…" : "Start fresh without copying data"}
          </button>
        </>
      ) : (
        <>
          <p data-testid="fresh-identity-state">
            {spacedWord(status.status)} · {spacedWord(status.checkpoint)}
          </p>
          <p>
            The protected recovery journal expires <PersonTime value={status.expiresAt} />. It contains principal
            digests only, never sessions or private keys.
          </p>
          {expired ? (
            <>
              <p className="error">
                This operation's seven-day window has passed, so it can no longer be continued. Abandoning it asks the
                account service what was done first; it is refused once the fresh identity is active.
              </p>
              <p>Type {ABANDON_EXPIRED_PHRASE}.</p>
              <label className="gate-field">
                Expired fresh identity confirmation
                <input value={typed} onChange={(event) => setTyped(event.target.value)} />
              </label>
              <button type="button" disabled={busy || typed !== ABANDON_EXPIRED_PHRASE} onClick={() => void abandon()}>
                {busy ? "Abandoning…" : "Abandon expired operation"}
              </button>
            </>
          ) : null}
          {!expired && status.status === "needs_intervention" ? (
            <>
              <p className="error">
                The last safe checkpoint was preserved ({spacedWord(status.attentionReason)}). Review the error above,
                keep the original device available when possible, and resume this exact operation.
              </p>
              <button type="button" disabled={busy} onClick={() => void resume()}>
                {busy ? "Resuming…" : "Resume protected cutover"}
              </button>
            </>
          ) : null}
          {!expired && status.status === "pending" && status.checkpoint !== "old_access_closed" ? (
            <button type="button" disabled={busy} onClick={() => void resume()}>
              {busy ? "Continuing…" : "Continue protected cutover"}
            </button>
          ) : null}
          {status.status === "completed" ? (
            <p>
              The candidate is active and the old local credential has been erased. Refreshing clears the completed
              recovery journal.
            </p>
          ) : null}
        </>
      )}
    </section>
  );
}
