// The contact-point page's own checks: which origins a point may name, which
// requests may be sent, and which answers are accepted.

import { describe, expect, test } from "vitest";
import {
  contactFormProblem,
  contactRequestIsValid,
  isContactOrigin,
  readContactAnswer,
  setExpiry,
} from "../../src/recovery/contactPoints";

const key = `${"A".repeat(43)}=`;
const scope = { kind: "relationship", runtimeFamilyId: "chatterly", runtimeNetworkLaneId: "prod", contextId: "c1" };
const point = { pointId: "p1", actorRef: "actor-1", baseUrl: "https://contact.example", publicKey: key };
const prepare = (change: Record<string, unknown> = {}) => ({
  action: "prepare_enroll",
  subjectId: "subject-1",
  scope,
  points: [point],
  expiresAt: 1900000000,
  ...change,
});

describe("contact point origins", () => {
  test.each([
    ["https://contact.example", true],
    ["https://a-b.contact.example:8443", true],
    ["https://contact.example/", false],
    ["https://contact.example:443", false],
    ["https://contact.example:0443", false],
    ["http://contact.example", false],
    ["https://Contact.example", false],
    ["https://localhost", false],
    ["https://box.local", false],
    ["https://api.internal", false],
    ["https://10.0.0.3", false],
    ["https://-bad.example", false],
    ["https://contact.example/path", false],
  ])("%s", (origin, accepted) => {
    expect(isContactOrigin(origin)).toBe(accepted);
  });
});

describe("requests the page sends", () => {
  test.each([
    ["a list", { action: "list" }, true],
    ["a list with a stray key", { action: "list", subjectId: "s" }, false],
    ["an enrollment", prepare(), true],
    ["a public scope with a context", prepare({ scope: { ...scope, kind: "public" } }), false],
    ["a public scope without one", prepare({ scope: { ...scope, kind: "public", contextId: null } }), true],
    ["a subject with a space", prepare({ subjectId: "subject 1" }), false],
    ["no points", prepare({ points: [] }), false],
    ["nine points", prepare({ points: Array.from({ length: 9 }, () => point) }), false],
    ["a short key", prepare({ points: [{ ...point, publicKey: "AAAA=" }] }), false],
    ["an unsafe expiry", prepare({ expiresAt: 2 ** 53 }), false],
    [
      "an approval",
      { action: "apply", operationId: "op-1", displayedReviewDigest: `sha256:${"a".repeat(64)}`, confirmation: "APPROVE PUBLIC CONTACT POINT CHANGE" },
      true,
    ],
    [
      "an approval with another phrase",
      { action: "apply", operationId: "op-1", displayedReviewDigest: `sha256:${"a".repeat(64)}`, confirmation: "yes" },
      false,
    ],
    ["a cancel", { action: "cancel", operationId: "op-1" }, true],
    ["an unknown action", { action: "delete" }, false],
  ])("%s", (_name, request, accepted) => {
    expect(contactRequestIsValid(request as Record<string, unknown>, "da_1")).toBe(accepted);
  });

  test("the device account id is 1 to 256 bytes", () => {
    expect(contactRequestIsValid({ action: "list" }, "")).toBe(false);
    expect(contactRequestIsValid({ action: "list" }, "a".repeat(257))).toBe(false);
  });

  test("a set expires 30 days less a minute from now, in whole seconds", () => {
    expect(setExpiry(1_000_999)).toBe(1000 + 2_592_000 - 60);
  });
});

describe("answers the page accepts", () => {
  test("a review must be available without blocker, or blocked with the known one", () => {
    const review = {
      state: "review",
      operationId: "op",
      reviewDigest: "d",
      intentExpiresAt: "t",
      approvalAvailable: true,
      approvalBlocker: null,
      review: {
        operation: "enroll",
        risk: "high",
        effect: "x",
        principalId: "prn_1",
        subjectId: "subject-1",
        scope,
        revision: 1,
        setDigest: `sha256:${"a".repeat(64)}`,
        expiresAt: 1900000000,
        points: [{ pointId: "p1", actorRef: "actor-1", baseUrl: "https://contact.example" }],
      },
    };
    expect(readContactAnswer(review)?.state).toBe("review");
    expect(readContactAnswer({ ...review, approvalAvailable: false })).toBeNull();
    expect(
      readContactAnswer({ ...review, approvalAvailable: false, approvalBlocker: "typed_contact_intent_signer_unavailable" }),
    ).not.toBeNull();
    expect(readContactAnswer({ ...review, review: { ...review.review, risk: "low" } })).toBeNull();
    // A revoke shows only what it ends; an enrollment never a current set.
    expect(
      readContactAnswer({ ...review, review: { ...review.review, currentRevision: 1, currentSetDigest: `sha256:${"a".repeat(64)}` } }),
    ).toBeNull();
    const { revision: _r, setDigest: _d, expiresAt: _e, points: _p, ...common } = review.review;
    const revoke = { ...common, operation: "revoke", currentRevision: 1, currentSetDigest: `sha256:${"a".repeat(64)}` };
    expect(readContactAnswer({ ...review, review: revoke })).not.toBeNull();
    expect(readContactAnswer({ ...review, review: { ...revoke, points: [] } })).toBeNull();
  });

  test("a set record is exactly the signed set the Actor keeps", () => {
    const set = {
      contractFamily: "quillmarsh-contact-point-set",
      contractVersion: "1",
      anchorRef: `sha256:${"e".repeat(64)}`,
      subjectId: "subject-1",
      scope,
      authorityEpoch: 1,
      revision: 1,
      previousDigest: null,
      digest: `sha256:${"a".repeat(64)}`,
      issuedAt: 1800000000,
      expiresAt: 1900000000,
      points: [point],
      signature: `${"B".repeat(86)}==`,
    };
    const listed = (change: Record<string, unknown>) =>
      readContactAnswer({ state: "records", items: [{ disabled: false, set: { ...set, ...change } }], pending: null });
    expect(listed({})).not.toBeNull();
    expect(listed({ previousDigest: `sha256:${"f".repeat(64)}` })).not.toBeNull();
    for (const change of [
      { contractFamily: "other" },
      { contractVersion: "2" },
      { signature: `${"B".repeat(87)}=` },
      { anchorRef: "e".repeat(64) },
      { previousDigest: "" },
      { points: [] },
      { points: Array.from({ length: 9 }, () => point) },
      { points: [{ ...point, baseUrl: "https://contact.example:443" }] },
      { issuedAt: 1.5 },
    ]) {
      expect(listed(change)).toBeNull();
    }
  });

  test("a pending summary has exactly its four members", () => {
    const pending = { operationId: "op", reviewDigest: "d", operation: "enroll", intentExpiresAt: "t" };
    expect(readContactAnswer({ state: "records", items: [], pending })).not.toBeNull();
    expect(readContactAnswer({ state: "records", items: [], pending: { ...pending, extra: 1 } })).toBeNull();
    expect(readContactAnswer({ state: "records", items: [], pending: { ...pending, operation: "delete" } })).toBeNull();
  });
});

describe("the contact-point form's refusal", () => {
  type Scope = Parameters<typeof contactFormProblem>[1];
  const formScope = scope as Scope;
  // Each field that is not of its form is the one named, first in the
  // form's order; a set of every field's form is sent.
  test.each([
    ["nothing wrong", "subject-1", formScope, [point], null],
    ["an empty form", "", { ...formScope, runtimeFamilyId: "", runtimeNetworkLaneId: "", contextId: "" }, [{ pointId: "", actorRef: "", baseUrl: "", publicKey: "" }], "Contact subject"],
    ["a subject with a space", "subject 1", formScope, [point], "Contact subject"],
    ["no runtime family", "s", { ...formScope, runtimeFamilyId: "" }, [point], "Runtime family"],
    ["no runtime lane", "s", { ...formScope, runtimeNetworkLaneId: "" }, [point], "Runtime lane"],
    ["no context", "s", { ...formScope, contextId: "" }, [point], "Context id"],
    ["a public set needs no context", "s", { ...formScope, kind: "public", contextId: null }, [point], null],
    ["no point", "s", formScope, [], "Reachable points"],
    ["a point id with a space", "s", formScope, [{ ...point, pointId: "p 1" }], "Point id"],
    ["no actor ref", "s", formScope, [{ ...point, actorRef: "" }], "Actor ref"],
    ["an origin with a path", "s", formScope, [{ ...point, baseUrl: "https://contact.example/x" }], "HTTPS origin"],
    ["a short key", "s", formScope, [{ ...point, publicKey: "AAAA" }], "Proof public key"],
    ["the second of two points", "s", formScope, [point, { ...point, actorRef: "" }], "Actor ref (point 2)"],
  ] as const)("%s", (_what, subject, given, points, field) => {
    const problem = contactFormProblem(subject, given as Scope, points);
    if (field === null) expect(problem).toBeNull();
    else expect(problem?.startsWith(`${field}: `)).toBe(true);
  });
});
