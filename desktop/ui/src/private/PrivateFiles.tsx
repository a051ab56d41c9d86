// Private Chatterly files: the review of a pending carrier (opened only
// after the person types the exact confirmation), the report of the last
// file opened, and the registration of this device as a recipient. The
// content key and the plaintext stay in the native program; the page sees
// only names, sizes and the path written.

import { useState } from "react";
import { readAnswer } from "../records/check";
import { INVALID } from "../records/shell";
import { runAction, useShell } from "../shell/context";
import {
  privateFileConfirmation,
  readOpenedPrivateFile,
  readPrivateObjectRecipient,
  registeredLine,
  setLastOpened,
  useLastOpened,
  type PrivateObjectRecipient,
} from "./privateFiles";

export function PrivateFileReview() {
  const { broker, state, update, setErrorText } = useShell();
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const review = state.privateObject;
  if (review === null) return null;
  const required = privateFileConfirmation(review.attachmentManifestId);

  const open = async () => {
    if (busy || typed !== required) return;
    setBusy(true);
    const answer = await runAction(setErrorText, async () =>
      readAnswer(await broker.decryptPendingPrivateObject(typed), readOpenedPrivateFile, INVALID.privateObject),
    );
    setBusy(false);
    if (answer !== undefined) {
      setLastOpened(answer);
      setTyped("");
      update({ privateObject: null });
    }
  };

  const cancel = async () => {
    const answer = await runAction(setErrorText, async () => {
      await broker.cancelPendingPrivateObject();
      return true;
    });
    if (answer !== undefined) {
      setTyped("");
      update({ privateObject: null });
    }
  };

  return (
    <section className="card private-file" aria-labelledby="private-file-title" data-testid="private-file-review">
      <p className="eyebrow">PRIVATE CHATTERLY FILE</p>
      <h2 id="private-file-title">Open {review.originalFilename}?</h2>
      <p>
        The encrypted carrier will be decrypted inside native Quillmarsh. The browser never receives the content key
        or plaintext.
      </p>
      <dl>
        <dt>Type</dt>
        <dd>{review.contentType}</dd>
        <dt>Size</dt>
        <dd>{review.originalSize} bytes</dd>
        <dt>Recipient</dt>
        <dd>{review.recipientKeyRef}</dd>
        <dt>Saved to</dt>
        <dd data-testid="private-file-output-path">{review.outputPath}</dd>
      </dl>
      <label className="gate-field">
        <span>Type {required}</span>
        <input
          aria-label="Private file confirmation"
          value={typed}
          autoComplete="off"
          spellCheck={false}
          onChange={(event) => setTyped(event.target.value)}
        />
      </label>
      <div className="request-actions">
        <button type="button" disabled={busy || typed !== required} onClick={() => void open()}>
          {busy ? "Opening…" : "Decrypt and save"}
        </button>
        <button type="button" className="secondary" disabled={busy} onClick={() => void cancel()}>
          Cancel
        </button>
      </div>
    </section>
  );
}

export function OpenedPrivateFileNotice() {
  const opened = useLastOpened();
  if (opened === null) return null;
  return (
    <p className="status-text" role="status" data-testid="opened-private-file">
      Saved {opened.originalFilename} to {opened.outputPath}. The decrypted bytes were never returned to the web
      surface.
    </p>
  );
}

export function PrivateFilesSection() {
  const { broker, setErrorText } = useShell();
  const [busy, setBusy] = useState(false);
  const [recipient, setRecipient] = useState<PrivateObjectRecipient | null>(null);

  const enable = async () => {
    if (busy) return;
    setBusy(true);
    const answer = await runAction(setErrorText, async () =>
      readAnswer(await broker.privateObjectRecipient(), readPrivateObjectRecipient, INVALID.privateObject),
    );
    setBusy(false);
    if (answer !== undefined) setRecipient(answer);
  };

  return (
    <section className="card" aria-labelledby="private-files-title" data-testid="private-files">
      <h2 id="private-files-title">Private Chatterly files</h2>
      <p>Register this device as a non-exportable recipient for your active personas.</p>
      <p className="fine-print">
        Actor receives only the public recipient key. Decryption still requires this installed Quillmarsh host and
        local approval.
      </p>
      <button type="button" disabled={busy} onClick={() => void enable()}>
        Enable private files on this device
      </button>
      {recipient !== null ? (
        <p role="status" data-testid="private-files-recipient">
          {registeredLine(recipient)}
        </p>
      ) : null}
    </section>
  );
}
