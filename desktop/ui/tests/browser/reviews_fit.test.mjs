// Every review the page shows, with values as long as their records allow
// and no space to break at, in Debian's Chromium at the window's smallest
// size (960 × 640) against the fake bridge: nothing runs past its card, and
// the window never scrolls sideways.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  approval,
  bootstrap,
  connectedScenario,
  contactReviewAnswers,
  privateObjectReview,
  takeoverAnswers,
  webSignin,
} from "../shared/scenarios.mjs";
import { finishPage, launchBrowser, openPage, openRecoveryView, startAssetServer } from "./harness.mjs";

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

const FAR = 4_000_000_000;
const digest = (c) => `sha256:${c.repeat(64)}`;
// An identifier with no space or dash in it, as long as a record allows.
const long = (prefix, n) => `${prefix}${"x".repeat(n - prefix.length)}`;

const contactScope = {
  kind: "relationship",
  runtimeFamilyId: long("family", 96),
  runtimeNetworkLaneId: long("lane", 96),
  contextId: long("ctx", 96),
};
const contactPoint = {
  pointId: long("p", 96),
  actorRef: long("actor", 96),
  baseUrl: `https://${long("contact", 63)}.${long("points", 63)}.example`,
  publicKey: `${"A".repeat(43)}=`,
};
const contactReview = contactReviewAnswers({
  scope: contactScope,
  point: contactPoint,
  principalId: long("prn_", 128),
  subjectId: long("subject", 128),
  expiresAt: FAR,
});

const enrollment = {
  protected_profile_enrollment_workflow_status: {
    result: {
      contract: "quillmarsh.actor-protected-profile-enrollment-workflow.v1",
      enrollmentId: long("enr", 128),
      localMemberId: long("member", 128),
      state: "pending",
      expiresAt: FAR,
    },
  },
  pending_protected_profile_enrollment: {
    result: {
      handle: digest("2"),
      enrollmentId: long("enr", 128),
      memberId: long("member", 128),
      memberRole: "voter",
      effect: "Adds the member as a voter of the protected profile.",
      expiresAt: FAR - 10,
      enrollmentExpiresAt: FAR,
      confirmation: "AUTHORIZE PROTECTED ACTOR",
    },
  },
  list_protected_profile_enrollments: {
    result: [
      {
        enrollmentId: long("enr", 128),
        memberId: long("member", 128),
        proposalDigest: digest("f"),
        receivedAt: 1_800_000_000,
        expiresAt: FAR,
      },
    ],
  },
};

const { preparation, finalApproval } = takeoverAnswers({
  checkpoint: long("checkpoint", 128),
  currentWriter: long("member", 128),
  proposedWriter: long("candidate", 128),
  confirmedAs: "candidate",
  expiresAt: FAR,
});

// Home: the web sign-in request, the private file, the approvals and the
// bootstraps waiting, all at once.
const homeReviews = connectedScenario({
  pending_native_web_signin: { result: { ...webSignin, targetOrigin: `https://${long("forum", 200)}.example` } },
  pending_private_object_review: {
    result: {
      ...privateObjectReview,
      attachmentManifestId: long("manifest_", 128),
      originalFilename: `${long("lease", 200)}.pdf`,
      outputPath: `/home/person/${long("Downloads", 200)}/${long("lease", 200)}.pdf`,
    },
  },
  pending_approvals: { result: [{ ...approval(1), title: long("Sign", 120), appName: long("Chatterly", 80) }] },
  pending_device_account_bootstraps: { result: [{ ...bootstrap(1), appName: long("Ledgerly", 80) }] },
});

const ROWS = [
  {
    name: "the Home reviews",
    open: () => openPage(browser, server, homeReviews),
    shown: ["web-signin-request", "private-file-review"],
  },
  {
    name: "the contact-point review",
    open: () => openRecoveryView(browser, server, contactReview, "contact-points"),
    before: (page) => page.getByRole("button", { name: "Retry exact preparation" }).click(),
    shown: ["contact-review"],
  },
  {
    name: "an Actor approval's review",
    open: () => openRecoveryView(browser, server, enrollment, "account-redundancy"),
    before: (page) => page.getByRole("button", { name: "Load Actor approvals" }).click(),
    shown: ["enrollment-requests", "enrollment-review"],
  },
  {
    name: "the takeover preparation",
    open: () => openRecoveryView(browser, server, preparation, "catastrophic-recovery"),
    shown: ["catastrophic-recovery"],
  },
  {
    name: "the final takeover approval",
    open: () => openRecoveryView(browser, server, finalApproval, "catastrophic-recovery"),
    shown: ["catastrophic-recovery"],
  },
];

describe("a review with long values at 960 × 640", () => {
  for (const row of ROWS) {
    test(`stays inside its card: ${row.name}`, async () => {
      const opened = await row.open();
      const { page } = opened;
      await page.setViewportSize({ width: 960, height: 640 });
      await row.before?.(page);
      for (const id of row.shown) await page.getByTestId(id).waitFor();
      for (const id of row.shown) {
        const past = await page.getByTestId(id).evaluate((review) => {
          const card = review.closest(".card") ?? review;
          const edge = Math.min(card.getBoundingClientRect().right, document.documentElement.clientWidth);
          const out = [];
          for (const element of review.querySelectorAll("*")) {
            const box = element.getBoundingClientRect();
            if (box.width > 0 && box.right > edge + 0.5) {
              const what = `${element.tagName.toLowerCase()} "${element.textContent.slice(0, 40)}"`;
              out.push(`${what} ends at ${Math.round(box.right)} past ${Math.round(edge)}`);
            }
          }
          return out;
        });
        assert.deepEqual(past, [], `${id}: nothing runs past its card`);
      }
      const sideways = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(sideways <= 0, `the window scrolls ${sideways} px sideways`);
      await finishPage(opened);
    });
  }
});
