import { describe, expect, it } from "vitest";
import { BADGE_CAP, badgeCount, badgeLabel } from "../../src/shell/badge";

describe("pending-actions badge", () => {
  it.each([
    { approvals: 0, bootstraps: 0, webSigninPending: false, privateFilePending: false, expected: 0 },
    { approvals: 2, bootstraps: 1, webSigninPending: false, privateFilePending: false, expected: 3 },
    { approvals: 0, bootstraps: 0, webSigninPending: true, privateFilePending: false, expected: 1 },
    { approvals: 0, bootstraps: 0, webSigninPending: true, privateFilePending: true, expected: 2 },
    { approvals: 3, bootstraps: 2, webSigninPending: true, privateFilePending: true, expected: 7 },
    { approvals: 998, bootstraps: 0, webSigninPending: true, privateFilePending: false, expected: 999 },
    { approvals: 998, bootstraps: 0, webSigninPending: true, privateFilePending: true, expected: BADGE_CAP },
    { approvals: 5000, bootstraps: 5000, webSigninPending: true, privateFilePending: true, expected: BADGE_CAP },
  ])("counts $approvals approvals, $bootstraps bootstraps, web sign-in $webSigninPending, file $privateFilePending as $expected", ({ expected, ...inputs }) => {
    expect(badgeCount(inputs)).toBe(expected);
  });

  it("labels the count for assistive technology", () => {
    expect(badgeLabel(4)).toBe("4 pending actions");
  });
});
