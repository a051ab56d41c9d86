// The top-level state the root view holds; nothing of it survives a reload.

import { idlePartitionStatus, idleSelfUnlinkStatus } from "../adapter/commands";
import type {
  BackupFile,
  ClosureOperation,
  ConnectionStatus,
  DeviceAccountChoice,
  FreshIdentityStatus,
  PartitionStatus,
  PendingApproval,
  PendingBootstrap,
  PendingPrivateObjectReview,
  PendingWebSignin,
  PersonaPresentation,
  PortableKey,
  SecurityInventory,
  SelfUnlinkStatus,
  SignerStatus,
  SignInMethods,
} from "../records/shell";
import { badgeCount } from "./badge";
import { INITIAL_VIEW, type View } from "./navigation";

export interface ShellState {
  connection: ConnectionStatus | null;
  persona: PersonaPresentation | null;
  personaError: string;
  signer: SignerStatus | null;
  approvals: PendingApproval[];
  bootstraps: PendingBootstrap[];
  /**
   * The Device Account access requests the person answered here: a read
   * that began before the backend let one go must not bring it back.
   */
  answeredBootstraps: readonly string[];
  portableKeys: PortableKey[];
  backupFiles: BackupFile[];
  /**
   * Why the last read of the portable keys, or of the backup files, failed
   * (empty once one succeeds): the section shows it instead of an empty
   * list, which would say there is nothing when nothing could be read.
   */
  portableKeysFailure: string;
  backupFilesFailure: string;
  closureOperations: ClosureOperation[];
  partitionCarriers: string[];
  deviceAccountChoices: DeviceAccountChoice[];
  signInMethods: SignInMethods | null;
  /**
   * True from the start of a refresh until it has read the sign-in methods
   * or stopped: until then no methods is not yet a failure to verify them.
   */
  signInMethodsPending: boolean;
  webSignin: PendingWebSignin | null;
  privateObject: PendingPrivateObjectReview | null;
  freshIdentity: FreshIdentityStatus | null;
  selfUnlink: SelfUnlinkStatus;
  partition: PartitionStatus;
  securityInventory: SecurityInventory | null;
  view: View;
  /** "Not now" was pressed on the recommended next step (until reload). */
  nextStepDismissed: boolean;
  /** True while a Device Account selection is under way. */
  selectingAccount: boolean;
  loaded: boolean;
  sessionKey: number;
  errorText: string;
  statusText: string;
  /**
   * What became of the last link that opened no Home operation: shown with
   * the pending approvals, above the request it brought.
   */
  linkNotice: string;
  /**
   * What became of the last web sign-in request the person answered: shown
   * where the request was until a later action or arrival.
   */
  webSigninDone: { readonly text: string; readonly height: number } | null;
  /** The last action's result, shown beside the control that caused it. */
  actionResult: { readonly place: string; readonly text: string; readonly failure: boolean } | null;
  /**
   * How many actions have started: a status a panel keeps of its own is
   * stale once a later action starts, wherever on the page.
   */
  actionsStarted: number;
}

export function initialShellState(): ShellState {
  return {
    connection: null,
    persona: null,
    personaError: "",
    signer: null,
    approvals: [],
    bootstraps: [],
    answeredBootstraps: [],
    portableKeys: [],
    backupFiles: [],
    portableKeysFailure: "",
    backupFilesFailure: "",
    closureOperations: [],
    partitionCarriers: [],
    deviceAccountChoices: [],
    signInMethods: null,
    signInMethodsPending: false,
    webSignin: null,
    privateObject: null,
    freshIdentity: null,
    selfUnlink: idleSelfUnlinkStatus(),
    partition: idlePartitionStatus(),
    securityInventory: null,
    view: INITIAL_VIEW,
    nextStepDismissed: false,
    selectingAccount: false,
    loaded: false,
    sessionKey: 0,
    errorText: "",
    statusText: "",
    linkNotice: "",
    webSigninDone: null,
    actionResult: null,
    actionsStarted: 0,
  };
}

/** What step 8 of a refresh clears when the account is not connected. */
export function disconnectedLists(): Partial<ShellState> {
  return {
    approvals: [],
    bootstraps: [],
    signer: null,
    portableKeys: [],
    backupFiles: [],
    portableKeysFailure: "",
    backupFilesFailure: "",
    closureOperations: [],
    securityInventory: null,
    signInMethods: null,
    signInMethodsPending: false,
    partitionCarriers: [],
    selfUnlink: idleSelfUnlinkStatus(),
    partition: idlePartitionStatus(),
  };
}

export type ShellAction =
  | { type: "patch"; patch: Partial<ShellState> }
  | { type: "nextSession" }
  /**
   * An action starts: the error text, the status and the results earlier
   * actions (or links) left go, so none stands beside unrelated later events.
   */
  | { type: "actionStarted" }
  /** A fresh read of the Device Account access requests; unchanged leaves the state as it is. */
  | { type: "poll"; bootstraps: PendingBootstrap[] }
  | { type: "select"; view: View };

export function shellReducer(state: ShellState, action: ShellAction): ShellState {
  switch (action.type) {
    case "patch":
      return { ...state, ...action.patch };
    case "nextSession":
      return { ...state, sessionKey: state.sessionKey + 1 };
    case "actionStarted":
      return {
        ...state,
        errorText: "",
        statusText: "",
        linkNotice: "",
        webSigninDone: null,
        actionResult: null,
        actionsStarted: state.actionsStarted + 1,
      };
    case "poll": {
      const bootstraps = action.bootstraps.filter((one) => !state.answeredBootstraps.includes(one.requestId));
      return JSON.stringify(bootstraps) === JSON.stringify(state.bootstraps) ? state : { ...state, bootstraps };
    }
    // Only the person chooses a view this way (links and Home operations set
    // it with their refresh): what earlier actions did belongs to the view
    // they were done in, and goes as the person moves to another.
    case "select":
      return state.view === action.view
        ? state
        : {
            ...state,
            view: action.view,
            webSigninDone: null,
            actionResult: null,
            actionsStarted: state.actionsStarted + 1,
          };
  }
}

/** The product shell shows only with a connected account and a ready Persona. */
export function showsProductShell(state: ShellState): boolean {
  return state.connection?.state === "connected" && state.persona?.state === "ready";
}

export function shellBadgeCount(state: ShellState): number {
  return badgeCount({
    approvals: state.approvals.length,
    bootstraps: state.bootstraps.length,
    webSigninPending: state.webSignin !== null,
    privateFilePending: state.privateObject !== null,
  });
}
