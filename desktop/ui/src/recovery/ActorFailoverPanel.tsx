// Actor failover: continues, once per appearance, an authority transition
// the person already approved with protected presence, offers a retry that
// sends the same retained request, and exports the non-secret completion
// evidence. It never signs, never gathers new evidence and never picks an
// Actor by itself.

import { useEffect, useRef, useState } from "react";
import { useShell } from "../shell/context";
import { readCompletionEvidence } from "./transitionEvidence";

const INVALID_RESULT = "Native authority recovery returned an invalid result";

type Phase = "checking" | "completed" | "none" | "failed" | "retried" | "retryFailed";

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A resume result is exactly {state} with one of the two states. */
export function readResumeState(value: unknown): "completed" | "no_retained_transition" {
  if (
    !isObject(value) ||
    Object.keys(value).length !== 1 ||
    (value.state !== "completed" && value.state !== "no_retained_transition")
  ) {
    throw new Error(INVALID_RESULT);
  }
  return value.state;
}

/** An export result: exactly transitionId, filePath, byteCount and appliedAt. */
export function readExportResult(value: unknown): { filePath: string } {
  if (!isObject(value)) throw new Error(INVALID_RESULT);
  const keys = Object.keys(value).sort().join(",");
  const transitionId = value.transitionId;
  const filePath = value.filePath;
  const byteCount = value.byteCount;
  if (
    keys !== "appliedAt,byteCount,filePath,transitionId" ||
    typeof transitionId !== "string" ||
    typeof filePath !== "string" ||
    typeof value.appliedAt !== "string" ||
    typeof byteCount !== "number" ||
    !Number.isInteger(byteCount) ||
    byteCount < 1 ||
    byteCount > 65536 ||
    filePath.length < 1 ||
    filePath.length > 4096 ||
    !filePath.endsWith(`/quillmarsh-authority-transition-${transitionId}.json`)
  ) {
    throw new Error(INVALID_RESULT);
  }
  return { filePath };
}

const MESSAGES: Record<Phase, string> = {
  checking: "Checking for an exact retained approved transition.",
  completed: "The approved Actor transition was resumed and the replacement session installed.",
  none: "",
  failed:
    "An approved transition could not be reconciled automatically. Retry preserves its exact protected request and never creates a new approval or selects an Actor.",
  retried: "The approved Actor transition was reconciled and the replacement session installed.",
  retryFailed:
    "No retained approved transition could be reconciled. This action never creates a new approval or selects an Actor.",
};

export function ActorFailoverPanel() {
  const api = useShell();
  const [phase, setPhase] = useState<Phase>("checking");
  const [hasEvidence, setHasEvidence] = useState(false);
  const [exportText, setExportText] = useState("");
  const [busy, setBusy] = useState(false);
  const started = useRef(false);

  async function readEvidence() {
    try {
      // Evidence that fails its checks is never offered as evidence.
      const evidence = readCompletionEvidence(await api.broker.actorAuthorityTransitionCompletionEvidence());
      setHasEvidence(evidence !== null);
    } catch {
      setHasEvidence(false);
    }
  }

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      try {
        const state = readResumeState(await api.broker.resumeActorAuthorityTransition());
        setPhase(state === "completed" ? "completed" : "none");
      } catch {
        setPhase("failed");
      }
      await readEvidence();
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  async function retry() {
    if (busy) return;
    setBusy(true);
    try {
      const session = await api.broker.retryActorAuthorityTransition();
      if (!isObject(session)) throw new Error(INVALID_RESULT);
      setPhase("retried");
    } catch {
      setPhase("retryFailed");
    } finally {
      setBusy(false);
    }
    await readEvidence();
  }

  async function exportEvidence() {
    if (busy) return;
    setBusy(true);
    try {
      const written = readExportResult(await api.broker.exportActorAuthorityTransitionCompletionEvidence());
      setExportText(`Saved non-secret transition evidence to ${written.filePath}.`);
    } catch {
      setExportText("The retained transition evidence could not be exported. No session token or private key was exposed.");
    } finally {
      setBusy(false);
    }
  }

  const canRetry = phase === "failed" || phase === "retryFailed";
  return (
    <section className="card actor-failover" aria-labelledby="actor-failover-title" data-testid="actor-failover">
      <p className="eyebrow">ACTOR FAILOVER</p>
      <h2 id="actor-failover-title">Approved transition recovery</h2>
      <p>
        Quillmarsh automatically resumes an exact transition that you already approved with protected presence. It
        never signs, gathers evidence, or chooses another Actor automatically.
      </p>
      {MESSAGES[phase] !== "" && (
        <p className={canRetry ? "error" : "status"} role="status" data-testid="actor-failover-status">
          {MESSAGES[phase]}
        </p>
      )}
      {canRetry && (
        <button type="button" className="secondary" disabled={busy} onClick={() => void retry()}>
          Retry retained transition
        </button>
      )}
      {hasEvidence && (
        <>
          <p className="fine-print">
            Non-secret transition evidence is available for diagnostics and independent Proofyard verification. It
            does not by itself prove that failover succeeded.
          </p>
          <button type="button" className="secondary" disabled={busy} onClick={() => void exportEvidence()}>
            Export non-secret transition evidence
          </button>
        </>
      )}
      {exportText !== "" && <p data-testid="actor-failover-export">{exportText}</p>}
    </section>
  );
}
