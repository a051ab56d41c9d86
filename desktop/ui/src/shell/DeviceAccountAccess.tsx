// Device Account access: installed apps the local account service verified
// ask to use this Device Account. Each answer is one backend decision; an
// answered request leaves the list and the section says what was done; a
// failure shows the rejected sentence as the shell's error text. Approving
// needs a ready signer. The list is read again while the shell is shown, so
// a request shows when it arrives.

import { useRef, useState } from "react";
import { runAction, useShell } from "./context";
import { useKeptInPlace } from "./keptInPlace";

export function DeviceAccountAccess() {
  const { broker, state, update, setErrorText } = useShell();
  const [deciding, setDeciding] = useState<string | null>(null);
  const [said, setSaid] = useState("");
  const saidSlot = useRef<HTMLDivElement>(null);
  useKeptInPlace(saidSlot, said);
  const ready = state.signer?.state === "ready";
  const requests = state.bootstraps;

  const decide = async (requestId: string, decision: "accepted" | "rejected") => {
    if (deciding !== null) return;
    const request = requests.find((one) => one.requestId === requestId);
    setDeciding(requestId);
    setSaid("");
    const done = await runAction(setErrorText, async () => {
      await broker.decideBootstrap(requestId, decision);
      return true;
    });
    if (done === true) {
      update({
        bootstraps: state.bootstraps.filter((one) => one.requestId !== requestId),
        answeredBootstraps: [...state.answeredBootstraps, requestId],
      });
      const what =
        request === undefined
          ? `request ${requestId}`
          : `${request.appName}'s access to Device Account ${request.deviceAccountId}`;
      setSaid(decision === "accepted" ? `Approved ${what}.` : `Rejected ${what}.`);
    }
    setDeciding(null);
  };

  return (
    <section className="card device-account-access" aria-labelledby="device-account-access-title"
      data-testid="device-account-access">
      <h2 id="device-account-access-title">
        Device Account access <span className="count">{requests.length}</span>
      </h2>
      <p>Approve an OS-verified installed app without sharing this app's session.</p>
      <div ref={saidSlot} className="result-slot">
        {said !== "" && (
          <p className="section-status" role="status" data-testid="bootstrap-done">
            {said}
          </p>
        )}
      </div>
      {requests.length === 0 ? (
        <div className="empty">
          <span className="signer-mark ready" aria-hidden="true">
            ✓
          </span>
          <strong>No app access waiting</strong>
          <p>Only requests authenticated by the local account service appear here.</p>
        </div>
      ) : (
        <ul className="requests">
          {requests.map((request) => (
            <li key={request.requestId} className="request" data-request={request.requestId}>
              <strong>{request.appName}</strong>
              <p>Use this Device Account</p>
              <span className="risk-tag">medium risk</span>
              <p>
                Issue one short-lived Actor grant to the verified local installation. Its private proof key and
                resulting Userauth session remain app-private.
              </p>
              <dl>
                <dt>Request</dt>
                <dd>{request.requestId}</dd>
                <dt>Account</dt>
                <dd>{request.deviceAccountId}</dd>
              </dl>
              <div className="request-actions">
                <button
                  type="button"
                  className="secondary"
                  disabled={deciding !== null}
                  onClick={() => void decide(request.requestId, "rejected")}
                >
                  Reject access
                </button>
                <button
                  type="button"
                  disabled={deciding !== null || !ready}
                  onClick={() => void decide(request.requestId, "accepted")}
                >
                  Approve account access
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
