// The recovery center: the four recovery tasks of this desktop, writing an
// encrypted backup of every portable key into the backups folder, and
// restoring one merge-only after the person reviewed its effects. The
// passphrase lives only in the fields and is forgotten after each use.

import { useState } from "react";
import { readAnswer } from "../records/check";
import { readBackupFiles, readPortableKeys } from "../records/shell";
import { ActionResult } from "../shell/ActionResult";
import { runPlacedAction, useShell } from "../shell/context";
import { ListFailure } from "./PortableKeysSection";
import "./keys.css";

export const RECOVERY_TASKS = [
  {
    id: "local-offline-backup",
    title: "Local offline backup",
    status: "available",
    surface: "Desktop primary",
    detail:
      "Save a passphrase-derived AES-256-GCM envelope from this desktop. Plaintext bundle files are rejected, and the passphrase must be stored separately.",
  },
  {
    id: "native-key-transfer",
    title: "Encrypted transfer between Keystead hosts",
    status: "available",
    surface: "Shared native",
    detail:
      "Transfer uses a recipient-bound invitation, Actor-authorized source, signed encrypted envelope, final code, merge-only import, and one-use receipt. Plaintext and carrier-only paths remain blocked. Windows current-user custody is not enabled.",
  },
  {
    id: "continuity-restore",
    title: "Continuity and Backup restore",
    status: "partial",
    surface: "Desktop primary",
    detail:
      "Restore materialization is covered in Proofyard, but the production desktop restore flow still needs cross-OS custody evidence.",
  },
  {
    id: "runtime-broker",
    title: "Runtime recovery handoff",
    status: "source_complete",
    surface: "Runtime broker",
    detail: "Chatterly and future runtime apps receive actor-owned result references, not Keystead key material.",
  },
] as const;

const MIN_PASSPHRASE = 12;

interface RestorePreview {
  bundleId: string;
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

function readPreview(value: unknown): RestorePreview {
  const o = object(value, "Backup restore preview");
  const summary = object(o.summary, "Backup restore preview");
  const acknowledgements = o.requiredAcknowledgements;
  if (
    typeof o.bundleId !== "string" ||
    typeof o.comparisonHash !== "string" ||
    typeof o.confirmationText !== "string" ||
    !Array.isArray(acknowledgements) ||
    !acknowledgements.every((a) => typeof a === "string")
  ) {
    throw new Error("Backup restore preview is invalid");
  }
  return {
    bundleId: o.bundleId,
    descriptor: object(o.descriptor, "Backup restore preview"),
    comparisonHash: o.comparisonHash,
    requiredAcknowledgements: acknowledgements as string[],
    confirmationText: o.confirmationText,
    summary: {
      addCount: Number(summary.addCount),
      alreadyPresentCount: Number(summary.alreadyPresentCount),
      conflictCount: Number(summary.conflictCount),
    },
  };
}

export function RecoveryCenterSection() {
  const api = useShell();
  const keys = api.state.portableKeys;
  const files = api.state.backupFiles;
  const [busy, setBusy] = useState(false);
  const [passphrase, setPassphrase] = useState("");
  const [confirmPassphrase, setConfirmPassphrase] = useState("");
  const [understood, setUnderstood] = useState(false);
  const [restorePassphrase, setRestorePassphrase] = useState("");
  const [preview, setPreview] = useState<RestorePreview | null>(null);
  const [reviewed, setReviewed] = useState(false);
  const [restoreText, setRestoreText] = useState("");

  const canBackUp =
    keys.length > 0 && understood && passphrase.length >= MIN_PASSPHRASE && passphrase === confirmPassphrase;

  // One action at a time; its result shows at `place`, beside its button,
  // and in the shell's lines. The sentence a success says, when it says one.
  async function act(place: string, action: () => Promise<string | undefined>) {
    if (busy) return;
    setBusy(true);
    try {
      await runPlacedAction(api, place, action, (said) => said ?? "");
    } finally {
      setBusy(false);
    }
  }

  const backUp = () =>
    act("recovery-backup", async () => {
      if (passphrase !== confirmPassphrase) throw new Error("Backup passphrases do not match");
      const receipt = object(
        await api.broker.portableKeyExportBackupFile(
          keys.map((k) => k.keyRef),
          false,
          understood,
          passphrase,
        ),
        "Backup receipt",
      );
      const saved = `Saved ${String(receipt.keyCount)} key(s) to ${String(receipt.filePath)}.`;
      setPassphrase("");
      setConfirmPassphrase("");
      setUnderstood(false);
      api.update({
        backupFiles: readAnswer(await api.broker.portableKeyListBackupFiles(), readBackupFiles, "Backup list is invalid"),
        backupFilesFailure: "",
      });
      return saved;
    });

  const review = (bundleId: string) =>
    act("recovery-restore", async () => {
      setPreview(readPreview(await api.broker.portableKeyBackupFileImportPreview(bundleId, restorePassphrase)));
      setReviewed(false);
      setRestoreText("");
      return undefined;
    });

  const restore = () =>
    act("recovery-restore", async () => {
      if (preview === null) throw new Error("Preview a local backup before restoring it");
      const receipt = object(
        await api.broker.portableKeyImportBackupFile(
          preview.bundleId,
          restorePassphrase,
          preview.descriptor,
          preview.comparisonHash,
          reviewed ? preview.requiredAcknowledgements : [],
          restoreText,
        ),
        "Restore receipt",
      );
      const added = Array.isArray(receipt.addedKeyRefs) ? receipt.addedKeyRefs.length : 0;
      const skipped = Array.isArray(receipt.skippedKeyRefs) ? receipt.skippedKeyRefs.length : 0;
      const restored = `Restored ${added} key(s); skipped ${skipped}. Receipt ${String(receipt.receiptId)}.`;
      setPreview(null);
      setRestoreText("");
      setReviewed(false);
      setRestorePassphrase("");
      api.update({
        portableKeys: readAnswer(await api.broker.portableKeyInventory(), readPortableKeys, "Portable key inventory is invalid"),
        portableKeysFailure: "",
      });
      return restored;
    });

  return (
    <section className="card recovery-center" aria-labelledby="recovery-center-title" data-testid="recovery-center">
      <p className="eyebrow">DESKTOP RECOVERY CENTER</p>
      <h2 id="recovery-center-title">
        Local backup and restore control
        <span className="key-count" data-testid="recovery-key-count">
          {api.state.portableKeysFailure === "" ? keys.length : "?"}
        </span>
      </h2>
      <p>
        Desktop is the right place for full local/offline backup review. Phones still support guided key transfer
        and recovery, but this larger surface owns the power-user file-oriented flow.
      </p>
      <ul className="recovery-tasks">
        {RECOVERY_TASKS.map((task) => (
          <li key={task.id} className="recovery-task" data-task={task.id}>
            <div className="recovery-task-head">
              <h3>{task.title}</h3>
              <span className="task-status" data-status={task.status}>
                {task.status}
              </span>
            </div>
            <p className="task-surface">{task.surface}</p>
            <p>{task.detail}</p>
            {task.id === "local-offline-backup" ? (
              <div data-testid="backup-task">
                <div className="key-form">
                  <label>
                    Backup passphrase
                    <input
                      type="password"
                      autoComplete="new-password"
                      value={passphrase}
                      onChange={(e) => setPassphrase(e.target.value)}
                    />
                  </label>
                  <label>
                    Confirm backup passphrase
                    <input
                      type="password"
                      autoComplete="new-password"
                      value={confirmPassphrase}
                      onChange={(e) => setConfirmPassphrase(e.target.value)}
                    />
                  </label>
                </div>
                <p className="fine-print">
                  Use at least 12 characters. Store this passphrase separately from the encrypted backup file.
                </p>
                <label className="key-check">
                  <input type="checkbox" checked={understood} onChange={(e) => setUnderstood(e.target.checked)} />
                  I understand this creates an encrypted user-held backup that contains selected private key material.
                </label>
                <div className="key-actions">
                  <button type="button" disabled={busy || !canBackUp} onClick={() => void backUp()}>
                    Create encrypted local backup bundle
                  </button>
                </div>
                <ActionResult place="recovery-backup" />
              </div>
            ) : null}
            {task.id === "continuity-restore" ? (
              <div data-testid="restore-task">
                <label className="key-field">
                  Backup passphrase to restore
                  <input
                    type="password"
                    autoComplete="current-password"
                    value={restorePassphrase}
                    onChange={(e) => setRestorePassphrase(e.target.value)}
                  />
                </label>
                {api.state.backupFilesFailure !== "" ? (
                  <ListFailure
                    what="The backup files on this computer could not be listed"
                    sentence={api.state.backupFilesFailure}
                  />
                ) : files.length === 0 ? (
                  <p>No local backup files found yet.</p>
                ) : (
                  <ul className="backup-files">
                    {files.map((file) => (
                      <li key={file.bundleId} className="backup-file" data-bundle={file.bundleId}>
                        <span>
                          <strong>{file.bundleId}</strong>
                          <br />
                          {`${file.keyCount} key(s) · ${file.includesSeed ? "includes seed" : "keys only"}`}
                          <br />
                          {file.createdAt}
                        </span>
                        <button
                          type="button"
                          className="secondary"
                          disabled={busy || restorePassphrase.length < MIN_PASSPHRASE}
                          onClick={() => void review(file.bundleId)}
                        >
                          Review restore
                        </button>
                      </li>
                    ))}
                  </ul>
                )}
                {preview !== null ? (
                  <div data-testid="restore-preview">
                    <p>{`${preview.summary.addCount} add, ${preview.summary.alreadyPresentCount} already present, ${preview.summary.conflictCount} conflict.`}</p>
                    <label className="key-check">
                      <input type="checkbox" checked={reviewed} onChange={(e) => setReviewed(e.target.checked)} />
                      I reviewed every add, preserve, and conflict effect. Existing private material will not be
                      overwritten.
                    </label>
                    <p>{`Type ${preview.confirmationText} to restore without overwriting existing keys.`}</p>
                    <label className="key-field">
                      Local backup restore confirmation text
                      <input autoComplete="off" value={restoreText} onChange={(e) => setRestoreText(e.target.value)} />
                    </label>
                    <div className="key-actions">
                      <button
                        type="button"
                        disabled={busy || !reviewed || restoreText !== preview.confirmationText}
                        onClick={() => void restore()}
                      >
                        Restore merge-only
                      </button>
                    </div>
                  </div>
                ) : null}
                <ActionResult place="recovery-restore" />
              </div>
            ) : null}
          </li>
        ))}
      </ul>
    </section>
  );
}
