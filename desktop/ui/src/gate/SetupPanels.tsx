// The setup panels of a device-native account, in the order a person goes
// through them: set up local approval, refresh this account, activate
// protected Keystead.

import { useShell } from "../shell/context";
import { ProtectedActivationPanel } from "./ProtectedActivationPanel";
import { operation, SetupPanel, type PanelText } from "./SetupPanel";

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
  missing: "This native installation cannot enroll local approval yet.",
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
  missing: "This native installation cannot refresh the account yet.",
};

export function LocalApprovalPanel() {
  const { broker } = useShell();
  const enroll = operation(broker.enrollKeysteadHostPresence);
  return (
    <SetupPanel text={LOCAL_APPROVAL} testId="local-approval-panel" action={enroll && (() => enroll())} />
  );
}

export function AccountRefreshPanel() {
  const { broker, refresh } = useShell();
  const renew = operation(broker.refreshDeviceNativeSession);
  return (
    <SetupPanel
      text={ACCOUNT_REFRESH}
      testId="account-refresh-panel"
      action={
        renew &&
        (async () => {
          await renew();
          void refresh();
        })
      }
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
