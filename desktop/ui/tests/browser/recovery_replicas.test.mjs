// The two native replica panels of the Recovery view in Chromium against the
// fake bridge: on this system every replica command refuses, and the panels
// show their own failure sentence with the backend's refusal beside it;
// answers that do not check are never shown; typed confirmations gate and
// are emptied.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  callsOf,
  finishPage,
  launchBrowser,
  openRecoveryView,
  openShell,
  portableKey,
  startAssetServer,
  waitForAnswer,
  waitForCall,
} from "./harness.mjs";

let server;
let browser;

const JOURNALS_UNAVAILABLE = "Native replica journals are unavailable on this platform.";
const PAIRING_REFUSED =
  "Native replica pairing failed or was denied. Keep this account selected and check the current pairing, file and expiry.";
const SETUP_FAILED =
  "Setup failed or was denied. Existing or partial journals were not reset; inspect status or arrange repair.";
const STATUS_FAILED = "Status unavailable or denied. Check the native host and scope. Reading never initializes journals.";
const PAIRING_FAILED =
  "Pairing operation failed, was denied, or returned invalid data. Outcome is not confirmed. Load pairings and re-preview any changed file; no automatic repair or retry was attempted.";
const OUTCOME_UNKNOWN =
  "Pairing outcome unknown or denied. Load pairings before considering another start or join; a candidate may already exist.";

const refusals = {
  initialize_native_replica_journals: { error: JOURNALS_UNAVAILABLE },
  native_replica_preparation_status: { error: JOURNALS_UNAVAILABLE },
  native_replica_pairing: { error: PAIRING_REFUSED },
};

const openRecovery = (overrides) => openRecoveryView(browser, server, { ...refusals, ...overrides }, "replica-preparation");

const styleOf = (locator) =>
  locator.evaluate((node) => {
    const style = getComputedStyle(node);
    return { color: style.color, weight: style.fontWeight, display: style.display, visibility: style.visibility };
  });

before(async () => {
  server = await startAssetServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe("Native replica panels", () => {
  test("the two replica panels lead the Recovery view, and nothing is asked before the person acts", async () => {
    const opened = await openRecovery();
    const { page } = opened;
    const order = await page
      .getByTestId("recovery-panels")
      .evaluate((node) => [...node.children].map((child) => child.getAttribute("data-testid")));
    assert.deepEqual(order.slice(0, 3), ["replica-preparation", "replica-pairing", "contact-points"]);
    const preparation = page.getByTestId("replica-preparation");
    await preparation.getByText("RECOVERY PREPARATION").waitFor();
    await preparation.getByText("Native replica preparation status").waitFor();
    await preparation.getByText("Preparation records only. This does not establish an active replica", { exact: false }).waitFor();
    const pairing = page.getByTestId("replica-pairing");
    await pairing.getByText("READ-ONLY REPLICA PAIRING").waitFor();
    await pairing.getByText("Compare two native hosts").waitFor();
    const eyebrow = await styleOf(pairing.getByText("READ-ONLY REPLICA PAIRING"));
    assert.equal(eyebrow.color, "rgb(104, 88, 232)");
    assert.equal((await callsOf(page, "native_replica_pairing")).length, 0);
    assert.equal((await callsOf(page, "native_replica_preparation_status")).length, 0);
    await finishPage(opened);
  });

  test("journal setup is gated by its exact phrase, and its refusal is shown truthfully", async () => {
    const opened = await openRecovery();
    const { page } = opened;
    const panel = page.getByTestId("replica-preparation");
    const field = panel.getByLabel("Local journal setup confirmation");
    const button = panel.getByRole("button", { name: "Initialize local journals" });
    // The page says which phrase it takes, as every typed confirmation does.
    await panel.getByText("Type INITIALIZE LOCAL REPLICA JOURNALS.", { exact: true }).waitFor();
    await field.fill("initialize local replica journals");
    assert.equal(await button.isDisabled(), true);
    await field.fill("INITIALIZE LOCAL REPLICA JOURNALS");
    assert.equal(await button.isDisabled(), false);
    await button.click();
    const outcome = panel.getByTestId("replica-setup-outcome");
    await outcome.getByText(SETUP_FAILED).waitFor();
    await outcome.getByText(JOURNALS_UNAVAILABLE).waitFor();
    assert.equal(await field.inputValue(), "", "the phrase is emptied after the attempt");
    assert.equal(await button.isDisabled(), true);
    const shown = await styleOf(outcome.getByText(JOURNALS_UNAVAILABLE));
    assert.equal(shown.color, "rgb(161, 25, 43)");
    assert.equal(shown.weight, "800");
    assert.equal(shown.visibility, "visible");
    assert.deepEqual(
      (await callsOf(page, "initialize_native_replica_journals")).map((call) => call.args),
      [{ confirmation: "INITIALIZE LOCAL REPLICA JOURNALS" }],
    );
    assert.equal(await panel.getByText("Local journals initialized.", { exact: false }).count(), 0);
    await finishPage(opened);
  });

  // A refusal the panel keeps of its own goes once a later action starts
  // elsewhere on the page: after a key was removed above it, the journal's
  // refusal no longer describes where things stand.
  test("a journal refusal goes when a key is removed elsewhere on the page", async () => {
    const opened = await openRecovery({
      portable_key_inventory: [{ result: [portableKey] }, { result: [] }],
      portable_key_remove: { result: portableKey },
    });
    const { page } = opened;
    const panel = page.getByTestId("replica-preparation");
    await panel.getByLabel("Local journal setup confirmation").fill("INITIALIZE LOCAL REPLICA JOURNALS");
    await panel.getByRole("button", { name: "Initialize local journals" }).click();
    await panel.getByTestId("replica-setup-outcome").getByText(JOURNALS_UNAVAILABLE).waitFor();
    await panel.getByLabel("Runtime family").fill("family_1");
    await panel.getByLabel("Runtime lane").fill("lane_1");
    await panel.getByRole("button", { name: "Load preparation status" }).click();
    await panel.getByTestId("replica-status-outcome").getByText(STATUS_FAILED).waitFor();

    const chooser = page.locator('[data-testid="portable-keys"] .key-subsection select');
    await chooser.locator("option", { hasText: "Key 1 · testnet" }).waitFor({ state: "attached" });
    await chooser.selectOption("pk_key1");
    await page.getByLabel("Portable key removal confirmation").fill("REMOVE pk_key1");
    await page.getByRole("button", { name: "Remove key permanently" }).click();
    await waitForCall(page, "portable_key_remove");
    await panel.getByTestId("replica-setup-outcome").waitFor({ state: "detached" });
    assert.equal(await panel.getByTestId("replica-status-outcome").count(), 0);
    assert.equal(await page.getByText(JOURNALS_UNAVAILABLE).count(), 0);

    // The panel's own next action says its outcome again.
    await panel.getByRole("button", { name: "Load preparation status" }).click();
    await panel.getByTestId("replica-status-outcome").getByText(STATUS_FAILED).waitFor();
    await finishPage(opened);
  });

  test("status loads only for a valid scope; a refusal, a bad answer and a good one", async () => {
    const opened = await openRecovery({
      native_replica_preparation_status: [
        { error: JOURNALS_UNAVAILABLE },
        { result: [{ operation: "sha256:" + "a".repeat(64), localRole: "target", lifecycle: "prepared", expiresAt: 4_000_000_000 }] },
        { result: [] },
        { error: "replica journal store crashed: /var/lib/x" },
      ],
    });
    const { page } = opened;
    const panel = page.getByTestId("replica-preparation");
    const load = panel.getByRole("button", { name: "Load preparation status" });
    assert.equal(await load.isDisabled(), true);
    await panel.getByLabel("Runtime family").fill("family one");
    await panel.getByLabel("Runtime lane").fill("lane_1");
    assert.equal(await load.isDisabled(), true, "a space is not a scope identifier");
    await panel.getByLabel("Runtime family").fill("  family_1 ");
    assert.equal(await load.isDisabled(), false, "the family is trimmed");

    const outcome = panel.getByTestId("replica-status-outcome");
    await load.click();
    await outcome.getByText(STATUS_FAILED).waitFor();
    await outcome.getByText(JOURNALS_UNAVAILABLE).waitFor();

    // A record of another role is not this scope's: refused, nothing shown.
    // The outcome already reads STATUS_FAILED from the refusal before, so
    // what this answer brings is the refusal's sentence going.
    await load.click();
    await waitForAnswer(page, "native_replica_preparation_status", 2);
    await outcome.getByText(JOURNALS_UNAVAILABLE).waitFor({ state: "detached" });
    await outcome.getByText(STATUS_FAILED).waitFor();
    assert.equal(await panel.getByTestId("replica-preparation-records").count(), 0);

    await load.click();
    await panel.getByText("No preparation records in this scope. This is not evidence of backup coverage.").waitFor();
    await outcome.getByText("Status loaded.").waitFor();

    // Any other failure text stays unshown.
    await load.click();
    await outcome.getByText(STATUS_FAILED).waitFor();
    assert.equal(await page.getByText("crashed", { exact: false }).count(), 0);
    assert.deepEqual((await callsOf(page, "native_replica_preparation_status"))[0].args, {
      role: "source",
      runtimeFamilyId: "family_1",
      runtimeNetworkLaneId: "lane_1",
    });
    await finishPage(opened);
  });

  test("prepared records show their state and expiry, and refresh asks for that record", async () => {
    const operation = "sha256:" + "b".repeat(64);
    const opened = await openRecovery({
      native_replica_preparation_status: { result: [{ operation, localRole: "target", lifecycle: "prepared", expiresAt: 4_000_000_000 }] },
    });
    const { page } = opened;
    const panel = page.getByTestId("replica-preparation");
    await panel.getByLabel("Local role").selectOption("target");
    await panel.getByLabel("Runtime family").fill("family_1");
    await panel.getByLabel("Runtime lane").fill("lane_1");
    await panel.getByRole("button", { name: "Load preparation status" }).click();
    const records = panel.getByTestId("replica-preparation-records");
    await records.getByText("Preparation 1").waitFor();
    await records.getByText("Prepared only. Not evidence of activation.").waitFor();
    await records.getByText("Recorded expiry: 2096-10-02T07:06:40.000Z").waitFor();
    const title = await styleOf(records.getByText("Preparation 1"));
    assert.equal(title.weight, "700");
    await records.getByRole("button", { name: "Refresh receipt status" }).click();
    await panel.getByText("Preparation receipt status refreshed.").waitFor();
    const calls = await callsOf(page, "native_replica_preparation_status");
    assert.equal(calls.at(-1).args.refreshOperation, operation);
    // Changing the scope drops what was shown.
    await panel.getByLabel("Runtime lane").fill("lane_2");
    assert.equal(await records.count(), 0);
    await finishPage(opened);
  });

  test("pairing: every request refused, a start is offered only after pairings load, and a failed start leaves its outcome unknown", async () => {
    const opened = await openRecovery({
      native_replica_pairing: [
        { error: PAIRING_REFUSED },
        { result: { state: "candidates", candidates: [] } },
        { error: PAIRING_REFUSED },
        { result: { state: "files", directory: "/home/ada/Pairing", files: ["RPCF_bad.json"] } },
      ],
    });
    const { page } = opened;
    const panel = page.getByTestId("replica-pairing");
    const outcome = panel.getByTestId("replica-pairing-outcome");
    await panel.getByRole("button", { name: "Prepare pairing folder" }).click();
    await outcome.getByText(PAIRING_FAILED).waitFor();
    await outcome.getByText(PAIRING_REFUSED).waitFor();
    const shown = await styleOf(outcome.getByText(PAIRING_FAILED));
    assert.equal(shown.color, "rgb(161, 25, 43)");

    const start = panel.getByRole("button", { name: "Start target pairing" });
    await panel.getByText("Load pairings for this account and scope before starting or joining.").waitFor();
    assert.equal(await panel.getByRole("button", { name: "Load pairings" }).isDisabled(), true);
    await panel.getByLabel("Pairing runtime family").fill("family_1");
    await panel.getByLabel("Pairing runtime lane").fill("lane_1");
    await panel.getByRole("button", { name: "Load pairings" }).click();
    await panel.getByText("No local pairings in this scope.").waitFor();
    assert.equal(await panel.getByTestId("replica-pairing-blocker").count(), 0);

    const confirm = panel.getByLabel("Pairing start or join confirmation");
    await confirm.fill("START READ-ONLY TARGET PAIRING");
    for (const days of ["0", "91", "2.5"]) {
      await panel.getByLabel("Replica lifetime in days").fill(days);
      assert.equal(await start.isDisabled(), true, days);
    }
    await panel.getByLabel("Replica lifetime in days").fill("90");
    assert.equal(await start.isDisabled(), false);
    await start.click();
    await outcome.getByText(OUTCOME_UNKNOWN).waitFor();
    await outcome.getByText(PAIRING_REFUSED).waitFor();
    assert.equal(await confirm.inputValue(), "");
    await panel.getByText("Load pairings before retrying a start or join.", { exact: false }).waitFor();
    const sent = (await callsOf(page, "native_replica_pairing")).map((call) => call.args);
    const begun = sent.find((args) => args.request.action === "begin_target");
    assert.equal(begun.expectedDeviceAccountId.length > 0, true);
    assert.deepEqual(begun.request.stores, ["profiles"]);
    const ahead = begun.request.replicaExpiresAt - Math.floor(Date.now() / 1000);
    assert.ok(ahead <= 7_776_000 && ahead > 7_776_000 - 60, `${ahead}`);
    assert.deepEqual(sent[1].request, {
      action: "list",
      scope: { role: "target", runtimeFamilyId: "family_1", runtimeNetworkLaneId: "lane_1" },
    });

    // A files answer that does not check is not shown.
    await panel.getByRole("button", { name: "Load pairing files" }).click();
    await outcome.getByText(PAIRING_FAILED).waitFor();
    assert.equal(await panel.getByTestId("replica-pairing-files").count(), 0);
    assert.equal(await outcome.getByText(PAIRING_REFUSED).count(), 0);
    await finishPage(opened);
  });

  test("pairing steps 3 and 4: import checked against the preview, fingerprint comparison, export, cancel and retire", async () => {
    const now = Math.floor(Date.now() / 1000);
    const handle = "a".repeat(64);
    const fingerprint = "f".repeat(64);
    const file = `rpcf_${"1".repeat(32)}.quillmarsh-replica.json`;
    const scope = { role: "target", runtimeFamilyId: "family_1", runtimeNetworkLaneId: "lane_1" };
    const filePreview = {
      runtimeFamilyId: "family_1",
      runtimeNetworkLaneId: "lane_1",
      stores: ["profiles"],
      mode: "read-only-mirror",
      pairingExpiresAt: now + 3600,
      replicaExpiresAt: now + 86400,
      candidateDigest: "c".repeat(64),
      role: "source",
      origin: "https://source.example.net",
    };
    const review = (change = {}) => ({
      handle,
      fingerprint,
      sourceOrigin: "https://source.example.net",
      targetOrigin: "https://target.example.net",
      localRole: "target",
      runtimeFamilyId: "family_1",
      runtimeNetworkLaneId: "lane_1",
      stores: ["profiles"],
      mode: "read-only-mirror",
      pairingExpiresAt: now + 3600,
      replicaExpiresAt: now + 86400,
      comparisonRecorded: false,
      ...change,
    });
    const opened = await openRecovery({
      native_replica_pairing: [
        { result: { state: "candidates", candidates: [{ handle, state: "candidate", localRole: "target", pairingExpiresAt: now + 3600, expired: false }] } },
        { result: { state: "files", directory: "/home/ada/Pairing", files: [file] } },
        { result: { state: "preview", preview: filePreview } },
        // Another source than the previewed file's: refused, nothing to compare.
        { result: { state: "review", review: review({ sourceOrigin: "https://other.example.net" }) } },
        { result: { state: "review", review: review() } },
        { result: { state: "comparison_recorded", review: review({ comparisonRecorded: true }) } },
        { result: { state: "exported", path: `/home/ada/Pairing/${file}` } },
        { result: { state: "cancelled" } },
        { result: { state: "retired", count: 2 } },
      ],
    });
    const { page } = opened;
    const panel = page.getByTestId("replica-pairing");
    const outcome = panel.getByTestId("replica-pairing-outcome");
    await panel.getByLabel("Pairing runtime family").fill("family_1");
    await panel.getByLabel("Pairing runtime lane").fill("lane_1");
    await panel.getByRole("button", { name: "Load pairings" }).click();
    const resume = panel.getByTestId("replica-pairing-resume");
    await resume.getByText("3. Resume and exchange").waitFor();
    assert.equal(await panel.getByTestId("replica-pairing-list").locator("option").first().textContent(), "Pairing 1: Candidate only");
    await panel.getByRole("button", { name: "Load pairing files" }).click();
    await panel.getByRole("button", { name: "Preview selected file" }).click();
    await panel.getByTestId("replica-pairing-preview").getByText("Peer origin: https://source.example.net").waitFor();

    const importButton = resume.getByRole("button", { name: "Import reviewed source candidate" });
    await importButton.click();
    await outcome.getByText(PAIRING_FAILED).waitFor();
    assert.equal(await panel.getByTestId("replica-pairing-compare").count(), 0);
    await importButton.click();
    const compare = panel.getByTestId("replica-pairing-compare");
    await compare.getByText("4. Compare both trusted screens").waitFor();
    await compare.getByText("Full 256-bit comparison fingerprint").waitFor();
    assert.equal(await compare.getByTestId("replica-pairing-fingerprint").textContent(), fingerprint);
    assert.equal(await panel.getByTestId("replica-pairing-list").locator("option").first().textContent(), "Pairing 1: Awaiting comparison");

    const typed = compare.getByLabel("Fingerprint independently read from the other trusted screen");
    const confirm = compare.getByRole("button", { name: "Confirm independent comparison" });
    await typed.fill(fingerprint.toUpperCase());
    assert.equal(await confirm.isDisabled(), true, "an upper-case fingerprint does not confirm");
    await compare.getByText("Fingerprints do not match. Do not confirm; check both trusted hosts.").waitFor();
    await typed.fill("e".repeat(64));
    assert.equal(await confirm.isDisabled(), true);
    await typed.fill(fingerprint);
    assert.equal(await confirm.isDisabled(), false);
    await confirm.click();
    await outcome
      .getByText("Local comparison recorded. The other host must confirm independently. No signing or admission has occurred.")
      .waitFor();

    await resume.getByRole("button", { name: "Export selected candidate" }).click();
    await outcome.getByText("Candidate file exported.", { exact: false }).waitFor();
    await panel.getByTestId("replica-pairing-exported").getByText(`/home/ada/Pairing/${file}`).waitFor();
    await resume.getByRole("button", { name: "Cancel selected pairing locally" }).click();
    await outcome.getByText("Cancelled locally only. The other host and copied files are not cancelled or erased.").waitFor();
    assert.equal(await panel.getByTestId("replica-pairing-list").locator("option").first().textContent(), "Pairing 1: Cancelled locally");
    assert.equal(await resume.getByRole("button", { name: "Export selected candidate" }).isDisabled(), true);
    assert.equal(await panel.getByTestId("replica-pairing-compare").count(), 0);

    const retire = resume.getByRole("button", { name: "Retire expired local pairings" });
    assert.equal(await retire.isDisabled(), true);
    await resume.getByLabel("Retirement confirmation").fill("RETIRE EXPIRED LOCAL PAIRINGS");
    await retire.click();
    await outcome
      .getByText("Retired 2 expired local pairing record(s). Load pairings again. Carrier files were not removed and approvals were not revoked.")
      .waitFor();
    assert.equal(await resume.getByLabel("Retirement confirmation").inputValue(), "");

    const sent = (await callsOf(page, "native_replica_pairing")).map((call) => call.args.request);
    assert.deepEqual(sent[4], { action: "import", scope, handle, fileName: file, candidateDigest: "c".repeat(64) });
    assert.deepEqual(sent[5], { action: "confirm", scope, handle, displayedFingerprint: fingerprint, independentlyCompared: fingerprint });
    assert.deepEqual(sent[6], { action: "export", scope, handle });
    assert.deepEqual(sent[7], { action: "cancel", scope, handle });
    assert.deepEqual(sent[8], { action: "retire_expired", scope, confirmation: "RETIRE EXPIRED LOCAL PAIRINGS" });
    await finishPage(opened);
  });

  test("protected replica approval: load, issue, resume only the exact ceremony, approve with an unknown outcome, cancel", async () => {
    const now = Math.floor(Date.now() / 1000);
    const nowMs = Date.now();
    const handle = "a".repeat(64);
    const scope = { role: "target", runtimeFamilyId: "family_1", runtimeNetworkLaneId: "lane_1" };
    const pairingReview = {
      handle,
      fingerprint: "f".repeat(64),
      sourceOrigin: "https://source.example.net",
      targetOrigin: "https://target.example.net",
      localRole: "target",
      runtimeFamilyId: "family_1",
      runtimeNetworkLaneId: "lane_1",
      stores: ["profiles"],
      mode: "read-only-mirror",
      pairingExpiresAt: now + 3600,
      replicaExpiresAt: now + 86400,
      comparisonRecorded: true,
    };
    const selection = { ceremonyId: "1".repeat(64), reviewDigest: "2".repeat(64) };
    const intentExpiresAt = nowMs + 600_000;
    const ceremony = (state, change = {}) => ({
      ceremony: selection,
      state,
      createdAt: nowMs - 60_000,
      expiresAt: intentExpiresAt,
      expired: false,
      ...change,
    });
    const review = (change = {}) => ({
      ceremony: selection,
      peer: { peerConsentId: handle },
      localRole: "target",
      title: "Approve private Actor synchronization",
      risk: "high",
      sourceActorRealm: "realm-a",
      sourceOrigin: "https://source.example.net",
      sourceControllerFingerprint: `sha256:${"3".repeat(64)}`,
      sourceApplicationFingerprint: `sha256:${"4".repeat(64)}`,
      targetActorRealm: "realm-b",
      targetOrigin: "https://target.example.net",
      targetControllerFingerprint: `sha256:${"5".repeat(64)}`,
      targetApplicationFingerprint: `sha256:${"6".repeat(64)}`,
      stores: ["profiles"],
      mode: "read-only-mirror",
      runtimeFamilyId: "family_1",
      runtimeNetworkLaneId: "lane_1",
      replicaExpiresAt: now + 86400,
      intentExpiresAt,
      ...change,
    });
    const APPROVAL_REFUSED =
      "Native replica approval failed or was denied. Load the current ceremony before retrying; signing may already have been attempted.";
    const opened = await openRecovery({
      native_replica_pairing: [
        { result: { state: "candidates", candidates: [{ handle, state: "confirmed", localRole: "target", pairingExpiresAt: now + 3600, expired: false }] } },
        { result: { state: "review", review: pairingReview } },
      ],
      native_replica_approval: [
        { result: { state: "ceremonies", ceremonies: [] } },
        { result: { state: "review", review: review() } },
        { result: { state: "ceremonies", ceremonies: [ceremony("pending")] } },
        { result: { state: "review", review: review({ ceremony: { ...selection, reviewDigest: "9".repeat(64) } }) } },
        { result: { state: "review", review: review({ intentExpiresAt: intentExpiresAt + 1 }) } },
        { result: { state: "review", review: review() } },
        { error: APPROVAL_REFUSED },
        { result: { state: "ceremonies", ceremonies: [ceremony("signing")] } },
        { result: { state: "cancelled", approval: ceremony("cancelled") } },
      ],
    });
    const { page } = opened;
    const pairing = page.getByTestId("replica-pairing");
    await pairing.getByLabel("Pairing runtime family").fill("family_1");
    await pairing.getByLabel("Pairing runtime lane").fill("lane_1");
    await pairing.getByRole("button", { name: "Load pairings" }).click();
    await pairing.getByRole("button", { name: "Review selected pairing" }).click();
    const panel = page.getByTestId("replica-approval");
    await panel.getByText("Protected replica approval").waitFor();
    await panel.getByText("Runtime: family_1 / lane_1. Local role: Target.").waitFor();
    const outcome = panel.getByTestId("replica-approval-outcome");
    const issue = panel.getByRole("button", { name: "Request approval review" });
    assert.equal(await issue.isDisabled(), true, "nothing is issued before approvals are loaded");

    await panel.getByRole("button", { name: "Load approvals" }).click();
    await panel.getByText("No local approval ceremonies for this pairing.").waitFor();
    await issue.click();
    await outcome
      .getByText("Approval requested, not signed. Load approvals and resume the exact pending record before approving.")
      .waitFor();
    assert.equal(await panel.getByTestId("replica-approval-review").count(), 0, "an issued review is not signed from here");

    await panel.getByRole("button", { name: "Load approvals" }).click();
    await panel.getByText("A live pending, signing, or approved ceremony exists.", { exact: false }).waitFor();
    assert.equal(await issue.isDisabled(), true);
    assert.equal(await panel.getByTestId("replica-approval-list").locator("option").first().textContent(), "Approval 1: Pending review");

    const resume = panel.getByRole("button", { name: "Resume selected approval" });
    const FAILED =
      "Approval operation unavailable, changed, expired, or denied. Outcome is not confirmed. Load approvals before another attempt; nothing is automatically issued, signed, or repaired.";
    for (const name of ["another ceremony", "another intent expiry"]) {
      await resume.click();
      await outcome.getByText(FAILED).waitFor();
      assert.equal(await panel.getByTestId("replica-approval-review").count(), 0, name);
    }
    await resume.click();
    const shown = panel.getByTestId("replica-approval-review");
    await shown.getByText("Approve private Actor synchronization").waitFor();
    await shown.getByText("Risk: high. OS-protected presence is required after your explicit approval.").waitFor();
    const approve = shown.getByRole("button", { name: "Approve with OS presence" });
    await shown.getByLabel("Approval confirmation").fill("approve read-only replica");
    assert.equal(await approve.isDisabled(), true);
    await shown.getByLabel("Approval confirmation").fill("APPROVE READ-ONLY REPLICA");
    await approve.click();
    await outcome.getByText("Signing outcome unknown or denied.", { exact: false }).waitFor();
    await outcome.getByText(APPROVAL_REFUSED).waitFor();
    assert.equal(await panel.getByTestId("replica-approval-review").count(), 0);
    assert.equal(await issue.isDisabled(), true, "an unknown outcome blocks a replacement");

    await panel.getByRole("button", { name: "Load approvals" }).click();
    await page.waitForFunction(
      () => document.querySelector('[data-testid="replica-approval-list"] option')?.textContent === "Approval 1: Signing outcome unresolved",
    );
    await panel.getByLabel("Approval cancellation confirmation").fill("CANCEL REPLICA APPROVAL");
    await panel.getByRole("button", { name: "Cancel local approval" }).click();
    await outcome.getByText("Approval cancelled locally only. This does not revoke a remote binding or delete carrier files.").waitFor();
    assert.equal(await panel.getByTestId("replica-approval-list").locator("option").first().textContent(), "Approval 1: Cancelled locally");

    const sent = (await callsOf(page, "native_replica_approval")).map((call) => call.args.request);
    const peer = { peerConsentId: handle };
    assert.deepEqual(sent[0], { action: "list", scope });
    assert.deepEqual(sent[1], { action: "issue", scope, peer });
    assert.deepEqual(sent[5], { action: "resume", scope, peer, ceremony: selection });
    assert.deepEqual(sent[6], {
      action: "approve",
      scope,
      peer,
      ceremony: selection,
      displayedReviewDigest: selection.reviewDigest,
      confirmation: "APPROVE READ-ONLY REPLICA",
    });
    assert.deepEqual(sent[8], { action: "cancel", scope, ceremony: selection, confirmation: "CANCEL REPLICA APPROVAL" });
    await finishPage(opened);
  });

  test("exchange under an approved ceremony: files, export, a lapsed and a good preview, prepare with an unknown outcome, retry", async () => {
    const now = Math.floor(Date.now() / 1000);
    const nowMs = Date.now();
    const handle = "a".repeat(64);
    const scope = { role: "target", runtimeFamilyId: "family_1", runtimeNetworkLaneId: "lane_1" };
    const selection = { ceremonyId: "1".repeat(64), reviewDigest: "2".repeat(64) };
    const file = `rpcf_${"7".repeat(32)}.quillmarsh-replica.json`;
    const preview = (change = {}) => ({
      role: "source",
      sourceOrigin: "https://source.example.net",
      targetOrigin: "https://target.example.net",
      stores: ["profiles"],
      mode: "read-only-mirror",
      runtimeFamilyId: "family_1",
      runtimeNetworkLaneId: "lane_1",
      replicaExpiresAt: now + 86400,
      preparationExpiresAt: now + 3600,
      previewDigest: "d".repeat(64),
      ...change,
    });
    const unknown = { operation: `sha256:${"8".repeat(64)}`, localRole: "target", lifecycle: "unknown", expiresAt: now + 3600 };
    const prepared = { operation: `sha256:${"9".repeat(64)}`, localRole: "target", lifecycle: "prepared", expiresAt: now + 3600 };
    const EXCHANGE_REFUSED =
      "Native replica exchange failed or was denied. Preparation may already be reserved or sent; load preparation status and refresh its receipt before another attempt.";
    const opened = await openRecovery({
      native_replica_pairing: [
        { result: { state: "candidates", candidates: [{ handle, state: "confirmed", localRole: "target", pairingExpiresAt: now + 3600, expired: false }] } },
        {
          result: {
            state: "review",
            review: {
              handle,
              fingerprint: "f".repeat(64),
              sourceOrigin: "https://source.example.net",
              targetOrigin: "https://target.example.net",
              localRole: "target",
              runtimeFamilyId: "family_1",
              runtimeNetworkLaneId: "lane_1",
              stores: ["profiles"],
              mode: "read-only-mirror",
              pairingExpiresAt: now + 3600,
              replicaExpiresAt: now + 86400,
              comparisonRecorded: true,
            },
          },
        },
      ],
      native_replica_approval: {
        result: {
          state: "ceremonies",
          ceremonies: [{ ceremony: selection, state: "approved", createdAt: nowMs - 60_000, expiresAt: nowMs + 600_000, expired: false }],
        },
      },
      native_replica_exchange: [
        { result: { state: "files", directory: "/home/ada/Approvals", files: [file] } },
        { result: { state: "exported", path: `/home/ada/Approvals/rpcf_${"6".repeat(32)}.quillmarsh-replica.json` } },
        { result: { state: "preview", preview: preview({ preparationExpiresAt: now - 5 }) } },
        { result: { state: "preview", preview: preview({ stores: ["continuity_application_state", "profiles"] }) } },
        { result: { state: "preview", preview: preview({ targetOrigin: "https://other.example.net" }) } },
        { result: { state: "preview", preview: preview() } },
        { error: EXCHANGE_REFUSED },
        { result: { state: "retained", preparations: [unknown, prepared] } },
        { result: { state: "preparation", ...unknown, lifecycle: "prepared" } },
      ],
    });
    const { page } = opened;
    const pairing = page.getByTestId("replica-pairing");
    await pairing.getByLabel("Pairing runtime family").fill("family_1");
    await pairing.getByLabel("Pairing runtime lane").fill("lane_1");
    await pairing.getByRole("button", { name: "Load pairings" }).click();
    await pairing.getByRole("button", { name: "Review selected pairing" }).click();
    await page.getByTestId("replica-approval").getByRole("button", { name: "Load approvals" }).click();
    const panel = page.getByTestId("replica-exchange");
    await panel.getByText("Exchange approvals and prepare").waitFor();
    const outcome = panel.getByTestId("replica-exchange-outcome");

    await panel.getByRole("button", { name: "Prepare approval folder" }).click();
    await panel.getByText("/home/ada/Approvals", { exact: true }).waitFor();
    await panel.getByRole("button", { name: "Export local approval" }).click();
    await panel.getByTestId("replica-exchange-exported").getByText(`rpcf_${"6".repeat(32)}`, { exact: false }).waitFor();

    const previewButton = panel.getByRole("button", { name: "Preview peer approval" });
    await previewButton.click();
    const shown = panel.getByTestId("replica-exchange-preview");
    await shown.getByText("Preparation deadline expired. This preview cannot be used to prepare.").waitFor();
    assert.equal(await shown.getByRole("button", { name: "Prepare inactive replica" }).count(), 0);
    // A peer approval whose stores or origins are not the compared pairing's
    // is refused and nothing of it stays on screen.
    const EXCHANGE_FAILED =
      "Exchange operation unavailable, changed, expired, or denied. Outcome is not confirmed. Load retained preparations before another attempt; nothing is automatically prepared or repaired.";
    for (const [differs, calls] of [["stores", 4], ["target origin", 5]]) {
      await previewButton.click();
      await waitForCall(page, "native_replica_exchange", calls);
      await outcome.getByText(EXCHANGE_FAILED).waitFor();
      assert.equal(await panel.getByTestId("replica-exchange-preview").count(), 0, `a preview whose ${differs} differ is not shown`);
    }
    await previewButton.click();
    await shown.getByText("Verified peer approval").waitFor();
    await shown.getByText("The shorter preparation deadline is a display-only limit", { exact: false }).waitFor();
    const prepare = shown.getByRole("button", { name: "Prepare inactive replica" });
    await prepare.waitFor();
    assert.equal(await prepare.isDisabled(), true);
    await shown.getByLabel("Preparation confirmation").fill("PREPARE READ-ONLY REPLICA");
    await prepare.click();
    await outcome.getByText(EXCHANGE_REFUSED).waitFor();
    assert.equal(await shown.getByLabel("Preparation confirmation").inputValue(), "");
    await shown.getByLabel("Preparation confirmation").fill("PREPARE READ-ONLY REPLICA");
    assert.equal(await prepare.isDisabled(), true, "an unknown outcome is reconciled, not prepared again");

    await panel.getByRole("button", { name: "Load retained preparations" }).click();
    const kept = panel.getByTestId("replica-exchange-retained");
    await kept.getByLabel("Retry confirmation").fill("RETRY RETAINED REPLICA PREPARATION");
    await kept.getByRole("button", { name: "Retry retained preparation" }).click();
    await outcome
      .getByText("Local preparation observation: prepared. This is not an active replica. Load preparation status and refresh its receipt to reconcile.")
      .waitFor();
    await kept.getByLabel("Retained preparation").selectOption(prepared.operation);
    await kept.getByText("Only unknown observations can be explicitly retried here.").waitFor();

    const sent = (await callsOf(page, "native_replica_exchange")).map((call) => call.args.request);
    const peer = { peerConsentId: handle };
    assert.deepEqual(sent[0], { action: "prepare_files", scope });
    assert.deepEqual(sent[1], { action: "export_approval", scope, peer, localCeremony: selection });
    assert.deepEqual(sent[2], { action: "preview_peer_approval", scope, peer, localCeremony: selection, fileName: file });
    assert.deepEqual(sent[6], {
      action: "prepare",
      scope,
      peer,
      localCeremony: selection,
      fileName: file,
      previewDigest: "d".repeat(64),
      confirmation: "PREPARE READ-ONLY REPLICA",
    });
    assert.deepEqual(sent[7], { action: "list_retained", scope, localCeremony: selection });
    assert.deepEqual(sent[8], {
      action: "retry_retained",
      scope,
      peer,
      localCeremony: selection,
      operation: unknown.operation,
      confirmation: "RETRY RETAINED REPLICA PREPARATION",
    });
    await finishPage(opened);
  });

  test("the prepared-copy inventory of a target record: checked selection, refused answers, the verified inventory", async () => {
    const operation = "sha256:" + "b".repeat(64);
    const descriptor = "sha256:" + "c".repeat(64);
    const manifest = "sha256:" + "d".repeat(64);
    const inventory = (change = {}) => ({
      manifestDigest: manifest,
      checkpointSequence: 42,
      reviewDigest: "sha256:" + "e".repeat(64),
      sourceOrigin: "https://source.example.net",
      targetOrigin: "https://target.example.net",
      restoreAuthorized: false,
      records: 7,
      bytes: 4096,
      stores: { profiles: { puts: 5, deletions: 1 }, "continuity application state": { puts: 1, deletions: 0 } },
      ...change,
    });
    const opened = await openRecovery({
      native_replica_preparation_status: { result: [{ operation, localRole: "target", lifecycle: "prepared", expiresAt: 4_000_000_000 }] },
      native_replica_reconstruction_review: [
        { result: inventory({ records: 8 }) },
        { result: inventory({ restoreAuthorized: true }) },
        { result: inventory({ targetOrigin: "https://box.local" }) },
        { result: inventory({ checkpointSequence: 41 }) },
        { result: inventory() },
      ],
    });
    const { page } = opened;
    const panel = page.getByTestId("replica-preparation");
    await panel.getByLabel("Local role").selectOption("target");
    await panel.getByLabel("Runtime family").fill("family_1");
    await panel.getByLabel("Runtime lane").fill("lane_1");
    await panel.getByRole("button", { name: "Load preparation status" }).click();
    const box = panel.getByTestId("replica-inventory");
    await box.getByText("Inspect a prepared recovery copy").waitFor();
    const review = box.getByRole("button", { name: "Review recovery inventory" });
    await box.getByLabel("Descriptor digest").fill(descriptor);
    await box.getByLabel("Manifest digest").fill(manifest);
    for (const odd of ["0", "042", "4.2"]) {
      await box.getByLabel("Checkpoint sequence").fill(odd);
      assert.equal(await review.isDisabled(), true, odd);
    }
    await box.getByLabel("Checkpoint sequence").fill("42");
    const FAILED = "Inventory unavailable or denied. Check the prepared-copy selection and native account. No data was restored.";
    for (const name of ["totals that do not add up", "a restore claimed", "a local origin", "another checkpoint"]) {
      await review.click();
      await box.getByText(FAILED).waitFor();
      assert.equal(await box.getByTestId("replica-inventory-result").count(), 0, name);
    }
    await review.click();
    const shown = box.getByTestId("replica-inventory-result");
    await shown.getByText("Verified inventory, not restore approval").waitFor();
    await shown.getByText("Checkpoint 42: 7 retained records, 4096 bytes.").waitFor();
    await shown.getByText("Source: https://source.example.net").waitFor();
    await shown.getByText("No restore has been authorized or performed. This does not establish failover readiness.").waitFor();
    assert.equal(await shown.locator("tbody tr").count(), 2);
    const calls = await callsOf(page, "native_replica_reconstruction_review");
    assert.deepEqual(Object.keys(calls.at(-1).args.selection).sort(), [
      "descriptorDigest",
      "expectedDeviceAccount",
      "manifestDigest",
      "operation",
      "runtimeFamilyId",
      "runtimeNetworkLaneId",
      "throughSequence",
    ]);
    assert.equal(calls.at(-1).args.selection.throughSequence, 42);
    assert.equal(calls.at(-1).args.selection.operation, operation);
    // Editing a field drops the shown inventory.
    await box.getByLabel("Checkpoint sequence").fill("43");
    assert.equal(await box.getByTestId("replica-inventory-result").count(), 0);
    await finishPage(opened);
  });

  test("a started target pairing heads the list, selected, and blocks another start until pairings load again", async () => {
    const now = Math.floor(Date.now() / 1000);
    const older = { handle: "b".repeat(64), state: "cancelled", localRole: "target", pairingExpiresAt: now + 3600, expired: false };
    const started = { handle: "c".repeat(64), state: "candidate", localRole: "target", pairingExpiresAt: now + 3600, expired: false };
    const opened = await openRecovery({
      native_replica_pairing: [
        { result: { state: "candidates", candidates: [older] } },
        { result: { state: "started", candidate: started } },
      ],
    });
    const { page } = opened;
    const panel = page.getByTestId("replica-pairing");
    await panel.getByLabel("Pairing runtime family").fill("family_1");
    await panel.getByLabel("Pairing runtime lane").fill("lane_1");
    await panel.getByRole("button", { name: "Load pairings" }).click();
    await panel.getByTestId("replica-pairing-list").waitFor();
    await panel.getByLabel("Pairing start or join confirmation").fill("START READ-ONLY TARGET PAIRING");
    await panel.getByRole("button", { name: "Start target pairing" }).click();
    await page.waitForFunction(
      () => document.querySelector('[data-testid="replica-pairing-list"]')?.selectedOptions[0]?.textContent === "Pairing 1: Candidate only",
    );
    assert.equal(await panel.getByTestId("replica-pairing-list").locator("option").count(), 2);
    assert.equal(await panel.getByRole("button", { name: "Export selected candidate" }).isDisabled(), false);
    await panel.getByText("Load pairings for this account and scope before starting or joining.").waitFor();
    assert.equal(await panel.getByRole("button", { name: "Start target pairing" }).isDisabled(), true);
    await finishPage(opened);
  });

  test("the pairing panel reads the clock every second: an expiring pairing disables its steps without a click", async () => {
    const start = Date.now();
    const now = Math.floor(start / 1000);
    const handle = "a".repeat(64);
    const expires = now + 60;
    const candidate = { handle, state: "candidate", localRole: "target", pairingExpiresAt: expires, expired: false };
    const review = {
      handle,
      fingerprint: "f".repeat(64),
      sourceOrigin: "https://source.example.net",
      targetOrigin: "https://target.example.net",
      localRole: "target",
      runtimeFamilyId: "family_1",
      runtimeNetworkLaneId: "lane_1",
      stores: ["profiles"],
      mode: "read-only-mirror",
      pairingExpiresAt: expires,
      replicaExpiresAt: now + 86400,
      comparisonRecorded: false,
    };
    const opened = await openShell(browser, server, {
      ...refusals,
      native_replica_pairing: [
        { result: { state: "candidates", candidates: [candidate] } },
        { result: { state: "review", review } },
      ],
    });
    const { page } = opened;
    // The page's clock from here, so the minute can pass at once.
    await page.clock.install({ time: start });
    await page.locator("nav").getByText("Recovery", { exact: true }).click();
    const panel = page.getByTestId("replica-pairing");
    await panel.getByLabel("Pairing runtime family").fill("family_1");
    await panel.getByLabel("Pairing runtime lane").fill("lane_1");
    await panel.getByRole("button", { name: "Load pairings" }).click();
    const list = panel.getByTestId("replica-pairing-list");
    await list.waitFor();
    assert.equal(await list.locator("option").first().textContent(), "Pairing 1: Candidate only");
    const exportButton = panel.getByRole("button", { name: "Export selected candidate" });
    assert.equal(await exportButton.isDisabled(), false);
    await panel.getByRole("button", { name: "Review selected pairing" }).click();
    const compare = panel.getByTestId("replica-pairing-compare");
    const typed = compare.getByLabel("Fingerprint independently read from the other trusted screen");
    await typed.fill("f".repeat(64));
    assert.equal(await compare.getByRole("button", { name: "Confirm independent comparison" }).isDisabled(), false);

    await page.clock.fastForward(61_000);
    await compare.getByText("Pairing expired. Comparison is unavailable.").waitFor();
    assert.equal(await compare.getByRole("button", { name: "Confirm independent comparison" }).count(), 0);
    assert.equal(await list.locator("option").first().textContent(), "Pairing 1: Expired");
    assert.equal(await exportButton.isDisabled(), true);
    assert.equal(await panel.getByRole("button", { name: "Review selected pairing" }).isDisabled(), true);
    const expired = await compare.getByText("Pairing expired. Comparison is unavailable.").evaluate((node) => {
      const style = getComputedStyle(node);
      return { color: style.color, visibility: style.visibility };
    });
    assert.deepEqual(expired, { color: "rgb(161, 25, 43)", visibility: "visible" });
    assert.equal((await callsOf(page, "native_replica_pairing")).length, 2, "nothing is asked when the deadline passes");
    await finishPage(opened);
  });

  test("an answer that comes after the scope changed is ignored, and the new scope's steps need not wait for it", async () => {
    const now = Math.floor(Date.now() / 1000);
    const old = { handle: "b".repeat(64), state: "candidate", localRole: "target", pairingExpiresAt: now + 3600, expired: false };
    const current = { handle: "c".repeat(64), state: "reviewing", localRole: "target", pairingExpiresAt: now + 3600, expired: false };
    const opened = await openRecovery({
      native_replica_pairing: [
        { result: { state: "candidates", candidates: [old] }, held: true },
        { result: { state: "candidates", candidates: [current] } },
      ],
    });
    const { page } = opened;
    const panel = page.getByTestId("replica-pairing");
    await panel.getByLabel("Pairing runtime family").fill("family_1");
    await panel.getByLabel("Pairing runtime lane").fill("lane_1");
    const load = panel.getByRole("button", { name: "Load pairings" });
    await load.click();
    await waitForCall(page, "native_replica_pairing", 1);
    assert.equal(await load.isDisabled(), true, "one operation at a time");

    // Another lane: the steps start again at once.
    await panel.getByLabel("Pairing runtime lane").fill("lane_2");
    assert.equal(await load.isDisabled(), false);
    await load.click();
    const list = panel.getByTestId("replica-pairing-list");
    await list.waitFor();
    assert.equal(await list.locator("option").first().textContent(), "Pairing 1: Awaiting comparison");

    // The first scope's answer, given now, changes nothing shown.
    assert.equal(await page.evaluate(() => window.__fakeBridge.release("native_replica_pairing")), 1);
    await page.evaluate(() => new Promise((done) => setTimeout(done, 50)));
    assert.equal(await list.locator("option").count(), 1);
    assert.equal(await list.locator("option").first().textContent(), "Pairing 1: Awaiting comparison");
    assert.equal(await panel.getByTestId("replica-pairing-outcome").count(), 0);
    assert.equal(await load.isDisabled(), false);
    const sent = (await callsOf(page, "native_replica_pairing")).map((call) => call.args.request.scope.runtimeNetworkLaneId);
    assert.deepEqual(sent, ["lane_1", "lane_2"]);
    await finishPage(opened);
  });
});
