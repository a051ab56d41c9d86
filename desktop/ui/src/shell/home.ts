// Home operations: the backend hands over at most one operation that the
// Home screen asked to open; the UI opens its view and then confirms it.

import { Malformed, exactObject, oneOf, text, type Reader } from "../records/check";
import type { View } from "./navigation";

export interface HomeOperation {
  readonly view: View;
  readonly status: string;
}

export const HOME_OPERATIONS = {
  home_keystead_overview: { view: "Keystead", status: "Keystead opened securely from Home." },
  home_account_review: { view: "Apps", status: "Account connections opened securely from Home." },
  home_alignment_review: { view: "Keystead", status: "Account alignment review opened securely from Home." },
  home_unlink_review: { view: "Settings", status: "Account unlink review opened securely from Home." },
  home_session_revoke_review: { view: "Settings", status: "Session revocation review opened securely from Home." },
  home_key_management: { view: "Keystead", status: "Keystead key management opened securely from Home." },
  home_backup_management: { view: "Recovery", status: "Encrypted backup management opened securely from Home." },
  home_restore_management: { view: "Recovery", status: "Merge-only restore management opened securely from Home." },
} as const satisfies Record<string, HomeOperation>;

export type HomeOperationName = keyof typeof HOME_OPERATIONS;
const OPERATION_NAMES = Object.keys(HOME_OPERATIONS) as HomeOperationName[];

export const HOME_CLAIM_INVALID = "Native Home operation response is invalid";
export const HOME_COMPLETION_INVALID = "Native Home operation completion is invalid";
export const HOME_NOT_CONSUMED = "Actor did not consume the exact Home operation after it opened";

export interface HomeClaim {
  operation: HomeOperationName;
  destination: View;
}

/** A claim: null, or exactly `operation` and its table destination. */
export const readHomeClaim: Reader<HomeClaim | null> = (value) => {
  if (value === null) return null;
  const o = exactObject(value, ["operation", "destination"]);
  const operation = oneOf(o.operation, OPERATION_NAMES);
  const destination = text(o.destination);
  if (destination !== HOME_OPERATIONS[operation].view) {
    throw new Malformed("destination does not match the operation");
  }
  return { operation, destination: HOME_OPERATIONS[operation].view };
};

export interface HomeCompletion {
  operation: HomeOperationName;
  state: "consumed";
}

/** A completion: exactly `operation` (one of the eight) and state "consumed". */
export const readHomeCompletion: Reader<HomeCompletion> = (value) => {
  const o = exactObject(value, ["operation", "state"]);
  return { operation: oneOf(o.operation, OPERATION_NAMES), state: oneOf(o.state, ["consumed"]) };
};
