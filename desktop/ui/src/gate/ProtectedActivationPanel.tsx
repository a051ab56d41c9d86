// "Activate protected Keystead", the third setup panel of a device-native
// account: the first protected host activation of this computer. Only an
// answer in state "active" counts as success; anything else, a refusal or a
// malformed answer, shows the retry form.

import { useState } from "react";
import { errorText } from "../bridge";
import { readHostActivation } from "../records/account";
import { readAnswer } from "../records/check";
import { useShell } from "../shell/context";
import { failureGuidance, INSTALLING_PAGE } from "../shell/guidance";
import { SavedHostEntries } from "./SavedHostEntries";
import { operation, SetupPanel, type PanelText } from "./SetupPanel";

const PROTECTED_ACTIVATION: PanelText = {
  title: "Activate protected Keystead",
  lines: [
    "Finish local approval setup and refresh this account first. Quillmarsh will then ask for system approval to create and bind this computer’s protected signing key. Several system prompts may appear.",
    "This authorizes only this account. It does not link other accounts, copy private keys, or require an external sign-in provider.",
  ],
  consent: " I approve activating protected Keystead for this account.",
  button: "Establish this as the first native Keystead host",
  retry: "Retry protected activation",
  waiting: [
    "Waiting for protected approval…",
    "Approve or cancel in the system prompt. Keep this account selected and Quillmarsh open.",
  ],
  success:
    "Actor confirmed this protected signer and synchronized the account. Future signing still requires local approval and a current, unrevoked host.",
  failure:
    "Activation did not finish. It may be cancelled, locked, expired, or missing installed trust. Retry with the same account to resume completed steps. A revoked host or missing original signing key cannot be silently replaced.",
  missing: "This installation cannot activate protected Keystead yet.",
};

const NOT_ACTIVE = "not active";

// Every refusal of the installed custody policy's checks begins so: the
// policy beside the programs is missing, or does not admit this person or
// this installation. So do the custody helper's refusals of an exchange
// that broke (a frame, a request or a result that did not come whole),
// which the policy has no part in. The installation's pipe identity is the
// installation's own (a record that does not fit it).
const CUSTODY_POLICY_REFUSAL = "Windows custody ";
const CUSTODY_EXCHANGE_FAILURES = ["frame ", "request ", "result "].map(
  (subject) => CUSTODY_POLICY_REFUSAL + subject,
);
const MISSING_CUSTODY_POLICY = `This computer’s Quillmarsh installation cannot protect keys for you yet: its custody policy (windows-custody-policy.json, beside Quillmarsh’s programs) is missing or does not fit this installation. The package writes it when it is installed or upgraded; the computer’s administrator writes it again by installing the package again, as Quillmarsh’s installing page, ${INSTALLING_PAGE}, says.`;

// Any other refusal gets what the shell would say beside it (a protected key
// that cannot be found, a keyring that did not open), since the panel shows
// its own sentence in place of the refusal's.
function activationGuidance(failure: unknown): string | undefined {
  const text = errorText(failure);
  const ofThePolicy =
    text.startsWith(CUSTODY_POLICY_REFUSAL) && !CUSTODY_EXCHANGE_FAILURES.some((prefix) => text.startsWith(prefix));
  return ofThePolicy ? MISSING_CUSTODY_POLICY : failureGuidance(text);
}

export function ProtectedActivationPanel() {
  const { broker, refresh } = useShell();
  const activate = operation(broker.activateFirstNativeKeysteadHost);
  // Each failure looks again for saved steps that can never finish.
  const [failures, setFailures] = useState(0);
  return (
    <>
      <SetupPanel
        text={PROTECTED_ACTIVATION}
        testId="protected-activation-panel"
        guidance={activationGuidance}
        action={
          activate &&
          (async () => {
            try {
              const result = readAnswer(await activate(), readHostActivation, NOT_ACTIVE);
              if (result.state !== "active") throw new Error(NOT_ACTIVE);
            } catch (failure) {
              setFailures((n) => n + 1);
              throw failure;
            }
            void refresh();
          })
        }
      />
      {failures > 0 ? <SavedHostEntries key={failures} /> : null}
    </>
  );
}
