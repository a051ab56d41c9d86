// The device transfer section in Chromium against the fake bridge: the
// invitation's code and its frame carrier stepping through the QR frames,
// the pasted frames checked before any command runs, the calls made with
// the backend's arguments, a conflicting preview that cannot be imported,
// and how the codes and codes' carrier look.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  assertPersonTime,
  bridgeCalls,
  finishPage,
  launchBrowser,
  openShell,
  portableKey as key,
  startAssetServer,
  waitForAnswer,
  waitForCall,
} from "./harness.mjs";

let server;
let browser;

const frame = (i, n, kind = "invitation") => ({
  format: "quillmarsh-keystead-key-replication-frame-v1",
  transferId: kind === "invitation" ? "kri_0123456789abcdef" : "krt_0123456789abcdef",
  payloadKind: kind,
  sequenceIndex: i,
  frameCount: n,
  payloadByteLength: 2000,
  payloadSha256: "a".repeat(64),
  chunkSha256: "b".repeat(64),
  chunk: `chunk${i}`,
});

const invitation = {
  invitationId: "kri_0123456789abcdef",
  invitationFrames: [frame(0, 3), frame(1, 3), frame(2, 3)],
  comparisonCode: "042137",
  expiresAt: "2026-12-17T12:05:00.000Z",
};

const descriptor = {
  bundleId: "pkb_0123456789",
  createdAt: "2026-12-16T21:00:00Z",
  sourceHostRef: "keystead-host:app-one",
  includesSeed: false,
  keyCount: 1,
  keyRefs: ["pk_key1"],
};

const transferPreview = (conflicts) => ({
  replicationId: "krt_0123456789abcdef",
  envelopeSha256: `sha256:${"c".repeat(64)}`,
  comparison: {
    bundleId: "pkb_0123456789",
    entries: [],
    summary: { addCount: 1, alreadyPresentCount: 0, conflictCount: conflicts, seedEffect: "not_included", overwritesPrivateMaterial: false },
    requiredAcknowledgements: ["private_keys_will_be_added"],
    comparisonHash: `sha256:${"d".repeat(64)}`,
    confirmationText: "IMPORT 23456789",
    descriptor,
  },
});

const open = (overrides) => openShell(browser, server, { portable_key_inventory: { result: [key] }, ...overrides });

async function lastCall(page, command) {
  await waitForCall(page, command);
  return (await bridgeCalls(page)).filter((call) => call.command === command).at(-1);
}

before(async () => {
  server = await startAssetServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe("device transfer", () => {
  test("shows the invitation code and steps through its QR frames", async () => {
    const opened = await open({
      portable_key_begin_receive_transfer: { result: invitation },
      portable_key_cancel_receive_transfer: { result: null },
    });
    const { page } = opened;
    await page.clock.install();
    const section = page.getByTestId("device-transfer");
    await section.getByText("Move portable keys with two visible codes").waitFor();
    await section.getByText("DIRECT DEVICE TRANSFER").waitFor();
    await section.getByRole("button", { name: "Begin receiving keys" }).click();
    assert.equal(await page.getByTestId("comparison-code").textContent(), "042137");
    const oneUse = section.getByText("One use · expires", { exact: false });
    await oneUse.waitFor();
    await assertPersonTime(oneUse, "2026-12-17T12:05:00.000Z");
    const carrier = page.getByTestId("frame-carrier");
    await carrier.locator("h4", { hasText: "Invitation carrier frames 1 of 3" }).waitFor();

    // Playing: the frames follow one another and wrap to the first.
    for (const next of ["1", "2", "0"]) {
      await page.waitForFunction(
        (i) => document.querySelector('[data-testid="frame-carrier"]')?.getAttribute("data-frame-index") === i,
        next,
      );
    }
    // Each QR carries exactly one frame's JSON text.
    const shown = await carrier.locator("svg.carrier-qr").getAttribute("data-frame-text");
    assert.ok(invitation.invitationFrames.some((f) => JSON.stringify(f) === shown));
    await carrier.getByRole("button", { name: "Pause frames" }).click();
    // Time stands still from here: the frame Restart goes back to is still
    // shown when the next click pauses it, however slow the machine is.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await carrier.getByRole("button", { name: "Restart" }).click();
    await carrier.getByRole("button", { name: "Pause frames" }).click();
    await carrier.getByText("Frame 1 of 3").waitFor();
    await page.clock.resume();
    assert.equal(await carrier.getByRole("button", { name: "Previous frame" }).isDisabled(), true);
    await carrier.getByRole("button", { name: "Next frame" }).click();
    await carrier.locator("h4", { hasText: "Invitation carrier frames 2 of 3" }).waitFor();
    assert.deepEqual(JSON.parse(await carrier.locator("textarea").inputValue()), invitation.invitationFrames);

    const look = await page.evaluate(() => {
      const code = getComputedStyle(document.querySelector('[data-testid="comparison-code"]'));
      const qr = document.querySelector('[data-testid="frame-carrier"] svg.carrier-qr');
      return {
        codeWeight: code.fontWeight,
        codeSize: code.fontSize,
        qrWidth: qr.getAttribute("width"),
        qrBackground: getComputedStyle(qr).backgroundColor,
      };
    });
    assert.deepEqual(look, { codeWeight: "700", codeSize: "30px", qrWidth: "320", qrBackground: "rgb(255, 255, 255)" });

    await section.getByRole("button", { name: "Cancel and erase recipient" }).click();
    await waitForCall(page, "portable_key_cancel_receive_transfer");
    await page.getByTestId("transfer-invitation").waitFor({ state: "detached" });
    await finishPage(opened);
  });

  test("offers to erase a recipient only when there is one, as a secondary button beside the first", async () => {
    const opened = await open({
      portable_key_begin_receive_transfer: [
        { error: "another device transfer invitation is already active" },
        { result: invitation },
      ],
      portable_key_cancel_receive_transfer: { result: null },
    });
    const { page } = opened;
    const step = page.getByTestId("device-transfer").locator('[data-step="target-invitation"]');
    const begin = step.getByRole("button", { name: "Begin receiving keys" });
    const cancel = step.getByRole("button", { name: "Cancel and erase recipient" });
    await begin.waitFor();
    assert.equal(await cancel.isDisabled(), true);
    const look = await page.evaluate(() => {
      const [first, second] = document.querySelectorAll('[data-step="target-invitation"] .key-actions button');
      const a = first.getBoundingClientRect();
      const b = second.getBoundingClientRect();
      const s = getComputedStyle(second);
      return [s.backgroundColor, s.borderTopStyle, Math.round(b.left - a.right) >= 8 || Math.round(b.top - a.bottom) >= 8];
    });
    assert.deepEqual(look, ["rgb(255, 255, 255)", "solid", true]);
    // A recipient left from before a reload: the begin is refused, and it
    // can be erased.
    await begin.click();
    await page.getByTestId("shell-error").getByText("another device transfer invitation is already active").waitFor();
    assert.equal(await cancel.isDisabled(), false);
    await cancel.click();
    // Busy, the button is disabled before the answer: after it, it stays so
    // because the recipient is gone, and a new begin is offered.
    await waitForAnswer(page, "portable_key_cancel_receive_transfer");
    assert.equal(await cancel.isDisabled(), true);
    assert.equal(await begin.isDisabled(), false);
    await begin.click();
    await page.getByTestId("comparison-code").waitFor();
    assert.equal(await cancel.isDisabled(), false);
    await finishPage(opened);
  });

  test("creates the transfer only from checked frames, the code and the box", async () => {
    const offer = {
      sourceReceiptId: "krrc_0123456789abcdef",
      replicationId: "krt_0123456789abcdef",
      envelopeFrames: [frame(0, 1, "envelope")],
      transferCode: "731904",
      expiresAt: "2026-12-17T12:05:00.000Z",
    };
    const opened = await open({ portable_key_create_device_transfer: { result: offer } });
    const { page } = opened;
    const section = page.getByTestId("device-transfer");
    const create = section.getByRole("button", { name: "Create encrypted transfer" });
    await section.getByLabel("Paste invitation carrier frames").fill("[]");
    await section.getByLabel("Comparison code", { exact: true }).fill("042137");
    assert.equal(await section.getByLabel("Comparison code", { exact: true }).inputValue(), "042137");
    assert.equal(await create.isDisabled(), true);
    await section.getByText("I authorize transferring all 1 selected portable key(s).", { exact: false }).click();
    await create.scrollIntoViewIfNeeded();
    const before = await create.evaluate((b) => Math.round(b.getBoundingClientRect().top));
    await create.click();
    await page.getByTestId("shell-error").getByText("Paste only checked Quillmarsh key-transfer carrier frames").waitFor();
    assert.equal((await bridgeCalls(page)).some((c) => c.command === "portable_key_create_device_transfer"), false);
    // The refusal is said in its step, right under the button, and the
    // page stays where the person is.
    const said = section.locator('[data-step="source-seal"] [data-testid="action-result"]');
    await said.getByText("Paste only checked Quillmarsh key-transfer carrier frames").waitFor();
    const placed = await said.evaluate((line) => {
      const button = [...line.closest("li").querySelectorAll("button")].at(-1).getBoundingClientRect();
      const box = line.getBoundingClientRect();
      return [box.top >= button.bottom && box.top - button.bottom < 40, getComputedStyle(line).color, Math.round(button.top)];
    });
    assert.deepEqual(placed.slice(0, 2), [true, "rgb(161, 25, 43)"]);
    assert.ok(Math.abs(placed[2] - before) <= 1, "the page did not move");

    await section.getByLabel("Paste invitation carrier frames").fill(JSON.stringify(frame(0, 1)));
    await create.click();
    const created = await lastCall(page, "portable_key_create_device_transfer");
    assert.deepEqual(created.args, {
      invitationFrames: [frame(0, 1)],
      comparisonCode: "042137",
      keyRefs: ["pk_key1"],
      includeSeed: false,
      highRiskConfirmed: true,
    });
    assert.equal(await page.getByTestId("transfer-code").textContent(), "731904");
    await assertPersonTime(section.getByText("Final code · expires", { exact: false }), offer.expiresAt);
    await section.locator("h4", { hasText: "Encrypted transfer carrier frames 1 of 1" }).waitFor();
    assert.equal(await page.getByTestId("frame-carrier").getAttribute("data-playing"), "false");
    await finishPage(opened);
  });

  test("each typed field sits full width under its sentence, as in the other reviews", async () => {
    const opened = await open({});
    const { page } = opened;
    const step = page.getByTestId("device-transfer").locator('[data-step="source-verify"]');
    await step.getByRole("button", { name: "Confirm durable replica" }).waitFor();
    const look = await step.evaluate((li) => {
      const box = (node) => node.getBoundingClientRect();
      const button = box(li.querySelector("button"));
      return [...li.querySelectorAll("label")].map((label) => {
        const field = label.querySelector("input, textarea");
        const css = getComputedStyle(field);
        const sentence = document.createRange();
        sentence.selectNodeContents(label.firstChild);
        return [
          getComputedStyle(label).display,
          box(field).width === box(label).width,
          box(field).top >= sentence.getBoundingClientRect().bottom,
          box(field).bottom <= button.top,
          css.paddingTop,
          css.borderTopLeftRadius,
        ].join(",");
      });
    });
    assert.deepEqual(look, ["grid,true,true,true,8px,8px", "grid,true,true,true,8px,8px"]);
    await finishPage(opened);
  });

  test("a conflicting transfer cannot be imported; a clean one imports with the reviewed values", async () => {
    const receipt = {
      format: "quillmarsh-keystead-key-replication-import-receipt-v1",
      receiptId: "kir_0123456789abcdef",
      bundleId: "pkb_0123456789",
      comparisonHash: `sha256:${"d".repeat(64)}`,
      addedKeyRefs: ["pk_key1"],
      skippedKeyRefs: [],
      seedEffect: "not_included",
      overwrotePrivateMaterial: false,
      destinationConfirmationProof: "kcp_0123456789abcdef",
      importedAt: "2026-12-17T12:01:00.000Z",
    };
    const opened = await open({
      portable_key_device_transfer_import_preview: [{ result: transferPreview(1) }, { result: transferPreview(0) }],
      portable_key_import_device_transfer: { result: { receipt, receiptJson: JSON.stringify(receipt) } },
    });
    const { page } = opened;
    const section = page.getByTestId("device-transfer");
    await section.getByLabel("Paste encrypted transfer carrier frames").fill(JSON.stringify([frame(0, 1, "envelope")]));
    await section.getByLabel("Original comparison code").fill("042137");
    await section.getByLabel("Final transfer code").fill("731904");
    await section.getByRole("button", { name: "Review encrypted transfer" }).click();
    await section.getByText("1 add, 0 identical, 1 conflict.").waitFor();
    await section.getByText("Resolve conflicting key references before transfer; a conflict cannot count as a replica.").waitFor();
    await section.getByText("I reviewed every effect.", { exact: false }).click();
    await section.getByLabel("Device transfer import confirmation text").fill("IMPORT 23456789");
    const importButton = section.getByRole("button", { name: "Import and consume recipient" });
    assert.equal(await importButton.isDisabled(), true);

    await section.getByRole("button", { name: "Review encrypted transfer" }).click();
    await section.getByText("1 add, 0 identical, 0 conflict.").waitFor();
    await section.getByText("I reviewed every effect.", { exact: false }).click();
    await section.getByLabel("Device transfer import confirmation text").fill("IMPORT 23456789");
    await importButton.click();
    const imported = await lastCall(page, "portable_key_import_device_transfer");
    assert.deepEqual(imported.args, {
      envelopeFrames: [frame(0, 1, "envelope")],
      comparisonCode: "042137",
      transferCode: "731904",
      expectedReplicationId: "krt_0123456789abcdef",
      expectedEnvelopeSha256: `sha256:${"c".repeat(64)}`,
      expectedDescriptor: descriptor,
      expectedComparisonHash: `sha256:${"d".repeat(64)}`,
      acknowledgements: ["private_keys_will_be_added"],
      confirmationText: "IMPORT 23456789",
    });
    assert.equal(await page.getByTestId("target-receipt").inputValue(), JSON.stringify(receipt));
    await page.locator('[data-testid="action-result"][data-place="transfer-import"]').getByText("Imported 1 and preserved 0 identical key(s). Copy the one-use receipt back to the source.").waitFor();
    await finishPage(opened);
  });
});
