// The catastrophic recovery panel of the Recovery view in Chromium against
// the fake bridge: both protected approvals in turn, the retained states and
// their repair paths, refused cancellation, expired and malformed reviews.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { callsOf, finishPage, launchBrowser, openRecoveryView, startAssetServer, waitForCall } from "./harness.mjs";

let server;
let browser;

const digest = (c) => `sha256:${c.repeat(64)}`;
const later = () => Math.floor(Date.now() / 1000) + 600;

const preparationReview = (overrides = {}) => ({
  handle: digest("a"),
  currentWriter: "member-lost",
  proposedWriter: "member-candidate",
  currentTerm: 3,
  proposedTerm: 4,
  committedLogPosition: 41,
  committedCheckpoint: "checkpoint-7",
  committedObjectCount: 12,
  committedByteCount: 4096,
  expiresAt: later(),
  warning: "Durable promises may fence the current writer; a second approval is required to install the candidate.",
  secondApprovalRequired: true,
  confirmation: "PREPARE TAKEOVER AS member-candidate",
  ...overrides,
});

const finalReview = (overrides = {}) => ({
  handle: digest("b"),
  failedWriter: "member-lost",
  replacementWriter: "member-candidate",
  currentTerm: 3,
  proposedTerm: 4,
  committedLogPosition: 41,
  committedCheckpoint: "checkpoint-7",
  committedObjectCount: 12,
  committedByteCount: 4096,
  expiresAt: later(),
  confirmation: "TAKE OVER AS member-candidate",
  ...overrides,
});

const status = (state, review = null) => ({ result: { state, review } });

const openRecovery = (overrides) => openRecoveryView(browser, server, overrides, "catastrophic-recovery");

before(async () => {
  server = await startAssetServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe("Catastrophic recovery", () => {
  test("both protected approvals, each after its exact confirmation", async () => {
    const opened = await openRecovery({
      resume_recovery_promotion_preparation: status("idle"),
      begin_recovery_promotion_preparation: status("review", preparationReview()),
      approve_recovery_promotion_preparation: status("final_review_ready"),
      pending_recovery_promotion: { result: finalReview() },
      approve_recovery_promotion: { result: "completed" },
    });
    const { page } = opened;
    const panel = page.getByTestId("catastrophic-recovery");
    await panel.getByText("Protected Actor takeover").waitFor();
    await panel.getByRole("button", { name: "Prepare protected Actor recovery" }).click();

    await panel.getByRole("heading", { name: "Prepare protected Actor recovery" }).waitFor();
    await panel.getByText("Durable promises may fence the current writer", { exact: false }).waitFor();
    const approve = panel.getByRole("button", { name: "Approve preparation with OS presence" });
    assert.equal(await approve.isDisabled(), true);
    await panel.getByLabel("Type PREPARE TAKEOVER AS member-candidate").fill("prepare takeover as member-candidate");
    assert.equal(await approve.isDisabled(), true, "a lower-case confirmation does not enable approval");
    await panel.getByLabel("Type PREPARE TAKEOVER AS member-candidate").fill("PREPARE TAKEOVER AS member-candidate");
    await approve.click();

    await panel.getByText("FINAL CATASTROPHIC RECOVERY APPROVAL").waitFor();
    await panel.getByText("Replace the protected Actor writer").waitFor();
    await panel.getByText("member-lost").waitFor();
    await panel.getByLabel("Type TAKE OVER AS member-candidate").fill("TAKE OVER AS member-candidate");
    await panel.getByRole("button", { name: "Install replacement with second OS presence" }).click();
    await panel.getByText("The replacement Actor writer was installed after both protected approvals.").waitFor();

    assert.deepEqual((await callsOf(page, "approve_recovery_promotion_preparation"))[0].args, {
      handle: digest("a"),
      confirmation: "PREPARE TAKEOVER AS member-candidate",
    });
    assert.deepEqual((await callsOf(page, "approve_recovery_promotion"))[0].args, {
      handle: digest("b"),
      confirmation: "TAKE OVER AS member-candidate",
    });
    assert.equal((await callsOf(page, "resume_recovery_promotion_preparation")).length, 1);

    const look = await page.evaluate(() => {
      const panel = document.querySelector('[data-testid="catastrophic-recovery"]');
      const card = getComputedStyle(panel);
      const status = getComputedStyle(panel.querySelector('[role="status"]'));
      return { background: card.backgroundColor, radius: card.borderTopLeftRadius, statusColor: status.color };
    });
    assert.equal(look.background, "rgb(255, 255, 255)");
    assert.equal(look.radius, "14px");
    assert.notEqual(look.statusColor, "rgb(161, 25, 43)", "success is not shown as an error");
    await finishPage(opened);
  });

  test("a retained final takeover is retried without signing again", async () => {
    const opened = await openRecovery({
      resume_recovery_promotion_preparation: status("final_review_ready"),
      pending_recovery_promotion: { result: finalReview() },
      approve_recovery_promotion: { result: "retained" },
      retry_recovery_promotion: [{ error: "actor-hub rejected the request (503): unavailable" }, { result: null }],
    });
    const { page } = opened;
    const panel = page.getByTestId("catastrophic-recovery");
    await panel.getByLabel("Type TAKE OVER AS member-candidate").fill("TAKE OVER AS member-candidate");
    await panel.getByRole("button", { name: "Install replacement with second OS presence" }).click();
    await panel
      .getByText("The exact signed takeover was retained after delivery did not complete. Retry it without preparing or signing again.")
      .waitFor();
    const color = await panel.getByTestId("catastrophic-recovery-status").evaluate((n) => getComputedStyle(n).color);
    assert.equal(color, "rgb(161, 25, 43)");
    await panel.getByRole("button", { name: "Retry retained takeover" }).click();
    await panel.getByText("The retained takeover is still pending. No new authorization was prepared or signed.").waitFor();
    await panel.getByRole("button", { name: "Retry retained takeover" }).click();
    await panel.getByText("The retained final takeover completed without another signature.").waitFor();
    assert.equal((await callsOf(page, "approve_recovery_promotion")).length, 1);
    await waitForCall(page, "retry_recovery_promotion", 2);
    await finishPage(opened);
  });

  test("a preparation that cannot be reconciled offers only its exact repair", async () => {
    const opened = await openRecovery({
      resume_recovery_promotion_preparation: {
        error:
          "The exact retained recovery preparation could not be reconciled. Retry it without creating or signing another authorization.",
      },
      retry_recovery_promotion_preparation: [
        { error: "The exact retained recovery preparation is still unavailable. No new authorization was created or signed." },
        status("final_review_ready"),
      ],
      pending_recovery_promotion: { result: finalReview() },
    });
    const { page } = opened;
    const panel = page.getByTestId("catastrophic-recovery");
    await panel
      .getByText("An exact retained recovery preparation could not be reconciled automatically.", { exact: false })
      .waitFor();
    await panel.getByText("Recovery promises may already have been consumed.", { exact: false }).waitFor();
    assert.equal(await panel.getByRole("button", { name: "Prepare protected Actor recovery" }).count(), 0);
    await panel.getByRole("button", { name: "Resume exact recovery preparation" }).click();
    await panel.getByText("The exact retained preparation is still unresolved.", { exact: false }).waitFor();
    await panel.getByRole("button", { name: "Resume exact recovery preparation" }).click();
    await panel.getByText("FINAL CATASTROPHIC RECOVERY APPROVAL").waitFor();
    assert.equal((await callsOf(page, "begin_recovery_promotion_preparation")).length, 0);
    await finishPage(opened);
  });

  test("refused cancellation, expired reviews and malformed answers", async () => {
    const opened = await openRecovery({
      resume_recovery_promotion_preparation: status("review", preparationReview()),
      cancel_recovery_promotion_preparation: {
        error: "Recovery promises may already have been consumed. Cancellation cannot claim rollback; resume or repair the exact takeover instead.",
      },
    });
    const panel = opened.page.getByTestId("catastrophic-recovery");
    await panel.getByRole("button", { name: "Cancel preparation" }).click();
    await panel.getByText("Cancellation was refused because recovery promises may already have been consumed.", { exact: false }).waitFor();
    assert.deepEqual((await callsOf(opened.page, "cancel_recovery_promotion_preparation"))[0].args, { handle: digest("a") });
    await finishPage(opened);

    const expired = await openRecovery({
      resume_recovery_promotion_preparation: status("review", preparationReview({ expiresAt: 1000 })),
    });
    const expiredPanel = expired.page.getByTestId("catastrophic-recovery");
    await expiredPanel.getByText("This preparation expired before approval.", { exact: false }).waitFor();
    assert.equal(await expiredPanel.getByRole("button", { name: "Approve preparation with OS presence" }).isDisabled(), true);
    await finishPage(expired);

    // A final review whose term skips one, and a preparation review whose
    // writers are the same, are failures, never shown.
    const skipped = await openRecovery({
      resume_recovery_promotion_preparation: status("final_review_ready"),
      pending_recovery_promotion: { result: finalReview({ proposedTerm: 5 }) },
    });
    await skipped.page.getByTestId("catastrophic-recovery").getByText("The final Actor recovery review is unavailable.").waitFor();
    await finishPage(skipped);

    const same = await openRecovery({
      resume_recovery_promotion_preparation: status(
        "review",
        preparationReview({ proposedWriter: "member-lost", confirmation: "PREPARE TAKEOVER AS member-lost" }),
      ),
    });
    await same.page
      .getByTestId("catastrophic-recovery")
      .getByText("An exact retained recovery preparation could not be reconciled automatically.", { exact: false })
      .waitFor();
    await finishPage(same);
  });
  test("an unusable retained preparation is discarded only with its exact confirmation", async () => {
    const opened = await openRecovery({
      resume_recovery_promotion_preparation: [
        {
          error:
            "The exact retained recovery preparation could not be reconciled. Retry it without creating or signing another authorization.",
        },
        status("idle"),
      ],
      discard_recovery_promotion_preparation: [
        { error: "The retained recovery preparation may still be usable. Resume or retry it; nothing was discarded." },
        { result: "discarded" },
      ],
    });
    const { page } = opened;
    const panel = page.getByTestId("catastrophic-recovery");
    await panel.getByText("The retained preparation can no longer be finished").click();
    const discard = panel.getByRole("button", { name: "Discard unusable retained preparation" });
    await panel.getByLabel("Type DISCARD RETAINED PREPARATION").fill("discard retained preparation");
    assert.equal(await discard.isDisabled(), true);
    await panel.getByLabel("Type DISCARD RETAINED PREPARATION").fill("DISCARD RETAINED PREPARATION");
    await discard.click();
    await panel.getByText("The retained preparation was not discarded", { exact: false }).waitFor();
    await panel.getByLabel("Type DISCARD RETAINED PREPARATION").fill("DISCARD RETAINED PREPARATION");
    await discard.click();
    await panel.getByText("The unusable retained preparation was discarded. Nothing else was changed.").waitFor();
    await panel.getByRole("button", { name: "Prepare protected Actor recovery" }).waitFor();
    for (const call of await callsOf(page, "discard_recovery_promotion_preparation")) {
      assert.deepEqual(call.args, { confirmation: "DISCARD RETAINED PREPARATION" });
    }
    assert.equal((await callsOf(page, "begin_recovery_promotion_preparation")).length, 0);
    await finishPage(opened);
  });
});
