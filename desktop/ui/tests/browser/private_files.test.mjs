// The private-file sections in Chromium against the fake bridge: a pending
// carrier is opened only after the exact typed confirmation, a refused
// opening keeps the review, cancelling drops it, and enabling private files
// reports the recipient and how many personas it serves.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { connectedScenario, privateObjectReview } from "../shared/scenarios.mjs";
import { bridgeCalls, finishPage, launchBrowser, openPage, startAssetServer } from "./harness.mjs";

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

function callsOf(calls, command) {
  return calls.filter((call) => call.command === command).map((call) => call.args);
}

const opened = {
  attachmentManifestId: privateObjectReview.attachmentManifestId,
  originalFilename: "lease.pdf",
  outputPath: "/home/person/Downloads/lease.pdf",
  plaintextBytes: 48211,
};

describe("Private file review", () => {
  test("opens only after the exact confirmation and reports the saved file", async () => {
    const page0 = await openPage(
      browser,
      server,
      connectedScenario({ decrypt_pending_private_object: { result: opened } }),
    );
    const { page } = page0;
    const review = page.getByTestId("private-file-review");
    await review.getByRole("heading", { name: "Open lease.pdf?" }).waitFor();
    assert.equal(await review.locator(".eyebrow").textContent(), "PRIVATE CHATTERLY FILE");
    assert.deepEqual(await review.locator("dt").allTextContents(), ["Type", "Size", "Recipient", "Saved to"]);
    // The whole path the file will take, before the person types anything.
    assert.equal(await review.getByTestId("private-file-output-path").textContent(), "/home/person/Downloads/lease.pdf");
    assert.deepEqual(await review.locator("dd").allTextContents(), ["application/pdf", "48211 bytes", "recipient_1", "/home/person/Downloads/lease.pdf"]);
    await review.getByText("Type OPEN manifest_9d2", { exact: true }).waitFor();
    // Drawn as the other reviews: the facts as a two-column grid, the typed
    // confirmation as a full-width field under its sentence, the buttons apart.
    const look = await review.evaluate((card) => {
      const css = (selector, names) => names.map((n) => getComputedStyle(card.querySelector(selector))[n]).join(",");
      return [
        css("dl", ["display", "gridTemplateColumns"]).replace(/[\d.]+px [\d.]+px/, "columns"),
        css("dd", ["marginLeft"]),
        css("label", ["display"]),
        card.querySelector("input").getBoundingClientRect().width === card.querySelector("label").getBoundingClientRect().width,
        css(".request-actions", ["display", "columnGap"]),
      ].join("|");
    });
    assert.equal(look, "grid,columns|0px|grid|true|flex,8px");

    const field = review.getByLabel("Private file confirmation");
    const open = review.getByRole("button", { name: "Decrypt and save" });
    for (const typed of ["open manifest_9d2", "OPEN  manifest_9d2", "OPEN manifest_9d2 ", "OPEN manifest_9d3", ""]) {
      await field.fill(typed);
      assert.equal(await open.isDisabled(), true, typed);
    }
    await field.fill("OPEN manifest_9d2");
    assert.equal(await open.isDisabled(), false);
    await open.click();
    const notice = page.getByTestId("opened-private-file");
    await notice
      .getByText(
        "Saved lease.pdf to /home/person/Downloads/lease.pdf. The decrypted bytes were never returned to the web surface.",
        { exact: true },
      )
      .waitFor();
    await review.waitFor({ state: "detached" });
    assert.deepEqual(callsOf(await bridgeCalls(page), "decrypt_pending_private_object"), [
      { confirmation: "OPEN manifest_9d2" },
    ]);
    // The notice sits where the shell puts it: after the review's place, before web sign-in.
    const order = await page.locator("[data-section]").evaluateAll((nodes) => nodes.map((n) => n.dataset.section));
    assert.ok(order.indexOf("openedPrivateFile") < order.indexOf("webSignin"));
    await finishPage(page0);
  });

  test("a refused opening keeps the review; cancel drops it", async () => {
    const sentence = "private-object output already exists or cannot be created";
    const page0 = await openPage(
      browser,
      server,
      connectedScenario({
        decrypt_pending_private_object: { error: sentence },
        cancel_pending_private_object: { result: null },
      }),
    );
    const { page } = page0;
    const review = page.getByTestId("private-file-review");
    await review.getByLabel("Private file confirmation").fill("OPEN manifest_9d2");
    await review.getByRole("button", { name: "Decrypt and save" }).click();
    await page.getByTestId("shell-error").getByText(sentence, { exact: true }).waitFor();
    assert.equal(await review.count(), 1);
    assert.equal(await page.getByTestId("opened-private-file").count(), 0);

    await review.getByRole("button", { name: "Cancel" }).click();
    await review.waitFor({ state: "detached" });
    assert.equal(callsOf(await bridgeCalls(page), "cancel_pending_private_object").length, 1);
    await finishPage(page0);
  });
});

describe("Private Chatterly files", () => {
  const recipient = (count) => ({
    recipientRef: "ckr_0123456789abcdef01234567",
    algorithm: "RSA_OAEP_256",
    publicKeySpki: "MIIBIjAN",
    custody: "linux_tpm2_sealed_credential",
    registeredPersonaCount: count,
  });

  test("reports the registered recipient in the singular and the plural", async () => {
    const page0 = await openPage(
      browser,
      server,
      connectedScenario({ private_object_recipient: [{ result: recipient(1) }, { result: recipient(3) }] }),
    );
    const { page } = page0;
    const section = page.getByTestId("private-files");
    await section.getByRole("heading", { name: "Private Chatterly files" }).waitFor();
    await section.getByText("Register this device as a non-exportable recipient for your active personas.").waitFor();
    const enable = section.getByRole("button", { name: "Enable private files on this device" });
    await enable.click();
    await section
      .getByText("Protected recipient ckr_0123456789abcdef01234567 is registered for 1 active persona.", { exact: true })
      .waitFor();
    await enable.click();
    await section
      .getByText("Protected recipient ckr_0123456789abcdef01234567 is registered for 3 active personas.", {
        exact: true,
      })
      .waitFor();
    await finishPage(page0);
  });

  test("a refused registration shows its sentence", async () => {
    const sentence = "runtime returned an invalid or mismatched public contract";
    const page0 = await openPage(browser, server, connectedScenario({ private_object_recipient: { error: sentence } }));
    const { page } = page0;
    await page.getByTestId("private-files").getByRole("button", { name: "Enable private files on this device" }).click();
    await page.getByTestId("shell-error").getByText(sentence, { exact: true }).waitFor();
    assert.equal(await page.getByTestId("private-files-recipient").count(), 0);
    await finishPage(page0);
  });
});
