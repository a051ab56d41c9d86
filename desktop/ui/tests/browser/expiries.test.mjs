// Every expiry the lifecycle sections and the Recovery reviews show, in
// Debian's Chromium against the fake bridge: the person reads it as a time
// of their own (the date and time of day, the zone named), the machine's
// RFC 3339 text kept in the time element's datetime, and the words around it
// stay as they were.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { connectedScenario, contactReviewAnswers, freshIdentity, takeoverAnswers } from "../shared/scenarios.mjs";
import { assertPersonTime, finishPage, launchBrowser, openPage, openRecoveryView, startAssetServer } from "./harness.mjs";

// Far enough ahead that no review has expired while the test looks at it.
const FAR = 4_000_000_000;
const FAR_TEXT = "2096-10-02T07:06:40.000Z";
const digest = (c) => `sha256:${c.repeat(64)}`;

const journal = { ...freshIdentity("pending", "candidate_provisioned"), expiresAt: "2999-01-08T10:00:00.000Z" };
const reviewedPartition = {
  state: "reviewed",
  membershipCount: 3,
  groupCounts: [2, 1],
  approvalCount: 1,
  requiredApprovalCount: 3,
  expiresAt: "2999-12-17T12:04:00Z",
  requiredConfirmation: "PARTITION CONNECTED VIEW",
  invitationFile: null,
  consentFile: null,
};

const enrollment = {
  protected_profile_enrollment_workflow_status: {
    result: {
      contract: "quillmarsh.actor-protected-profile-enrollment-workflow.v1",
      enrollmentId: "enr-1",
      localMemberId: "member-1",
      state: "pending",
      expiresAt: FAR,
    },
  },
  pending_protected_profile_enrollment: {
    result: {
      handle: digest("2"),
      enrollmentId: "enr-1",
      memberId: "member-2",
      memberRole: "voter",
      effect: "Adds member-2 as a voter of the protected profile.",
      expiresAt: FAR - 10,
      enrollmentExpiresAt: FAR,
      confirmation: "AUTHORIZE PROTECTED ACTOR",
    },
  },
  list_protected_profile_enrollments: {
    result: [
      {
        enrollmentId: "enr-1",
        memberId: "member-3",
        proposalDigest: `sha256:${"ab".repeat(32)}`,
        receivedAt: 1_800_000_000,
        expiresAt: FAR,
      },
    ],
  },
};

const { preparation, finalApproval } = takeoverAnswers({
  checkpoint: "checkpoint-7",
  currentWriter: "member-lost",
  proposedWriter: "member-candidate",
  confirmedAs: "member-candidate",
  expiresAt: FAR,
});

const contactScope = { kind: "relationship", runtimeFamilyId: "chatterly", runtimeNetworkLaneId: "prod", contextId: "ctx-1" };
const contactPoint = { pointId: "p1", actorRef: "actor-1", baseUrl: "https://contact.example", publicKey: `${"A".repeat(43)}=` };
const contactReview = contactReviewAnswers({
  scope: contactScope,
  point: contactPoint,
  principalId: "prn_0001",
  subjectId: "subject-1",
  expiresAt: FAR,
});
const openContactReview = async (section) => {
  await section.getByRole("button", { name: "Retry exact preparation" }).click();
};

const home = (overrides, testId) => async () => {
  const opened = await openPage(browser, server, connectedScenario(overrides));
  await opened.page.getByTestId(testId).waitFor();
  return opened;
};
const recovery = (overrides, testId) => () => openRecoveryView(browser, server, overrides, testId);
const loadApprovals = async (section) => {
  await section.getByRole("button", { name: "Load Actor approvals" }).click();
};
// The definition after the term `term` in the section's review.
const definition = (term) => (section) =>
  section.locator("dt", { hasText: term }).locator("xpath=following-sibling::dd[1]");
const sentence = (start) => (section) => section.locator("p, span", { hasText: start }).last();

// Where each expiry is, the words it stands in ("<time>" for the time) and
// the machine's text it keeps.
const EXPIRIES = [
  {
    name: "the fresh identity's recovery journal",
    open: home({ fresh_identity_status: { result: journal } }, "fresh-identity"),
    section: "fresh-identity",
    holder: sentence("The protected recovery journal expires"),
    words:
      "The protected recovery journal expires <time>. It contains principal digests only, never sessions or private keys.",
    machine: "2999-01-08T10:00:00.000Z",
  },
  {
    name: "the partition review",
    open: home({ account_space_partition_status: { result: reviewedPartition } }, "partition"),
    section: "partition",
    holder: sentence("Approvals collected"),
    words: "Approvals collected: 1 of 3. Review expires <time>.",
    machine: "2999-12-17T12:04:00Z",
  },
  {
    name: "an Actor approval waiting in the redundancy list",
    open: recovery(enrollment, "account-redundancy"),
    section: "account-redundancy",
    before: loadApprovals,
    holder: sentence("member-3 · enr-1"),
    words: "member-3 · enr-1 · expires <time>",
    machine: FAR_TEXT,
  },
  {
    name: "the enrollment review's approval",
    open: recovery(enrollment, "account-redundancy"),
    section: "account-redundancy",
    before: loadApprovals,
    holder: definition("Approval expiry"),
    words: "<time>",
    machine: "2096-10-02T07:06:30.000Z",
  },
  {
    name: "the enrollment review's ceremony",
    open: recovery(enrollment, "account-redundancy"),
    section: "account-redundancy",
    before: loadApprovals,
    holder: definition("Enrollment ceremony expiry"),
    words: "<time>",
    machine: FAR_TEXT,
  },
  {
    name: "the takeover preparation",
    open: recovery(preparation, "catastrophic-recovery"),
    section: "catastrophic-recovery",
    holder: definition("Preparation expiry"),
    words: "<time>",
    machine: FAR_TEXT,
  },
  {
    name: "the final takeover approval",
    open: recovery(finalApproval, "catastrophic-recovery"),
    section: "catastrophic-recovery",
    holder: definition("Approval expiry"),
    words: "<time>",
    machine: FAR_TEXT,
  },
  {
    name: "the contact-point review's set",
    open: recovery(contactReview, "contact-points"),
    section: "contact-points",
    before: openContactReview,
    holder: definition("Set expiry"),
    words: "<time>",
    machine: FAR_TEXT,
  },
  {
    name: "the contact-point review's intent",
    open: recovery(contactReview, "contact-points"),
    section: "contact-points",
    before: openContactReview,
    holder: definition("Intent expiry"),
    words: "<time>",
    machine: "2999-02-03T04:05:06Z",
  },
];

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

describe("an expiry reads as the person's time", () => {
  for (const row of EXPIRIES) {
    test(row.name, async () => {
      const opened = await row.open();
      const section = opened.page.getByTestId(row.section);
      if (row.before) await row.before(section);
      const holder = row.holder(section);
      await holder.waitFor();
      await assertPersonTime(holder, row.machine);
      const words = await holder.evaluate((node) => {
        const copy = node.cloneNode(true);
        for (const time of copy.querySelectorAll("time")) time.replaceWith("<time>");
        return copy.textContent.trim();
      });
      assert.equal(words, row.words);
      await finishPage(opened);
    });
  }
});
