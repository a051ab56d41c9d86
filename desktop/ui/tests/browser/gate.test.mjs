// The account gate in Chromium against the fake bridge: the choices of every
// connection state, the browser wait, the device start road to a Persona,
// account selection, the sibling-approval phases, the host-approval QR and
// the Persona form's fixed sentences.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { connectedScenario, disconnectedScenario, readyPersona, signInMethods } from "../shared/scenarios.mjs";
import { artifactDir, bridgeCalls, finishPage, launchBrowser, openPage, startAssetServer, waitForCall } from "./harness.mjs";

let server;
let browser;

const view = (state, accountPosture = "disconnected", accountLabel = "No account connected") => ({
  result: { state, accountLabel, accountPosture },
});
const started = view("keystead_approval_required", "protected_on_this_computer", "Unified Quillmarsh account");
const setupPersona = {
  ...readyPersona,
  state: "setup_required",
  personas: [],
  suggestions: [{ field: "display_name", source: "device", value: "Ada Lovelace" }],
};

async function open(scenario) {
  return openPage(browser, server, scenario);
}

async function gateIn(page, state) {
  await page.waitForSelector(`[data-testid="quillmarsh-account-gate"][data-connection-state="${state}"]`);
}

before(async () => {
  server = await startAssetServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe("the choices of each connection state", () => {
  const rows = [
    {
      state: "link_required",
      texts: [
        "Create a new Quillmarsh account or continue with an existing account",
        "Recommended",
        "Use a sign-in method, or approve this computer from an account you already use.",
      ],
      buttons: ["Choose how to continue"],
    },
    {
      state: "device_native_start_available",
      texts: [
        "Start with this computer as the only point of access",
        "Create a private account without a name or email. Add another way to sign in later.",
        "About this option",
      ],
      buttons: ["Choose how to continue", "Create private account"],
    },
    {
      state: "chatterly_approval_available",
      texts: [
        "Continue with Chatterly",
        "Use the account already verified by Chatterly on this computer. Quillmarsh receives its own private session.",
      ],
      buttons: ["Request approval in Chatterly"],
    },
    {
      state: "account_choice_required",
      texts: [
        "Continue with an account on this computer",
        "Choose the aligned Device Account this installation should use.",
        "No aligned Device Account is currently available.",
      ],
      buttons: ["Refresh accounts"],
      extra: { list_device_account_choices: { result: [] } },
    },
    {
      state: "reauthentication_required",
      texts: [
        "Authenticate the selected account",
        "Fresh Userauth consent is required; an account identifier is never accepted as a credential.",
      ],
      buttons: ["Authenticate selected account"],
    },
    {
      state: "keystead_approval_required",
      posture: "verified_account",
      texts: [
        "This session cannot enable Keystead custody",
        "Approve this installation from an existing Quillmarsh Keystead host before creating or using signing keys.",
        "Account connection: Verified Quillmarsh account",
      ],
      buttons: ["Show approval QR"],
      absent: ["Set up local approval"],
    },
    {
      state: "keystead_approval_required",
      posture: "protected_on_this_computer",
      texts: [
        "The account is verified, but Keystead custody and signing remain off until separately activated.",
        "Account connection: Protected on this computer",
        "Activate protected Keystead",
        " I approve activating protected Keystead for this account.",
      ],
      buttons: [
        "Set up local approval",
        "Refresh this account",
        "Establish this as the first native Keystead host",
        "Show approval QR",
      ],
      absent: ["This installation cannot activate protected Keystead yet."],
    },
    {
      state: "session_refresh_required",
      posture: "protected_on_this_computer",
      texts: ["Refresh this session", "Use this installation’s existing key to renew its account session"],
      buttons: ["Refresh this account"],
    },
  ];
  for (const row of rows) {
    test(`${row.state} ${row.posture ?? ""}`, async () => {
      const opened = await open(
        disconnectedScenario({ desktop_connection_status: view(row.state, row.posture), ...(row.extra ?? {}) }),
      );
      const { page } = opened;
      await gateIn(page, row.state);
      const gate = page.getByTestId("quillmarsh-account-gate");
      for (const text of row.texts) await gate.getByText(text, { exact: false }).first().waitFor();
      for (const name of row.buttons) {
        assert.equal(await gate.getByRole("button", { name, exact: true }).count(), 1, name);
      }
      for (const text of row.absent ?? []) assert.equal(await gate.getByText(text).count(), 0, text);
      await finishPage(opened);
    });
  }

  test("opening the choices shows both sign-in roads", async () => {
    const opened = await open(disconnectedScenario());
    const { page } = opened;
    await gateIn(page, "link_required");
    await page.getByRole("button", { name: "Choose how to continue" }).click();
    await page.getByText("Continue with a sign-in method").waitFor();
    await page
      .getByText("Use Google or another provider. The same verified identity reconnects its account, or creates one if needed.")
      .waitFor();
    await page.getByText("Approve from another device").waitFor();
    assert.equal(await page.getByText("QR", { exact: true }).count(), 1);
    assert.equal(await page.getByRole("button", { name: "Continue in browser" }).count(), 1);
    assert.equal(await page.getByRole("button", { name: "Show approval code" }).count(), 1);
    await finishPage(opened);
  });
});

describe("the roads through the gate", () => {
  test("Create private account, refresh and a Persona lead to the product shell", async () => {
    const opened = await open(
      connectedScenario({
        desktop_connection_status: [view("device_native_start_available"), { result: connectedScenario().desktop_connection_status.result }],
        start_device_native_account: { ...started, delayMs: 3000 },
        refresh_device_native_session: { result: null },
        desktop_persona_presentation: [{ result: setupPersona }, { result: readyPersona }],
        activate_desktop_persona: {
          result: { contract: "quillmarsh.userauth.persona-activation.v1", personaId: "persona_ada01", displayName: "Ada Lovelace" },
        },
      }),
    );
    const { page } = opened;
    await gateIn(page, "device_native_start_available");
    await page.getByText("About this option").click();
    await page
      .getByText("This is a durable online account. Until another sign-in or recovery method is added, access depends on this computer.")
      .waitFor();
    await page.getByRole("button", { name: "Create private account" }).click();
    assert.equal(await page.getByRole("button", { name: "Create private account" }).isDisabled(), true);
    await gateIn(page, "keystead_approval_required");
    await page.getByTestId("local-approval-panel").waitFor();

    await page.getByRole("button", { name: "Refresh this account" }).click();
    await gateIn(page, "connected");
    const form = page.getByTestId("persona-form");
    await form.getByText("How should people see you?").waitFor();
    const save = form.getByRole("button", { name: "Continue to Quillmarsh" });
    assert.equal(await save.isDisabled(), true);
    await form.getByRole("button", { name: "Use suggested name: Ada Lovelace" }).click();
    assert.equal(await form.getByLabel("Display name").inputValue(), "Ada Lovelace");
    await save.click();
    await page.getByTestId("quillmarsh-product-shell").waitFor();
    const calls = await bridgeCalls(page);
    assert.deepEqual(calls.find((call) => call.command === "activate_desktop_persona").args, {
      displayName: "Ada Lovelace",
      acceptedSuggestionSource: "device",
    });
    await finishPage(opened);
  });

  test("the Persona form keeps 80 characters and shows only its own failure sentence", async () => {
    const opened = await open(
      connectedScenario({
        desktop_persona_presentation: { result: { ...setupPersona, suggestions: [] } },
        activate_desktop_persona: { error: "runtime returned an invalid or mismatched public contract" },
      }),
    );
    const { page } = opened;
    const field = page.getByLabel("Display name");
    await field.waitFor();
    await field.fill("x".repeat(90));
    assert.equal((await field.inputValue()).length, 80);
    await field.fill("  Grace  ");
    await page.getByRole("button", { name: "Continue to Quillmarsh" }).click();
    await page.getByText("Your Persona could not be saved. Nothing was published; try again.").waitFor();
    assert.equal(await page.getByText("runtime returned").count(), 0);
    const calls = await bridgeCalls(page);
    assert.equal(calls.find((call) => call.command === "activate_desktop_persona").args.displayName, "Grace");
    await finishPage(opened);
  });

  test("a connected account whose Persona cannot load offers Try again", async () => {
    const opened = await open(
      connectedScenario({
        desktop_persona_presentation: [{ error: "Persona service failed" }, { result: readyPersona }],
      }),
    );
    const { page } = opened;
    await page.getByText("Preparing Quillmarsh").waitFor();
    await page.getByText("Persona setup could not be loaded. Check your connection and try again.").waitFor();
    await page.getByRole("button", { name: "Try again" }).click();
    await page.getByTestId("quillmarsh-product-shell").waitFor();
    await finishPage(opened);
  });

  test("a browser sign-in disables the choices while the browser is open", async () => {
    const opened = await open(
      disconnectedScenario({
        link_existing_actor_account: {
          ...view("keystead_approval_required", "verified_account", "Unified Quillmarsh account"),
          delayMs: 3000,
        },
      }),
    );
    const { page } = opened;
    await gateIn(page, "link_required");
    await page.getByRole("button", { name: "Choose how to continue" }).click();
    await page.getByRole("button", { name: "Continue in browser" }).click();
    await page.getByText("Your browser is open. Keep Quillmarsh running and approve within five minutes.").waitFor();
    const waiting = page.getByRole("button", { name: "Waiting for browser approval…" });
    assert.equal(await waiting.count(), 2);
    assert.equal(await waiting.first().isDisabled(), true);
    await gateIn(page, "keystead_approval_required");
    assert.equal(await page.getByText("Your browser is open.", { exact: false }).count(), 0);
    await finishPage(opened);
  });

  // The wait ends when the sign-in's own limit does (or the browser could
  // not be opened): the choices come back, with the sentence, to try again.
  test("a browser sign-in that ends without approval gives the choices back", async () => {
    const expired =
      "the desktop sign-in request expired; return to the app and choose Connect existing account again";
    const opened = await open(
      disconnectedScenario({
        link_existing_actor_account: [{ error: expired, held: true }, view("keystead_approval_required")],
      }),
    );
    const { page } = opened;
    await gateIn(page, "link_required");
    await page.getByRole("button", { name: "Choose how to continue" }).click();
    await page.getByRole("button", { name: "Continue in browser" }).click();
    await page.getByText("Your browser is open. Keep Quillmarsh running and approve within five minutes.").waitFor();
    assert.equal(await page.evaluate(() => window.__fakeBridge.release("link_existing_actor_account")), 1);
    await page.getByRole("alert").filter({ hasText: expired }).waitFor();
    assert.equal(await page.getByText("Your browser is open.", { exact: false }).count(), 0);
    assert.equal(await page.getByRole("button", { name: "Waiting for browser approval…" }).count(), 0);
    const again = page.getByRole("button", { name: "Continue in browser" });
    assert.equal(await again.isDisabled(), false);
    await again.click();
    await gateIn(page, "keystead_approval_required");
    await finishPage(opened);
  });

  // A failed sign-in is said under the button that started it, on the
  // screen and above the invitation code of the other road; the button stays
  // where it was while the wait comes and goes, and on the first screen,
  // where it stands at the bottom edge, stays on the screen as the sentence
  // is brought into view.
  test("a browser sign-in's failure shows beside its button, in view, the button not moved", async () => {
    const expired =
      "the desktop sign-in request expired; return to the app and choose Connect existing account again";
    const opened = await open(
      disconnectedScenario({
        link_existing_actor_account: [
          { error: expired, held: true },
          { error: expired, held: true },
          view("keystead_approval_required"),
        ],
      }),
    );
    const { page } = opened;
    await gateIn(page, "link_required");
    await page.getByRole("button", { name: "Choose how to continue" }).click();
    // The button is named for the wait while the browser is open.
    const button = page.getByRole("button", { name: /^(Continue in browser|Waiting for browser approval…)$/ }).first();
    const top = () => button.evaluate((b) => Math.round(b.getBoundingClientRect().top));
    const wait = page.getByText("Your browser is open. Keep Quillmarsh running and approve within five minutes.");
    const result = page.locator('[data-testid="action-result"]').filter({ hasText: expired });
    const placed = (line) =>
      line.evaluate((node) => {
        const b = [...document.querySelectorAll("button")]
          .find((n) => /^(Continue in browser|Waiting for browser approval…)$/.test(n.textContent.trim()))
          .getBoundingClientRect();
        const l = node.getBoundingClientRect();
        const code = document.querySelector('[data-testid="remote-device-panel"] input');
        return {
          gap: Math.round(l.top - b.bottom),
          inView: l.top >= 0 && l.bottom <= window.innerHeight,
          buttonInView: b.top >= 0 && b.bottom <= window.innerHeight,
          aboveCode: code === null || l.bottom <= code.getBoundingClientRect().top,
          color: getComputedStyle(node).color,
        };
      });
    const expectBeside = async (line) => {
      const where = await placed(line);
      assert.ok(where.gap >= 0 && where.gap < 120, JSON.stringify(where));
      assert.ok(where.inView && where.buttonInView && where.aboveCode, JSON.stringify(where));
      return where;
    };

    // On the first screen the button is at its bottom edge.
    const first = await top();
    assert.ok(first > 500, `the button is at ${first}`);
    await button.click();
    await wait.waitFor();
    await expectBeside(wait);
    const waiting = await top();
    assert.equal(await page.evaluate(() => window.__fakeBridge.release("link_existing_actor_account")), 1);
    await result.waitFor();
    assert.equal((await expectBeside(result)).color, "rgb(161, 25, 43)");
    assert.ok(Math.abs((await top()) - waiting) <= 1, "the result moved the button");
    assert.equal(await wait.count(), 0);

    // Mid-screen, nothing moves the button at all.
    await button.evaluate((b) => b.scrollIntoView({ block: "center" }));
    const centred = await top();
    await button.click();
    await wait.waitFor();
    assert.equal(await result.count(), 0, "the earlier sentence went as the next try started");
    await expectBeside(wait);
    assert.ok(Math.abs((await top()) - centred) <= 1, "the wait moved the button");
    assert.equal(await page.evaluate(() => window.__fakeBridge.release("link_existing_actor_account")), 1);
    await result.waitFor();
    await expectBeside(result);
    assert.ok(Math.abs((await top()) - centred) <= 1, "the result moved the button");
    mkdirSync(artifactDir, { recursive: true });
    await page.screenshot({ path: join(artifactDir, "gate-browser-failure-beside.png") });

    // The next try takes the stale sentence away.
    await button.click();
    await gateIn(page, "keystead_approval_required");
    assert.equal(await page.getByText(expired).count(), 0);
    await finishPage(opened);
  });

  test("choosing an aligned Device Account sends its id", async () => {
    const choices = [
      { deviceAccountId: "da_1", label: "Home", detail: "This laptop", selected: false, defaultAccount: true },
      { deviceAccountId: "da_2", label: "Work", detail: null, selected: false, defaultAccount: false },
    ];
    const opened = await open(
      disconnectedScenario({
        desktop_connection_status: view("account_choice_required"),
        list_device_account_choices: { result: choices },
        select_device_account: { ...view("reauthentication_required"), delayMs: 3000 },
      }),
    );
    const { page } = opened;
    await page.getByRole("list", { name: "Aligned Device Accounts" }).waitFor();
    await page.getByText("This laptop").waitFor();
    await page.getByRole("button", { name: "Use Work" }).click();
    assert.equal(await page.getByRole("button", { name: "Use Home" }).isDisabled(), true);
    await gateIn(page, "reauthentication_required");
    const calls = await bridgeCalls(page);
    assert.deepEqual(calls.find((call) => call.command === "select_device_account").args, { deviceAccountId: "da_2" });
    await finishPage(opened);
  });

  test("sibling approval moves through its phases", async () => {
    const opened = await open(
      disconnectedScenario({
        desktop_connection_status: view("chatterly_approval_available"),
        begin_device_account_bootstrap: { result: { requestId: "dlbr_0123456789abcdefghijklmn", state: "waiting_for_chatterly" } },
        complete_device_account_bootstrap: { result: { requestId: "dlbr_0123456789abcdefghijklmn", state: "waiting_for_chatterly" } },
      }),
    );
    const { page } = opened;
    await page.getByRole("button", { name: "Request approval in Chatterly" }).click();
    await page.getByText("Open Chatterly and approve this exact Quillmarsh installation.").waitFor();
    await page.getByRole("button", { name: "I've approved it" }).click();
    await waitForCall(page, "complete_device_account_bootstrap");
    await finishPage(opened);
  });

  // The host-approved session starts a refresh; the Persona form appears as
  // soon as that refresh has read the Persona, and a person who saves it at
  // once sees the shell while the same refresh still reads the rest. Until
  // it has read the sign-in methods, "Ways to sign in" is loading, not
  // "could not be verified"; then it shows what the read gave.
  for (const row of [
    {
      name: "listed",
      methods: { result: signInMethods, held: true },
      after: ["This device Connected on this computer", "Google Connected"],
    },
    {
      name: "unverified when the read fails",
      methods: { error: "Userauth is unavailable.", held: true },
      after: [],
    },
  ]) {
    test(`a Persona saved while the approved session's refresh reads shows the ways to sign in loading, then ${row.name}`, async () => {
      const alignment = (state) => ({
        result: {
          alignmentSessionId: "aln_0123456789",
          state,
          deepLink: "quillmarsh://keystead/align?ref=kal_0123456789abcdef",
          shortCode: "482-913",
          expiresAt: "2026-12-16T22:05:00Z",
        },
      });
      const opened = await open(
        connectedScenario({
          desktop_connection_status: [
            view("keystead_approval_required", "verified_account", "Unified Quillmarsh account"),
            view("connected", "keystead_host_approved", "Unified Quillmarsh account"),
          ],
          desktop_persona_presentation: { result: setupPersona },
          begin_keystead_host_alignment: alignment("awaiting_approval"),
          complete_keystead_host_alignment: alignment("session_ready"),
          activate_desktop_persona: {
            result: { contract: "quillmarsh.userauth.persona-activation.v1", personaId: "persona_ada01", displayName: "Ada" },
          },
          desktop_sign_in_methods: row.methods,
        }),
      );
      const { page } = opened;
      await page.getByRole("button", { name: "Show approval QR" }).click();
      await page.getByRole("button", { name: "Check trusted-host approval" }).click();
      const form = page.getByTestId("persona-form");
      await form.getByLabel("Display name").fill("Ada");
      await form.getByRole("button", { name: "Continue to Quillmarsh" }).click();
      const section = page.getByTestId("ways-to-sign-in");
      await section.waitFor();
      const loading = section.getByRole("status");
      assert.equal(await loading.textContent(), "Loading…");
      assert.equal(await section.getByTestId("methods-unverified").count(), 0);
      assert.equal(await page.getByTestId("recommended-next-step").count(), 0);
      // The read answers only now, however long the steps above took.
      await waitForCall(page, "desktop_sign_in_methods");
      assert.ok((await page.evaluate(() => window.__fakeBridge.release("desktop_sign_in_methods"))) >= 1);
      await loading.waitFor({ state: "detached" });
      const entries = await section
        .locator(".sign-in-methods li")
        .evaluateAll((items) =>
          items.map((item) => `${item.querySelector("strong").textContent} ${item.querySelector(".method-state").textContent}`),
        );
      assert.deepEqual(entries, row.after);
      assert.equal(
        await section.getByText("Sign-in methods could not be verified. Your existing device access is unchanged.").count(),
        row.after.length === 0 ? 1 : 0,
      );
      assert.equal(await page.getByTestId("shell-error").count(), 0);
      await finishPage(opened);
    });
  }

  // A keyring that did not open (its first prompt cancelled, say) fails the
  // device start with the system's own sentence, and the gate says beside it
  // what the keyring is and what to do; both stand in view at the gate's
  // foot. So does a protected key the custody helper cannot find (its bare
  // state word), with what may have renamed it. Another failure's sentence
  // stands alone.
  const KEYRING =
    "Quillmarsh keeps this computer’s account keys in your desktop’s keyring. If a window asked you to create or unlock a keyring, Quillmarsh cannot go on without it: try again and accept (a new keyring asks you to choose its password). If no such window opens, start your desktop’s keyring, such as GNOME Keyring, and try again.";
  const PROTECTED_KEY =
    "This computer’s protected Keystead key cannot be found. If protected Keystead was never activated on this computer, activate it. If it was, this computer’s custody policy (windows-custody-policy.json, beside Quillmarsh’s programs) now names other keys: its installationIdentity or installationNonce changed. The computer’s administrator puts back the ones the keys were made under, as Quillmarsh’s installing page, /usr/share/doc/quillmarsh/installing.md.gz, says.";
  const VAULT_SEALED =
    "Your portable keys on this computer were sealed under another custody policy than the one installed: most often its installationIdentity or installationNonce changed (windows-custody-policy.json, beside Quillmarsh’s programs). Your keys are unchanged. The computer’s administrator puts back the ones they were sealed under, as Quillmarsh’s installing page, /usr/share/doc/quillmarsh/installing.md.gz, says.";
  const startFailures = [
    ["a keyring that did not open", "request-bound desktop Keystead gateway proof is unavailable", KEYRING],
    ["a protected key that cannot be found", "protected_presence_unavailable", PROTECTED_KEY],
    ["a vault sealed under another custody policy", "Windows Keystead vault state binding is invalid", VAULT_SEALED],
    ["a keyring that could not keep the session", "secure desktop credential storage could not save this application session", KEYRING],
    ["a refusal of the service", "desktop account service request failed: vault_busy", null],
  ];
  for (const [name, error, guidance] of startFailures) {
    test(`the device start refused by ${name} says so in view${guidance ? ", with what to do" : ""}`, async () => {
      const opened = await open(
        disconnectedScenario({
          desktop_connection_status: view("device_native_start_available"),
          start_device_native_account: { error },
        }),
      );
      const { page } = opened;
      await gateIn(page, "device_native_start_available");
      await page.getByRole("button", { name: "Create private account" }).click();
      await page.getByTestId("shell-error").waitFor();
      assert.equal(await page.getByTestId("shell-error").textContent(), error);
      const advice = page.getByTestId("shell-error-guidance");
      assert.equal(await advice.count(), guidance ? 1 : 0);
      if (guidance) assert.equal(await advice.textContent(), guidance);
      const seen = await page.evaluate(() =>
        ["shell-error", "shell-error-guidance"]
          .map((id) => document.querySelector(`[data-testid="${id}"]`))
          .filter((element) => element !== null)
          .map((element) => {
            const { top, bottom } = element.getBoundingClientRect();
            return { id: element.dataset.testid, top, bottom, height: innerHeight, colour: getComputedStyle(element).color };
          }),
      );
      for (const { id, top, bottom, height, colour } of seen) {
        assert.ok(top >= 0 && bottom <= height, `${id} lies at ${top}–${bottom} of a ${height}-pixel window`);
        assert.equal(colour, "rgb(161, 25, 43)", id);
      }
      if (guidance) {
        mkdirSync(artifactDir, { recursive: true });
        await page.screenshot({ path: join(artifactDir, "gate-keyring-guidance.png") });
      }
      await finishPage(opened);
    });
  }

  test("host approval shows a 320-pixel QR of the deep link and its short code", async () => {
    const opened = await open(
      disconnectedScenario({
        desktop_connection_status: view("keystead_approval_required", "verified_account", "Unified Quillmarsh account"),
        begin_keystead_host_alignment: {
          result: {
            alignmentSessionId: "aln_0123456789",
            state: "awaiting_approval",
            deepLink: "quillmarsh://keystead/align?ref=kal_0123456789abcdef",
            shortCode: "482-913",
            expiresAt: "2026-12-16T22:05:00Z",
          },
        },
        complete_keystead_host_alignment: {
          result: {
            alignmentSessionId: "aln_0123456789",
            state: "session_ready",
            deepLink: "quillmarsh://keystead/align?ref=kal_0123456789abcdef",
            shortCode: "482-913",
            expiresAt: "2026-12-16T22:05:00Z",
          },
        },
      }),
    );
    const { page } = opened;
    await page.getByRole("button", { name: "Show approval QR" }).click();
    const qr = page.getByRole("img", { name: "Opaque Keystead host approval QR" });
    await qr.waitFor();
    // In view as it opens, in the window's smallest size: the QR, the short
    // code the person hands over and the check after it, nothing scrolled
    // by the test.
    const placed = await page.getByTestId("host-approval").evaluate((panel) =>
      [panel.querySelector("svg"), panel.querySelector(".gate-short-code"), panel.querySelector("button")].map((element) => {
        const { top, bottom } = element.getBoundingClientRect();
        return { name: element.tagName + ":" + element.textContent.trim().slice(0, 30), top, bottom, height: innerHeight };
      }),
    );
    for (const { name, top, bottom, height } of placed) {
      assert.ok(top >= 0 && bottom <= height, `${name} lies at ${top}–${bottom} of a ${height}-pixel window`);
    }
    const box = await qr.boundingBox();
    assert.equal(box.width, 320);
    assert.equal(box.height, 320);
    const modules = Number(await qr.getAttribute("data-modules"));
    // The 52-byte link fits version 3 (29 modules) at level L but needs
    // version 4 (33 modules) at level M; four quiet modules on each side.
    assert.equal(modules, 33 + 8);
    await page.getByText("Scan with an existing Quillmarsh Keystead host and compare this code.").waitFor();
    await page.getByText("482-913").waitFor();
    // Short codes in the shell's look: 24 pixels, bold, widely spaced.
    const code = await page.getByText("482-913").evaluate((element) => {
      const look = getComputedStyle(element);
      return [look.fontSize, look.fontWeight, look.letterSpacing];
    });
    assert.deepEqual(code, ["24px", "700", "7.2px"]);
    mkdirSync(artifactDir, { recursive: true });
    await page.screenshot({ path: join(artifactDir, "gate-host-approval.png") });
    // Once the host approved, the session is ready and everything is read again.
    await page.getByRole("button", { name: "Check trusted-host approval" }).click();
    await waitForCall(page, "complete_keystead_host_alignment");
    await waitForCall(page, "desktop_connection_status", 2);
    await finishPage(opened);
  });
});
