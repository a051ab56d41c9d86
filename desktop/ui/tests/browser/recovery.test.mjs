// The Actor failover panel of the Recovery view in Chromium against the fake
// bridge: the automatic resume once per appearance, the retry of the same
// retained transition, and the export of the non-secret evidence.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  bridgeCalls,
  callCount,
  finishPage,
  launchBrowser,
  openRecoveryView,
  startAssetServer,
  waitForAnswer,
  waitForCall,
} from "./harness.mjs";

let server;
let browser;

const digest = (c) => `sha256:${c.repeat(64)}`;
const attestation = (claims = {}, change = {}) =>
  JSON.stringify({
    version: "quillmarsh-native-session-route-v1",
    signature: `${"S".repeat(86)}==`,
    claims: {
      applicationId: "com.tarnwick.desktop.quillmarsh",
      bearerSha256: "b".repeat(64),
      issuedAt: 1797000000,
      expiresAt: 1797086400,
      issuerKeyId: "route-key-1",
      realmId: "realm-1",
      ...claims,
    },
    ...change,
  });
const evidence = {
  contract: "quillmarsh.desktop.authority-transition-completion-evidence.v1",
  transitionId: "tr-1",
  requestDigest: digest("1"),
  evidenceDigest: digest("2"),
  configurationDigest: digest("3"),
  promotionTerm: 4,
  committedLogPosition: 41,
  newActorRuntimeId: "actor-runtime-2",
  sourcePrincipalId: "prn_0001",
  newActorRegistrationId: "reg-0002",
  newActorBaseUrl: "https://actor-2.example",
  applicationId: "com.tarnwick.desktop.quillmarsh",
  appInstanceId: "inst-0001",
  appliedAt: "2026-12-16T20:00:00Z",
  sessionExpiresAt: "2026-12-23T20:00:00Z",
  routingAttestation: attestation(),
};
const exported = {
  transitionId: "tr-1",
  filePath: "/home/ada/Quillmarsh Recovery Evidence/quillmarsh-authority-transition-tr-1.json",
  byteCount: 912,
  appliedAt: "2026-12-16T20:00:00Z",
};

const openRecovery = (overrides) => openRecoveryView(browser, server, overrides, "actor-failover");

before(async () => {
  server = await startAssetServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe("Actor failover", () => {
  test("a completed transition and its evidence export", async () => {
    const opened = await openRecovery({
      resume_actor_authority_transition: { result: { state: "completed" } },
      actor_authority_transition_completion_evidence: { result: evidence },
      export_actor_authority_transition_completion_evidence: { result: exported },
    });
    const { page } = opened;
    const panel = page.getByTestId("actor-failover");
    await panel.getByText("ACTOR FAILOVER").waitFor();
    await panel.getByText("Approved transition recovery").waitFor();
    await panel.getByText("The approved Actor transition was resumed and the replacement session installed.").waitFor();
    assert.equal(await panel.getByRole("button", { name: "Retry retained transition" }).count(), 0);
    await panel.getByText("It does not by itself prove that failover succeeded.", { exact: false }).waitFor();
    await panel.getByRole("button", { name: "Export non-secret transition evidence" }).click();
    await panel.getByText(`Saved non-secret transition evidence to ${exported.filePath}.`).waitFor();
    assert.equal(await callCount(page, "resume_actor_authority_transition"), 1);
    assert.equal(await callCount(page, "retry_actor_authority_transition"), 0);

    const look = await page.evaluate(() => {
      const card = getComputedStyle(document.querySelector('[data-testid="actor-failover"]'));
      const eyebrow = getComputedStyle(document.querySelector('[data-testid="actor-failover"] .eyebrow'));
      return { background: card.backgroundColor, radius: card.borderTopLeftRadius, eyebrow: eyebrow.letterSpacing };
    });
    assert.deepEqual(look, { background: "rgb(255, 255, 255)", radius: "14px", eyebrow: "1.54px" });
    await finishPage(opened);
  });

  test("a failed resume offers the retry of the same retained transition", async () => {
    const opened = await openRecovery({
      resume_actor_authority_transition: { error: "runtime rejected the request (409): authority transition rejected" },
      retry_actor_authority_transition: [
        { error: "this desktop application must be linked to a Quillmarsh actor account" },
        { result: { contract: "quillmarsh.desktop.linked-session.v1", principalId: "prn_0001" } },
      ],
      actor_authority_transition_completion_evidence: { result: null },
    });
    const { page } = opened;
    const panel = page.getByTestId("actor-failover");
    await panel
      .getByText("An approved transition could not be reconciled automatically.", { exact: false })
      .waitFor();
    await panel.getByRole("button", { name: "Retry retained transition" }).click();
    await panel
      .getByText("No retained approved transition could be reconciled. This action never creates a new approval or selects an Actor.")
      .waitFor();
    await panel.getByRole("button", { name: "Retry retained transition" }).click();
    await panel.getByText("The approved Actor transition was reconciled and the replacement session installed.").waitFor();
    assert.equal(await panel.getByRole("button", { name: "Retry retained transition" }).count(), 0);
    // Read at the start and after each retry: the third answer is the one
    // this retry brings.
    await waitForAnswer(page, "actor_authority_transition_completion_evidence", 3);
    assert.equal(await panel.getByRole("button", { name: "Export non-secret transition evidence" }).count(), 0);
    await waitForCall(page, "retry_actor_authority_transition", 2);
    for (const call of (await bridgeCalls(page)).filter((c) => c.command === "retry_actor_authority_transition")) {
      assert.deepEqual(call.args, {});
    }
    await finishPage(opened);
  });

  // Evidence that is not exactly the retained record, its routing
  // attestation included, is never offered for export. Each retry reads the
  // evidence again; the last one is sound.
  test("completion evidence of another form is not offered", async () => {
    const { routingAttestation: _dropped, ...withoutRoute } = evidence;
    const rows = [
      ["another contract", { ...evidence, contract: "quillmarsh.desktop.authority-transition-evidence.v1" }],
      ["no routing attestation", withoutRoute],
      ["a bare request digest", { ...evidence, requestDigest: "1".repeat(64) }],
      ["promotion term 0", { ...evidence, promotionTerm: 0 }],
      ["an Actor address with a path", { ...evidence, newActorBaseUrl: "https://actor-2.example/actor" }],
      ["an Actor address with a user", { ...evidence, newActorBaseUrl: "https://ada@actor-2.example" }],
      ["a session that ends when applied", { ...evidence, sessionExpiresAt: evidence.appliedAt }],
      ["an attestation for another application", { ...evidence, routingAttestation: attestation({ applicationId: "com.tarnwick.desktop.chatterly" }) }],
      ["an attestation of another version", { ...evidence, routingAttestation: attestation({}, { version: "v0" }) }],
      ["an attestation that ends when issued", { ...evidence, routingAttestation: attestation({ expiresAt: 1797000000 }) }],
      ["an attestation with a prefixed bearer digest", { ...evidence, routingAttestation: attestation({ bearerSha256: digest("b") }) }],
      ["an attestation that is no JSON", { ...evidence, routingAttestation: "x".repeat(80) }],
    ];
    const opened = await openRecovery({
      resume_actor_authority_transition: { error: "runtime rejected the request (409): authority transition rejected" },
      retry_actor_authority_transition: { error: "runtime rejected the request (409): authority transition rejected" },
      actor_authority_transition_completion_evidence: [...rows.map(([, odd]) => ({ result: odd })), { result: evidence }],
    });
    const { page } = opened;
    const panel = page.getByTestId("actor-failover");
    const exportButton = panel.getByRole("button", { name: "Export non-secret transition evidence" });
    for (const [index, [name]] of rows.entries()) {
      // The retry button stays throughout: the evidence's own answer is what
      // each row waits for.
      await waitForAnswer(page, "actor_authority_transition_completion_evidence", index + 1);
      await panel.getByRole("button", { name: "Retry retained transition" }).waitFor();
      assert.equal(await exportButton.count(), 0, name);
      await panel.getByRole("button", { name: "Retry retained transition" }).click();
    }
    await exportButton.waitFor();
    await finishPage(opened);
  });

  test("an answer of another form is a failure, and nothing retained shows no message", async () => {
    const odd = await openRecovery({
      resume_actor_authority_transition: { result: { state: "completed", extra: true } },
      actor_authority_transition_completion_evidence: { result: evidence },
      export_actor_authority_transition_completion_evidence: { result: { ...exported, filePath: "/tmp/other.json" } },
    });
    const panel = odd.page.getByTestId("actor-failover");
    await panel.getByRole("button", { name: "Retry retained transition" }).waitFor();
    await panel.getByRole("button", { name: "Export non-secret transition evidence" }).click();
    await panel
      .getByText("The retained transition evidence could not be exported. No session token or private key was exposed.")
      .waitFor();
    await finishPage(odd);

    const idle = await openRecovery({
      resume_actor_authority_transition: { result: { state: "no_retained_transition" } },
      actor_authority_transition_completion_evidence: { result: null },
    });
    await waitForCall(idle.page, "actor_authority_transition_completion_evidence");
    assert.equal(await idle.page.getByTestId("actor-failover-status").count(), 0);
    assert.equal(await idle.page.getByRole("button", { name: "Retry retained transition" }).count(), 0);
    await finishPage(idle);
  });
});
