// "Activate protected Keystead", the third setup panel of a device-native
// account: with the person's consent it makes this computer the account's
// first native Keystead host. One activation at a time; only a result in
// state "active" counts as done, and the panel shows its own fixed
// sentences, never the backend's text.

import { useRef, useState } from "react";
import { useShell } from "../shell/context";

type Phase = "idle" | "working" | "done" | "failed";

const CONSENT = " I approve activating protected Keystead for this account.";

function isActive(result: unknown): boolean {
  return typeof result === "object" && result !== null && (result as { state?: unknown }).state === "active";
}

export function ProtectedActivationPanel() {
  const { broker, refresh } = useShell();
  const [phase, setPhase] = useState<Phase>("idle");
  const [consented, setConsented] = useState(false);
  const running = useRef(false);

  const activate = async () => {
    // A second press while the first call runs is not a second call.
    if (running.current) return;
    running.current = true;
    setConsented(false);
    setPhase("working");
    try {
      const result = await broker.activateFirstNativeKeysteadHost();
      if (!isActive(result)) throw new Error("activation did not finish");
      setPhase("done");
      void refresh();
    } catch {
      setPhase("failed");
    } finally {
      running.current = false;
    }
  };

  return (
    <article className="gate-panel" data-testid="protected-activation-panel" data-phase={phase}>
      <h3>Activate protected Keystead</h3>
      <p>
        Finish local approval setup and refresh this account first. Quillmarsh will then ask for system approval to
        create and bind this computer’s protected signing key. Several system prompts may appear.
      </p>
      <p>
        This authorizes only this account. It does not link other accounts, copy private keys, or require an
        external sign-in provider.
      </p>
      {phase === "working" ? (
        <div role="status">
          <strong>Waiting for protected approval…</strong>
          <p>Approve or cancel in the system prompt. Keep this account selected and Quillmarsh open.</p>
        </div>
      ) : null}
      {phase === "done" ? (
        <p role="status">
          Actor confirmed this protected signer and synchronized the account. Future signing still requires local
          approval and a current, unrevoked host.
        </p>
      ) : null}
      {phase === "failed" ? (
        <p className="error" role="alert">
          Activation did not finish. It may be cancelled, locked, expired, or missing installed trust. Retry with the
          same account to resume completed steps. A revoked host or missing original signing key cannot be silently
          replaced.
        </p>
      ) : null}
      {phase === "idle" || phase === "failed" ? (
        <div className="gate-actions">
          <label className="gate-consent">
            <input type="checkbox" checked={consented} onChange={(e) => setConsented(e.target.checked)} />
            {CONSENT}
          </label>
          <button type="button" disabled={!consented} onClick={() => void activate()}>
            {phase === "failed" ? "Retry protected activation" : "Establish this as the first native Keystead host"}
          </button>
        </div>
      ) : null}
    </article>
  );
}
