// The account lifecycle sections in Debian's Chromium against the fake
// bridge: separating this identity (review, typed confirmation, result) and
// partitioning the connected view (review carrier, counts with the note that
// carriers are not authenticated here, approvals, typed confirmation).

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { connectedScenario, idlePartition } from "../shared/scenarios.mjs";
import {
  artifactDir,
  bridgeCalls,
  finishPage,
  launchBrowser,
  openPage,
  startAssetServer,
  waitForAnswer,
  waitForCall,
} from "./harness.mjs";

const REVIEW = "quillmarsh-account-partition-review-0123456789abcdef.json";
const CONSENT = "quillmarsh-account-partition-consent-fedcba9876543210.json";
// The approval carrier this identity writes, named by its digest.
const OWN = `quillmarsh-account-partition-consent-${"5".repeat(64)}.json`;
const reviewed = (approvals, consentFile = null) => ({
  state: "reviewed",
  membershipCount: 3,
  groupCounts: [2, 1],
  approvalCount: approvals,
  requiredApprovalCount: 3,
  expiresAt: "2026-12-17T12:04:00Z",
  requiredConfirmation: "PARTITION CONNECTED VIEW",
  invitationFile: `/home/a/Quillmarsh Account Space Carriers/${REVIEW}`,
  consentFile,
});

let server;
let browser;

before(async () => {
  server = await startAssetServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe("identity separation", () => {
  test("reviews, asks for the exact phrase and shows the completed separation", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        review_account_space_self_unlink: {
          result: { state: "reviewed", membershipCount: 3, requiredConfirmation: "SEPARATE THIS IDENTITY" },
        },
        execute_account_space_self_unlink: {
          result: { state: "completed", membershipCount: null, requiredConfirmation: null },
        },
      }),
    );
    const { page } = opened;
    const section = page.getByTestId("identity-separation");
    await section.waitFor();
    await page.getByRole("button", { name: "Review identity separation" }).click();
    await page.getByText("This identity will leave a connection containing 3 identities.", { exact: false }).waitFor();
    const separate = section.getByRole("button", { name: "Separate this identity" });
    const field = page.getByLabel("Account separation confirmation");
    await field.fill("separate this identity");
    assert.equal(await separate.isDisabled(), true);
    await field.fill("SEPARATE THIS IDENTITY");
    assert.equal(await separate.isDisabled(), false);
    await separate.click();
    await page.getByText("Identity separation completed.", { exact: false }).waitFor();
    assert.equal(await section.getAttribute("data-state"), "completed");
    const calls = (await bridgeCalls(page)).filter((call) => call.command === "execute_account_space_self_unlink");
    assert.deepEqual(calls[0].args, { confirmation: "SEPARATE THIS IDENTITY" });
    await finishPage(opened);
  });

  test("a failed separation leaves the section waiting for verification", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        account_space_self_unlink_status: {
          result: { state: "reviewed", membershipCount: 2, requiredConfirmation: "SEPARATE THIS IDENTITY" },
        },
        execute_account_space_self_unlink: { error: "actor-hub request failed: timed out" },
      }),
    );
    const { page } = opened;
    await page.getByLabel("Account separation confirmation").fill("SEPARATE THIS IDENTITY");
    await page.getByTestId("identity-separation").getByRole("button", { name: "Separate this identity" }).click();
    await page.getByText("A second separation is blocked", { exact: false }).waitFor();
    assert.equal(await page.getByTestId("shell-error").textContent(), "actor-hub request failed: timed out");
    await finishPage(opened);
  });
});

describe("partition", () => {
  test("shows the counts with the carrier note and executes only with every approval", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        list_account_space_partition_carriers: [{ result: [REVIEW, CONSENT] }, { result: [REVIEW, CONSENT, OWN] }],
        import_account_space_partition_review_file: { result: reviewed(0) },
        approve_account_space_partition: { result: reviewed(1, `/home/a/Quillmarsh Account Space Carriers/${OWN}`) },
        import_account_space_partition_consent_file: [
          { result: reviewed(2, `/home/a/Quillmarsh Account Space Carriers/${OWN}`) },
          { result: reviewed(3, `/home/a/Quillmarsh Account Space Carriers/${OWN}`) },
        ],
        execute_account_space_partition: { result: { ...idlePartition, state: "completed" } },
      }),
    );
    const { page } = opened;
    const section = page.getByTestId("partition");
    await section.waitFor();
    await page.getByRole("button", { name: "Review partition carrier 89abcdef" }).click();
    await page.getByText("Reviewed result: 3 identities in 2 groups.").waitFor();
    assert.deepEqual(await page.getByRole("list", { name: "Partition group sizes" }).locator("li").allTextContents(), [
      "Group 1: 2 identities",
      "Group 2: 1 identity",
    ]);
    await page.getByText("Approvals collected: 0 of 3.", { exact: false }).waitFor();

    // The note sits right after the counts, and looks like a caution.
    const note = page.getByTestId("carrier-trust-note");
    assert.match(await note.textContent(), /not authenticated on this computer/);
    const placement = await page.evaluate(() => {
      const node = document.querySelector('[data-testid="carrier-trust-note"]');
      const style = getComputedStyle(node);
      return {
        before: node.previousElementSibling.textContent,
        border: style.borderLeftStyle,
        borderColor: style.borderLeftColor,
        visible: node.getBoundingClientRect().height > 0,
      };
    });
    assert.match(placement.before, /^Approvals collected: 0 of 3\./);
    assert.equal(placement.border, "solid");
    assert.equal(placement.borderColor, "rgb(178, 106, 0)");
    assert.equal(placement.visible, true);

    await page.getByRole("button", { name: "Approve this exact grouping" }).click();
    await page.getByText("This identity’s approval carrier was written to", { exact: false }).waitFor();
    await waitForAnswer(page, "list_account_space_partition_carriers", 2);

    const execute = page.getByRole("button", { name: "Partition connected view" });
    const field = page.getByLabel("Account Space partition confirmation");
    // This identity's own carrier, now in the folder too, is not offered
    // as another identity's approval.
    assert.deepEqual(await section.getByRole("button", { name: /^Add approval carrier / }).allTextContents(), [
      "Add approval carrier 76543210",
    ]);
    await page.getByRole("button", { name: "Add approval carrier 76543210" }).click();
    await page.getByText("Approvals collected: 2 of 3.", { exact: false }).waitFor();
    await field.fill("PARTITION CONNECTED VIEW");
    assert.equal(await execute.isDisabled(), true, "one approval is still missing");
    await page.getByRole("button", { name: "Add approval carrier 76543210" }).click();
    await page.getByText("Approvals collected: 3 of 3.", { exact: false }).waitFor();
    await field.fill("PARTITION CONNECTED VIEW ");
    assert.equal(await execute.isDisabled(), true, "the phrase must be exact");
    await field.fill("PARTITION CONNECTED VIEW");
    assert.equal(await execute.isDisabled(), false);
    mkdirSync(artifactDir, { recursive: true });
    await section.screenshot({ path: join(artifactDir, "partition-reviewed.png") });
    await execute.click();
    await page.getByText("The connected view was partitioned atomically.", { exact: false }).waitFor();
    assert.equal(await section.getAttribute("data-state"), "completed");
    await finishPage(opened);
  });

  test("a failed execution leaves the section waiting for verification", async () => {
    const ready = reviewed(3);
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        account_space_partition_status: { result: ready },
        execute_account_space_partition: { error: "actor-hub request failed: timed out" },
      }),
    );
    const { page } = opened;
    await page.getByLabel("Account Space partition confirmation").fill("PARTITION CONNECTED VIEW");
    await page.getByRole("button", { name: "Partition connected view" }).click();
    await page.getByText("A second partition is blocked", { exact: false }).waitFor();
    assert.equal(await page.getByTestId("partition").getAttribute("data-state"), "verification_pending");
    assert.equal(await page.getByTestId("shell-error").textContent(), "actor-hub request failed: timed out");
    assert.equal(await page.getByRole("button", { name: "Partition connected view" }).count(), 0);
    await finishPage(opened);
  });

  test("without carriers the section says so", async () => {
    const opened = await openPage(browser, server, connectedScenario());
    await opened.page.getByText("No review carrier is available.").waitFor();
    assert.equal(await opened.page.getByTestId("carrier-trust-note").count(), 0);
    await finishPage(opened);
  });
});

describe("security evidence", () => {
  const closure = {
    operationId: "op-1000",
    boundaryStatus: "boundary_committed",
    accessClosureStatus: "revocations_pending",
    userauthStatus: "pending",
    ownerClosure: [
      {
        ownerFamily: "userauth",
        ownerLane: "primary",
        status: "needs_intervention",
        categories: ["credentials", "keystead_hosts"],
        residualExposureCategories: ["keystead_hosts"],
        acknowledgedAt: "2026-03-01T10:00:00Z",
      },
    ],
    requiredFollowUp: ["offline_copy_review"],
    updatedAt: "2026-03-01T10:05:00Z",
  };
  const owner = (lane, evidenceStatus) => ({
    ownerFamily: "storage",
    ownerLane: lane,
    evidenceStatus,
    categories: ["active_credentials"],
    activeCredentialCardinality: "one",
    activeSessionCardinality: "none",
    observedAt: "2026-03-01T10:00:00Z",
    expiresAt: "2026-03-01T11:00:00Z",
  });

  test("shows closures and owner evidence, warnings where evidence or closure is lacking", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        device_access_closure_operations: { result: [closure] },
        security_dependency_inventory: {
          result: {
            contractFamily: "actor-security-dependency-inventory",
            contractVersion: "1",
            evidenceClass: "owner_signed_latest_snapshot",
            items: [owner("main", "fresh_complete"), owner("backup", "expired")],
            allOwnersFreshComplete: false,
          },
        },
      }),
    );
    const { page } = opened;
    const closures = page.getByTestId("device-access-closure");
    // Snake_case words from the records are shown with spaces.
    await closures.getByRole("heading", { name: "revocations pending" }).waitFor();
    await closures.getByText("Userauth is pending. Updated 2026-03-01T10:05:00Z.").waitFor();
    const warned = closures.getByText("userauth · primary: needs intervention.");
    assert.equal(await warned.evaluate((node) => getComputedStyle(node).color), "rgb(161, 25, 43)");
    await closures.getByText("Owner-reported residual exposure: keystead hosts.").waitFor();
    await closures.getByText("Still required: offline copy review.").waitFor();
    const readiness = page.getByTestId("security-readiness");
    await readiness.getByText("One or more owners still need fresh complete evidence.").waitFor();
    await readiness.getByText("storage · backup").waitFor();
    await readiness.getByText("fresh complete", { exact: true }).waitFor();
    await readiness.getByText("Reported: active credentials.").first().waitFor();
    assert.equal(await readiness.getByText("Credentials: one. Sessions: none.").count(), 2);
    await finishPage(opened);
  });

  test("unverified evidence is never shown as no dependency", async () => {
    const opened = await openPage(browser, server, connectedScenario());
    await opened.page.getByText("Owner evidence could not be verified. No dependency is treated as absent.").waitFor();
    assert.equal(await opened.page.getByTestId("device-access-closure").count(), 0, "hidden without closures");
    await finishPage(opened);
  });
});
