// The source-loss access panel of the Recovery view in Chromium against the
// fake bridge: loading, enrolling and revoking the protected native
// credential's witness, the revoke dialog, and answers that do not check.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { callCount, finishPage, launchBrowser, openRecoveryView, startAssetServer } from "./harness.mjs";

let server;
let browser;

const base = {
  contractFamily: "actor-protected-native-credential-witness-status",
  contractVersion: "1",
  authorityConfigured: true,
};
// As the backend writes it: every key, the absent numbers as null.
const notEnrolled = {
  ...base,
  status: "not_enrolled",
  credentialRevision: null,
  accountSpaceRevision: null,
  accountSpaceCurrent: null,
  securityFloor: null,
  tombstoneFloor: null,
  witnessedAt: null,
};
const witness = (status, overrides = {}) => ({
  ...base,
  status,
  accountSpaceCurrent: true,
  credentialRevision: 2,
  accountSpaceRevision: 5,
  securityFloor: 3,
  tombstoneFloor: status === "active" ? 0 : 4,
  witnessedAt: 1_800_000_000,
  ...overrides,
});
const FAILED = "Credential protection status could not be verified. No authority was created, changed, or revoked.";

const openRecovery = (overrides) => openRecoveryView(browser, server, overrides, "source-loss-access");

before(async () => {
  server = await startAssetServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe("Source-loss access", () => {
  test("load, enroll, then revoke only after the dialog is accepted", async () => {
    const opened = await openRecovery({
      protected_native_credential_status: { result: notEnrolled },
      protected_native_credential_enroll: { result: witness("active") },
      protected_native_credential_revoke: { result: witness("revoked") },
    });
    const { page } = opened;
    const panel = page.getByTestId("source-loss-access");
    await panel.getByText("SOURCE-LOSS ACCESS").waitFor();
    await panel.getByText("Protected native credential").waitFor();
    assert.equal(await callCount(page, "protected_native_credential_status"), 0, "nothing is read before it is asked");
    await panel.getByRole("button", { name: "Load credential protection" }).click();
    await panel.getByRole("button", { name: "Enroll source-loss protection" }).click();
    await panel.getByText("Witness active").waitFor();
    await panel.getByText("This credential has pre-loss witness evidence.").waitFor();
    await panel.getByText("A witness alone is not takeover authority.", { exact: false }).waitFor();

    // Declining the dialog sends nothing.
    const questions = [];
    page.once("dialog", (dialog) => {
      questions.push(dialog.message());
      void dialog.dismiss();
    });
    await panel.getByRole("button", { name: "Revoke source-loss protection" }).click();
    await page.waitForFunction(() => true);
    assert.equal(await callCount(page, "protected_native_credential_revoke"), 0);
    page.once("dialog", (dialog) => {
      questions.push(dialog.message());
      void dialog.accept();
    });
    await panel.getByRole("button", { name: "Revoke source-loss protection" }).click();
    await panel.getByText("Witness revoked").waitFor();
    await panel.getByText("This credential no longer grants source-loss admission.").waitFor();
    assert.deepEqual(questions, [
      "Revoke source-loss protection for this installed credential? This is permanent.",
      "Revoke source-loss protection for this installed credential? This is permanent.",
    ]);
    assert.equal(await callCount(page, "protected_native_credential_revoke"), 1);
    assert.equal(await panel.getByRole("button", { name: "Revoke source-loss protection" }).count(), 0);
    const weight = await panel.getByText("Witness revoked").evaluate((n) => getComputedStyle(n).fontWeight);
    assert.equal(weight, "800");
    await finishPage(opened);
  });

  test("witnesses whose floors do not hold, and failures, drop the status", async () => {
    const opened = await openRecovery({
      protected_native_credential_status: [
        { result: witness("active") },
        { result: witness("revoked", { tombstoneFloor: 0 }) },
        { result: witness("active") },
        { result: witness("active", { tombstoneFloor: 1 }) },
        { result: witness("active") },
        { error: "actor-hub rejected the request (503): unavailable" },
      ],
    });
    const panel = opened.page.getByTestId("source-loss-access");
    const load = panel.getByRole("button", { name: "Load credential protection" });
    for (let round = 0; round < 3; round += 1) {
      await load.click();
      await panel.getByText("Witness active").waitFor();
      await load.click();
      await panel.getByText(FAILED).waitFor();
      assert.equal(await panel.getByTestId("source-loss-witness").count(), 0);
    }
    const color = await panel.getByText(FAILED).evaluate((n) => getComputedStyle(n).color);
    assert.equal(color, "rgb(161, 25, 43)");
    await finishPage(opened);
  });
});
