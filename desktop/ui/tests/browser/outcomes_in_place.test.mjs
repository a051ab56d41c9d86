// A control whose form goes once it is pressed, in Chromium against the fake
// bridge: what was done stands where the pressed control was, whole on the
// screen, and no other control slides under the pointer. Each row presses
// its control with the mouse, as a person does, and waits for the outcome
// the press brings.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { connectedScenario } from "../shared/scenarios.mjs";
import { finishPage, launchBrowser, openPage, openRecoveryView, startAssetServer, waitForAnswer } from "./harness.mjs";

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

const digest = (c) => `sha256:${c.repeat(64)}`;
const proofKey = `${"A".repeat(43)}=`;
const scope = { kind: "relationship", runtimeFamilyId: "chatterly", runtimeNetworkLaneId: "prod", contextId: "ctx-1" };
const point = { pointId: "p1", actorRef: "actor-1", baseUrl: "https://contact.example", publicKey: proofKey };
const contactSet = {
  contractFamily: "quillmarsh-contact-point-set",
  contractVersion: "1",
  anchorRef: digest("e"),
  subjectId: "subject-1",
  scope,
  authorityEpoch: 1,
  revision: 1,
  previousDigest: null,
  digest: digest("a"),
  issuedAt: 1800000000,
  expiresAt: 1900000000,
  points: [point],
  signature: `${"B".repeat(86)}==`,
};
const contactAnswers = [
  { result: { state: "records", items: [], pending: null } },
  {
    result: {
      state: "review",
      operationId: "ksi_contact1000000000",
      reviewDigest: digest("b"),
      intentExpiresAt: "2026-12-17T15:00:00Z",
      approvalAvailable: true,
      approvalBlocker: null,
      review: {
        operation: "enroll",
        risk: "high",
        principalId: "prn_0001",
        subjectId: "subject-1",
        scope,
        effect: "Publishes the listed contact points",
        revision: 1,
        setDigest: digest("a"),
        expiresAt: 1900000000,
        points: [point],
      },
    },
  },
  {
    result: {
      state: "applied",
      receipt: {
        contract: "quillmarsh.actor.contact-point-mutation-receipt.v1",
        intentId: "ksi_contact1000000000",
        intentHash: "c".repeat(64),
        requestDigest: digest("d"),
        operation: "enroll",
        principalId: "prn_0001",
        subjectId: "subject-1",
        resultingRevision: 1,
        resultingSetDigest: digest("a"),
        disabled: false,
        appliedAt: 1800000000,
      },
    },
  },
  { result: { state: "records", items: [{ disabled: false, set: contactSet }], pending: null } },
];

const FAR = 4_000_000_000;
const redundancyAnswers = {
  start_or_resume_protected_profile_enrollment_workflow: {
    result: {
      contract: "quillmarsh.actor-protected-profile-enrollment-workflow.v1",
      enrollmentId: "enr-1",
      localMemberId: "member-1",
      state: "pending",
      expiresAt: FAR,
    },
  },
  pending_protected_profile_enrollment: { result: null },
  list_protected_profile_enrollments: {
    result: ["member-2", "member-3"].map((memberId) => ({
      enrollmentId: "enr-1",
      memberId,
      proposalDigest: digest("f"),
      receivedAt: 1_800_000_000,
      expiresAt: FAR,
    })),
  },
  prepare_protected_profile_enrollment: {
    result: {
      handle: digest("1"),
      enrollmentId: "enr-1",
      memberId: "member-2",
      memberRole: "voter",
      effect: "Adds member-2 as a voter of the protected profile.",
      expiresAt: FAR - 10,
      enrollmentExpiresAt: FAR,
      confirmation: "AUTHORIZE PROTECTED ACTOR",
    },
  },
  approve_protected_profile_enrollment: {
    result: {
      contract: "quillmarsh.keystead.protected-profile-enrollment-result.v1",
      state: "approved",
      enrollmentId: "enr-1",
      memberId: "member-2",
      consentDigest: digest("c"),
    },
  },
};
const APPROVED_ACTOR =
  "This Actor member now holds your protected local consent. Enrollment completes only after the writer collects all required consents and admits the replicated domain.";

const key = (n) => ({
  keyRef: `pk_key${n}`,
  publicKeyCompressed: `02${String(n).repeat(64).slice(0, 64)}`,
  address: null,
  label: `Key ${n}`,
  keyClass: "principal_authority",
  network: "testnet",
  source: "generated",
  status: "active",
  createdAt: "2026-12-16T20:00:00Z",
});

const rows = [
  {
    name: "contact-point approval",
    open: () => openRecoveryView(browser, server, { native_public_contact_points: contactAnswers }, "contact-points"),
    // Up to the pressed control: the form filled and prepared, the review shown.
    prepare: async (page) => {
      const panel = page.getByTestId("contact-points");
      await panel.getByText("No public contact-point sets yet").waitFor();
      await panel.getByRole("button", { name: "Prepare a new public contact-point set" }).click();
      const form = panel.getByTestId("contact-form");
      await form.getByLabel("Contact subject").fill("subject-1");
      await form.getByLabel("Context id").fill("ctx-1");
      await form.getByLabel("Point id").fill("p1");
      await form.getByLabel("Actor ref").fill("actor-1");
      await form.getByLabel("HTTPS origin").fill("https://contact.example");
      await form.getByLabel("Proof public key").fill(proofKey);
      await form.getByRole("button", { name: "Prepare" }).click();
      const shown = panel.getByTestId("contact-review");
      await shown.getByLabel("Type APPROVE PUBLIC CONTACT POINT CHANGE to continue").fill("APPROVE PUBLIC CONTACT POINT CHANGE");
      return shown.getByRole("button", { name: "Approve with Keystead" });
    },
    outcome: (page) => page.getByTestId("contact-receipt"),
    // The receipt comes with the apply's answer; the list read after it
    // (the fourth answer) is what ends the press.
    settled: (page) => waitForAnswer(page, "native_public_contact_points", 4),
  },
  {
    name: "Actor review approval",
    open: () => openRecoveryView(browser, server, redundancyAnswers, "account-redundancy"),
    // Up to the pressed control: the enrollment distributed, a request
    // reviewed and its phrase typed.
    prepare: async (page) => {
      const panel = page.getByTestId("account-redundancy");
      await panel.getByRole("button", { name: "Start or resume protection" }).click();
      const requests = panel.getByTestId("enrollment-requests");
      await requests.getByText("member-2", { exact: false }).waitFor();
      await requests.getByRole("button", { name: "Review" }).first().click();
      const shown = panel.getByTestId("enrollment-review");
      await shown.getByTestId("enrollment-confirmation").fill("AUTHORIZE PROTECTED ACTOR");
      return shown.getByRole("button", { name: "Approve with OS presence" });
    },
    // The panel's status line already holds the distribution's sentence
    // before the press: the outcome is the approval's own.
    outcome: (page) => page.getByTestId("account-redundancy-status").filter({ hasText: APPROVED_ACTOR }),
  },
  {
    name: "an Actor approval's Review",
    open: () => openRecoveryView(browser, server, redundancyAnswers, "account-redundancy"),
    // The distribution's sentence stands above the list when "Review" is
    // pressed; the review opens below and the sentence stays.
    prepare: async (page) => {
      const panel = page.getByTestId("account-redundancy");
      await panel.getByRole("button", { name: "Start or resume protection" }).click();
      const requests = panel.getByTestId("enrollment-requests");
      await requests.getByText("member-2", { exact: false }).waitFor();
      await page.getByTestId("account-redundancy-status").waitFor();
      return requests.getByRole("button", { name: "Review" }).first();
    },
    // The pressed control stays: it is what stands where it was.
    outcome: (page) =>
      page.getByTestId("enrollment-requests").getByRole("button", { name: "Review" }).first(),
    settled: (page) => page.getByTestId("enrollment-review").waitFor(),
    stays: true,
  },
  {
    name: "a Reject at the page's bottom",
    open: () => openPage(browser, server, connectedScenario({ decide_approval: { result: null } })),
    prepare: async (page) => {
      await page.locator('[data-testid="quillmarsh-product-shell"][data-loaded="true"]').waitFor();
      const last = page.locator('[data-request="req_3"]');
      await last.waitFor();
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      return last.getByRole("button", { name: "Reject" });
    },
    outcome: (page) => page.getByTestId("approval-done"),
  },
  {
    name: "a key removal",
    open: () =>
      openPage(
        browser,
        server,
        connectedScenario({
          portable_key_inventory: [{ result: [key(1), key(2)] }, { result: [key(2)] }],
          portable_key_remove: { result: null },
        }),
      ),
    prepare: async (page) => {
      const section = page.getByTestId("portable-keys");
      await page.waitForFunction(() => document.querySelector('[data-testid="portable-key-count"]')?.textContent === "2");
      await section.locator(".key-subsection select").selectOption("pk_key1");
      await section.getByLabel("Portable key removal confirmation").fill("REMOVE pk_key1");
      return section.getByRole("button", { name: "Remove key permanently" });
    },
    outcome: (page) => page.locator('[data-testid="action-result"][data-place="keys-remove"]'),
  },
];

describe("an outcome whose form goes", () => {
  for (const row of rows) {
    test(`stands where the pressed control was: ${row.name}`, async () => {
      const opened = await row.open();
      const { page } = opened;
      await page.setViewportSize({ width: 960, height: 640 });
      const control = await row.prepare(page);
      await control.scrollIntoViewIfNeeded();
      const box = await control.boundingBox();
      const pointer = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      await page.mouse.click(pointer.x, pointer.y);
      const outcome = row.outcome(page);
      await outcome.waitFor();
      await row.settled?.(page);
      // The page has laid out and scrolled for the outcome.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const shown = await outcome.evaluate((e) => {
        const b = e.getBoundingClientRect();
        return { top: b.top, bottom: b.bottom, inView: b.top >= 0 && b.bottom <= window.innerHeight };
      });
      assert.equal(shown.inView, true, `the outcome is whole on the screen (${shown.top}..${shown.bottom})`);
      assert.ok(Math.abs(shown.top - box.y) <= box.height, `it stands where the control was (${shown.top} for ${box.y})`);
      const under = await outcome.evaluate(
        (kept, { x, y, stays }) => {
          const element = document.elementFromPoint(x, y);
          const control = element?.closest("button, input, select, textarea, a, [role='button']");
          return control && !(stays && control === kept) ? control.outerHTML.slice(0, 80) : null;
        },
        { ...pointer, stays: row.stays === true },
      );
      assert.equal(under, null, "no other control is under the pointer");
      if (row.stays) {
        const at = await outcome.boundingBox();
        assert.equal(Math.round(at.y), Math.round(box.y), "the pressed control has not moved");
      }
      await finishPage(opened);
    });
  }
});
