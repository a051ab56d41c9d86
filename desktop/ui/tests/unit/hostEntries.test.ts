import { describe, expect, it } from "vitest";
import { readAnswer } from "../../src/records/check";
import { readHostEntries } from "../../src/records/hostEntries";

const SENTENCE = "refused";
const digest = `sha256:${"0f".repeat(32)}`;
const absent = (entry: string) => ({ entry, standing: "absent", digest: null, reason: null });
const both = (activation: unknown, binding: unknown = absent("binding")) => ({ activation, binding });

describe("the saved host entries", () => {
  const rows: [string, unknown, boolean][] = [
    ["nothing saved", both(absent("activation")), true],
    ["an unusable activation", both({ entry: "activation", standing: "unusable", digest, reason: "why" }), true],
    ["an undecided binding", both(absent("activation"), { entry: "binding", standing: "undecided", digest, reason: "x" }), true],
    ["an entry without the digest it names", both({ entry: "activation", standing: "unusable", digest: null, reason: null }), false],
    ["an upper-case digest", both({ entry: "activation", standing: "usable", digest: digest.toUpperCase(), reason: null }), false],
    ["an unknown standing", both({ entry: "activation", standing: "stale", digest, reason: null }), false],
    ["the entries swapped", { activation: absent("binding"), binding: absent("activation") }, false],
    ["an extra member", { ...both(absent("activation")), more: 1 }, false],
    ["null", null, false],
  ];
  it.each(rows)("%s", (_name, value, accepted) => {
    if (accepted) expect(readAnswer(value, readHostEntries, SENTENCE)).toEqual(value);
    else expect(() => readAnswer(value, readHostEntries, SENTENCE)).toThrow(SENTENCE);
  });
});
