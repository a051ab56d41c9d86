// Native coverage and starting fresh on this computer, in Debian's Chromium
// against the fake bridge: the fixed coverage data and its verdict, the typed
// confirmation that begins the cutover, the resume of an operation that
// stopped, and the verified abandonment of one whose window has passed.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { connectedScenario } from "../shared/scenarios.mjs";
import {
  assertPersonTime,
  bridgeCalls,
  finishPage,
  launchBrowser,
  openPage,
  startAssetServer,
  waitForAnswer,
  waitForCall,
  waitForOpening,
} from "./harness.mjs";

const presentation = (status, checkpoint, attentionReason = "", expiresAt = "2999-01-08T10:00:00.000Z") => ({
  contract: "quillmarsh.desktop.fresh-identity-presentation.v1",
  status,
  checkpoint,
  attentionReason,
  startedAt: "2999-01-01T10:00:00.000Z",
  updatedAt: "2999-01-01T10:05:00.000Z",
  expiresAt,
});
const WARNING = "rgb(161, 25, 43)";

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

describe("native coverage", () => {
  test("shows the fixed data as a host still being built", async () => {
    const opened = await openPage(browser, server, connectedScenario());
    const { page } = opened;
    const section = page.getByTestId("native-coverage");
    await section.getByRole("heading", { name: "Quillmarsh for Desktop is being built as the primary Keystead host." }).waitFor();
    assert.equal(await section.getAttribute("data-ready"), "false");
    await section.getByText("6 native Keystead area(s) still need verified production evidence.").waitFor();
    assert.equal(await section.getByRole("listitem").count(), 6);
    await section.getByRole("heading", { name: "Sign in to a website with native Quillmarsh" }).waitFor();
    assert.equal(await section.getByText("source complete · desktop primary").count(), 3);
    const needed = section.getByText(
      "Still needed: macos windows linux custody evidence, windows current user sensitive custody disabled.",
    );
    assert.equal(await needed.evaluate((node) => getComputedStyle(node).color), WARNING);
    await section
      .getByText("Installed-device evidence is tracked separately from source-complete native custody", { exact: false })
      .waitFor();
    // It sits after the sign-in methods and before the closure and readiness sections.
    const order = await page.evaluate(() =>
      [...document.querySelectorAll("[data-testid]")].map((node) => node.getAttribute("data-testid")),
    );
    assert.ok(order.indexOf("native-coverage") < order.indexOf("security-readiness"));
    assert.ok(order.indexOf("security-readiness") < order.indexOf("fresh-identity"));
    await finishPage(opened);
  });
});

describe("fresh identity", () => {
  test("begins only with the exact phrase, then shows where the operation stands", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        fresh_identity_status: [{ result: null }, { result: presentation("pending", "candidate_provisioned") }],
        begin_fresh_identity: { result: presentation("pending", "candidate_provisioned") },
      }),
    );
    const { page } = opened;
    const section = page.getByTestId("fresh-identity");
    await section.getByText("This is a security cutover, not account unlinking.", { exact: false }).waitFor();
    // The opening's status read (none yet) is answered before the person
    // types: answered after the start, it would show none again.
    await waitForOpening(page);
    const start = section.getByRole("button", { name: "Start fresh without copying data" });
    const field = page.getByLabel("Fresh identity confirmation");
    for (const typed of ["start fresh on this device", "START FRESH ON THIS DEVICE ", ""]) {
      await field.fill(typed);
      assert.equal(await start.isDisabled(), true, typed);
    }
    await field.fill("START FRESH ON THIS DEVICE");
    assert.equal(await start.isDisabled(), false);
    await start.click();
    await section.getByText("pending · candidate provisioned").waitFor();
    const journal = section.getByText("The protected recovery journal expires", { exact: false });
    await assertPersonTime(journal, "2999-01-08T10:00:00.000Z");
    await section.getByRole("button", { name: "Continue protected cutover" }).waitFor();
    const calls = (await bridgeCalls(page)).filter((call) => call.command === "begin_fresh_identity");
    assert.deepEqual(calls.map((call) => call.args), [{ confirmation: "START FRESH ON THIS DEVICE" }]);
    await finishPage(opened);
  });

  test("a refused start shows the sentence and reloads the status", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        begin_fresh_identity: { error: "Protected Keystead custody must be ready before starting fresh." },
      }),
    );
    const { page } = opened;
    await page.getByLabel("Fresh identity confirmation").fill("START FRESH ON THIS DEVICE");
    const before = (await bridgeCalls(page)).filter((call) => call.command === "fresh_identity_status").length;
    await page.getByRole("button", { name: "Start fresh without copying data" }).click();
    const error = page.getByTestId("shell-error");
    await error.getByText("Protected Keystead custody must be ready before starting fresh.").waitFor();
    await waitForAnswer(page, "fresh_identity_status", before + 1);
    assert.equal(await page.getByTestId("fresh-identity").getAttribute("data-status"), "none");
    await finishPage(opened);
  });

  test("a start that stopped part-way leaves no phrase typed, in the abandonment's field nor the start's", async () => {
    const stopped = presentation("needs_intervention", "old_access_closure_requested", "old_access_closure_incomplete");
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        // Empty at first; the stopped start once it was pressed; the same
        // operation after its window has passed; none once abandoned.
        fresh_identity_status: [{ result: null }, { result: stopped }],
        begin_fresh_identity: { error: "fresh identity owner operation failed" },
        abandon_expired_fresh_identity: { result: { state: "abandoned", oldAccessClosed: false } },
      }),
    );
    const { page } = opened;
    const section = page.getByTestId("fresh-identity");
    await waitForOpening(page);
    await page.getByLabel("Fresh identity confirmation").fill("START FRESH ON THIS DEVICE");
    await section.getByRole("button", { name: "Start fresh without copying data" }).click();
    await section.getByRole("button", { name: "Resume protected cutover" }).waitFor();
    await page.evaluate(
      (expired) => window.__fakeBridge.answer("fresh_identity_status", { result: expired }),
      { ...stopped, expiresAt: "2020-01-08T10:00:00.000Z" },
    );
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    const field = page.getByLabel("Expired fresh identity confirmation");
    await field.waitFor();
    assert.equal(await field.inputValue(), "");
    const abandon = section.getByRole("button", { name: "Abandon expired operation" });
    assert.equal(await abandon.isDisabled(), true);
    await field.fill("ABANDON EXPIRED FRESH IDENTITY");
    await page.evaluate(() => window.__fakeBridge.answer("fresh_identity_status", { result: null }));
    await abandon.click();
    await section.getByText("The expired operation was abandoned.", { exact: false }).waitFor();
    assert.equal(await page.getByLabel("Fresh identity confirmation").inputValue(), "");
    assert.equal(await section.getByRole("button", { name: "Start fresh without copying data" }).isDisabled(), true);
    await finishPage(opened);
  });

  test("an operation that needs intervention is resumed by the person", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        fresh_identity_status: { result: presentation("needs_intervention", "prepared", "candidate_provisioning_failed") },
        resume_fresh_identity: { result: presentation("completed", "active_switched") },
      }),
    );
    const { page } = opened;
    const section = page.getByTestId("fresh-identity");
    const warning = section.getByText("The last safe checkpoint was preserved (candidate provisioning failed).", {
      exact: false,
    });
    await warning.waitFor();
    assert.equal(await warning.evaluate((node) => getComputedStyle(node).color), WARNING);
    await page.evaluate(() =>
      window.__fakeBridge.answer("fresh_identity_status", { result: null }),
    );
    await section.getByRole("button", { name: "Resume protected cutover" }).click();
    await waitForCall(page, "resume_fresh_identity");
    // The refresh after the completed run finds no journal any more.
    await section.getByText("This is a security cutover, not account unlinking.", { exact: false }).waitFor();
    assert.equal(await section.getByRole("button", { name: "Abandon expired operation" }).count(), 0);
    await finishPage(opened);
  });

  test("an expired operation offers only the verified abandonment", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        fresh_identity_status: {
          result: presentation("needs_intervention", "candidate_provisioned", "candidate_custody_unverified", "2020-01-08T10:00:00.000Z"),
        },
        abandon_expired_fresh_identity: { result: { state: "abandoned", oldAccessClosed: false } },
      }),
    );
    const { page } = opened;
    const section = page.getByTestId("fresh-identity");
    await section.getByText("This operation's seven-day window has passed", { exact: false }).waitFor();
    assert.equal(await section.getByRole("button", { name: "Resume protected cutover" }).count(), 0);
    const abandon = section.getByRole("button", { name: "Abandon expired operation" });
    const field = page.getByLabel("Expired fresh identity confirmation");
    await field.fill("abandon expired fresh identity");
    assert.equal(await abandon.isDisabled(), true);
    await field.fill("ABANDON EXPIRED FRESH IDENTITY");
    await page.evaluate(() => window.__fakeBridge.answer("fresh_identity_status", { result: null }));
    await abandon.click();
    await section.getByText("The expired operation was abandoned. This computer's old access was not closed.").waitFor();
    await page.getByLabel("Fresh identity confirmation").waitFor();
    const calls = (await bridgeCalls(page)).filter((call) => call.command === "abandon_expired_fresh_identity");
    assert.deepEqual(calls.map((call) => call.args), [{ confirmation: "ABANDON EXPIRED FRESH IDENTITY" }]);
    await finishPage(opened);
  });
});
