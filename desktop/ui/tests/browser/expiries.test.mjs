// Every expiry the lifecycle sections show, in Debian's Chromium against the
// fake bridge: the person reads it as a time of their own (the date and time
// of day, the zone named), the machine's RFC 3339 text kept in the time
// element's datetime, and the words around it stay as they were.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { connectedScenario, freshIdentity } from "../shared/scenarios.mjs";
import { assertPersonTime, finishPage, launchBrowser, openPage, startAssetServer } from "./harness.mjs";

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

const home = (overrides, testId) => async () => {
  const opened = await openPage(browser, server, connectedScenario(overrides));
  await opened.page.getByTestId(testId).waitFor();
  return opened;
};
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
