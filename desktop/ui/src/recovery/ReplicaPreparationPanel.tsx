// Native replica preparation status: the explicit creation of the local
// preparation journals, and the preparation records of one runtime scope.
// Reading never creates journals. Where this system does not keep replica
// journals, every action fails, and the panel says so in the backend's own
// sentence beside its own; it never claims a replica, coverage or failover.

import { useEffect, useRef, useState } from "react";
import { useActionStatus, useShell } from "../shell/context";
import { ReplicaInventory } from "./ReplicaInventory";
import {
  isScopeIdentifier,
  JOURNAL_CONFIRMATION,
  platformRefusal,
  readPreparationStatus,
  shownLifecycle,
  type PreparationRecord,
  type Role,
} from "./replicaRecords";

const TEXT = {
  intro:
    "Preparation records only. This does not establish an active replica, backup coverage, or failover readiness. Enrollment, carrier exchange, and activation are not provided here.",
  setup: "Explicitly create local preparation journals. Status reads never create them, including after a failure.",
  setupDone: "Local journals initialized. Load status separately. No replica was enrolled or activated.",
  setupFailed:
    "Setup failed or was denied. Existing or partial journals were not reset; inspect status or arrange repair.",
  scopeRule: "Scope identifiers: 1-128 letters, digits, underscores, periods, colons, or hyphens.",
  loaded: "Status loaded.",
  refreshed: "Preparation receipt status refreshed.",
  statusFailed: "Status unavailable or denied. Check the native host and scope. Reading never initializes journals.",
  none: "No preparation records in this scope. This is not evidence of backup coverage.",
};

interface Message {
  text: string;
  error: boolean;
  /** The backend's own refusal sentence, when it is one of the system's fixed ones. */
  refusal: string | null;
}

const nowSeconds = () => Math.floor(Date.now() / 1000);

export function ReplicaPreparationPanel() {
  const api = useShell();
  const [typed, setTyped] = useState("");
  // Its own outcomes, stale once a later action starts elsewhere.
  const [setupMessage, setSetupMessage] = useActionStatus<Message>();
  const [role, setRole] = useState<Role>("source");
  const [family, setFamily] = useState("");
  const [lane, setLane] = useState("");
  const [records, setRecords] = useState<PreparationRecord[] | null>(null);
  const [message, setMessage] = useActionStatus<Message>();
  const [busy, setBusy] = useState(false);
  const [now, setNow] = useState(nowSeconds);
  const generation = useRef(0);

  const scopeFamily = family.trim();
  const scopeLane = lane.trim();
  const scopeValid = isScopeIdentifier(scopeFamily) && isScopeIdentifier(scopeLane);

  // A prepared record's shown state changes when it expires: look once a second.
  const ticking = records?.some((r) => r.lifecycle === "prepared" && r.expiresAt > now) ?? false;
  useEffect(() => {
    if (!ticking) return;
    const timer = window.setInterval(() => setNow(nowSeconds()), 1000);
    return () => window.clearInterval(timer);
  }, [ticking]);

  function changeScope(apply: () => void) {
    generation.current += 1;
    apply();
    setRecords(null);
    setMessage(null);
  }

  async function initialize() {
    if (busy || typed !== JOURNAL_CONFIRMATION) return;
    setBusy(true);
    const mine = ++generation.current;
    try {
      await api.broker.initializeNativeReplicaJournals(typed);
      if (mine === generation.current) setSetupMessage({ text: TEXT.setupDone, error: false, refusal: null });
    } catch (failure) {
      if (mine === generation.current) setSetupMessage({ text: TEXT.setupFailed, error: true, refusal: platformRefusal(failure) });
    } finally {
      setTyped("");
      setBusy(false);
    }
  }

  async function load(refreshOperation?: string) {
    if (busy || !scopeValid) return;
    setBusy(true);
    const mine = ++generation.current;
    try {
      const answer = await api.broker.nativeReplicaPreparationStatus(role, scopeFamily, scopeLane, refreshOperation);
      const read = readPreparationStatus(answer, role);
      if (mine !== generation.current) return;
      setNow(nowSeconds());
      setRecords(read);
      setMessage({ text: refreshOperation === undefined ? TEXT.loaded : TEXT.refreshed, error: false, refusal: null });
    } catch (failure) {
      if (mine !== generation.current) return;
      setRecords(null);
      setMessage({ text: TEXT.statusFailed, error: true, refusal: platformRefusal(failure) });
    } finally {
      setBusy(false);
    }
  }

  return (
    <section className="card replica-panel" data-testid="replica-preparation">
      <p className="eyebrow">RECOVERY PREPARATION</p>
      <h2>Native replica preparation status</h2>
      <p>{TEXT.intro}</p>

      <h3>Initial local setup</h3>
      <p>{TEXT.setup}</p>
      <p>Type {JOURNAL_CONFIRMATION}.</p>
      <label className="gate-field">
        <span>Local journal setup confirmation</span>
        <input value={typed} onChange={(e) => setTyped(e.target.value)} autoComplete="off" spellCheck={false} />
      </label>
      <div className="task-buttons">
        <button type="button" disabled={busy || typed !== JOURNAL_CONFIRMATION} onClick={() => void initialize()}>
          Initialize local journals
        </button>
      </div>
      {setupMessage && <Outcome message={setupMessage} testId="replica-setup-outcome" />}

      <h3>Inspect a runtime scope</h3>
      <label className="gate-field">
        <span>Local role</span>
        <select value={role} onChange={(e) => changeScope(() => setRole(e.target.value as Role))}>
          <option value="source">Source</option>
          <option value="target">Target</option>
        </select>
      </label>
      <label className="gate-field">
        <span>Runtime family</span>
        <input value={family} onChange={(e) => changeScope(() => setFamily(e.target.value))} autoComplete="off" spellCheck={false} />
      </label>
      <label className="gate-field">
        <span>Runtime lane</span>
        <input value={lane} onChange={(e) => changeScope(() => setLane(e.target.value))} autoComplete="off" spellCheck={false} />
      </label>
      <p className="fine-print">{TEXT.scopeRule}</p>
      <div className="task-buttons">
        <button type="button" className="secondary" disabled={busy || !scopeValid} onClick={() => void load()}>
          Load preparation status
        </button>
      </div>
      {message && <Outcome message={message} testId="replica-status-outcome" />}

      {records !== null && records.length === 0 && <p>{TEXT.none}</p>}
      {records !== null && records.length > 0 && (
        <ol className="replica-records" data-testid="replica-preparation-records">
          {records.map((record, i) => (
            <li key={record.operation}>
              <p className="replica-record-title">Preparation {i + 1}</p>
              <p>{shownLifecycle(record, now)}. Not evidence of activation.</p>
              <p>Recorded expiry: {new Date(record.expiresAt * 1000).toISOString()}</p>
              <button type="button" className="secondary" disabled={busy} onClick={() => void load(record.operation)}>
                Refresh receipt status
              </button>
              {record.localRole === "target" && (
                <ReplicaInventory record={record} runtimeFamilyId={scopeFamily} runtimeNetworkLaneId={scopeLane} />
              )}
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

export function Outcome({ message, testId }: { message: Message; testId: string }) {
  return (
    <div className={message.error ? "replica-outcome error" : "replica-outcome status"} role="status" data-testid={testId}>
      <p>{message.text}</p>
      {message.refusal !== null && <p className="replica-refusal">{message.refusal}</p>}
    </div>
  );
}

export type { Message };
