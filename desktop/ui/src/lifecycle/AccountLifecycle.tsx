// Leaving a shared account view (identity separation) and partitioning it
// (review carrier, approvals, typed confirmation). Each step is a backend
// command; the sections show what it answers. A failed separation or
// partition request moves its section to "verification_pending", so a
// second destructive request is not offered before the backend has
// reconciled the first.

import { useState } from "react";
import { readAnswer } from "../records/check";
import { INVALID, readPartitionCarriers, readPartitionStatus, readSelfUnlinkStatus } from "../records/shell";
import type { PartitionStatus } from "../records/shell";
import { runAction, useShell } from "../shell/context";
import { PersonTime } from "../shell/PersonTime";

/** The eight characters that end five before the end of a carrier's name. */
export function carrierId(name: string): string {
  return name.slice(-13, -5);
}

/**
 * The approval carriers in the folder that another identity may have given:
 * every "-consent-" carrier except the one this identity's own approval just
 * wrote there (`consentFile`, its path), which is already counted and which
 * the backend refuses as a duplicate.
 */
export function otherApprovalCarriers(carriers: readonly string[], consentFile: string | null): string[] {
  const own = consentFile === null ? null : consentFile.slice(consentFile.lastIndexOf("/") + 1);
  return carriers.filter((name) => name.includes("-consent-") && name !== own);
}

export function IdentitySeparationSection() {
  const { broker, state, update, setErrorText } = useShell();
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const view = state.selfUnlink;

  const review = async () => {
    setBusy(true);
    const result = await runAction(setErrorText, async () =>
      readAnswer(await broker.reviewAccountSpaceSelfUnlink(), readSelfUnlinkStatus, INVALID.selfUnlink),
    );
    if (result !== undefined) update({ selfUnlink: result });
    setBusy(false);
  };
  const separate = async () => {
    setBusy(true);
    const result = await runAction(setErrorText, async () =>
      readAnswer(await broker.executeAccountSpaceSelfUnlink(typed), readSelfUnlinkStatus, INVALID.selfUnlink),
    );
    update({
      selfUnlink: result ?? { state: "verification_pending", membershipCount: null, requiredConfirmation: null },
    });
    setTyped("");
    setBusy(false);
  };

  return (
    <section className="card" data-testid="identity-separation" data-state={view.state} aria-labelledby="separation-title">
      <p className="eyebrow">ACCOUNT LIFECYCLE</p>
      <h2 id="separation-title">Separate this identity</h2>
      <p>
        Create a new one-member account view for this principal. Existing ownership, history, keys, recovery methods,
        and login methods do not move or transfer authority.
      </p>
      {view.state === "idle" || view.state === "retry_allowed" ? (
        <>
          {view.state === "retry_allowed" ? (
            <p>The prior operation was not committed. A fresh review is required.</p>
          ) : null}
          <button type="button" disabled={busy} onClick={() => void review()}>
            Review identity separation
          </button>
        </>
      ) : null}
      {view.state === "reviewed" ? (
        <>
          <p>
            This identity will leave a connection containing {view.membershipCount} identities. The other identities
            remain together; no owned data is migrated.
          </p>
          <p>Type {view.requiredConfirmation}.</p>
          <label className="gate-field">
            Account separation confirmation
            <input value={typed} onChange={(event) => setTyped(event.target.value)} />
          </label>
          <button
            type="button"
            disabled={busy || view.requiredConfirmation === null || typed !== view.requiredConfirmation}
            onClick={() => void separate()}
          >
            Separate this identity
          </button>
        </>
      ) : null}
      {view.state === "verification_pending" ? (
        <p className="section-status">
          The request may have completed. A second separation is blocked until Actor confirms the original operation;
          use Refresh to retry verification.
        </p>
      ) : null}
      {view.state === "completed" ? (
        <p className="section-status">
          Identity separation completed. Ownership and authority were not transferred. Refresh or authenticate again to
          load the independent account view.
        </p>
      ) : null}
    </section>
  );
}

const PARTITION_STATUS_LINES: Partial<Record<PartitionStatus["state"], string>> = {
  verification_pending:
    "The response may have been interrupted. A second partition is blocked while Actor verifies the opaque operation reference.",
  retry_allowed: "The interrupted partition did not commit. Import a fresh review before trying again.",
  completed: "The connected view was partitioned atomically. Ownership and authority were not transferred.",
};

// Carriers arrive by hand and carry nothing this computer can authenticate:
// the person must know the counts come from an unauthenticated file.
export const CARRIER_TRUST_NOTE =
  "Review and approval carriers are not authenticated on this computer. These counts come from the carrier files; " +
  "compare them with the other identities through a channel you trust before you approve. Actor checks every " +
  "approval when the partition runs.";

function pendingPartition(): PartitionStatus {
  return {
    state: "verification_pending",
    membershipCount: null,
    groupCounts: [],
    approvalCount: 0,
    requiredApprovalCount: 0,
    expiresAt: null,
    requiredConfirmation: null,
    invitationFile: null,
    consentFile: null,
  };
}

export function PartitionSection() {
  const { broker, state, update, refresh, setErrorText } = useShell();
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const view = state.partition;
  const carriers = state.partitionCarriers;

  const act = async (call: () => Promise<unknown>, reloadCarriers = false) => {
    setBusy(true);
    const result = await runAction(setErrorText, async () =>
      readAnswer(await call(), readPartitionStatus, INVALID.partition),
    );
    if (result !== undefined) update({ partition: result });
    if (result !== undefined && reloadCarriers) {
      const listed = await runAction(setErrorText, async () =>
        readAnswer(await broker.accountSpacePartitionCarriers(), readPartitionCarriers, INVALID.carriers),
      );
      if (listed !== undefined) update({ partitionCarriers: listed });
    }
    setBusy(false);
    return result;
  };
  const execute = async () => {
    const result = await act(() => broker.executeAccountSpacePartition(typed));
    if (result === undefined) update({ partition: pendingPartition() });
    setTyped("");
  };

  const offerReview = view.state === "idle" || view.state === "retry_allowed" || view.state === "completed";
  const reviewCarriers = carriers.filter((name) => name.includes("-review-"));
  const consentCarriers = otherApprovalCarriers(carriers, view.consentFile);
  const canExecute =
    view.requiredConfirmation !== null &&
    typed === view.requiredConfirmation &&
    view.approvalCount === view.requiredApprovalCount &&
    !busy;

  return (
    <section className="card" data-testid="partition" data-state={view.state} aria-labelledby="partition-title">
      <p className="eyebrow">ADVANCED ACCOUNT LIFECYCLE</p>
      <h2 id="partition-title">Partition a connected view</h2>
      <p>
        Review a complete grouping and collect fresh approval from every affected identity. Owned data, keys,
        authorship, recovery, payments, and authority do not move.
      </p>
      <p className="error">
        Historical correlations and copies already held by another participant are not erased. Use “Separate this
        identity” when only this identity should leave.
      </p>
      {PARTITION_STATUS_LINES[view.state] !== undefined ? (
        <p className="section-status">{PARTITION_STATUS_LINES[view.state]}</p>
      ) : null}
      {offerReview ? (
        <>
          <p>
            Place a short-lived quillmarsh-account-partition-review-….json carrier in Quillmarsh Account Space
            Carriers. Native Quillmarsh validates the Actor realm and canonical digests; the webview receives counts
            only.
          </p>
          {reviewCarriers.length === 0 ? (
            <p>No review carrier is available.</p>
          ) : (
            reviewCarriers.map((name) => (
              <button
                key={name}
                type="button"
                disabled={busy}
                onClick={() => void act(() => broker.importAccountSpacePartitionReviewFile(name))}
              >
                Review partition carrier {carrierId(name)}
              </button>
            ))
          )}
          <button type="button" className="secondary" disabled={busy} onClick={() => void refresh()}>
            Refresh carrier folder
          </button>
        </>
      ) : null}
      {view.state === "reviewed" ? (
        <>
          <p>
            Reviewed result: {view.membershipCount} identities in {view.groupCounts.length} groups.
          </p>
          <ol aria-label="Partition group sizes">
            {view.groupCounts.map((count, index) => (
              <li key={index}>
                Group {index + 1}: {count} {count === 1 ? "identity" : "identities"}
              </li>
            ))}
          </ol>
          <p>
            Approvals collected: {view.approvalCount} of {view.requiredApprovalCount}. Review expires{" "}
            <PersonTime value={view.expiresAt ?? ""} />.
          </p>
          <p className="carrier-trust-note" data-testid="carrier-trust-note" role="note">
            {CARRIER_TRUST_NOTE}
          </p>
          <button
            type="button"
            disabled={busy}
            onClick={() => void act(() => broker.approveAccountSpacePartition(), true)}
          >
            Approve this exact grouping
          </button>
          {view.consentFile !== null ? (
            <p>
              This identity’s approval carrier was written to {view.consentFile}. Transfer that file to the initiating
              Quillmarsh app.
            </p>
          ) : null}
          {consentCarriers.map((name) => (
            <button
              key={name}
              type="button"
              className="secondary"
              disabled={busy}
              onClick={() => void act(() => broker.importAccountSpacePartitionConsentFile(name))}
            >
              Add approval carrier {carrierId(name)}
            </button>
          ))}
          <p>Type {view.requiredConfirmation} only after the counts and every approval match.</p>
          <label className="gate-field">
            Account Space partition confirmation
            <input value={typed} onChange={(event) => setTyped(event.target.value)} />
          </label>
          <button type="button" disabled={!canExecute} onClick={() => void execute()}>
            Partition connected view
          </button>
          <button
            type="button"
            className="secondary"
            disabled={busy}
            onClick={() => void act(() => broker.cancelAccountSpacePartition())}
          >
            Cancel partition review
          </button>
        </>
      ) : null}
    </section>
  );
}
