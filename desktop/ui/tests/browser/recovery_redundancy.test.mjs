// The account redundancy panel of the Recovery view in Chromium against the
// fake bridge: starting the protected-profile enrollment, loading the
// requests waiting for this member, reviewing one, approving it only with
// the exact typed confirmation, cancelling an unsigned review, and the
// fixed sentences of every failure.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { bridgeCalls, finishPage, launchBrowser, openRecoveryView, startAssetServer } from "./harness.mjs";

let server;
let browser;

const FAR = 4_000_000_000;
const workflow = (state) => ({
  contract: "quillmarsh.actor-protected-profile-enrollment-workflow.v1",
  enrollmentId: "enr-1",
  localMemberId: "member-1",
  state,
  expiresAt: FAR,
});
const proposal = (member) => ({
  enrollmentId: "enr-1",
  memberId: member,
  proposalDigest: `sha256:${"ab".repeat(32)}`,
  receivedAt: 1_800_000_000,
  expiresAt: FAR,
});
const review = (member, expiresAt = FAR - 10) => ({
  handle: `sha256:${member === "member-2" ? "1".repeat(64) : "2".repeat(64)}`,
  enrollmentId: "enr-1",
  memberId: member,
  memberRole: "voter",
  effect: `Adds ${member} as a voter of the protected profile.`,
  expiresAt,
  enrollmentExpiresAt: FAR,
  confirmation: "AUTHORIZE PROTECTED ACTOR",
});
const approval = (member) => ({
  contract: "quillmarsh.keystead.protected-profile-enrollment-result.v1",
  state: "approved",
  enrollmentId: "enr-1",
  memberId: member,
  consentDigest: `sha256:${"cd".repeat(32)}`,
});

const TEXT = {
  distributed: "The enrollment was distributed. Approve the request on each listed Actor before the ceremony expires.",
  approved:
    "This Actor member now holds your protected local consent. Enrollment completes only after the writer collects all required consents and admits the replicated domain.",
  cancelled: "The unsigned local review was cancelled. The Actor proposal remains available until it expires.",
  cancelRefused: "The review could not be cancelled. A signed approval must be retried or allowed to expire.",
  approveFailed: "Approval was not confirmed. If it was signed, retry this same review; do not create another enrollment.",
};

const openRecovery = (overrides) => openRecoveryView(browser, server, overrides, "account-redundancy");

const calls = async (page, command) => (await bridgeCalls(page)).filter((call) => call.command === command);

before(async () => {
  server = await startAssetServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe("Account redundancy", () => {
  test("start, review, approve with the exact phrase, and cancel an unsigned review", async () => {
    const opened = await openRecovery({
      protected_profile_enrollment_workflow_status: { result: workflow("pending") },
      start_or_resume_protected_profile_enrollment_workflow: { result: workflow("pending") },
      pending_protected_profile_enrollment: { result: null },
      list_protected_profile_enrollments: { result: [proposal("member-2"), proposal("member-3")] },
      prepare_protected_profile_enrollment: [{ result: review("member-2") }, { result: review("member-3") }],
      approve_protected_profile_enrollment: { result: approval("member-2") },
      cancel_protected_profile_enrollment: [{ result: null }, { error: "The approval was already signed and must be submitted or allowed to expire." }],
    });
    const { page } = opened;
    const panel = page.getByTestId("account-redundancy");
    await panel.getByText("ACCOUNT REDUNDANCY").waitFor();
    await panel.getByText("Protect this account across Actors").waitFor();
    await page.waitForFunction(() => true);
    assert.equal((await calls(page, "protected_profile_enrollment_workflow_status")).length, 1, "status read on appearance");

    await panel.getByRole("button", { name: "Start or resume protection" }).click();
    await panel.getByText(TEXT.distributed).waitFor();
    const requests = panel.getByTestId("enrollment-requests");
    await requests.getByText("member-2", { exact: false }).waitFor();

    await requests.getByRole("button", { name: "Review" }).first().click();
    const shown = panel.getByTestId("enrollment-review");
    await shown.getByText("Adds member-2 as a voter of the protected profile.").waitFor();
    await shown.getByText("Enrollment ceremony expiry").waitFor();
    const term = await shown.getByText("Local member").evaluate((n) => getComputedStyle(n).fontWeight);
    assert.equal(term, "700");
    const approve = shown.getByRole("button", { name: "Approve with OS presence" });
    // The confirmation field takes the house look: its sentence above a
    // field as wide as the form, as every other form's.
    const look = await shown.getByTestId("enrollment-confirmation").evaluate((input) => {
      const label = input.closest("label");
      const box = input.getBoundingClientRect();
      const sentence = label.querySelector("span").getBoundingClientRect();
      return {
        display: getComputedStyle(label).display,
        below: box.top >= sentence.bottom,
        wide: Math.round(box.width) === Math.round(label.getBoundingClientRect().width),
        radius: getComputedStyle(input).borderTopLeftRadius,
      };
    });
    assert.deepEqual(look, { display: "grid", below: true, wide: true, radius: "8px" });
    await shown.getByLabel("Type AUTHORIZE PROTECTED ACTOR to continue").waitFor();
    await shown.getByTestId("enrollment-confirmation").fill("authorize protected actor");
    assert.equal(await approve.isDisabled(), true, "a wrongly cased phrase approves nothing");
    assert.equal(await approve.evaluate((n) => getComputedStyle(n).opacity), "0.48");
    await shown.getByTestId("enrollment-confirmation").fill("AUTHORIZE PROTECTED ACTOR");
    assert.equal(await approve.isDisabled(), false);
    await approve.click();
    await panel.getByText(TEXT.approved).waitFor();
    assert.deepEqual((await calls(page, "approve_protected_profile_enrollment")).map((c) => c.args), [
      { handle: `sha256:${"1".repeat(64)}`, confirmation: "AUTHORIZE PROTECTED ACTOR" },
    ]);
    // The approved member leaves the list; the other stays.
    assert.equal(await requests.getByText("member-2", { exact: false }).count(), 0);
    await requests.getByText("member-3", { exact: false }).waitFor();

    await requests.getByRole("button", { name: "Review" }).click();
    await shown.getByText("Adds member-3 as a voter of the protected profile.").waitFor();
    await shown.getByRole("button", { name: "Cancel unsigned review" }).click();
    await panel.getByText(TEXT.cancelled).waitFor();
    assert.equal(await panel.getByTestId("enrollment-review").count(), 0);

    await requests.getByRole("button", { name: "Review" }).click();
    await panel.getByTestId("enrollment-review").waitFor();
    await panel.getByRole("button", { name: "Cancel unsigned review" }).click();
    const refused = panel.getByText(TEXT.cancelRefused);
    await refused.waitFor();
    assert.equal(await refused.evaluate((n) => getComputedStyle(n).color), "rgb(161, 25, 43)");
    await finishPage(opened);
  });

  test("failures keep their fixed sentences and an expired review cannot be approved", async () => {
    const opened = await openRecovery({
      protected_profile_enrollment_workflow_status: { error: "The protected signer is not ready." },
      start_or_resume_protected_profile_enrollment_workflow: [
        { error: "actor-hub rejected the request (409): protected_profile_enrollment_profile_set_unsupported" },
        { error: "actor-hub request failed: timed out" },
        { result: workflow("completed") },
      ],
      pending_protected_profile_enrollment: [{ result: review("member-2", 1_700_000_000) }, { result: null }],
      list_protected_profile_enrollments: [
        { result: [proposal("member-2")] },
        { result: [proposal("member-2"), proposal("member-2")] },
        { result: [] },
      ],
      approve_protected_profile_enrollment: { error: "Protected enrollment signing was cancelled, locked, or expired." },
    });
    const { page } = opened;
    const panel = page.getByTestId("account-redundancy");
    const start = panel.getByRole("button", { name: "Start or resume protection" });
    await start.click();
    await panel
      .getByText(
        "This account has several profiles. Protection setup currently requires exactly one complete profile, so no partial protection was enabled.",
      )
      .waitFor();
    await start.click();
    await panel
      .getByText(
        "Account protection could not be started or resumed. Check that the configured Actors are reachable, then retry the same enrollment.",
      )
      .waitFor();

    // A retained review that expired shows why, and approval stays off.
    const load = panel.getByRole("button", { name: "Load Actor approvals" });
    await load.click();
    await panel.getByText("This enrollment review expired. Refresh the Actor proposals.").waitFor();
    assert.equal(await panel.getByRole("button", { name: "Approve with OS presence" }).isDisabled(), true);
    assert.equal((await calls(page, "approve_protected_profile_enrollment")).length, 0);

    // A list with a repeated request is not shown.
    await load.click();
    await panel.getByText("Pending protected Actor enrollments could not be loaded for this account.").waitFor();
    assert.equal(await panel.getByTestId("enrollment-requests").count(), 0);

    await start.click();
    await panel.getByText("This account is protected by its enrolled equal-standing Actors.").waitFor();
    await panel.getByText("No protected Actor enrollment requests are pending.").waitFor();
    await finishPage(opened);
  });
});
