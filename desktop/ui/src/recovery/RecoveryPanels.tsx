// The Recovery panels of the shell's Recovery view, in their fixed order:
// replica preparation, replica pairing, public contact points, source-loss
// access, account redundancy, Actor failover, catastrophic recovery. Each
// panel that exists is listed at its place.

import { AccountRedundancyPanel } from "./AccountRedundancyPanel";
import { ActorFailoverPanel } from "./ActorFailoverPanel";
import { CatastrophicRecoveryPanel } from "./CatastrophicRecoveryPanel";
import { ContactPointsPanel } from "./ContactPointsPanel";
import { ReplicaPairingPanel } from "./ReplicaPairingPanel";
import { ReplicaPreparationPanel } from "./ReplicaPreparationPanel";
import { SourceLossAccessPanel } from "./SourceLossAccessPanel";
import { useShell } from "../shell/context";

export function RecoveryPanels() {
  const api = useShell();
  // The replica panels start over, all their state dropped, for another
  // Device Account or a new session.
  const replicaKey = `${api.state.signer?.deviceAccountId ?? ""}:${api.state.sessionKey}`;
  return (
    <div className="recovery-panels" data-testid="recovery-panels">
      <ReplicaPreparationPanel key={`preparation:${replicaKey}`} />
      <ReplicaPairingPanel key={`pairing:${replicaKey}`} />
      <ContactPointsPanel />
      <SourceLossAccessPanel />
      <AccountRedundancyPanel />
      <ActorFailoverPanel />
      <CatastrophicRecoveryPanel />
    </div>
  );
}
