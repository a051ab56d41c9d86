// The account redundancy panel of the Recovery view in Chromium against the
// fake bridge: starting or resuming the enrollment workflow, the Actor
// proposals, one review approved only with its exact confirmation, the
// cancellation, and the fixed sentences of each failure.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { artifactDir, callCount, finishPage, launchBrowser, openRecoveryView, startAssetServer } from "./harness.mjs";

let server;
let browser;

const D = (c) => "sha256:" + c.repeat(64);
const FAR = 4_000_000_000;
const workflow = (state) => ({
  contract: "quillmarsh.actor-protected-profile-enrollment-workflow.v1",
  enrollmentId: "enr-1",
  localMemberId: "member-local",
  state,
  expiresAt: FAR,
});
const proposal = (member) => ({
  enrollmentId: "enr-1",
  memberId: member,
  proposalDigest: D("a"),
  receivedAt: 1_800_000_000,
  expiresAt: FAR,
});
const review = (member, expiresAt = FAR - 10) => ({
  handle: D("b"),
  enrollmentId: "enr-1",
  memberId: member,
  memberRole: "full-data-replica",
  effect: "Admits this Actor member as a full-data replica of the account.",
  expiresAt,
  enrollmentExpiresAt: FAR,
  confirmation: "AUTHORIZE PROTECTED ACTOR",
});
const approved = (member) => ({
  contract: "quillmarsh.keystead.protected-profile-enrollment-result.v1",
  state: "approved",
  enrollmentId: "enr-1",
  memberId: member,
  consentDigest: D("c"),
});

const APPROVED =
  "This Actor member now holds your protected local consent. Enrollment completes only after the writer collects all required consents and admits the replicated domain.";
const ERROR_RED = "rgb(161, 25, 43)";

const openPanel = (overrides) => openRecoveryView(browser, server, overrides, "account-redundancy");
const color = (locator) => locator.evaluate((n) => getComputedStyle(n).color);

before(async () => {
  server = await startAssetServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe("Account redundancy", () => {
  test("start, list, review, and approve only with the exact confirmation", async () => {
    const opened = await openPanel({
      protected_profile_enrollment_workflow_status: { result: workflow("pending") },
      start_or_resume_protected_profile_enrollment_workflow: { result: workflow("pending") },
      list_protected_profile_enrollments: { result: [proposal("actor-b"), proposal("actor-c")] },
      pending_protected_profile_enrollment: { result: null },
      prepare_protected_profile_enrollment: { result: review("actor-b") },
      approve_protected_profile_enrollment: { result: approved("actor-b") },
    });
    const { page } = opened;
    const panel = page.getByTestId("account-redundancy");
    await panel.getByText("ACCOUNT REDUNDANCY").waitFor();
    await panel.getByText("Protect this account across Actors").waitFor();
    await panel.getByText("This protects account state, not private payment or signing keys.", { exact: false }).waitFor();
    // The silent status read on appearance shows where the workflow stands.
    const workflowLine = panel.getByTestId("account-redundancy-workflow");
    await workflowLine.getByText("The enrollment was distributed.", { exact: false }).waitFor();
    assert.equal(await callCount(page, "start_or_resume_protected_profile_enrollment_workflow"), 0);

    await panel.getByRole("button", { name: "Start or resume account protection" }).click();
    const requests = panel.getByTestId("protected-enrollment-requests");
    await requests.getByText("actor-b in enr-1", { exact: false }).waitFor();
    assert.equal(await requests.locator("li").count(), 2);
    assert.notEqual(await color(workflowLine), ERROR_RED);

    await requests.locator("li").filter({ hasText: "actor-b" }).getByRole("button", { name: "Review" }).click();
    const shown = panel.getByTestId("protected-enrollment-review");
    await shown.getByText("Full-data replica", { exact: true }).waitFor();
    await shown.getByText("Admits this Actor member as a full-data replica of the account.").waitFor();
    const approve = shown.getByRole("button", { name: "Approve with OS presence" });
    const field = shown.getByLabel("Type AUTHORIZE PROTECTED ACTOR");
    for (const near of ["authorize protected actor", "AUTHORIZE PROTECTED ACTO", "AUTHORIZE PROTECTED ACTOR "]) {
      await field.fill(near);
      assert.equal(await approve.isDisabled(), true, near);
    }
    await field.fill("AUTHORIZE PROTECTED ACTOR");
    await approve.click();
    const status = panel.getByTestId("account-redundancy-status");
    await status.getByText(APPROVED).waitFor();
    assert.notEqual(await color(status), ERROR_RED);
    // The approved member leaves the list; the other stays.
    assert.equal(await requests.locator("li").count(), 1);
    await requests.getByText("actor-c in enr-1", { exact: false }).waitFor();
    assert.equal(await panel.getByTestId("protected-enrollment-review").count(), 0);
    await finishPage(opened);
  });

  test("failures keep their fixed sentences in the error style", async () => {
    const opened = await openPanel({
      protected_profile_enrollment_workflow_status: { error: "Protected Actor enrollment is unavailable" },
      start_or_resume_protected_profile_enrollment_workflow: [
        { error: "actor rejected: protected_profile_enrollment_profile_set_unsupported" },
        { error: "actor-hub request failed: connection refused" },
        { result: workflow("completed") },
      ],
      list_protected_profile_enrollments: [{ error: "listing failed" }, { result: [] }],
      pending_protected_profile_enrollment: { result: review("actor-b") },
      approve_protected_profile_enrollment: { error: "presence declined" },
      cancel_protected_profile_enrollment: [{ error: "signed" }, { result: null }],
    });
    const { page } = opened;
    const panel = page.getByTestId("account-redundancy");
    // A failed silent read shows nothing.
    assert.equal(await panel.getByTestId("account-redundancy-workflow").count(), 0);
    const start = panel.getByRole("button", { name: "Start or resume account protection" });
    const workflowLine = panel.getByTestId("account-redundancy-workflow");
    await start.click();
    await workflowLine.getByText("This account has several profiles.", { exact: false }).waitFor();
    assert.equal(await color(workflowLine), ERROR_RED);
    await start.click();
    await workflowLine.getByText("Account protection could not be started or resumed.", { exact: false }).waitFor();
    assert.equal(await callCount(page, "list_protected_profile_enrollments"), 0, "nothing is listed after a failure");
    await start.click();
    await workflowLine.getByText("This account is protected by its enrolled equal-standing Actors.").waitFor();
    const status = panel.getByTestId("account-redundancy-status");
    await status.getByText("Pending protected Actor enrollments could not be loaded for this account.").waitFor();
    assert.equal(await color(status), ERROR_RED);

    // The retained review comes back with the approvals; the list is empty.
    await panel.getByRole("button", { name: "Load Actor approvals" }).click();
    await panel.getByText("No protected Actor enrollment requests are pending.").waitFor();
    const shown = panel.getByTestId("protected-enrollment-review");
    await shown.getByLabel("Type AUTHORIZE PROTECTED ACTOR").fill("AUTHORIZE PROTECTED ACTOR");
    await shown.getByRole("button", { name: "Approve with OS presence" }).click();
    await status.getByText("Approval was not confirmed.", { exact: false }).waitFor();
    await shown.getByRole("button", { name: "Cancel unsigned review" }).click();
    await status.getByText("The review could not be cancelled.", { exact: false }).waitFor();
    await shown.getByRole("button", { name: "Cancel unsigned review" }).click();
    await status
      .getByText("The unsigned local review was cancelled. The Actor proposal remains available until it expires.")
      .waitFor();
    assert.notEqual(await color(status), ERROR_RED);
    assert.equal(await panel.getByTestId("protected-enrollment-review").count(), 0);
    await finishPage(opened);
  });

  test("an expired review cannot be approved, and an unchecked answer is a failure", async () => {
    const opened = await openPanel({
      protected_profile_enrollment_workflow_status: { result: workflow("expired") },
      pending_protected_profile_enrollment: { result: review("actor-b", 1_700_000_000) },
      list_protected_profile_enrollments: { result: [proposal("actor-b"), { ...proposal("actor-d"), extra: 1 }] },
    });
    const { page } = opened;
    const panel = page.getByTestId("account-redundancy");
    assert.equal(await panel.getByTestId("account-redundancy-workflow").count(), 0);
    await panel.getByRole("button", { name: "Load Actor approvals" }).click();
    const shown = panel.getByTestId("protected-enrollment-review");
    const expired = shown.getByText("This enrollment review expired. Refresh the Actor proposals.");
    await expired.waitFor();
    assert.equal(await color(expired), ERROR_RED);
    assert.equal(await shown.getByRole("button", { name: "Approve with OS presence" }).isDisabled(), true);
    await panel.getByText("Pending protected Actor enrollments could not be loaded for this account.").waitFor();
    assert.equal(await panel.getByTestId("protected-enrollment-requests").count(), 0);
    mkdirSync(artifactDir, { recursive: true });
    await panel.screenshot({ path: join(artifactDir, "account-redundancy-expired.png") });
    await finishPage(opened);
  });
});
