// What still depends on this device and account, as the actor service's
// checked inventories report it: the device-access closures in progress and
// each security owner's latest evidence. Missing evidence is shown as
// unavailable, never as an owner with nothing to close.

import { useShell } from "../shell/context";
import { spacedWord } from "../shell/navigation";

export function DeviceAccessClosureSection() {
  const { state } = useShell();
  const operations = state.closureOperations;
  return (
    <section className="card" data-testid="device-access-closure" aria-labelledby="closure-title">
      <p className="eyebrow">DEVICE DEPARTURE</p>
      <h2 id="closure-title">Device access closure</h2>
      <p>
        Account membership and effective access closure are separate. These status entries expose no device or
        identity identifiers.
      </p>
      <p data-testid="closure-count">{operations.length}</p>
      <ul aria-label="Device access closures">
        {operations.map((operation, index) => (
          <li key={index}>
            <h3>{spacedWord(operation.accessClosureStatus)}</h3>
            <p>
              Userauth is {spacedWord(operation.userauthStatus)}. Updated {operation.updatedAt}.
            </p>
            {operation.ownerClosure.map((owner, ownerIndex) => (
              <p key={ownerIndex} className={owner.status === "needs_intervention" ? "error" : undefined}>
                {spacedWord(owner.ownerFamily)} · {spacedWord(owner.ownerLane)}: {spacedWord(owner.status)}.
              </p>
            ))}
            {operation.ownerClosure.some((owner) => owner.residualExposureCategories.length > 0) ? (
              <p>
                Owner-reported residual exposure:{" "}
                {operation.ownerClosure
                  .flatMap((owner) => owner.residualExposureCategories)
                  .map(spacedWord)
                  .join(", ")}
                .
              </p>
            ) : null}
            {operation.requiredFollowUp.length > 0 ? (
              <p>Still required: {operation.requiredFollowUp.map(spacedWord).join(", ")}.</p>
            ) : null}
          </li>
        ))}
      </ul>
    </section>
  );
}

export function SecurityReadinessSection() {
  const { state } = useShell();
  const inventory = state.securityInventory;
  return (
    <section className="card" data-testid="security-readiness" aria-labelledby="readiness-title">
      <p className="eyebrow">SECURITY READINESS</p>
      <h2 id="readiness-title">Security dependency readiness</h2>
      <p>
        Latest signed evidence from each configured data or security owner. Missing or expired evidence is
        unavailable, never evidence that an owner is empty.
      </p>
      {inventory === null ? (
        <p className="error">Owner evidence could not be verified. No dependency is treated as absent.</p>
      ) : (
        <>
          {inventory.allOwnersFreshComplete ? (
            <p>Every configured owner supplied a fresh complete snapshot.</p>
          ) : (
            <p className="error">One or more owners still need fresh complete evidence.</p>
          )}
          <ul aria-label="Security owners">
            {inventory.items.map((item, index) => (
              <li key={index}>
                <h3>
                  {spacedWord(item.ownerFamily)} · {spacedWord(item.ownerLane)}
                </h3>
                <p className={item.evidenceStatus === "fresh_complete" ? undefined : "error"}>
                  {spacedWord(item.evidenceStatus)}
                </p>
                {item.categories.length > 0 ? <p>Reported: {item.categories.map(spacedWord).join(", ")}.</p> : null}
                <p>
                  Credentials: {spacedWord(item.activeCredentialCardinality)}. Sessions:{" "}
                  {spacedWord(item.activeSessionCardinality)}.
                </p>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
