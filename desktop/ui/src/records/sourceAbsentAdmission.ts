// The answer of a source-absent admission: exactly its contract, the state
// "session_refreshed" and the prefixed digest of the admitted request. The
// adapter checks it before any caller sees it.

import { exactObject, Malformed, readAnswer, text } from "./check";

export const INVALID_SOURCE_ABSENT_ADMISSION = "Source-absent admission returned an invalid answer.";

export interface SourceAbsentAdmission {
  readonly contract: "quillmarsh.actor.source-absent-native-admission-response";
  readonly state: "session_refreshed";
  readonly clientRequestDigest: string;
}

const PREFIXED_DIGEST = /^sha256:[0-9a-f]{64}$/;

function read(value: unknown): SourceAbsentAdmission {
  const v = exactObject(value, ["contract", "state", "clientRequestDigest"]);
  if (v.contract !== "quillmarsh.actor.source-absent-native-admission-response") throw new Malformed("contract");
  if (v.state !== "session_refreshed") throw new Malformed("state");
  const clientRequestDigest = text(v.clientRequestDigest);
  if (!PREFIXED_DIGEST.test(clientRequestDigest)) throw new Malformed("not a prefixed digest");
  return { contract: v.contract, state: v.state, clientRequestDigest };
}

export function readSourceAbsentAdmission(value: unknown): SourceAbsentAdmission {
  return readAnswer(value, read, INVALID_SOURCE_ABSENT_ADMISSION);
}
