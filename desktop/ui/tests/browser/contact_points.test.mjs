// The public contact-point panel of the Recovery view in Chromium against the
// fake bridge: listing, the proposal form, the high-risk review with its
// typed phrase, the retained change, verification material, and the
// sentences shown when an answer fails or has another form.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { readySigner } from "../shared/scenarios.mjs";
import {
  assertPersonTime,
  bridgeCalls,
  finishPage,
  launchBrowser,
  openRecoveryView,
  startAssetServer,
  waitForCall,
} from "./harness.mjs";

let server;
let browser;

const digest = (c) => `sha256:${c.repeat(64)}`;
const key = `${"A".repeat(43)}=`;
const scope = { kind: "relationship", runtimeFamilyId: "chatterly", runtimeNetworkLaneId: "prod", contextId: "ctx-1" };
const point = { pointId: "p1", actorRef: "actor-1", baseUrl: "https://contact.example", publicKey: key };
const signature = `${"B".repeat(86)}==`;
const contactSet = (revision, change = {}) => ({
  contractFamily: "quillmarsh-contact-point-set",
  contractVersion: "1",
  anchorRef: digest("e"),
  subjectId: "subject-1",
  scope,
  authorityEpoch: 1,
  revision,
  previousDigest: revision > 1 ? digest("f") : null,
  digest: digest("a"),
  issuedAt: 1800000000,
  expiresAt: 1900000000,
  points: [point],
  signature,
  ...change,
});
const record = (revision, disabled = false, change = {}) => ({ disabled, set: contactSet(revision, change) });
const records = (items, pending = null) => ({ result: { state: "records", items, pending } });
const review = (operation, extra = {}) => ({
  result: {
    state: "review",
    operationId: "ksi_contact1000000000",
    reviewDigest: digest("b"),
    intentExpiresAt: "2026-12-17T15:00:00Z",
    approvalAvailable: true,
    approvalBlocker: null,
    review: {
      operation,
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
    ...extra,
  },
});
const applied = {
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
};

const openRecovery = (answers) =>
  openRecoveryView(browser, server, { native_public_contact_points: answers }, "contact-points");

async function contactCalls(page) {
  return (await bridgeCalls(page)).filter((call) => call.command === "native_public_contact_points");
}

async function finish(opened) {
  for (const call of await contactCalls(opened.page)) {
    assert.equal(call.args.expectedDeviceAccountId, readySigner.deviceAccountId);
  }
  await finishPage(opened);
}

before(async () => {
  server = await startAssetServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe("Public contact points", () => {
  test("a first set is prepared, reviewed with the typed phrase and approved", async () => {
    const opened = await openRecovery([records([]), review("enroll"), applied, records([record(1)])]);
    const { page } = opened;
    const panel = page.getByTestId("contact-points");
    await panel.getByText("CONTACT CONTINUITY").waitFor();
    await panel.getByText("No public contact-point sets yet").waitFor();
    await panel.getByRole("button", { name: "Prepare a new public contact-point set" }).click();
    const form = panel.getByTestId("contact-form");
    await form.getByText("Prepare contact-point enrollment").waitFor();
    assert.equal(await form.getByLabel("Runtime family").inputValue(), "chatterly");
    assert.equal(await form.getByLabel("Runtime lane").inputValue(), "prod");
    await form.getByLabel("Contact subject").fill("subject-1");
    await form.getByLabel("Context id").fill("ctx-1");
    await form.getByLabel("Point id").fill("p1");
    await form.getByLabel("Actor ref").fill("actor-1");
    await form.getByLabel("HTTPS origin").fill("https://contact.example");
    await form.getByLabel("Proof public key").fill(key);
    await form.getByRole("button", { name: "Prepare" }).click();

    const shown = panel.getByTestId("contact-review");
    await shown.getByText("HIGH-RISK KEYSTEAD REVIEW").waitFor();
    // The scope and the set's expiry as a person reads them, not as a
    // record and a count of seconds.
    const reviewed = await shown.locator("dt").evaluateAll((terms) =>
      Object.fromEntries(terms.map((term) => [term.textContent, term.nextElementSibling.textContent])),
    );
    assert.equal(reviewed["Scope"], "relationship · chatterly / prod / ctx-1");
    await assertPersonTime(shown.locator("dt", { hasText: "Set expiry" }).locator("xpath=following-sibling::dd[1]"), "2030-03-17T17:46:40.000Z");
    await shown.getByText("Publish account contact points").waitFor();
    await shown.getByText("p1 at https://contact.example (actor-1)").waitFor();
    const approve = shown.getByRole("button", { name: "Approve with Keystead" });
    // The typed confirmation is the house's, as every other review asks it.
    const typedField = await shown.getByTestId("contact-confirmation").evaluate((input) => {
      const s = getComputedStyle(input);
      return [input.closest("label").className, input.autocomplete, input.spellcheck, s.paddingTop, s.paddingLeft, s.borderTopLeftRadius];
    });
    assert.deepEqual(typedField, ["gate-field", "off", false, "8px", "10px", "8px"]);
    await shown.getByLabel("Type APPROVE PUBLIC CONTACT POINT CHANGE to continue").fill("approve public contact point change");
    assert.equal(await approve.isDisabled(), true, "only the exact phrase enables approval");
    await shown.getByLabel("Type APPROVE PUBLIC CONTACT POINT CHANGE to continue").fill("APPROVE PUBLIC CONTACT POINT CHANGE");
    await approve.click();
    await panel.getByText("Contact-point change recorded").waitFor();
    await panel.getByText("1 contact set on this Actor.").waitFor();
    await panel.getByTestId("contact-set").getByText("Active", { exact: false }).waitFor();
    // One point, counted in the singular.
    assert.match(await panel.getByTestId("contact-set").textContent(), /· Revision 1 · 1 point · Active/);

    const calls = await contactCalls(page);
    assert.deepEqual(
      calls.map((call) => call.args.request.action),
      ["list", "prepare_enroll", "apply", "list"],
    );
    const prepared = calls[1].args.request;
    assert.deepEqual(Object.keys(prepared).sort(), ["action", "expiresAt", "points", "scope", "subjectId"]);
    assert.deepEqual(prepared.scope, scope);
    assert.deepEqual(prepared.points, [point]);
    const expected = Math.floor(Date.now() / 1000) + 2592000 - 60;
    assert.ok(Math.abs(prepared.expiresAt - expected) < 120, `${prepared.expiresAt}`);
    assert.deepEqual(calls[2].args.request, {
      action: "apply",
      operationId: "ksi_contact1000000000",
      displayedReviewDigest: digest("b"),
      confirmation: "APPROVE PUBLIC CONTACT POINT CHANGE",
    });

    const look = await page.evaluate(() => {
      const card = getComputedStyle(document.querySelector('[data-testid="contact-points"]'));
      const eyebrow = getComputedStyle(document.querySelector('[data-testid="contact-points"] .eyebrow'));
      return { background: card.backgroundColor, radius: card.borderTopLeftRadius, eyebrow: eyebrow.letterSpacing };
    });
    assert.deepEqual(look, { background: "rgb(255, 255, 255)", radius: "14px", eyebrow: "1.54px" });
    await finish(opened);
  });

  test("a form that fails the page's checks sends nothing", async () => {
    const opened = await openRecovery([records([])]);
    const { page } = opened;
    const panel = page.getByTestId("contact-points");
    await panel.getByRole("button", { name: "Prepare a new public contact-point set" }).click();
    const form = panel.getByTestId("contact-form");
    await form.getByLabel("Contact subject").fill("subject 1");
    await form.getByLabel("Context id").fill("ctx-1");
    await form.getByLabel("Point id").fill("p1");
    await form.getByLabel("Actor ref").fill("actor-1");
    await form.getByLabel("HTTPS origin").fill("https://contact.example/");
    await form.getByLabel("Proof public key").fill(key);
    // Every field says what it takes, under it, described to the field.
    for (const label of ["Contact subject", "Runtime family", "Runtime lane", "Context id", "Point id", "Actor ref", "HTTPS origin", "Proof public key"]) {
      const hint = await form.getByLabel(label).evaluate((input) => {
        const hint = document.getElementById(input.getAttribute("aria-describedby"));
        return hint !== null && input.closest("label").contains(hint) ? hint.textContent : "";
      });
      assert.ok(hint.length > 20, `${label}: "${hint}"`);
    }
    await form.getByRole("button", { name: "Prepare" }).click();
    // The refusal names the field and what it takes.
    await panel.getByTestId("contact-points-error").getByText(
      "Contact subject: Whom the set is for: 1 to 128 letters, digits, “_”, “.”, “:” or “-”, such as subject-1.",
      { exact: true },
    ).waitFor();
    assert.equal((await contactCalls(page)).length, 1, "only the list was sent");
    // Mended, the next field it refuses is named in turn.
    await form.getByLabel("Contact subject").fill("subject-1");
    await form.getByLabel("HTTPS origin").fill("https://contact.example/path");
    await form.getByRole("button", { name: "Prepare" }).click();
    await panel.getByTestId("contact-points-error").getByText("HTTPS origin: https:// and a public host name", { exact: false }).waitFor();
    assert.equal((await contactCalls(page)).length, 1, "still only the list");
    await finish(opened);
  });

  test("the refusal of an empty form is brought whole into view, under the form's Prepare", async () => {
    const opened = await openRecovery([records([])]);
    const { page } = opened;
    await page.setViewportSize({ width: 960, height: 640 });
    const panel = page.getByTestId("contact-points");
    await panel.getByRole("button", { name: "Prepare a new public contact-point set" }).click();
    const prepare = panel.getByTestId("contact-form").getByRole("button", { name: "Prepare" });
    // Prepare at the window's bottom edge, as it stands once the person has
    // scrolled down to it through the form.
    await prepare.evaluate((button) => {
      const box = button.getBoundingClientRect();
      window.scrollBy(0, box.bottom - window.innerHeight + 4);
    });
    const box = await prepare.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    const refusal = panel.getByTestId("contact-points-error");
    await refusal.getByText("Contact subject:", { exact: false }).waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const shown = await refusal.evaluate((e) => {
      const b = e.getBoundingClientRect();
      return { top: b.top, bottom: b.bottom, inView: b.top >= 0 && b.bottom <= window.innerHeight };
    });
    assert.equal(shown.inView, true, `the refusal is whole on the screen (${shown.top}..${shown.bottom})`);
    assert.equal((await contactCalls(page)).length, 1, "only the list was sent");
    await finish(opened);
  });

  test("a retained preparation is retried or cancelled, and blocks new sets", async () => {
    const retained = {
      operationId: `cprep_${"1".repeat(32)}`,
      reviewDigest: digest("0"),
      operation: "advance",
      intentExpiresAt: "awaiting Actor review",
    };
    const opened = await openRecovery([
      records([record(1)], retained),
      review("advance", { review: { ...review("advance").result.review, currentRevision: 1, currentSetDigest: digest("a"), revision: 2 } }),
      records([record(1)], { ...retained, operationId: "ksi_contact1000000000", intentExpiresAt: "2026-12-17T15:00:00Z" }),
      { result: { state: "cancelled", operationId: "ksi_contact1000000000" } },
      records([record(1)]),
    ]);
    const { page } = opened;
    const panel = page.getByTestId("contact-points");
    const box = panel.getByTestId("contact-retained");
    await box.getByRole("heading", { name: "Retained preparation" }).waitFor();
    await box.getByText("A advance request is retained unchanged. Preparing another request is blocked.").waitFor();
    assert.equal(await panel.getByRole("button", { name: "Prepare a new public contact-point set" }).count(), 0);
    assert.equal(await panel.getByRole("button", { name: "Prepare update" }).count(), 0);
    await box.getByRole("button", { name: "Retry exact preparation" }).click();
    await panel.getByTestId("contact-review").getByText("Update account contact points").waitFor();
    await box.getByRole("heading", { name: "Retained review" }).waitFor();
    assert.equal(await box.getByRole("button", { name: "Retry exact preparation" }).count(), 0);
    await panel.getByTestId("contact-review").getByRole("button", { name: "Cancel retained review" }).click();
    await waitForCall(page, "native_public_contact_points", 5);
    await panel.getByRole("button", { name: "Prepare update" }).waitFor();
    assert.equal(await panel.getByTestId("contact-review").count(), 0);
    const actions = (await contactCalls(page)).map((call) => call.args.request);
    assert.deepEqual(actions[1], { action: "retry", operationId: retained.operationId });
    assert.deepEqual(actions[3], { action: "cancel", operationId: "ksi_contact1000000000" });
    await finish(opened);
  });

  test("verification material, a revoke review, and answers that fail", async () => {
    const verification = { result: { state: "verification", item: record(1), controllerPublicKey: key } };
    const opened = await openRecovery([
      records([record(1)]),
      verification,
      review("revoke", {
        review: {
          operation: "revoke",
          risk: "high",
          principalId: "prn_0001",
          subjectId: "subject-1",
          scope,
          effect: "Permanently disables these contact points",
          currentRevision: 1,
          currentSetDigest: digest("a"),
        },
      }),
      { error: "Actor rejected the contact request (contact_request_rejected)." },
      { result: { state: "applied", receipt: { contract: "other" } } },
    ]);
    const { page } = opened;
    const panel = page.getByTestId("contact-points");
    await panel.getByRole("button", { name: "Verification material" }).click();
    const material = panel.getByTestId("contact-verification");
    await material.getByText("Verify with your contact").waitFor();
    await material.getByText("chatterly / prod / ctx-1").waitFor();
    await material.getByText(key).waitFor();
    await material.getByText("This view contains no private keys.", { exact: false }).waitFor();
    await material.getByRole("button", { name: "Close verification material" }).click();
    assert.equal(await panel.getByTestId("contact-verification").count(), 0);

    await panel.getByRole("button", { name: "Prepare terminal revoke" }).click();
    const shown = panel.getByTestId("contact-review");
    await shown.getByText("Permanently revoke account contact points").waitFor();
    const phrase = shown.getByLabel("Type PERMANENTLY REVOKE PUBLIC CONTACT POINTS to continue");
    await phrase.fill("PERMANENTLY REVOKE PUBLIC CONTACT POINTS");
    await shown.getByRole("button", { name: "Approve with Keystead" }).click();
    await panel.getByText("The contact-point operation did not complete. No unapproved change was applied.").waitFor();
    await shown.getByRole("button", { name: "Approve with Keystead" }).click();
    await panel.getByText("Actor returned an unexpected contact receipt.").waitFor();
    const error = await page.evaluate(() => {
      const shownError = getComputedStyle(document.querySelector('[data-testid="contact-points-error"]'));
      return shownError.color;
    });
    assert.notEqual(error, "rgb(0, 0, 0)");
    await finish(opened);
  });

  // On a computer whose signer is a software key the backend refuses the
  // first list for want of a protected host; the panel keeps to its own
  // sentence, never the backend's reason, and offers no new set until a
  // refresh lists again.
  test("a list refused on appearance shows the panel's own sentence, not the backend's reason", async () => {
    const opened = await openRecovery([{ error: "protected_presence_unavailable" }, records([])]);
    const { page } = opened;
    const panel = page.getByTestId("contact-points");
    const shown = panel.getByTestId("contact-points-error");
    await shown.waitFor();
    assert.equal(
      (await shown.textContent()).trim(),
      "The contact-point operation did not complete. No unapproved change was applied.",
    );
    assert.equal(await panel.getByText("protected_presence_unavailable", { exact: false }).count(), 0);
    assert.equal(await panel.getByRole("button", { name: "Prepare a new public contact-point set" }).count(), 0);
    assert.equal(await shown.evaluate((element) => getComputedStyle(element).color), "rgb(161, 25, 43)");
    await panel.getByRole("button", { name: "Refresh contact points" }).click();
    await panel.getByText("No public contact-point sets yet").waitFor();
    assert.equal(await panel.getByTestId("contact-points-error").count(), 0);
    await finish(opened);
  });

  test("a list of another form is an unexpected view", async () => {
    const opened = await openRecovery([{ result: { state: "records", items: [], pending: null, extra: 1 } }]);
    await opened.page.getByText("Actor returned an unexpected contact view.").waitFor();
    await finish(opened);
  });

  // A set that is not exactly the signed record the Actor keeps is never
  // shown as a published set: each of these lists is an unexpected view.
  test("a set record of another form is never shown", async () => {
    const { signature: _dropped, ...unsigned } = contactSet(1);
    const rows = [
      ["another contract family", record(1, false, { contractFamily: "quillmarsh-contact-set" })],
      ["another contract version", record(1, false, { contractVersion: "2" })],
      ["a version as a number", record(1, false, { contractVersion: 1 })],
      ["no signature", { disabled: false, set: unsigned }],
      ["a signature one character short", record(1, false, { signature: `${"B".repeat(85)}==` })],
      ["a bare anchor digest", record(1, false, { anchorRef: "e".repeat(64) })],
      ["a previous digest that is no digest", record(2, false, { previousDigest: "none" })],
      ["no points", record(1, false, { points: [] })],
      ["nine points", record(1, false, { points: Array.from({ length: 9 }, (_, i) => ({ ...point, pointId: `p${i}` })) })],
      ["a point on port 443", record(1, false, { points: [{ ...point, baseUrl: "https://contact.example:443" }] })],
      ["a point on an IPv4 host", record(1, false, { points: [{ ...point, baseUrl: "https://10.0.0.3" }] })],
      ["a point on a single-label host", record(1, false, { points: [{ ...point, baseUrl: "https://contact" }] })],
      ["a point on a .local host", record(1, false, { points: [{ ...point, baseUrl: "https://box.local" }] })],
      ["a point with a fifth member", record(1, false, { points: [{ ...point, note: "x" }] })],
      ["a point key without its padding", record(1, false, { points: [{ ...point, publicKey: "A".repeat(44) }] })],
      ["an unsafe epoch", record(1, false, { authorityEpoch: 2 ** 53 })],
      ["an extra member of the set", record(1, false, { note: "x" })],
      ["an extra member of the record", { ...record(1), note: "x" }],
    ];
    const opened = await openRecovery([...rows.map(([, item]) => records([item])), records([record(1)])]);
    const { page } = opened;
    const panel = page.getByTestId("contact-points");
    for (const [index, [name]] of rows.entries()) {
      await waitForCall(page, "native_public_contact_points", index + 1);
      await panel.getByText("Actor returned an unexpected contact view.").waitFor();
      assert.equal(await panel.getByTestId("contact-set").count(), 0, name);
      await panel.getByRole("button", { name: "Refresh contact points" }).click();
    }
    await panel.getByText("1 contact set on this Actor.").waitFor();
    await finish(opened);
  });

  // A review that does not carry exactly its operation's members, each of
  // its form, is a failed operation: no approval is offered.
  test("a review of another form offers no approval", async () => {
    const base = review("enroll").result.review;
    const rows = [
      ["a review without its points", (({ points: _p, ...rest }) => rest)(base)],
      ["an enrollment showing a current revision", { ...base, currentRevision: 1, currentSetDigest: digest("a") }],
      ["an empty effect", { ...base, effect: "" }],
      ["a principal with a space", { ...base, principalId: "prn 1" }],
      ["a point on plain http", { ...base, points: [{ ...point, baseUrl: "http://contact.example" }] }],
    ];
    const opened = await openRecovery([records([]), ...rows.map(([, shown]) => review("enroll", { review: shown }))]);
    const { page } = opened;
    const panel = page.getByTestId("contact-points");
    await panel.getByText("No public contact-point sets yet").waitFor();
    await panel.getByRole("button", { name: "Prepare a new public contact-point set" }).click();
    const form = panel.getByTestId("contact-form");
    await form.getByLabel("Contact subject").fill("subject-1");
    await form.getByLabel("Context id").fill("ctx-1");
    await form.getByLabel("Point id").fill("p1");
    await form.getByLabel("Actor ref").fill("actor-1");
    await form.getByLabel("HTTPS origin").fill("https://contact.example");
    await form.getByLabel("Proof public key").fill(key);
    for (const [index, [name]] of rows.entries()) {
      await form.getByRole("button", { name: "Prepare" }).click();
      await waitForCall(page, "native_public_contact_points", index + 2);
      await panel.getByText("Actor returned an unexpected contact view.").waitFor();
      assert.equal(await panel.getByTestId("contact-review").count(), 0, name);
    }
    await finish(opened);
  });
});
