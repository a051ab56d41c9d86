// Direct device transfer: the target creates a one-use recipient and shows
// its invitation; the source checks the comparison code, has the Actor
// service authorize it and seals the selected keys for that recipient; the
// target reviews and imports merge-only; the source verifies the receipt.
// The page holds only codes, carrier frames, counts and the receipt text.

import { useState } from "react";
import { errorText } from "../bridge";
import { readAnswer } from "../records/check";
import { readPortableKeys } from "../records/shell";
import { ActionResult } from "../shell/ActionResult";
import { runPlacedAction, useShell } from "../shell/context";
import { FrameCarrier, parseCarrierFrames } from "./FrameCarrier";
import { PersonTime } from "../shell/PersonTime";
import "./keys.css";

const SOURCE_PHRASE = "I VERIFIED THE TARGET IMPORT";

interface Invitation {
  comparisonCode: string;
  expiresAt: string;
  invitationFrames: unknown[];
}
interface Offer {
  sourceReceiptId: string;
  transferCode: string;
  expiresAt: string;
  envelopeFrames: unknown[];
}
interface Preview {
  replicationId: string;
  envelopeSha256: string;
  descriptor: Record<string, unknown>;
  comparisonHash: string;
  requiredAcknowledgements: string[];
  confirmationText: string;
  summary: { addCount: number; alreadyPresentCount: number; conflictCount: number };
}

function object(value: unknown, what: string): Record<string, unknown> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw new Error(`${what} is invalid`);
  return value as Record<string, unknown>;
}

function texts(value: unknown, what: string): string[] {
  if (!Array.isArray(value) || !value.every((v) => typeof v === "string")) throw new Error(`${what} is invalid`);
  return value as string[];
}

function readInvitation(value: unknown): Invitation {
  const o = object(value, "Device transfer invitation");
  if (typeof o.comparisonCode !== "string" || typeof o.expiresAt !== "string" || !Array.isArray(o.invitationFrames)) {
    throw new Error("Device transfer invitation is invalid");
  }
  return { comparisonCode: o.comparisonCode, expiresAt: o.expiresAt, invitationFrames: o.invitationFrames };
}

function readOffer(value: unknown): Offer {
  const o = object(value, "Device transfer");
  if (
    typeof o.sourceReceiptId !== "string" ||
    typeof o.transferCode !== "string" ||
    typeof o.expiresAt !== "string" ||
    !Array.isArray(o.envelopeFrames)
  ) {
    throw new Error("Device transfer is invalid");
  }
  return {
    sourceReceiptId: o.sourceReceiptId,
    transferCode: o.transferCode,
    expiresAt: o.expiresAt,
    envelopeFrames: o.envelopeFrames,
  };
}

function readPreview(value: unknown): Preview {
  const o = object(value, "Device transfer preview");
  const c = object(o.comparison, "Device transfer preview");
  const s = object(c.summary, "Device transfer preview");
  if (
    typeof o.replicationId !== "string" ||
    typeof o.envelopeSha256 !== "string" ||
    typeof c.comparisonHash !== "string" ||
    typeof c.confirmationText !== "string"
  ) {
    throw new Error("Device transfer preview is invalid");
  }
  return {
    replicationId: o.replicationId,
    envelopeSha256: o.envelopeSha256,
    descriptor: object(c.descriptor, "Device transfer preview"),
    comparisonHash: c.comparisonHash,
    requiredAcknowledgements: texts(c.requiredAcknowledgements, "Device transfer preview"),
    confirmationText: c.confirmationText,
    summary: {
      addCount: Number(s.addCount),
      alreadyPresentCount: Number(s.alreadyPresentCount),
      conflictCount: Number(s.conflictCount),
    },
  };
}

// The backend's refusal of a second recipient while one is active.
const RECIPIENT_ACTIVE = "another device transfer invitation is already active";

const sixDigits = (v: string) => v.replace(/[^0-9]/g, "").slice(0, 6);

export function DeviceTransferSection() {
  const api = useShell();
  const keys = api.state.portableKeys;
  const [busy, setBusy] = useState(false);
  const [invitation, setInvitation] = useState<Invitation | null>(null);
  const [invitationText, setInvitationText] = useState("");
  const [sourceCode, setSourceCode] = useState("");
  const [authorized, setAuthorized] = useState(false);
  const [offer, setOffer] = useState<Offer | null>(null);
  const [envelopeText, setEnvelopeText] = useState("");
  const [targetComparison, setTargetComparison] = useState("");
  const [targetTransfer, setTargetTransfer] = useState("");
  const [preview, setPreview] = useState<Preview | null>(null);
  const [reviewed, setReviewed] = useState(false);
  const [importText, setImportText] = useState("");
  const [receiptJson, setReceiptJson] = useState("");
  const [receiptText, setReceiptText] = useState("");
  const [sourcePhrase, setSourcePhrase] = useState("");
  // Whether this device holds a one-use recipient to erase: one it began
  // here, or one a begin was refused for because it is already active (made
  // before the page was reloaded).
  const [recipientHeld, setRecipientHeld] = useState(false);

  // One action at a time; its result shows in its step, beside its button,
  // and in the shell's lines: the sentence a success says, when it says one.
  async function act(place: string, action: () => Promise<string | void>) {
    if (busy) return;
    setBusy(true);
    try {
      await runPlacedAction(api, place, action, (said) => said ?? "");
    } finally {
      setBusy(false);
    }
  }

  const begin = () =>
    act("transfer-invitation", async () => {
      try {
        setInvitation(readInvitation(await api.broker.portableKeyBeginReceiveTransfer()));
        setRecipientHeld(true);
      } catch (failure) {
        if (errorText(failure) === RECIPIENT_ACTIVE) setRecipientHeld(true);
        throw failure;
      }
    });
  const cancel = () =>
    act("transfer-invitation", async () => {
      await api.broker.portableKeyCancelReceiveTransfer();
      setInvitation(null);
      setPreview(null);
      setReceiptJson("");
      setRecipientHeld(false);
    });
  const create = () =>
    act("transfer-seal", async () => {
      const frames = parseCarrierFrames(invitationText);
      setOffer(
        readOffer(
          await api.broker.portableKeyCreateDeviceTransfer(
            frames,
            sourceCode,
            keys.map((k) => k.keyRef),
            false,
            authorized,
          ),
        ),
      );
    });
  const review = () =>
    act("transfer-review", async () => {
      const frames = parseCarrierFrames(envelopeText);
      setPreview(readPreview(await api.broker.portableKeyDeviceTransferImportPreview(frames, targetComparison, targetTransfer)));
      setRecipientHeld(true);
      setReviewed(false);
      setImportText("");
    });
  const importTransfer = () =>
    act("transfer-import", async () => {
      if (preview === null) throw new Error("Review the encrypted transfer before importing it");
      const frames = parseCarrierFrames(envelopeText);
      const view = object(
        await api.broker.portableKeyImportDeviceTransfer(
          frames,
          targetComparison,
          targetTransfer,
          preview.replicationId,
          preview.envelopeSha256,
          preview.descriptor,
          preview.comparisonHash,
          reviewed ? preview.requiredAcknowledgements : [],
          importText,
        ),
        "Device transfer import",
      );
      const receipt = object(view.receipt, "Device transfer import");
      const added = texts(receipt.addedKeyRefs, "Device transfer import").length;
      const skipped = texts(receipt.skippedKeyRefs, "Device transfer import").length;
      if (typeof view.receiptJson !== "string") throw new Error("Device transfer import is invalid");
      setReceiptJson(view.receiptJson);
      const imported = `Imported ${added} and preserved ${skipped} identical key(s). Copy the one-use receipt back to the source.`;
      setInvitation(null);
      setPreview(null);
      setRecipientHeld(false);
      api.update({
        portableKeys: readAnswer(await api.broker.portableKeyInventory(), readPortableKeys, "Portable key inventory is invalid"),
      });
      return imported;
    });
  const confirm = () =>
    act("transfer-verify", async () => {
      if (offer === null) throw new Error("Create a transfer on this device before confirming it");
      const result = object(
        await api.broker.portableKeyConfirmSourceTransfer(offer.sourceReceiptId, receiptText, sourcePhrase),
        "Source transfer confirmation",
      );
      if (result.confirmed !== true) return undefined;
      const verified = `Target import verified. Receipt ${String(result.receiptId)} is now consumed.`;
      return verified;
    });

  const conflict = preview !== null && preview.summary.conflictCount > 0;
  const canCreate = authorized && keys.length > 0 && sourceCode.length === 6 && invitationText.trim() !== "";
  const canImport = preview !== null && reviewed && importText === preview.confirmationText && !conflict;
  const canConfirm = offer !== null && receiptText.trim() !== "" && sourcePhrase === SOURCE_PHRASE;

  return (
    <section className="card device-transfer" aria-labelledby="device-transfer-title" data-testid="device-transfer">
      <p className="eyebrow">DIRECT DEVICE TRANSFER</p>
      <h2 id="device-transfer-title">Move portable keys with two visible codes</h2>
      <p>
        The target creates a one-use recipient. Actor Hub authorizes the active source Keystead host, and only signed
        authenticated ciphertext crosses QR or file carriers.
      </p>
      <ol className="transfer-steps">
        <li data-step="target-invitation">
          <h3>Create the invitation</h3>
          <p>
            No account or principal identifier is placed in the rendezvous. Compare the six digits on both devices
            before the source encrypts anything.
          </p>
          <div className="key-actions">
            <button type="button" disabled={busy} onClick={begin}>
              Begin receiving keys
            </button>
            <button type="button" className="secondary" disabled={busy || !recipientHeld} onClick={cancel}>
              Cancel and erase recipient
            </button>
          </div>
          <ActionResult place="transfer-invitation" />
          {invitation !== null ? (
            <div data-testid="transfer-invitation">
              <p className="transfer-code" data-testid="comparison-code">
                {invitation.comparisonCode}
              </p>
              <p>
                One use · expires <PersonTime value={invitation.expiresAt} />
              </p>
              <FrameCarrier label="Invitation carrier frames" frames={invitation.invitationFrames} />
            </div>
          ) : null}
        </li>
        <li data-step="source-seal">
          <h3>Authorize and seal</h3>
          <label className="gate-field">
            Paste invitation carrier frames
            <textarea value={invitationText} onChange={(e) => setInvitationText(e.target.value)} rows={4} />
          </label>
          <label className="gate-field">
            Comparison code
            <input inputMode="numeric" maxLength={6} value={sourceCode} onChange={(e) => setSourceCode(sixDigits(e.target.value))} />
          </label>
          <label className="check">
            <input type="checkbox" checked={authorized} onChange={(e) => setAuthorized(e.target.checked)} />
            {`I authorize transferring all ${keys.length} selected portable key(s). Payment and on-chain keys are high risk.`}
          </label>
          <button type="button" disabled={busy || !canCreate} onClick={create}>
            Create encrypted transfer
          </button>
          <ActionResult place="transfer-seal" />
          {offer !== null ? (
            <div data-testid="transfer-offer">
              <p className="transfer-code" data-testid="transfer-code">
                {offer.transferCode}
              </p>
              <p>
                Final code · expires <PersonTime value={offer.expiresAt} />
              </p>
              <FrameCarrier label="Encrypted transfer carrier frames" frames={offer.envelopeFrames} />
            </div>
          ) : null}
        </li>
        <li data-step="target-import">
          <h3>Review, then import merge-only</h3>
          <label className="gate-field">
            Paste encrypted transfer carrier frames
            <textarea value={envelopeText} onChange={(e) => setEnvelopeText(e.target.value)} rows={4} />
          </label>
          <label className="gate-field">
            Original comparison code
            <input inputMode="numeric" maxLength={6} value={targetComparison} onChange={(e) => setTargetComparison(sixDigits(e.target.value))} />
          </label>
          <label className="gate-field">
            Final transfer code
            <input inputMode="numeric" maxLength={6} value={targetTransfer} onChange={(e) => setTargetTransfer(sixDigits(e.target.value))} />
          </label>
          <button type="button" disabled={busy} onClick={review}>
            Review encrypted transfer
          </button>
          <ActionResult place="transfer-review" />
          {preview !== null ? (
            <div data-testid="transfer-preview">
              <p>{`${preview.summary.addCount} add, ${preview.summary.alreadyPresentCount} identical, ${preview.summary.conflictCount} conflict.`}</p>
              {conflict ? (
                <p className="error">Resolve conflicting key references before transfer; a conflict cannot count as a replica.</p>
              ) : null}
              <label className="check">
                <input type="checkbox" checked={reviewed} onChange={(e) => setReviewed(e.target.checked)} />
                I reviewed every effect. Existing private material will never be overwritten.
              </label>
              <label className="gate-field">
                {`Type ${preview.confirmationText}.`}
                <input aria-label="Device transfer import confirmation text" value={importText} onChange={(e) => setImportText(e.target.value)} />
              </label>
              <button type="button" disabled={busy || !canImport} onClick={importTransfer}>
                Import and consume recipient
              </button>
            </div>
          ) : null}
          {receiptJson !== "" ? (
            <label className="gate-field">
              Generated target import receipt
              <textarea readOnly value={receiptJson} rows={4} data-testid="target-receipt" />
            </label>
          ) : null}
          <ActionResult place="transfer-import" />
        </li>
        <li data-step="source-verify">
          <h3>Verify the target receipt</h3>
          <p>The source counts redundancy only after the target proves decryption and a no-overwrite import.</p>
          <label className="gate-field">
            Target import receipt
            <textarea value={receiptText} onChange={(e) => setReceiptText(e.target.value)} rows={4} />
          </label>
          <label className="gate-field">
            {`Type ${SOURCE_PHRASE}.`}
            <input aria-label="Source transfer confirmation text" value={sourcePhrase} onChange={(e) => setSourcePhrase(e.target.value)} />
          </label>
          <button type="button" disabled={busy || !canConfirm} onClick={confirm}>
            Confirm durable replica
          </button>
          <ActionResult place="transfer-verify" />
        </li>
      </ol>
    </section>
  );
}
