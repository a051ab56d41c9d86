// After a protected activation failed: the saved steps of an earlier run
// that can never finish (a saved activation made for another account or
// host key, or changed; a signer binding Actor will never confirm). Each is
// offered for discard only with the person's explicit confirmation, and the
// discard names the exact saved bytes that were shown, so a step that
// changed in between is kept. Only this panel's own sentences are shown.

import { useEffect, useRef, useState } from "react";
import { readAnswer } from "../records/check";
import { readHostEntries, type HostEntry } from "../records/hostEntries";
import { useShell } from "../shell/context";
import { operation } from "./SetupPanel";

const UNREADABLE = "saved entries unreadable";

const ENTRY_TEXT = {
  activation: {
    line: "A saved activation of this computer was made for another account or host key, or was changed, and can never be sent. Discarding it removes only that saved step; the next activation asks for a new system approval.",
    button: "Discard the saved activation",
  },
  binding: {
    line: "An interrupted signer binding can never be confirmed by Actor. Discarding it removes only that saved step; the next activation binds this computer’s signer again.",
    button: "Discard the interrupted binding",
  },
} as const;

const CONSENT = " I understand this saved step will be discarded.";
const DISCARDED = "The saved step was discarded. Retry protected activation.";
const KEPT = "The saved step was kept. It may still finish, or it changed since it was shown.";

type Outcome = "none" | "working" | "discarded" | "kept";

export function SavedHostEntries() {
  const { broker } = useShell();
  const inspect = operation(broker.pendingKeysteadHostEntries);
  const discard = operation(broker.discardKeysteadHostEntry);
  const [entries, setEntries] = useState<HostEntry[]>([]);
  const [consented, setConsented] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>("none");
  const running = useRef(false);

  useEffect(() => {
    if (inspect === undefined) return;
    let live = true;
    void (async () => {
      try {
        const read = readAnswer(await inspect(), readHostEntries, UNREADABLE);
        if (live) setEntries([read.activation, read.binding].filter((e) => e.standing === "unusable"));
      } catch {
        // Nothing to offer: the activation panel already shows its failure.
      }
    })();
    return () => {
      live = false;
    };
  }, [inspect]);

  if (discard === undefined || (entries.length === 0 && outcome === "none")) return null;

  const discardOne = async (entry: HostEntry) => {
    if (running.current || entry.digest === null) return;
    running.current = true;
    setConsented(false);
    setOutcome("working");
    try {
      const read = readAnswer(await discard(entry.entry, entry.digest), readHostEntries, UNREADABLE);
      setEntries([read.activation, read.binding].filter((e) => e.standing === "unusable"));
      setOutcome("discarded");
    } catch {
      setOutcome("kept");
    } finally {
      running.current = false;
    }
  };

  return (
    <article className="gate-panel" data-testid="saved-host-entries" data-outcome={outcome}>
      <h3>Saved activation steps</h3>
      {entries.map((entry) => (
        <p key={entry.entry}>{ENTRY_TEXT[entry.entry].line}</p>
      ))}
      {outcome === "discarded" ? <p role="status">{DISCARDED}</p> : null}
      {outcome === "kept" ? (
        <p className="error" role="alert">
          {KEPT}
        </p>
      ) : null}
      {entries.length > 0 && outcome !== "working" ? (
        <div className="gate-actions">
          <label className="gate-consent">
            <input type="checkbox" checked={consented} onChange={(e) => setConsented(e.target.checked)} />
            {CONSENT}
          </label>
          {entries.map((entry) => (
            <button key={entry.entry} type="button" disabled={!consented} onClick={() => void discardOne(entry)}>
              {ENTRY_TEXT[entry.entry].button}
            </button>
          ))}
        </div>
      ) : null}
    </article>
  );
}
