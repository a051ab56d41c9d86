// The answers of the account-access actions: the first protected host
// activation, the sign-in method removal review and the remote device
// enrollment review, each with the exact key set the backend writes.

import { exactObject, flag, nonEmptyText, oneOf, text, type Reader } from "./check";

export interface HostActivation {
  state: string;
  code: string;
}

export const readHostActivation: Reader<HostActivation> = (value) => {
  const o = exactObject(value, ["state", "code"]);
  return { state: text(o.state), code: text(o.code) };
};

export interface MethodRemovalReview {
  method: string;
  expiresAt: string;
}

export const readMethodRemovalReview: Reader<MethodRemovalReview> = (value) => {
  const o = exactObject(value, ["method", "expiresAt"]);
  return { method: text(o.method), expiresAt: text(o.expiresAt) };
};

export interface EnrollmentReview {
  invitationId: string;
  state: "target_proposed" | "approved";
  requestDigest: string;
  displayCode: string;
  expiresAt: string;
  targetProductId: string;
  platform: string;
  targetConfirmed: boolean;
}

export const readEnrollmentReview: Reader<EnrollmentReview> = (value) => {
  const o = exactObject(value, [
    "invitationId",
    "state",
    "requestDigest",
    "displayCode",
    "expiresAt",
    "targetProductId",
    "platform",
    "targetConfirmed",
  ]);
  return {
    invitationId: nonEmptyText(o.invitationId),
    state: oneOf(o.state, ["target_proposed", "approved"]),
    requestDigest: nonEmptyText(o.requestDigest),
    displayCode: nonEmptyText(o.displayCode),
    expiresAt: text(o.expiresAt),
    targetProductId: nonEmptyText(o.targetProductId),
    platform: nonEmptyText(o.platform),
    targetConfirmed: flag(o.targetConfirmed),
  };
};

// An RFC 3339 date-time: full date, "T", full time with seconds, optional
// fraction, and "Z" or a numeric offset. Date.parse alone would also take
// loose forms such as "2026-12-17" or "Dec 17 2026".
const RFC3339 =
  /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-](\d{2}):(\d{2}))$/;

/** Milliseconds since the epoch of an RFC 3339 date-time, or null. */
export function parseRfc3339(value: string): number | null {
  const m = RFC3339.exec(value);
  if (m === null) return null;
  const [year, month, day, hour, minute, second] = [m[1], m[2], m[3], m[4], m[5], m[6]].map(Number) as [
    number,
    number,
    number,
    number,
    number,
    number,
  ];
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return null;
  // The engine would roll 31 February over into March.
  const daysInMonth = new Date(Date.UTC(year, month, 0)).getUTCDate();
  if (day < 1 || day > daysInMonth) return null;
  if (m[9] !== undefined && (Number(m[9]) > 23 || Number(m[10]) > 59)) return null;
  // A leap second is read as the last second of its minute.
  const normalised = second === 60 ? value.replace(/:60(?=[.Zz+-])/, ":59") : value;
  const millis = Date.parse(normalised);
  return Number.isNaN(millis) ? null : millis;
}
