// What the fresh-identity section decides from a status: whether its
// seven-day window has passed (then only the verified abandonment is left),
// and the answer of that abandonment.

import { exactObject, flag, oneOf, type Reader } from "../records/check";
import type { FreshIdentityStatus } from "../records/shell";

export const START_FRESH_PHRASE = "START FRESH ON THIS DEVICE";
export const ABANDON_EXPIRED_PHRASE = "ABANDON EXPIRED FRESH IDENTITY";

export interface FreshIdentityAbandonment {
  state: "abandoned";
  oldAccessClosed: boolean;
}

export const readFreshIdentityAbandonment: Reader<FreshIdentityAbandonment> = (value) => {
  const o = exactObject(value, ["state", "oldAccessClosed"]);
  return { state: oneOf(o.state, ["abandoned"]), oldAccessClosed: flag(o.oldAccessClosed) };
};

export const INVALID_ABANDONMENT = "Native fresh identity response is invalid";

/** An unfinished operation whose window has passed can no longer be written. */
export function freshIdentityExpired(status: FreshIdentityStatus, now: number): boolean {
  if (status.status === "completed") return false;
  const expires = Date.parse(status.expiresAt);
  return Number.isNaN(expires) || now > expires;
}
