// The saved entries of an interrupted protected host activation, as the
// backend reports them: for each, how it stands and, when it exists, the
// digest of its stored bytes that the person's discard names.

import { exactObject, Malformed, nullable, oneOf, text, type Reader } from "./check";

export type HostEntryStanding = "absent" | "usable" | "unusable" | "undecided";

export interface HostEntry {
  entry: "activation" | "binding";
  standing: HostEntryStanding;
  digest: string | null;
  reason: string | null;
}

export interface HostEntries {
  activation: HostEntry;
  binding: HostEntry;
}

const readEntry =
  (kind: "activation" | "binding"): Reader<HostEntry> =>
  (value) => {
    const o = exactObject(value, ["entry", "standing", "digest", "reason"]);
    const entry = oneOf(o.entry, [kind]);
    const standing = oneOf(o.standing, ["absent", "usable", "unusable", "undecided"]);
    const digest = nullable(text)(o.digest);
    if (standing !== "absent" && (digest === null || !/^sha256:[0-9a-f]{64}$/.test(digest))) {
      throw new Malformed("digest");
    }
    return { entry, standing, digest, reason: nullable(text)(o.reason) };
  };

export const readHostEntries: Reader<HostEntries> = (value) => {
  const o = exactObject(value, ["activation", "binding"]);
  return { activation: readEntry("activation")(o.activation), binding: readEntry("binding")(o.binding) };
};
