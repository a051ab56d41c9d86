// The Keystead signer of this device: ready, or the one button that
// protects and binds it. The result of enabling is kept as the signer's
// status; a failure shows the rejected sentence as the shell's error text.

import { useState } from "react";
import { readAnswer } from "../records/check";
import { INVALID, readSignerStatus } from "../records/shell";
import { runAction, useShell } from "./context";
import { postureLabel } from "./navigation";

export function SignerSection() {
  const { broker, state, update, setErrorText } = useShell();
  const [enabling, setEnabling] = useState(false);
  const ready = state.signer?.state === "ready";

  const enable = async () => {
    if (enabling) return;
    setEnabling(true);
    const signer = await runAction(setErrorText, async () =>
      readAnswer(await broker.enableSigner(), readSignerStatus, INVALID.signer),
    );
    if (signer !== undefined) update({ signer });
    setEnabling(false);
  };

  return (
    <section className="card signer" aria-labelledby="signer-title" data-testid="signer-section" data-ready={ready}>
      <span className={ready ? "signer-mark ready" : "signer-mark attention"} aria-hidden="true">
        {ready ? "✓" : "!"}
      </span>
      <div>
        {ready ? (
          <>
            <h2 id="signer-title">Keystead signer is ready on this device</h2>
            <p>
              Verified account state is {state.signer?.accountAlignmentState}. Keys stay inside Quillmarsh; other
              verified apps receive one-operation result references only.
            </p>
          </>
        ) : (
          <>
            <h2 id="signer-title">Keystead signer setup is required</h2>
            <p>
              {postureLabel(state.connection?.accountPosture ?? "")}. Keystead still requires its own trusted-host
              ceremony.
            </p>
            <button type="button" disabled={enabling} onClick={() => void enable()}>
              Protect and bind this device
            </button>
          </>
        )}
      </div>
    </section>
  );
}
