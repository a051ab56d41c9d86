// The Recovery panels of the shell's Recovery view, in their fixed order:
// replica preparation, replica pairing, public contact points, source-loss
// access, account redundancy, Actor failover, catastrophic recovery. Each
// panel that exists is listed at its place.

import { AccountRedundancyPanel } from "./AccountRedundancyPanel";
import { ActorFailoverPanel } from "./ActorFailoverPanel";
import { CatastrophicRecoveryPanel } from "./CatastrophicRecoveryPanel";
import { ContactPointsPanel } from "./ContactPointsPanel";
import { SourceLossAccessPanel } from "./SourceLossAccessPanel";

export function RecoveryPanels() {
  return (
    <div className="recovery-panels" data-testid="recovery-panels">
      <ContactPointsPanel />
      <SourceLossAccessPanel />
      <AccountRedundancyPanel />
      <ActorFailoverPanel />
      <CatastrophicRecoveryPanel />
    </div>
  );
}
