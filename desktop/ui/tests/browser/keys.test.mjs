// The portable keys and recovery center sections in Chromium against the
// fake bridge: what they show, the calls they make with exactly the
// backend's arguments, the buttons that stay disabled until the typed
// confirmations hold, and how they look.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  answerCount,
  artifactDir,
  bridgeCalls,
  finishPage,
  launchBrowser,
  openShell,
  startAssetServer,
  waitForAnswer,
  waitForCall,
  waitForOpening,
} from "./harness.mjs";

let server;
let browser;

const key = (n, status = "active") => ({
  keyRef: `pk_key${n}`,
  publicKeyCompressed: `02${String(n).repeat(64).slice(0, 64)}`,
  address: null,
  label: `Key ${n}`,
  keyClass: "principal_authority",
  network: "testnet",
  source: "generated",
  status,
  createdAt: "2026-12-16T20:00:00Z",
});

const backupFile = {
  bundleId: "pkb_0123456789",
  filePath: "/home/ada/Quillmarsh Keystead Backups/quillmarsh-keystead-backup-pkb_0123456789.json",
  byteCount: 912,
  keyCount: 1,
  includesSeed: false,
  sourceHostRef: "keystead-host:app-one",
  createdAt: "2026-12-16T21:00:00Z",
};

const preview = {
  bundleId: "pkb_0123456789",
  entries: [],
  summary: { addCount: 1, alreadyPresentCount: 0, conflictCount: 1, seedEffect: "not_included", overwritesPrivateMaterial: false },
  requiredAcknowledgements: ["conflicts_will_be_skipped"],
  comparisonHash: "sha256:abc",
  confirmationText: "IMPORT 23456789",
  descriptor: {
    bundleId: "pkb_0123456789",
    createdAt: "2026-12-16T21:00:00Z",
    sourceHostRef: "keystead-host:app-one",
    includesSeed: false,
    keyCount: 2,
    keyRefs: ["pk_key1", "pk_key2"],
  },
};

const open = (overrides) => openShell(browser, server, overrides);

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

describe("portable keys", () => {
  test("creates keys from the form and shows the section as designed", async () => {
    const opened = await open({ portable_key_inventory: [{ result: [] }, { result: [key(1)] }], portable_key_generate: { result: key(1) } });
    const { page } = opened;
    const section = page.getByTestId("portable-keys");
    await section.getByText("Create and manage portable keys").waitFor();
    await section.getByText("LOCAL KEY CUSTODY").waitFor();
    await section
      .getByText("Generation, import, editing and removal happen inside native Quillmarsh.", { exact: false })
      .waitFor();
    // The count the opening's inventory brings, not the one drawn before it.
    await waitForOpening(page);
    assert.equal(await page.getByTestId("portable-key-count").textContent(), "0");
    assert.equal(await section.getByLabel("Key label").inputValue(), "Primary identity");
    assert.equal(await section.getByLabel("Network").inputValue(), "testnet");

    await section.getByLabel("Purpose").selectOption("payment");
    await section.getByLabel("Network").selectOption("mainnet");
    await section.getByRole("button", { name: "Generate independent key" }).click();
    const generated = await lastCall(page, "portable_key_generate");
    assert.deepEqual(generated.args, {
      request: { label: "Primary identity", network: "mainnet", keyType: "payment", category: "payments", role: "payment" },
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="portable-key-count"]')?.textContent === "1");

    // An empty label keeps both creation buttons disabled.
    await section.getByLabel("Key label").fill("   ");
    assert.equal(await section.getByRole("button", { name: "Generate independent key" }).isDisabled(), true);
    assert.equal(await section.getByRole("button", { name: "Derive from installed phrase" }).isDisabled(), true);

    const look = await page.evaluate(() => {
      const card = getComputedStyle(document.querySelector('[data-testid="portable-keys"]'));
      const count = getComputedStyle(document.querySelector('[data-testid="portable-key-count"]'));
      const eyebrow = getComputedStyle(document.querySelector('[data-testid="portable-keys"] .eyebrow'));
      const form = getComputedStyle(document.querySelector('[data-testid="portable-keys"] .key-form'));
      return {
        background: card.backgroundColor,
        radius: card.borderTopLeftRadius,
        countRadius: count.borderTopLeftRadius,
        countColor: count.color,
        eyebrowSpacing: eyebrow.letterSpacing,
        formDisplay: form.display,
      };
    });
    assert.deepEqual(look, {
      background: "rgb(255, 255, 255)",
      radius: "14px",
      countRadius: "999px",
      countColor: "rgb(75, 60, 196)",
      eyebrowSpacing: "1.54px",
      formDisplay: "grid",
    });
    await finishPage(opened);
  });

  test("imports a WIF key and forgets the typed text", async () => {
    const opened = await open({ portable_key_import_wif: { result: key(2) } });
    const { page } = opened;
    const field = page.getByLabel("Import compressed WIF");
    assert.equal(await field.getAttribute("type"), "password");
    assert.equal(await field.getAttribute("autocomplete"), "off");
    await field.fill("  KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn ");
    await page.getByRole("button", { name: "Validate and import WIF" }).click();
    const imported = await lastCall(page, "portable_key_import_wif");
    assert.equal(imported.args.privateKeyWif, "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn");
    await page.waitForFunction(() => document.querySelector('input[type="password"]')?.value === "");
    await finishPage(opened);
  });

  test("shows a new recovery phrase once and installs it with the confirmed words", async () => {
    const phrase = "one two three four five six seven eight nine ten eleven twelve";
    const opened = await open({
      portable_key_prepare_recovery_phrase: { result: { phrase, wordCount: 12, confirmationPositions: [3, 8, 12] } },
      portable_key_import_recovery_phrase: { result: key(3) },
    });
    const { page } = opened;
    await page.getByRole("button", { name: "Create a 12-word recovery phrase" }).click();
    assert.equal(await page.getByTestId("recovery-phrase").textContent(), phrase);
    await page.getByText("Write this down offline. Then confirm the requested words before it is installed.").waitFor();
    const confirm = page.getByRole("button", { name: "Confirm and install phrase" });
    assert.equal(await confirm.isDisabled(), true);
    await page.getByLabel("Word 3").fill("three");
    await page.getByLabel("Word 8").fill("eight");
    assert.equal(await confirm.isDisabled(), true);
    await page.getByLabel("Word 12").fill("twelve");
    await confirm.click();
    const installed = await lastCall(page, "portable_key_import_recovery_phrase");
    assert.equal(installed.args.phrase, phrase);
    assert.deepEqual(installed.args.expectedWords, ["three", "eight", "twelve"]);
    // The phrase is gone from the page once handed over.
    await page.getByRole("button", { name: "Create a 12-word recovery phrase" }).waitFor();
    assert.equal(await page.getByText(phrase).count(), 0);
    await finishPage(opened);
  });

  test("edits, archives and removes a chosen key only with the exact confirmation", async () => {
    const opened = await open({
      portable_key_inventory: { result: [key(1), key(2, "archived")] },
      portable_key_update: { result: key(1) },
      portable_key_remove: { result: key(1) },
    });
    const { page } = opened;
    // The chooser's accessible name takes in its chosen option, so it is found by place.
    const chooser = page.locator('[data-testid="portable-keys"] .key-subsection select');
    await chooser.locator("option", { hasText: "Key 2 · testnet" }).waitFor({ state: "attached" });
    assert.deepEqual(await chooser.locator("option").allTextContents(), ["Choose a key", "Key 1 · testnet", "Key 2 · testnet"]);
    await chooser.selectOption("pk_key2");
    // Each action ends with the inventory read again.
    const listedFirst = await answerCount(page, "portable_key_inventory");
    await page.getByRole("button", { name: "Reactivate" }).click();
    await waitForAnswer(page, "portable_key_inventory", listedFirst + 1);
    assert.deepEqual((await lastCall(page, "portable_key_update")).args, { keyRef: "pk_key2", label: "Key 2", status: "active" });

    await chooser.selectOption("pk_key1");
    await page.locator('[data-testid="portable-key-editor"] .key-form input').fill("Renamed");
    // The removal's sentence already stands since pk_key1 was chosen: the
    // save's own inventory read is what says it has ended.
    await page.getByRole("button", { name: "Save label" }).click();
    await waitForAnswer(page, "portable_key_inventory", listedFirst + 2);
    assert.deepEqual((await lastCall(page, "portable_key_update")).args, { keyRef: "pk_key1", label: "Renamed", status: "active" });

    await page.getByText("Type REMOVE pk_key1 to permanently erase this key from this device.").waitFor();
    const removeButton = page.getByRole("button", { name: "Remove key permanently" });
    const confirmation = page.getByLabel("Portable key removal confirmation");
    await confirmation.fill("remove pk_key1");
    assert.equal(await removeButton.isDisabled(), true);
    await confirmation.fill("REMOVE pk_key1");
    assert.equal(await removeButton.isDisabled(), false);
    await removeButton.click();
    assert.deepEqual((await lastCall(page, "portable_key_remove")).args, { keyRef: "pk_key1", confirmationText: "REMOVE pk_key1" });
    await page.waitForFunction(() => document.querySelector('[data-testid="portable-key-editor"]') === null);
    await finishPage(opened);
  });

  test("tells apart in the chooser two keys of one label and network by their reference's end", async () => {
    const made = (keyRef, label, network) => ({ ...key(1), keyRef, label, network });
    const opened = await open({
      portable_key_inventory: {
        result: [
          made("pk_0a1b2c3d4e5f3fa9c1", "Primary identity", "testnet"),
          made("pk_99887766554477d0e4", "Primary identity", "testnet"),
          // Their ends alike too: as much is shown as tells them apart.
          made("pk_000000000011aa3fa9c1", "Primary identity", "testnet"),
          made("pk_55555555555555555555", "Primary identity", "mainnet"),
          made("pk_66666666666666666666", "Payments", "testnet"),
        ],
      },
      portable_key_remove: { result: null },
    });
    const { page } = opened;
    const chooser = page.locator('[data-testid="portable-keys"] .key-subsection select');
    await chooser.locator("option", { hasText: "Payments · testnet" }).waitFor({ state: "attached" });
    assert.deepEqual(await chooser.locator("option").allTextContents(), [
      "Choose a key",
      "Primary identity · testnet · …f3fa9c1",
      "Primary identity · testnet · …77d0e4",
      "Primary identity · testnet · …a3fa9c1",
      // A key that reads like no other keeps its plain line.
      "Primary identity · mainnet",
      "Payments · testnet",
    ]);
    // The removal's sentence names the key as the chooser did.
    const section = page.getByTestId("portable-keys");
    await chooser.selectOption("pk_99887766554477d0e4");
    await section.getByLabel("Portable key removal confirmation").fill("REMOVE pk_99887766554477d0e4");
    await section.getByRole("button", { name: "Remove key permanently" }).click();
    await section
      .locator('[data-testid="action-result"][data-place="keys-remove"]')
      .getByText("Removed Primary identity · testnet · …77d0e4 from this device.", { exact: true })
      .waitFor();
    await finishPage(opened);
  });

  test("shows the backend's sentence when an action is refused", async () => {
    const opened = await open({ portable_key_generate: { error: "Finish protected Keystead activation before enabling custody." } });
    const { page } = opened;
    await page.getByRole("button", { name: "Generate independent key" }).click();
    await page.getByTestId("shell-error").getByText("Finish protected Keystead activation before enabling custody.").waitFor();
    await finishPage(opened);
  });
});

describe("lists of this computer's keys that cannot be read", () => {
  test("say why in their section, not an empty list, and keep the other list, until a refresh reads them", async () => {
    const refused = "Windows Keystead vault state binding is invalid";
    const opened = await open({
      portable_key_inventory: [{ error: refused }, { result: [key(1)] }],
      portable_key_list_backup_files: { result: [backupFile] },
    });
    const { page } = opened;
    const keys = page.getByTestId("portable-keys");
    await keys.getByTestId("list-failure").getByText(`The keys on this computer could not be read: ${refused}`).waitFor();
    await keys.getByText("Nothing was removed from this computer. Press Refresh to try again", { exact: false }).waitFor();
    assert.equal(await page.getByTestId("portable-key-count").textContent(), "?");
    assert.equal(await page.getByTestId("recovery-key-count").textContent(), "?");
    // The backup file read fine: it is listed, not "No local backup files found yet."
    await page.locator(`[data-bundle="${backupFile.bundleId}"]`).waitFor();
    await page.getByTestId("shell-error").getByText(refused).waitFor();
    // Beside it, what most often seals a vault elsewhere and where the
    // installing page says what to do.
    assert.match(
      await page.getByTestId("shell-error-guidance").textContent(),
      /^Your portable keys on this computer were sealed under another custody policy .*\/usr\/share\/doc\/quillmarsh\/installing\.md\.gz, says\.$/,
    );
    const look = await page.evaluate(() => {
      const failure = getComputedStyle(document.querySelector('[data-testid="list-failure"]'));
      return [failure.color, failure.borderLeftColor, failure.display];
    });
    assert.deepEqual(look, ["rgb(161, 25, 43)", "rgb(161, 25, 43)", "block"]);

    await page.locator(".header").getByRole("button", { name: "Refresh" }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="portable-key-count"]')?.textContent === "1");
    assert.equal(await keys.getByTestId("list-failure").count(), 0);
    await finishPage(opened);
  });

  test("a window left open across an upgrade says to start Quillmarsh again, not to press Refresh", async () => {
    const upgraded =
      "Quillmarsh was upgraded while this window was open: close this window and start Quillmarsh again.";
    const opened = await open({
      portable_key_inventory: [{ result: [key(1)] }, { error: upgraded }],
      portable_key_generate: { error: upgraded },
    });
    const { page } = opened;
    const keys = page.getByTestId("portable-keys");
    await waitForOpening(page);
    await keys.getByRole("button", { name: "Generate independent key" }).click();
    // Beside the button, in the section's list and on the shell's error line.
    await page.locator('[data-testid="action-result"][data-place="keys-create"]').getByText(upgraded).waitFor();
    await keys.getByTestId("list-failure").getByText(`The keys on this computer could not be read: ${upgraded}`).waitFor();
    await page.getByTestId("shell-error").getByText(upgraded).waitFor();
    assert.deepEqual(
      await keys.getByTestId("list-failure").locator("p").allTextContents(),
      [`The keys on this computer could not be read: ${upgraded}`, "Nothing was removed from this computer."],
    );
    assert.equal(await page.getByText("Press Refresh", { exact: false }).count(), 0);
    const look = await page.evaluate(() => {
      const failure = getComputedStyle(document.querySelector('[data-testid="list-failure"]'));
      const result = getComputedStyle(document.querySelector('[data-testid="action-result"][data-place="keys-create"]'));
      return [failure.color, failure.display, result.color, result.visibility];
    });
    assert.deepEqual(look, ["rgb(161, 25, 43)", "block", "rgb(161, 25, 43)", "visible"]);
    await finishPage(opened);
  });

  test("a custody folder only the administrator can mend asks for no Refresh", async () => {
    // The helper's own sentences for a folder kept for another account of
    // this uid, and for one that cannot tell its account from a later one.
    const refusals = [
      "The custody folder /var/lib/quillmarsh-custody/1001 was made for the account departing (uid 1001), not for " +
        "this account (arriving): nothing in it was read or changed.",
      "The custody folder /var/lib/quillmarsh-custody/1001 records the account arriving (uid 1001) without anything " +
        "that tells it from a later account of that name.",
    ];
    for (const refused of refusals) {
      const opened = await open({ portable_key_inventory: { error: refused } });
      const { page } = opened;
      const keys = page.getByTestId("portable-keys");
      await keys.getByTestId("list-failure").getByText(`The keys on this computer could not be read: ${refused}`).waitFor();
      assert.deepEqual(
        await keys.getByTestId("list-failure").locator("p").allTextContents(),
        [`The keys on this computer could not be read: ${refused}`, "Nothing was removed from this computer."],
      );
      assert.equal(await page.getByText("Press Refresh", { exact: false }).count(), 0);
      const look = await page.evaluate(() => {
        const failure = getComputedStyle(document.querySelector('[data-testid="list-failure"]'));
        return [failure.color, failure.display];
      });
      assert.deepEqual(look, ["rgb(161, 25, 43)", "block"]);
      await finishPage(opened);
    }
  });

  test("a backup list that cannot be read says so where the files would be", async () => {
    const refused = "Windows Keystead backup folder is unavailable";
    const opened = await open({
      portable_key_inventory: { result: [key(1)] },
      portable_key_list_backup_files: { error: refused },
    });
    const { page } = opened;
    const restore = page.getByTestId("restore-task");
    await restore.getByText(`The backup files on this computer could not be listed: ${refused}`).waitFor();
    assert.equal(await restore.getByText("No local backup files found yet.").count(), 0);
    // The keys read fine and are counted.
    await page.waitForFunction(() => document.querySelector('[data-testid="portable-key-count"]')?.textContent === "1");
    await finishPage(opened);
  });
});

describe("the result of an action on a long page", () => {
  test("shows beside the control that caused it, the page does not move, and the next action takes it away", async () => {
    const opened = await open({
      portable_key_inventory: { result: [key(1)] },
      portable_key_export_backup_file: {
        result: { bundleId: backupFile.bundleId, filePath: backupFile.filePath, byteCount: 912, keyCount: 1, includesSeed: false, createdAt: backupFile.createdAt },
      },
      portable_key_list_backup_files: { result: [backupFile] },
      portable_key_backup_file_import_preview: { error: "local backup passphrase is incorrect" },
      portable_key_import_wif: { error: "portable key WIF is invalid" },
    });
    const { page } = opened;
    // Where a button stands on the screen: the page must not move it (the
    // browser may scroll to keep it in place when a line above it grows).
    const onScreen = (name) =>
      page.evaluate(
        (n) => Math.round([...document.querySelectorAll("button")].find((b) => b.textContent.trim() === n).getBoundingClientRect().top),
        name,
      );
    // Where a result line stands against the button that caused it: right
    // under it (within a few lines), and on the screen.
    const beside = (place, buttonName) =>
      page.evaluate(
        ([where, name]) => {
          const line = document.querySelector(`[data-testid="action-result"][data-place="${where}"]`);
          const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === name);
          if (line === null || button === undefined) return "missing";
          const l = line.getBoundingClientRect();
          const b = button.getBoundingClientRect();
          const gap = l.top - b.bottom;
          return gap >= 0 && gap < 120 && l.top >= 0 && l.bottom <= window.innerHeight ? "beside" : `gap ${gap} top ${l.top}`;
        },
        [place, buttonName],
      );
    // The page scrolls by whole pixels while its layout has fractions.
    const unmoved = async (name, before) => assert.ok(Math.abs((await onScreen(name)) - before) <= 1, `${name} moved`);
    mkdirSync(artifactDir, { recursive: true });

    // A backup saved far down the page.
    const task = page.getByTestId("backup-task");
    await task.scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.querySelector('[data-testid="recovery-key-count"]')?.textContent === "1");
    await task.getByLabel("Backup passphrase", { exact: true }).fill("twelve chars");
    await task.getByLabel("Confirm backup passphrase").fill("twelve chars");
    await task.getByLabel("I understand this creates an encrypted user-held backup", { exact: false }).check();
    assert.ok(await page.evaluate(() => window.scrollY) > 0, "the backup form is below the first screen");
    const atBackup = await onScreen("Create encrypted local backup bundle");
    await task.getByRole("button", { name: "Create encrypted local backup bundle" }).click();
    await task.getByTestId("action-result").getByText("Saved 1 key(s) to", { exact: false }).waitFor();
    assert.equal(await beside("recovery-backup", "Create encrypted local backup bundle"), "beside");
    await unmoved("Create encrypted local backup bundle", atBackup);
    // Only there: the status line under the header is for what links
    // open, and would stand there stale over whatever arrives next.
    assert.equal(await page.getByTestId("shell-status").count(), 0);
    const saved = await task.getByTestId("action-result").evaluate((n) => getComputedStyle(n).color);
    assert.notEqual(saved, "rgb(161, 25, 43)");
    await page.screenshot({ path: join(artifactDir, "keys-backup-saved-in-place.png") });

    // A wrong passphrase at the restore review: said under the file's
    // button, in red, the page where it was; the saved status is gone.
    const restore = page.getByTestId("restore-task");
    await restore.getByLabel("Backup passphrase to restore").fill("twelve chars");
    await restore.getByRole("button", { name: "Review restore" }).scrollIntoViewIfNeeded();
    const atRestore = await onScreen("Review restore");
    await restore.getByRole("button", { name: "Review restore" }).click();
    const refused = restore.getByTestId("action-result");
    await refused.getByText("local backup passphrase is incorrect", { exact: true }).waitFor();
    assert.equal(await beside("recovery-restore", "Review restore"), "beside");
    await unmoved("Review restore", atRestore);
    assert.equal(await refused.evaluate((n) => getComputedStyle(n).color), "rgb(161, 25, 43)");
    assert.equal(await page.getByTestId("shell-status").count(), 0, "the earlier status went when this action started");
    assert.equal(await task.getByTestId("action-result").count(), 0);
    await page.getByTestId("shell-error").getByText("local backup passphrase is incorrect").waitFor();
    assert.equal(await page.getByTestId("shell-error").getAttribute("role"), "alert");
    await page.screenshot({ path: join(artifactDir, "keys-restore-refused-in-place.png") });

    // A refused WIF near the top: said under its button, the page not moved.
    const wifButton = page.getByRole("button", { name: "Validate and import WIF" });
    await page.getByLabel("Import compressed WIF").fill("not a key");
    await wifButton.scrollIntoViewIfNeeded();
    const atWif = await onScreen("Validate and import WIF");
    await wifButton.click();
    await page.getByTestId("portable-keys").getByTestId("action-result").getByText("portable key WIF is invalid").waitFor();
    assert.equal(await beside("keys-wif", "Validate and import WIF"), "beside");
    await unmoved("Validate and import WIF", atWif);
    assert.equal(await restore.getByTestId("action-result").count(), 0, "the earlier result went");
    assert.equal(Math.round(await page.evaluate(() => document.querySelector(".sidebar").getBoundingClientRect().top)), 0);
    await finishPage(opened);
  });

  test("quiet successes say what happened beside their buttons", async () => {
    const opened = await open({
      portable_key_inventory: [{ result: [key(1)] }, { result: [key(1)] }, { result: [{ ...key(1), label: "Savings" }] }, { result: [] }],
      portable_key_update: { result: null },
      portable_key_remove: { result: null },
    });
    const { page } = opened;
    const section = page.getByTestId("portable-keys");
    await page.waitForFunction(() => document.querySelector('[data-testid="portable-key-count"]')?.textContent === "1");
    const chooser = section.locator(".key-subsection select");
    await chooser.selectOption(key(1).keyRef);
    const editor = section.getByTestId("portable-key-editor");
    await editor.locator(".key-form input").fill("Savings");
    await editor.getByRole("button", { name: "Save label" }).click();
    await editor.getByTestId("action-result").getByText("Saved the label Savings.", { exact: true }).waitFor();
    await editor.getByLabel("Portable key removal confirmation").fill(`REMOVE ${key(1).keyRef}`);
    await editor.getByRole("button", { name: "Remove key permanently" }).click();
    await section.getByTestId("action-result").getByText(/^Removed .+ from this device\.$/).waitFor();
    await section.screenshot({ path: join(artifactDir, "keys-removed-in-place.png") });
    await finishPage(opened);
  });
});

describe("recovery center", () => {
  test("lists the four recovery tasks with their status", async () => {
    const opened = await open({});
    const { page } = opened;
    const center = page.getByTestId("recovery-center");
    await center.getByText("Local backup and restore control").waitFor();
    await center.getByText("DESKTOP RECOVERY CENTER").waitFor();
    const tasks = await page.evaluate(() =>
      [...document.querySelectorAll(".recovery-task")].map((task) => [
        task.getAttribute("data-task"),
        task.querySelector("h3").textContent,
        task.querySelector(".task-status").textContent,
        task.querySelector(".task-surface").textContent,
      ]),
    );
    assert.deepEqual(tasks, [
      ["local-offline-backup", "Local offline backup", "available", "Desktop primary"],
      ["native-key-transfer", "Encrypted transfer between Keystead hosts", "available", "Shared native"],
      ["continuity-restore", "Continuity and Backup restore", "partial", "Desktop primary"],
      ["runtime-broker", "Runtime recovery handoff", "source_complete", "Runtime broker"],
    ]);
    await center.getByText("No local backup files found yet.").waitFor();
    const look = await page.evaluate(() => {
      const partial = getComputedStyle(document.querySelector('.task-status[data-status="partial"]'));
      const available = getComputedStyle(document.querySelector('.task-status[data-status="available"]'));
      return [partial.backgroundColor, available.backgroundColor, partial.borderTopLeftRadius];
    });
    assert.deepEqual(look, ["rgb(253, 231, 181)", "rgb(227, 246, 238)", "999px"]);
    await finishPage(opened);
  });

  test("creates a backup only with two equal passphrases of 12 characters and the box ticked", async () => {
    const opened = await open({
      portable_key_inventory: { result: [key(1), key(2)] },
      portable_key_export_backup_file: {
        result: { bundleId: backupFile.bundleId, filePath: backupFile.filePath, byteCount: 912, keyCount: 2, includesSeed: false, createdAt: backupFile.createdAt },
      },
      portable_key_list_backup_files: [{ result: [] }, { result: [backupFile] }],
    });
    const { page } = opened;
    const task = page.getByTestId("backup-task");
    await page.waitForFunction(() => document.querySelector('[data-testid="recovery-key-count"]')?.textContent === "2");
    const button = task.getByRole("button", { name: "Create encrypted local backup bundle" });
    const first = task.getByLabel("Backup passphrase", { exact: true });
    const second = task.getByLabel("Confirm backup passphrase");
    assert.equal(await first.getAttribute("autocomplete"), "new-password");
    await task.getByLabel("I understand this creates an encrypted user-held backup", { exact: false }).check();
    await first.fill("elevenchars");
    await second.fill("elevenchars");
    assert.equal(await button.isDisabled(), true);
    await first.fill("twelve chars");
    await second.fill("twelve charz");
    assert.equal(await button.isDisabled(), true);
    await second.fill("twelve chars");
    assert.equal(await button.isDisabled(), false);
    await button.click();
    const exported = await lastCall(page, "portable_key_export_backup_file");
    assert.deepEqual(exported.args, {
      keyRefs: ["pk_key1", "pk_key2"],
      includeSeed: false,
      highRiskConfirmed: true,
      passphrase: "twelve chars",
    });
    await page.getByTestId("backup-task").getByTestId("action-result").getByText(`Saved 2 key(s) to ${backupFile.filePath}.`).waitFor();
    assert.equal(await first.inputValue(), "");
    assert.equal(await second.inputValue(), "");
    await page.locator(`[data-bundle="${backupFile.bundleId}"]`).getByText("1 key(s) · keys only").waitFor();
    await finishPage(opened);
  });

  test("restores merge-only after a review, conflicts included", async () => {
    const opened = await open({
      portable_key_list_backup_files: { result: [backupFile] },
      portable_key_backup_file_import_preview: { result: preview },
      portable_key_import_backup_file: [
        { error: "portable key import preview is stale; review the backup again" },
        {
          result: {
            receiptId: "pkr_1",
            bundleId: backupFile.bundleId,
            comparisonHash: "sha256:abc",
            addedKeyRefs: ["pk_key1"],
            skippedKeyRefs: ["pk_key2"],
            seedEffect: "not_included",
            destinationConfirmationProof: null,
            importedAt: "2026-12-16T22:00:00Z",
          },
        },
      ],
    });
    const { page } = opened;
    const task = page.getByTestId("restore-task");
    const review = task.getByRole("button", { name: "Review restore" });
    await review.waitFor();
    assert.equal(await review.isDisabled(), true);
    await task.getByLabel("Backup passphrase to restore").fill("twelve chars");
    await review.click();
    assert.deepEqual((await lastCall(page, "portable_key_backup_file_import_preview")).args, {
      bundleId: backupFile.bundleId,
      passphrase: "twelve chars",
    });
    await task.getByText("1 add, 0 already present, 1 conflict.").waitFor();
    await task.getByText("Type IMPORT 23456789 to restore without overwriting existing keys.").waitFor();
    const restore = task.getByRole("button", { name: "Restore merge-only" });
    await task.getByLabel("Local backup restore confirmation text").fill("IMPORT 23456789");
    assert.equal(await restore.isDisabled(), true);
    await task.getByLabel("I reviewed every add, preserve, and conflict effect.", { exact: false }).check();
    await restore.click();
    // A refused restore keeps the preview for another try.
    await page.getByTestId("shell-error").getByText("portable key import preview is stale; review the backup again").waitFor();
    assert.equal(await restore.isDisabled(), false);
    await restore.click();
    await waitForCall(page, "portable_key_import_backup_file", 2);
    assert.deepEqual((await lastCall(page, "portable_key_import_backup_file")).args, {
      bundleId: backupFile.bundleId,
      passphrase: "twelve chars",
      expectedDescriptor: preview.descriptor,
      expectedComparisonHash: "sha256:abc",
      acknowledgements: ["conflicts_will_be_skipped"],
      confirmationText: "IMPORT 23456789",
    });
    await page.getByTestId("restore-task").getByTestId("action-result").getByText("Restored 1 key(s); skipped 1. Receipt pkr_1.").waitFor();
    assert.equal(await page.getByTestId("restore-preview").count(), 0);
    await finishPage(opened);
  });
});
