// The setup panels of a device-native account: set up local approval and
// refresh this account. Each shows only its own fixed sentences: what it
// does, what it is waiting for, and how it ended; never the backend's text.

import { useState } from "react";
import { useShell } from "../shell/context";
import { ProtectedActivationPanel } from "./ProtectedActivationPanel";

type Phase = "idle" | "working" | "done" | "failed";

interface PanelText {
  readonly title: string;
  readonly lines: readonly string[];
  readonly consent?: string;
  readonly button: string;
  readonly retry: string;
  readonly waiting: readonly [string, string];
  readonly success: string;
  readonly failure: string;
}

const LOCAL_APPROVAL: PanelText = {
  title: "Set up local approval",
  lines: [
    "Quillmarsh will ask this computer to protect a separate approval key and enroll its public proof with your existing account. No external sign-in provider is required.",
    "This does not activate Keystead, copy private keys, or connect another account.",
  ],
  consent: " I approve setting up local approval for this account.",
  button: "Set up local approval",
  retry: "Retry local approval setup",
  waiting: ["Waiting for local approval…", "Approve or cancel in the system prompt. Keep Quillmarsh open."],
  success:
    "Local approval is enrolled. Session refresh and protected host activation are still required; Keystead signing remains unavailable.",
  failure:
    "Setup did not finish. If you cancelled, the computer is locked, or the service is unavailable, you can retry with the same account. No Keystead authority was enabled.",
};

const ACCOUNT_REFRESH: PanelText = {
  title: "Refresh this account",
  lines: [
    "Use this installation’s existing key to renew its account session, including after local approval setup or session expiry. No external sign-in provider is required.",
    "This does not create an account, replace a missing key, or activate Keystead signing.",
  ],
  button: "Refresh this account",
  retry: "Retry account refresh",
  waiting: [
    "Checking existing account…",
    "Checking the original credential and current Actor membership. Keep Quillmarsh open.",
  ],
  success: "The existing account session is refreshed. Protected host activation and signing are separate steps.",
  failure:
    "Refresh did not finish. Check the connection and selected account, then retry. A missing or revoked credential cannot be recreated by refresh.",
};

function SetupPanel({
  text,
  testId,
  action,
}: {
  readonly text: PanelText;
  readonly testId: string;
  readonly action: () => Promise<unknown>;
}) {
  const [phase, setPhase] = useState<Phase>("idle");
  const [consented, setConsented] = useState(false);
  const start = async () => {
    setConsented(false);
    setPhase("working");
    try {
      await action();
      setPhase("done");
    } catch {
      setPhase("failed");
    }
  };
  return (
    <article className="gate-panel" data-testid={testId} data-phase={phase}>
      <h3>{text.title}</h3>
      {text.lines.map((line) => (
        <p key={line}>{line}</p>
      ))}
      {phase === "working" ? (
        <div role="status">
          <strong>{text.waiting[0]}</strong>
          <p>{text.waiting[1]}</p>
        </div>
      ) : null}
      {phase === "done" ? <p role="status">{text.success}</p> : null}
      {phase === "failed" ? (
        <p className="error" role="alert">
          {text.failure}
        </p>
      ) : null}
      {phase === "idle" || phase === "failed" ? (
        <div className="gate-actions">
          {text.consent !== undefined ? (
            <label className="gate-consent">
              <input type="checkbox" checked={consented} onChange={(e) => setConsented(e.target.checked)} />
              {text.consent}
            </label>
          ) : null}
          <button
            type="button"
            disabled={text.consent !== undefined && !consented}
            onClick={() => void start()}
          >
            {phase === "failed" ? text.retry : text.button}
          </button>
        </div>
      ) : null}
    </article>
  );
}

export function LocalApprovalPanel() {
  const { broker } = useShell();
  return <SetupPanel text={LOCAL_APPROVAL} testId="local-approval-panel" action={() => broker.enrollKeysteadHostPresence()} />;
}

export function AccountRefreshPanel() {
  const { broker, refresh } = useShell();
  return (
    <SetupPanel
      text={ACCOUNT_REFRESH}
      testId="account-refresh-panel"
      action={async () => {
        await broker.refreshDeviceNativeSession();
        void refresh();
      }}
    />
  );
}

/** The three panels a device-native account goes through, in order. */
export function DeviceNativeSetupPanels() {
  return (
    <div className="gate-panels">
      <LocalApprovalPanel />
      <AccountRefreshPanel />
      <ProtectedActivationPanel />
    </div>
  );
}
