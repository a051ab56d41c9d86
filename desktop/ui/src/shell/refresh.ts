// The refresh cycle: reread everything the shell shows from the backend.
// It runs when the UI starts, on every broker-activation event, on "Refresh"
// and after many actions. A refresh that a newer one has overtaken stops at
// its next step and changes nothing more.

import type { Broker } from "../adapter/broker";
import { errorText } from "../bridge";
import { readAnswer } from "../records/check";
import {
  INVALID,
  readBackupFiles,
  readClosureOperations,
  readConnectionStatus,
  readDeviceAccountChoices,
  readDirectNavigation,
  readFreshIdentity,
  readFreshIdentityStatus,
  readPartitionCarriers,
  readPartitionStatus,
  readPendingApprovals,
  readPendingBootstraps,
  readPendingPrivateObjectReview,
  readPendingWebSignin,
  readPersonaPresentation,
  readPortableKeys,
  readSecurityInventory,
  readSelfUnlinkStatus,
  readSignerStatus,
  readSignInMethods,
} from "../records/shell";
import {
  HOME_CLAIM_INVALID,
  HOME_COMPLETION_INVALID,
  HOME_NOT_CONSUMED,
  HOME_OPERATIONS,
  readHomeClaim,
  readHomeCompletion,
} from "./home";
import { directNavigationStatus } from "./navigation";
import { disconnectedLists, type ShellState } from "./state";

// The backend's sentence for a link that named a signing request rather
// than a Home operation: what became of the link, a notice (not a failure)
// that the pending approvals show above the request the link listed, as
// soon as the list with it has been read.
export const LINK_SET_ASIDE =
  "This link opens no Home operation, so Quillmarsh set it aside. Requests that wait for your approval are listed under Pending approvals.";

/** The claim's refusal as the page shows it: the approvals' notice or an error. */
function claimRefusal(failure: unknown): Partial<ShellState> {
  const text = errorText(failure);
  return text === LINK_SET_ASIDE ? { linkNotice: text } : { errorText: text };
}

export const BROKER_ACTIVATION_EVENT = "quillmarsh://keystead-broker-activation";

export interface RefreshContext {
  readonly broker: Broker;
  /**
   * Run for an arriving activation: what the last web sign-in answer said
   * goes once the pending web sign-in has been read again (a request that
   * came takes its place at once, without the slot closing first).
   */
  readonly arrival?: boolean;
  /** Merges a change into the shell state. */
  apply(patch: Partial<ShellState>): void;
  /** Increases the session key (the Recovery panels restart on it). */
  nextSession(): void;
  /** Resolves once the current view has been painted. */
  nextFrame(): Promise<void>;
  /** True once a newer refresh has started or the root view went away. */
  superseded(): boolean;
}

class Superseded extends Error {}

export async function refresh(ctx: RefreshContext): Promise<void> {
  const { broker } = ctx;
  const current = () => {
    if (ctx.superseded()) throw new Superseded();
  };
  try {
    // 1. The notice of an earlier link goes with the reads it described.
    ctx.apply({ loaded: false, errorText: "", signInMethodsPending: true, linkNotice: "" });
    ctx.nextSession();

    // 2.
    const connection = readAnswer(await broker.connectionStatus(), readConnectionStatus, INVALID.connection);
    current();
    ctx.apply({ connection });
    const connected = connection.state === "connected";
    if (connected) {
      try {
        const persona = readAnswer(await broker.personaPresentation(), readPersonaPresentation, INVALID.persona);
        current();
        ctx.apply({ persona, personaError: "" });
      } catch (failure) {
        if (failure instanceof Superseded) throw failure;
        current();
        ctx.apply({ persona: null, personaError: INVALID.persona });
      }
    } else {
      ctx.apply({ persona: null, personaError: "" });
    }

    // 3.
    const destination = readAnswer(
      await broker.claimDirectNavigation(),
      readDirectNavigation,
      INVALID.directNavigation,
    );
    current();
    if (destination !== null) {
      ctx.apply({ view: destination, statusText: directNavigationStatus(destination) });
    }

    // 4. A claim the backend refuses (a link that names a signing request
    // rather than a Home operation, which it has set aside, or a Home
    // request that can no longer be opened) stops nothing: the lists are
    // still read, so a request that link brought is listed at once, and the
    // refusal is shown once they are. A malformed answer stops the refresh.
    let claimRefused: { failure: unknown } | null = null;
    const claimAnswer = await broker.claimHomeNativeOperationActivation().catch((failure: unknown) => {
      claimRefused = { failure };
      return null;
    });
    current();
    const claim = claimRefused === null ? readAnswer(claimAnswer, readHomeClaim, HOME_CLAIM_INVALID) : null;
    if (claim !== null) {
      const opened = HOME_OPERATIONS[claim.operation];
      ctx.apply({ view: opened.view, statusText: opened.status });
      await ctx.nextFrame();
      current();
      const completion = readAnswer(
        await broker.completeHomeNativeOperationActivation(),
        readHomeCompletion,
        HOME_COMPLETION_INVALID,
      );
      current();
      if (completion.operation !== claim.operation || completion.state !== "consumed") {
        throw new Error(HOME_NOT_CONSUMED);
      }
    }

    // 5.
    const webSignin = readAnswer(await broker.pendingNativeWebSignin(), readPendingWebSignin, INVALID.webSignin);
    current();
    const privateObject = readAnswer(
      await broker.pendingPrivateObjectReview(),
      readPendingPrivateObjectReview,
      INVALID.privateObject,
    );
    current();
    ctx.apply(ctx.arrival === true ? { webSignin, privateObject, webSigninDone: null } : { webSignin, privateObject });

    // 6.
    let freshIdentity = readAnswer(
      await broker.freshIdentityStatus(),
      readFreshIdentityStatus,
      INVALID.freshIdentity,
    );
    current();
    if (freshIdentity?.status === "pending" && freshIdentity.checkpoint === "old_access_closed") {
      freshIdentity = readAnswer(await broker.resumeFreshIdentity(), readFreshIdentity, INVALID.freshIdentity);
      current();
    }
    ctx.apply({ freshIdentity });

    // 7.
    if (connection.state === "account_choice_required") {
      const deviceAccountChoices = readAnswer(
        await broker.deviceAccountChoices(),
        readDeviceAccountChoices,
        INVALID.deviceAccountChoices,
      );
      current();
      ctx.apply({ deviceAccountChoices });
    } else {
      ctx.apply({ deviceAccountChoices: [] });
    }

    // 8.
    if (!connected) {
      ctx.apply(disconnectedLists());
      const refused = claimRefused as { failure: unknown } | null;
      if (refused !== null) ctx.apply(claimRefusal(refused.failure));
      return;
    }

    // 9. What a link brings (a broker request, a Device Account bootstrap)
    // is shown as soon as it has been read, with the notice of a link set
    // aside; reading the portable keys asks the person (the custody helper's
    // prompt), so those two reads start only once the requests are on
    // screen: a prompt the person has not answered yet never holds back the
    // request they clicked. The other reads run beside the requests'.
    const requests = Promise.all([
      broker.pending().then((v) => readAnswer(v, readPendingApprovals, INVALID.approvals)),
      broker.pendingBootstraps().then((v) => readAnswer(v, readPendingBootstraps, INVALID.bootstraps)),
    ]).then(([approvals, bootstraps]) => {
      if (!ctx.superseded()) {
        ctx.apply({ approvals, bootstraps });
        const refused = claimRefused as { failure: unknown } | null;
        if (refused !== null) ctx.apply(claimRefusal(refused.failure));
      }
      return [approvals, bootstraps] as const;
    });
    const others = Promise.all([
      broker.signerStatus().then((v) => readAnswer(v, readSignerStatus, INVALID.signer)),
      broker.deviceAccessClosureOperations().then((v) => readAnswer(v, readClosureOperations, INVALID.closure)),
      broker.securityDependencyInventory().then(
        (v) => readAnswer(v, readSecurityInventory, ""),
        () => null,
      ).catch(() => null),
      broker.accountSpaceSelfUnlinkStatus().then((v) => readAnswer(v, readSelfUnlinkStatus, INVALID.selfUnlink)),
      broker.accountSpacePartitionStatus().then((v) => readAnswer(v, readPartitionStatus, INVALID.partition)),
      broker.accountSpacePartitionCarriers().then((v) => readAnswer(v, readPartitionCarriers, INVALID.carriers)),
    ]);
    // Awaited below; a failure meanwhile is not one nobody handles.
    others.catch(() => undefined);
    await requests.catch(() => undefined);
    current();
    // The two lists of this computer's keys are kept as each is read,
    // and a failure to read one is kept for its section: a key list that
    // failed must not leave the other, or itself, looking empty.
    const keyList = <T>(
      read: Promise<T>,
      list: "portableKeys" | "backupFiles",
      failure: "portableKeysFailure" | "backupFilesFailure",
    ): Promise<T> =>
      read.then(
        (value) => {
          if (!ctx.superseded()) ctx.apply({ [list]: value, [failure]: "" });
          return value;
        },
        (refused: unknown) => {
          if (!ctx.superseded()) ctx.apply({ [failure]: errorText(refused) });
          throw refused;
        },
      );
    const [
      [approvals, bootstraps],
      [signer, closureOperations, securityInventory, selfUnlink, partition, partitionCarriers],
      portableKeys,
      backupFiles,
    ] = await Promise.all([
      requests,
      others,
      keyList(
        broker.portableKeyInventory().then((v) => readAnswer(v, readPortableKeys, INVALID.portableKeys)),
        "portableKeys",
        "portableKeysFailure",
      ),
      keyList(
        broker.portableKeyListBackupFiles().then((v) => readAnswer(v, readBackupFiles, INVALID.backupFiles)),
        "backupFiles",
        "backupFilesFailure",
      ),
    ]);
    current();
    ctx.apply({
      approvals,
      bootstraps,
      signer,
      portableKeys,
      backupFiles,
      closureOperations,
      securityInventory,
      selfUnlink,
      partition,
      partitionCarriers,
    });
    let signInMethods = null;
    try {
      signInMethods = readAnswer(await broker.signInMethods(), readSignInMethods, "");
    } catch {
      signInMethods = null;
    }
    current();
    ctx.apply({ signInMethods, signInMethodsPending: false, loaded: true });
  } catch (failure) {
    // 10.
    if (failure instanceof Superseded || ctx.superseded()) return;
    ctx.apply({ errorText: errorText(failure), signInMethodsPending: false });
  }
}
