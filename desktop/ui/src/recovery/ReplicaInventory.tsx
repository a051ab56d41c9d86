// The prepared-copy inventory of one target preparation record: the person
// names a historical copy prepared in Home (its descriptor and manifest
// digests and checkpoint), and the native host answers what that copy holds.
// Nothing is prepared or restored here; an answer that does not check, or
// that claims a restore, is never shown.

import { useRef, useState } from "react";
import { useShell } from "../shell/context";
import {
  inventorySelectionIsValid,
  readInventory,
  type Inventory,
  type InventorySelection,
  type PreparationRecord,
} from "./replicaRecords";

const TEXT = {
  intro:
    "Prepare the historical copy in Home first. Enter its descriptor digest, manifest digest and checkpoint below. This advanced inspection does not prepare or restore data.",
  checking: "Checking the selected copy against retained enrollment evidence.",
  caveats:
    "Dependencies and current permissions are not confirmed by this inventory. Deletion markers have not been applied. Data never replicated is not included; missing data may be unknown.",
  noRestore: "No restore has been authorized or performed. This does not establish failover readiness.",
  failed: "Inventory unavailable or denied. Check the prepared-copy selection and native account. No data was restored.",
};

export function ReplicaInventory({
  record,
  runtimeFamilyId,
  runtimeNetworkLaneId,
}: {
  record: PreparationRecord;
  runtimeFamilyId: string;
  runtimeNetworkLaneId: string;
}) {
  const api = useShell();
  const account = api.state.signer?.deviceAccountId ?? "";
  const [descriptor, setDescriptor] = useState("");
  const [manifest, setManifest] = useState("");
  const [checkpoint, setCheckpoint] = useState("");
  const [busy, setBusy] = useState(false);
  const [inventory, setInventory] = useState<Inventory | null>(null);
  const [failed, setFailed] = useState(false);
  const generation = useRef(0);

  const selection: InventorySelection | null = /^[1-9][0-9]{0,15}$/.test(checkpoint)
    ? {
        expectedDeviceAccount: account,
        runtimeFamilyId,
        runtimeNetworkLaneId,
        operation: record.operation,
        descriptorDigest: descriptor,
        manifestDigest: manifest,
        throughSequence: Number(checkpoint),
      }
    : null;
  const valid = selection !== null && inventorySelectionIsValid(selection);

  // Editing any field drops what was shown.
  const edit = (apply: () => void) => {
    generation.current += 1;
    apply();
    setInventory(null);
    setFailed(false);
  };

  async function review() {
    if (busy || !valid || selection === null) return;
    setBusy(true);
    setInventory(null);
    setFailed(false);
    const mine = ++generation.current;
    try {
      const answer = readInventory(await api.broker.nativeReplicaReconstructionReview({ ...selection }), selection);
      if (mine === generation.current) setInventory(answer);
    } catch {
      if (mine === generation.current) setFailed(true);
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="replica-inventory" data-testid="replica-inventory">
      <p className="replica-record-title">Inspect a prepared recovery copy</p>
      <p className="fine-print">{TEXT.intro}</p>
      <label className="gate-field">
        <span>Descriptor digest</span>
        <input value={descriptor} maxLength={71} onChange={(e) => edit(() => setDescriptor(e.target.value))} autoComplete="off" spellCheck={false} />
      </label>
      <label className="gate-field">
        <span>Manifest digest</span>
        <input value={manifest} maxLength={71} onChange={(e) => edit(() => setManifest(e.target.value))} autoComplete="off" spellCheck={false} />
      </label>
      <label className="gate-field">
        <span>Checkpoint sequence</span>
        <input value={checkpoint} maxLength={16} inputMode="numeric" onChange={(e) => edit(() => setCheckpoint(e.target.value))} autoComplete="off" />
      </label>
      <div className="task-buttons">
        <button type="button" className="secondary" disabled={busy || !valid} onClick={() => void review()}>
          Review recovery inventory
        </button>
      </div>
      {busy && <p className="fine-print">{TEXT.checking}</p>}
      {failed && <p className="error" data-testid="replica-inventory-failed">{TEXT.failed}</p>}
      {inventory !== null && (
        <div data-testid="replica-inventory-result">
          <p className="replica-record-title">Verified inventory, not restore approval</p>
          <p>Source: {inventory.sourceOrigin}</p>
          <p>Target: {inventory.targetOrigin}</p>
          <p>
            Checkpoint {inventory.checkpointSequence}: {inventory.records} retained records, {inventory.bytes} bytes.
          </p>
          <p>Manifest: {inventory.manifestDigest}</p>
          <p>Review: {inventory.reviewDigest}</p>
          <table>
            <caption>Prepared-copy contents</caption>
            <thead>
              <tr>
                <th scope="col">Data class</th>
                <th scope="col">Values</th>
                <th scope="col">Deletions</th>
              </tr>
            </thead>
            <tbody>
              {inventory.stores.map((entry) => (
                <tr key={entry.name}>
                  <td>{entry.name}</td>
                  <td>{entry.puts}</td>
                  <td>{entry.deletions}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <p>{TEXT.caveats}</p>
          <p>{TEXT.noRestore}</p>
        </div>
      )}
    </div>
  );
}
