import { describe, expect, it } from "vitest";
import { readAnswer } from "../../src/records/check";
import { freshIdentityExpired, readFreshIdentityAbandonment } from "../../src/lifecycle/freshIdentity";
import { otherApprovalCarriers } from "../../src/lifecycle/AccountLifecycle";
import { DESKTOP_COVERAGE, productionReady, unverifiedRequiredCount } from "../../src/lifecycle/NativeCoverage";
import type { NativeCoverage } from "../../src/lifecycle/NativeCoverage";

const status = (state: "pending" | "needs_intervention" | "completed", expiresAt: string) => ({
  contract: "quillmarsh.desktop.fresh-identity-presentation.v1",
  status: state,
  checkpoint: "prepared",
  attentionReason: "",
  startedAt: "2026-01-01T00:00:00.000Z",
  updatedAt: "2026-01-01T00:00:00.000Z",
  expiresAt,
});

describe("fresh identity", () => {
  const expiry = Date.parse("2026-01-08T00:00:00.000Z");
  it.each([
    ["pending", expiry, false],
    ["pending", expiry + 1, true],
    ["needs_intervention", expiry + 1, true],
    ["completed", expiry + 1, false],
  ] as const)("%s at %d is expired: %s", (state, now, expired) => {
    expect(freshIdentityExpired(status(state, "2026-01-08T00:00:00.000Z"), now)).toBe(expired);
  });

  it("treats an unreadable expiry as passed", () => {
    expect(freshIdentityExpired(status("pending", "soon"), 0)).toBe(true);
  });

  it("reads only the exact abandonment answer", () => {
    expect(readFreshIdentityAbandonment({ state: "abandoned", oldAccessClosed: true })).toEqual({
      state: "abandoned",
      oldAccessClosed: true,
    });
    for (const bad of [
      { state: "abandoned" },
      { state: "kept", oldAccessClosed: false },
      { state: "abandoned", oldAccessClosed: "no" },
      { state: "abandoned", oldAccessClosed: false, journal: "x" },
    ]) {
      expect(() => readAnswer(bad, readFreshIdentityAbandonment, "invalid")).toThrow("invalid");
    }
  });
});

describe("native coverage", () => {
  const verified: NativeCoverage = {
    ...DESKTOP_COVERAGE,
    advertisedProductionHost: true,
    blockers: [],
    groups: DESKTOP_COVERAGE.groups.map((g) => ({ ...g, status: "verified" })),
  };

  it("the fixed data is not production-ready, with six areas to verify", () => {
    expect(productionReady(DESKTOP_COVERAGE)).toBe(false);
    expect(unverifiedRequiredCount(DESKTOP_COVERAGE)).toBe(6);
  });

  it.each([
    ["everything verified", verified, true],
    ["not advertised", { ...verified, advertisedProductionHost: false }, false],
    ["not the primary host", { ...verified, primaryHost: false }, false],
    ["a blocker", { ...verified, blockers: ["x"] }, false],
    ["a duplicate id", { ...verified, groups: [...verified.groups, verified.groups[0]!] }, false],
    ["a required id missing", { ...verified, groups: verified.groups.slice(1) }, false],
    [
      "one group only source complete",
      { ...verified, groups: verified.groups.map((g, i) => (i === 2 ? { ...g, status: "source_complete" } : g)) },
      false,
    ],
  ] as const)("%s", (_what, coverage, ready) => {
    expect(productionReady(coverage)).toBe(ready);
  });
});

describe("partition approval carriers", () => {
  const review = "quillmarsh-account-partition-review-1a2b3c4d.json";
  const other = "quillmarsh-account-partition-consent-5e6f7a8b.json";
  const own = `quillmarsh-account-partition-consent-${"0".repeat(64)}.json`;
  it.each([
    ["before this identity approved", null, [other, own]],
    ["after this identity approved", `/home/a/Quillmarsh Account Space Carriers/${own}`, [other]],
    ["when its own carrier is not in the folder", "/home/a/Quillmarsh Account Space Carriers/gone.json", [other, own]],
  ] as const)("%s", (_, consentFile, offered) => {
    expect(otherApprovalCarriers([review, other, own], consentFile)).toEqual(offered);
  });
});
