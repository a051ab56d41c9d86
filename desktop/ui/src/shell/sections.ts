// The sections of the product shell's main column, in their fixed order, and
// when each one is on screen. Feature sections register a renderer for their
// id; the shell alone decides their place and visibility.

import type { ShellState } from "./state";

export const SECTION_ORDER = [
  "keysteadTasks",
  "privateFileReview",
  "openedPrivateFile",
  "webSignin",
  "addDevice",
  "recommendedNextStep",
  "waysToSignIn",
  "nativeCoverage",
  "deviceAccessClosure",
  "securityReadiness",
  "identitySeparation",
  "partition",
  "freshIdentity",
  "privateFiles",
  "portableKeys",
  "recoveryPanels",
  "recoveryCenter",
  "deviceTransfer",
  "signer",
  "pendingApprovals",
  "errorText",
  "deviceAccountAccess",
] as const;

export type SectionId = (typeof SECTION_ORDER)[number];

/** Whether section `id` is on screen in the shell's current state. */
export function sectionVisible(id: SectionId, state: ShellState): boolean {
  switch (id) {
    case "keysteadTasks":
      return state.view === "Keystead";
    case "privateFileReview":
      return state.privateObject !== null;
    case "webSignin":
      return state.webSignin !== null || state.webSigninDone !== null;
    case "recommendedNextStep":
      // Offered until dismissed, while the loaded methods have none connected.
      return (
        state.signInMethods !== null &&
        !state.nextStepDismissed &&
        state.signInMethods.methods.every((method) => method.state !== "connected")
      );
    case "deviceAccessClosure":
      return state.closureOperations.length > 0;
    case "recoveryPanels":
      // They act for one Device Account: only with everything loaded, a
      // ready signer, and no account selection under way.
      return (
        state.view === "Recovery" && state.loaded && state.signer?.state === "ready" && !state.selectingAccount
      );
    case "errorText":
      return state.errorText !== "";
    default:
      return true;
  }
}

/** The sections on screen, in order. */
export function visibleSections(state: ShellState): SectionId[] {
  return SECTION_ORDER.filter((id) => sectionVisible(id, state));
}
