// The protected host's parts of the page in Chromium against the fake
// bridge: the "Activate protected Keystead" panel (consent, one call at a
// time, its own sentences only, a full refresh on success), the signer
// section and Device Account access, with their computed styles.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { bootstrap, connectedScenario, disconnectedScenario, readySigner } from "../shared/scenarios.mjs";
import {
  answerCount,
  bridgeCalls,
  finishPage,
  launchBrowser,
  openPage,
  startAssetServer,
  waitForAnswer,
  waitForCall,
  waitForOpening,
} from "./harness.mjs";

let server;
let browser;

const protectedView = {
  result: {
    state: "keystead_approval_required",
    accountLabel: "Unified Quillmarsh account",
    accountPosture: "protected_on_this_computer",
  },
};

const PANEL_TEXTS = [
  "Finish local approval setup and refresh this account first. Quillmarsh will then ask for system approval to create and bind this computer’s protected signing key. Several system prompts may appear.",
  "This authorizes only this account. It does not link other accounts, copy private keys, or require an external sign-in provider.",
];
const WAITING = "Waiting for protected approval…";
const SUCCESS =
  "Actor confirmed this protected signer and synchronized the account. Future signing still requires local approval and a current, unrevoked host.";
const FAILURE =
  "Activation did not finish. It may be cancelled, locked, expired, or missing installed trust. Retry with the same account to resume completed steps. A revoked host or missing original signing key cannot be silently replaced.";

function countCalls(calls, command) {
  return calls.filter((call) => call.command === command).length;
}

async function openPanel(activation) {
  const opened = await openPage(
    browser,
    server,
    disconnectedScenario({ desktop_connection_status: protectedView, activate_first_native_keystead_host: activation }),
  );
  const panel = opened.page.getByTestId("protected-activation-panel");
  await panel.waitFor();
  return { ...opened, panel };
}

before(async () => {
  server = await startAssetServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe("Activate protected Keystead", () => {
  test("needs consent, calls once, waits, then confirms and refreshes", async () => {
    // The answer is held until the waiting state has been seen, however slow
    // the machine.
    const opened = await openPanel({ result: { state: "active", code: "protected_host_ready" }, held: true });
    const { page, panel } = opened;
    for (const text of PANEL_TEXTS) await panel.getByText(text, { exact: true }).waitFor();
    const button = panel.getByRole("button", { name: "Establish this as the first native Keystead host" });
    assert.equal(await button.isDisabled(), true);
    await panel.getByLabel("I approve activating protected Keystead for this account.").check();
    assert.equal(await button.isDisabled(), false);

    const before = countCalls(await bridgeCalls(page), "desktop_connection_status");
    await button.click();
    await panel.getByText(WAITING).waitFor();
    await panel.getByText("Approve or cancel in the system prompt. Keep this account selected and Quillmarsh open.").waitFor();
    // While it runs there is no control to press a second time.
    assert.equal(await panel.getByRole("button").count(), 0);

    assert.equal(await page.evaluate(() => window.__fakeBridge.release("activate_first_native_keystead_host")), 1);
    await panel.getByText(SUCCESS).waitFor();
    await waitForCall(page, "desktop_connection_status", before + 1);
    const calls = await bridgeCalls(page);
    assert.equal(countCalls(calls, "activate_first_native_keystead_host"), 1);
    assert.deepEqual(calls.find((call) => call.command === "activate_first_native_keystead_host").args, {});
    await finishPage(opened);
  });

  const failures = [
    ["a result that is not active", { result: { state: "pending", code: "protected_host_ready" } }],
    ["a refusal", { error: "actor-hub rejected the request (403 Forbidden): denied" }],
  ];
  for (const [name, answer] of failures) {
    test(`${name} shows the retry form and only the panel's sentence`, async () => {
      const opened = await openPanel(answer);
      const { panel } = opened;
      await panel.getByLabel("I approve activating protected Keystead for this account.").check();
      await panel.getByRole("button", { name: "Establish this as the first native Keystead host" }).click();
      await panel.getByText(FAILURE).waitFor();
      assert.equal(await panel.getByText(SUCCESS).count(), 0);
      assert.equal(await opened.page.getByText("403 Forbidden", { exact: false }).count(), 0);
      const retry = panel.getByRole("button", { name: "Retry protected activation" });
      assert.equal(await retry.isDisabled(), true, "the consent is asked again");
      await panel.getByLabel("I approve activating protected Keystead for this account.").check();
      assert.equal(await retry.isDisabled(), false);
      await finishPage(opened);
    });
  }

  // A refusal of the installation's custody policy (missing, or not fitting
  // this installation) names what the person's computer lacks, under the
  // panel's own sentence; any other refusal adds nothing.
  const MISSING_POLICY =
    "This computer’s Quillmarsh installation cannot protect keys for you yet: its custody policy (windows-custody-policy.json, beside Quillmarsh’s programs) is missing or does not fit this installation. The package writes it when it is installed or upgraded; the computer’s administrator writes it again by installing the package again, as Quillmarsh’s installing page, /usr/share/doc/quillmarsh/installing.md.gz, says.";
  // A protected key the helper cannot find: the panel says what may have
  // renamed it (a custody policy written again with another identity).
  const PROTECTED_KEY =
    "This computer’s protected Keystead key cannot be found. If protected Keystead was never activated on this computer, activate it. If it was, this computer’s custody policy (windows-custody-policy.json, beside Quillmarsh’s programs) now names other keys: its installationIdentity or installationNonce changed. The computer’s administrator puts back the ones the keys were made under, as Quillmarsh’s installing page, /usr/share/doc/quillmarsh/installing.md.gz, says.";
  const refusals = [
    ["a missing custody policy", "Windows custody component is unavailable", MISSING_POLICY],
    ["a policy of another container", "Windows custody AppContainer identity is invalid", MISSING_POLICY],
    ["a refusal of the actor service", "actor-hub rejected the request (403 Forbidden): denied", null],
    ["a helper's answer cut short", "Windows custody frame is truncated", null],
    ["a request the helper did not take", "Windows custody request did not arrive before its deadline", null],
    ["a helper's answer too large", "Windows custody result exceeds the size limit", null],
    ["an installation whose pipe identity does not fit", "Windows custody pipe identity is invalid", MISSING_POLICY],
    ["a protected key the helper cannot find", "protected_presence_unavailable", PROTECTED_KEY],
  ];
  for (const [name, error, expected] of refusals) {
    const guided = expected !== null;
    test(`${name} ${guided ? "says what to do, in view" : "adds no guidance"}`, async () => {
      const opened = await openPanel({ error });
      const { panel } = opened;
      await panel.getByLabel("I approve activating protected Keystead for this account.").check();
      await panel.getByRole("button", { name: "Establish this as the first native Keystead host" }).click();
      await panel.getByText(FAILURE).waitFor();
      const guidance = panel.getByTestId("protected-activation-panel-guidance");
      assert.equal(await guidance.count(), guided ? 1 : 0);
      if (guided) {
        assert.equal(await guidance.textContent(), expected);
        // Read where the person reads the failure: brought into the
        // viewport by the panel itself, in the failure's colour.
        const seen = await guidance.evaluate((element) => {
          const box = element.getBoundingClientRect();
          const failure = element.previousElementSibling;
          return {
            inView: box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0 ? true : `${box.top}-${box.bottom} of ${window.innerHeight}, scrolled ${scrollY}`,
            colour: getComputedStyle(element).color,
            failureColour: getComputedStyle(failure).color,
          };
        });
        assert.equal(seen.inView, true);
        assert.equal(seen.colour, seen.failureColour);
      }
      assert.equal(await opened.page.getByText(error, { exact: false }).count(), 0);
      await finishPage(opened);
    });
  }

  test("the panel is styled as its neighbours", async () => {
    const opened = await openPanel({ result: { state: "active", code: "protected_host_ready" } });
    const styles = await opened.panel.evaluate((element) => {
      const own = getComputedStyle(element);
      const neighbour = getComputedStyle(document.querySelector('[data-testid="local-approval-panel"]'));
      const title = getComputedStyle(element.querySelector("h3"));
      return {
        background: own.backgroundColor,
        radius: own.borderRadius,
        neighbourBackground: neighbour.backgroundColor,
        neighbourRadius: neighbour.borderRadius,
        titleDisplay: title.display,
      };
    });
    assert.equal(styles.background, styles.neighbourBackground);
    assert.equal(styles.radius, styles.neighbourRadius);
    assert.equal(styles.titleDisplay, "block");
    await finishPage(opened);
  });
});

describe("saved activation steps after a failure", () => {
  const digest = `sha256:${"ab".repeat(32)}`;
  const absent = (entry) => ({ entry, standing: "absent", digest: null, reason: null });
  const unusableActivation = {
    entry: "activation",
    standing: "unusable",
    digest,
    reason: "The saved activation of this computer cannot be sent for this account and host key.",
  };
  const LINE =
    "A saved activation of this computer was made for another account or host key, or was changed, and can never be sent. Discarding it removes only that saved step; the next activation asks for a new system approval.";

  async function failOnce(extra) {
    const opened = await openPage(
      browser,
      server,
      disconnectedScenario({
        desktop_connection_status: protectedView,
        activate_first_native_keystead_host: { error: "The saved activation of this computer cannot be sent." },
        pending_keystead_host_entries: { result: { activation: unusableActivation, binding: absent("binding") } },
        ...extra,
      }),
    );
    const panel = opened.page.getByTestId("protected-activation-panel");
    await panel.getByLabel("I approve activating protected Keystead for this account.").check();
    await panel.getByRole("button", { name: "Establish this as the first native Keystead host" }).click();
    await panel.getByText(FAILURE).waitFor();
    const saved = opened.page.getByTestId("saved-host-entries");
    await saved.getByText(LINE, { exact: true }).waitFor();
    return { ...opened, saved };
  }

  test("nothing is looked up before a failure, and a confirmed discard names the shown entry", async () => {
    const opened = await failOnce({
      discard_keystead_host_entry: { result: { activation: absent("activation"), binding: absent("binding") }, delayMs: 300 },
    });
    const { page, saved } = opened;
    const button = saved.getByRole("button", { name: "Discard the saved activation" });
    assert.equal(await button.isDisabled(), true, "the person must confirm first");
    // The backend's own sentence never reaches the page.
    assert.equal(await page.getByText("cannot be sent for this account", { exact: false }).count(), 0);
    await saved.getByLabel("I understand this saved step will be discarded.").check();
    await button.click();
    assert.equal(await saved.getByRole("button").count(), 0, "one call at a time");
    await saved.getByText("The saved step was discarded. Retry protected activation.").waitFor();
    const calls = await bridgeCalls(page);
    assert.equal(countCalls(calls, "pending_keystead_host_entries"), 1);
    const discards = calls.filter((call) => call.command === "discard_keystead_host_entry");
    assert.deepEqual(discards.map((call) => call.args), [{ entry: "activation", digest }]);
    assert.equal(await saved.getByRole("button").count(), 0, "nothing is left to discard");

    const styles = await saved.evaluate((element) => {
      const own = getComputedStyle(element);
      const neighbour = getComputedStyle(document.querySelector('[data-testid="protected-activation-panel"]'));
      return {
        background: own.backgroundColor,
        radius: own.borderRadius,
        neighbourBackground: neighbour.backgroundColor,
        neighbourRadius: neighbour.borderRadius,
        display: own.display,
      };
    });
    assert.equal(styles.background, styles.neighbourBackground);
    assert.equal(styles.radius, styles.neighbourRadius);
    assert.notEqual(styles.display, "none");
    await finishPage(opened);
  });

  test("a refused discard keeps the step and says so", async () => {
    const opened = await failOnce({
      discard_keystead_host_entry: { error: "The saved entry may still finish. Nothing was discarded; retry the activation." },
    });
    const { saved } = opened;
    await saved.getByLabel("I understand this saved step will be discarded.").check();
    await saved.getByRole("button", { name: "Discard the saved activation" }).click();
    const kept = saved.getByText("The saved step was kept. It may still finish, or it changed since it was shown.");
    await kept.waitFor();
    const color = await kept.evaluate((element) => getComputedStyle(element).color);
    const errorColor = await opened.page
      .getByTestId("protected-activation-panel")
      .getByText(FAILURE)
      .evaluate((element) => getComputedStyle(element).color);
    assert.equal(color, errorColor);
    assert.equal(await saved.getByRole("button", { name: "Discard the saved activation" }).isDisabled(), true);
    await finishPage(opened);
  });

  test("no saved step that can never finish: no section", async () => {
    const opened = await openPage(
      browser,
      server,
      disconnectedScenario({
        desktop_connection_status: protectedView,
        activate_first_native_keystead_host: { error: "Protected activation did not finish." },
        pending_keystead_host_entries: { result: { activation: absent("activation"), binding: absent("binding") } },
      }),
    );
    opened.panel = opened.page.getByTestId("protected-activation-panel");
    await opened.panel.getByLabel("I approve activating protected Keystead for this account.").check();
    await opened.panel.getByRole("button", { name: "Establish this as the first native Keystead host" }).click();
    await opened.panel.getByText(FAILURE).waitFor();
    await waitForAnswer(opened.page, "pending_keystead_host_entries", 1);
    assert.equal(await opened.page.getByTestId("saved-host-entries").count(), 0);
    await finishPage(opened);
  });
});

describe("the signer section", () => {
  test("a ready signer", async () => {
    const opened = await openPage(browser, server, connectedScenario());
    const section = opened.page.getByTestId("signer-section");
    await section.getByText("Keystead signer is ready on this device").waitFor();
    await section
      .getByText(
        "Verified account state is aligned. Keys stay inside Quillmarsh; other verified apps receive one-operation result references only.",
      )
      .waitFor();
    const mark = await section.locator(".signer-mark").evaluate((element) => ({
      text: element.textContent,
      color: getComputedStyle(element).color,
      radius: getComputedStyle(element).borderRadius,
    }));
    assert.deepEqual(mark, { text: "✓", color: "rgb(28, 107, 58)", radius: "50%" });
    assert.equal(await section.getByRole("button").count(), 0);
    await finishPage(opened);
  });

  test("a signer that needs binding is enabled from the section", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        desktop_connection_status: {
          result: { state: "connected", accountLabel: "Unified Quillmarsh account", accountPosture: "protected_on_this_computer" },
        },
        keystead_signer_status: { result: { ...readySigner, state: "binding_required", keyRef: "" } },
        enable_keystead_signer: { result: readySigner, held: true },
      }),
    );
    const section = opened.page.getByTestId("signer-section");
    await section.getByText("Keystead signer setup is required").waitFor();
    await section.getByText("Protected on this computer. Keystead still requires its own trusted-host ceremony.").waitFor();
    assert.equal(await section.locator(".signer-mark").textContent(), "!");
    const button = section.getByRole("button", { name: "Protect and bind this device" });
    await button.click();
    assert.equal(await button.isDisabled(), true, "one call at a time");
    assert.equal(await opened.page.evaluate(() => window.__fakeBridge.release("enable_keystead_signer")), 1);
    await section.getByText("Keystead signer is ready on this device").waitFor();
    assert.equal(countCalls(await bridgeCalls(opened.page), "enable_keystead_signer"), 1);
    await finishPage(opened);
  });

  test("a refresh that read the signer before it was bound does not show it unbound again", async () => {
    const unbound = { result: { ...readySigner, state: "binding_required", keyRef: "" } };
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        // The first refresh answers at once; the second one's answer is held
        // until the person's binding has answered.
        keystead_signer_status: [unbound, { ...unbound, held: true }],
        enable_keystead_signer: { result: readySigner },
      }),
    );
    const section = opened.page.getByTestId("signer-section");
    await section.getByText("Keystead signer setup is required").waitFor();
    // The opening's refresh is over (a refresh started during it would
    // replace it, and read the signer once in all).
    await waitForOpening(opened.page);
    await opened.page.getByRole("button", { name: "Refresh", exact: true }).click();
    await waitForCall(opened.page, "keystead_signer_status", 2);
    await section.getByRole("button", { name: "Protect and bind this device" }).click();
    await section.getByText("Keystead signer is ready on this device").waitFor();
    assert.equal(await opened.page.evaluate(() => window.__fakeBridge.release("keystead_signer_status")), 1);
    // The refresh goes on to its last step, drawn; the signer it read stays unused.
    await waitForAnswer(opened.page, "desktop_sign_in_methods", 2);
    assert.equal(await section.getAttribute("data-ready"), "true");
    assert.equal(await section.locator(".signer-mark").textContent(), "✓");
    await finishPage(opened);
  });

  test("a failed enabling shows the rejected sentence", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        keystead_signer_status: { result: { ...readySigner, state: "binding_required", keyRef: "" } },
        enable_keystead_signer: { error: "A native account operation is already running." },
      }),
    );
    await opened.page.getByRole("button", { name: "Protect and bind this device" }).click();
    await opened.page.getByTestId("shell-error").getByText("A native account operation is already running.").waitFor();
    await opened.page.getByText("Keystead signer setup is required").waitFor();
    await finishPage(opened);
  });
});

describe("Device Account access", () => {
  test("lists the requests and answers one", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({ decide_device_account_bootstrap: { result: null } }),
    );
    const section = opened.page.getByTestId("device-account-access");
    await section.getByText("Approve an OS-verified installed app without sharing this app's session.").waitFor();
    // The section is drawn before the refresh brings the requests in: count
    // them once the list has arrived.
    const first = section.locator('[data-request="boot_1"]');
    await first.waitFor();
    assert.equal(await section.locator(".count").textContent(), "2");
    for (const text of [
      "Ledgerly",
      "Use this Device Account",
      "medium risk",
      "Issue one short-lived Actor grant to the verified local installation. Its private proof key and resulting Userauth session remain app-private.",
      "boot_1",
      "da_7f3c2e91",
    ]) {
      await first.getByText(text, { exact: true }).waitFor();
    }
    const tag = await first.locator(".risk-tag").evaluate((element) => getComputedStyle(element).backgroundColor);
    assert.equal(tag, "rgb(253, 231, 181)");

    await first.getByRole("button", { name: "Approve account access" }).click();
    await section.locator('[data-request="boot_1"]').waitFor({ state: "detached" });
    assert.equal(await section.locator(".count").textContent(), "1");
    const calls = await bridgeCalls(opened.page);
    assert.deepEqual(calls.find((call) => call.command === "decide_device_account_bootstrap").args, {
      requestId: "boot_1",
      decision: "accepted",
    });

    await section.getByRole("button", { name: "Reject access" }).click();
    await section.getByText("No app access waiting").waitFor();
    await section.getByText("Only requests authenticated by the local account service appear here.").waitFor();
    await finishPage(opened);
  });

  test("a request shows when it arrives, with no Refresh, and its approval says what was done", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        pending_device_account_bootstraps: { result: [] },
        decide_device_account_bootstrap: { result: null },
      }),
    );
    const { page } = opened;
    const section = page.getByTestId("device-account-access");
    await section.getByText("No app access waiting").waitFor();
    await page.locator('[data-testid="quillmarsh-product-shell"][data-loaded="true"]').waitFor();
    const refreshes = (await bridgeCalls(page)).filter((call) => call.command === "desktop_connection_status").length;
    // Another installed app asks through the account service: no event
    // comes, and no one presses Refresh.
    await page.evaluate((request) => window.__fakeBridge.answer("pending_device_account_bootstraps", { result: [request] }), bootstrap(3));
    const arrived = section.locator('[data-request="boot_3"]');
    await arrived.waitFor({ timeout: 12000 });
    assert.equal(
      (await bridgeCalls(page)).filter((call) => call.command === "desktop_connection_status").length,
      refreshes,
      "shown without a refresh",
    );
    await arrived.getByRole("button", { name: "Approve account access" }).click();
    const said = section.getByTestId("bootstrap-done");
    await said.getByText("Approved Ledgerly's access to Device Account da_7f3c2e91.", { exact: true }).waitFor();
    assert.equal(await said.evaluate((line) => { const box = line.getBoundingClientRect(); return box.top >= 0 && box.bottom <= window.innerHeight; }), true);
    await arrived.waitFor({ state: "detached" });
    // The backend still lists it for a moment: a read taken meanwhile does
    // not bring the answered request back.
    const reads = await answerCount(page, "pending_device_account_bootstraps");
    await waitForAnswer(page, "pending_device_account_bootstraps", reads + 1);
    assert.equal(await arrived.count(), 0);
    await section.getByText("No app access waiting").waitFor();
    await finishPage(opened);
  });

  test("approving needs a ready signer; a failed answer keeps the request", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        pending_device_account_bootstraps: { result: [bootstrap(1)] },
        keystead_signer_status: { result: { ...readySigner, state: "binding_required" } },
        decide_device_account_bootstrap: { error: "The bootstrap request expired." },
      }),
    );
    const request = opened.page.getByTestId("device-account-access").locator('[data-request="boot_1"]');
    await request.waitFor();
    assert.equal(await request.getByRole("button", { name: "Approve account access" }).isDisabled(), true);
    await request.getByRole("button", { name: "Reject access" }).click();
    await opened.page.getByTestId("shell-error").getByText("The bootstrap request expired.").waitFor();
    assert.equal(await request.count(), 1);
    await finishPage(opened);
  });
});
