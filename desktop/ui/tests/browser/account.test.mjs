// The account-access panels in Chromium against the fake bridge: the
// protected activation panel and the remote device setup panel of the gate,
// and the shell's sections to add another device, the recommended next step,
// the ways to sign in and the removal panel. Each is checked for its fixed
// sentences (never the backend's text) and for how it looks.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { connectedScenario, disconnectedScenario, signInMethods } from "../shared/scenarios.mjs";
import {
  artifactDir,
  bridgeCalls,
  callsOf,
  finishPage,
  launchBrowser,
  openPage,
  startAssetServer,
  waitForAnswer,
  waitForCall,
} from "./harness.mjs";

const EVENT = "quillmarsh://keystead-broker-activation";
const BACKEND_TEXT = "runtime rejected the request (500): secret detail";

const VIOLET = "rgb(104, 88, 232)";
const ERROR_RED = "rgb(161, 25, 43)";
const WHITE = "rgb(255, 255, 255)";

let server;
let browser;

const view = (state, accountPosture = "disconnected", accountLabel = "No account connected") => ({
  result: { state, accountLabel, accountPosture },
});
const protectedView = view("keystead_approval_required", "protected_on_this_computer", "Unified Quillmarsh account");

const methods = (list, canManageInBrowser = true) => ({
  result: { ...signInMethods, methods: list, canManageInBrowser },
});
const google = { id: "google", label: "Google", state: "connected" };
const email = { id: "email", label: "Email", state: "available" };
const apple = { id: "apple", label: "Apple", state: "connected" };

const inMinutes = (minutes) => new Date(Date.now() + minutes * 60_000).toISOString();

const review = (state, overrides = {}) => ({
  result: {
    invitationId: "den_" + "a".repeat(43),
    state,
    requestDigest: "sha256:7c1f0e9a",
    displayCode: "417 229",
    expiresAt: "2026-12-17T10:05:00Z",
    targetProductId: "Quillmarsh Desktop",
    platform: "linux",
    targetConfirmed: false,
    ...overrides,
  },
});

async function open(scenario) {
  return openPage(browser, server, scenario);
}

/** The computed style properties `names` of the first element matching `selector`. */
async function styleOf(page, selector, names) {
  return page.evaluate(
    ([sel, props]) => {
      const element = document.querySelector(sel);
      if (element === null) return null;
      const style = getComputedStyle(element);
      return Object.fromEntries(props.map((name) => [name, style.getPropertyValue(name)]));
    },
    [selector, names],
  );
}

async function shellReady(page) {
  await page.getByTestId("quillmarsh-product-shell").waitFor();
  await waitForAnswer(page, "desktop_sign_in_methods");
}

before(async () => {
  server = await startAssetServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe("activate protected Keystead", () => {
  const rows = [
    {
      name: "an active host is success and runs a full refresh",
      answer: { result: { state: "active", code: "protected_host_ready" }, delayMs: 3000 },
      phase: "done",
      shown: "Actor confirmed this protected signer and synchronized the account. Future signing still requires local approval and a current, unrevoked host.",
      refreshes: true,
    },
    {
      name: "an answer not in state active shows the retry form",
      answer: { result: { state: "binding_pending", code: "protected_host_pending" } },
      phase: "failed",
      shown: "Activation did not finish. It may be cancelled, locked, expired, or missing installed trust. Retry with the same account to resume completed steps. A revoked host or missing original signing key cannot be silently replaced.",
    },
    {
      name: "a malformed answer shows the retry form",
      answer: { result: { state: "active" } },
      phase: "failed",
      shown: "Activation did not finish.",
    },
    {
      name: "a refusal shows only the panel's sentence",
      answer: { error: BACKEND_TEXT },
      phase: "failed",
      shown: "Activation did not finish.",
    },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const opened = await open(
        disconnectedScenario({
          desktop_connection_status: protectedView,
          activate_first_native_keystead_host: row.answer,
        }),
      );
      const { page } = opened;
      const panel = page.getByTestId("protected-activation-panel");
      await panel.waitFor();
      await panel
        .getByText(
          "Finish local approval setup and refresh this account first. Quillmarsh will then ask for system approval to create and bind this computer’s protected signing key. Several system prompts may appear.",
        )
        .waitFor();
      await panel
        .getByText(
          "This authorizes only this account. It does not link other accounts, copy private keys, or require an external sign-in provider.",
        )
        .waitFor();
      const button = panel.getByRole("button", { name: "Establish this as the first native Keystead host" });
      // The button needs the consent box, and looks disabled without it.
      assert.equal(await button.isDisabled(), true);
      assert.equal(
        (await styleOf(page, '[data-testid="protected-activation-panel"] button', ["opacity"])).opacity,
        "0.48",
      );
      const box = panel.getByRole("checkbox", { name: "I approve activating protected Keystead for this account." });
      await box.check();
      const look = await styleOf(page, '[data-testid="protected-activation-panel"] button', [
        "opacity",
        "background-color",
        "color",
        "font-weight",
      ]);
      assert.deepEqual(look, { opacity: "1", "background-color": VIOLET, color: WHITE, "font-weight": "700" });
      const statusBefore = (await callsOf(page, "desktop_connection_status")).length;
      await button.click();
      if (row.answer.delayMs !== undefined) {
        await panel.getByText("Waiting for protected approval…").waitFor();
        await panel
          .getByText("Approve or cancel in the system prompt. Keep this account selected and Quillmarsh open.")
          .waitFor();
        // One call at a time: the controls are gone while it runs.
        assert.equal(await panel.getByRole("button").count(), 0);
      }
      await page.waitForSelector(`[data-testid="protected-activation-panel"][data-phase="${row.phase}"]`);
      await panel.getByText(row.shown, { exact: false }).waitFor();
      assert.equal(await page.getByText("secret detail", { exact: false }).count(), 0);
      if (row.phase === "failed") {
        assert.equal(await panel.getByRole("button", { name: "Retry protected activation" }).count(), 1);
        // The box clears when pressed, so a retry asks for consent again.
        assert.equal(await panel.getByRole("checkbox").isChecked(), false);
        const alert = await styleOf(page, '[data-testid="protected-activation-panel"] .error', ["color"]);
        assert.equal(alert.color, ERROR_RED);
      } else {
        assert.equal(await panel.getByRole("button").count(), 0);
      }
      if (row.refreshes) await waitForCall(page, "desktop_connection_status", statusBefore + 1);
      assert.equal((await callsOf(page, "activate_first_native_keystead_host")).length, 1);
      await finishPage(opened);
    });
  }
});

describe("the remote device setup panel", () => {
  async function openPanel(overrides, state = "link_required") {
    const opened = await open(disconnectedScenario({ desktop_connection_status: view(state), ...overrides }));
    await opened.page.getByRole("button", { name: "Choose how to continue" }).click();
    const panel = opened.page.getByTestId("remote-device-panel");
    await panel.waitFor();
    return { opened, page: opened.page, panel };
  }

  test("follows an invitation from review to an approved sign-in and reloads the page", async () => {
    const { opened, page, panel } = await openPanel({
      begin_remote_device_enrollment: { ...review("target_proposed"), delayMs: 3000 },
      review_remote_device_enrollment: [review("target_proposed"), review("approved")],
      finish_remote_device_enrollment: { ...view("connected"), delayMs: 3000 },
    });
    await panel.getByText("Use a setup invitation from another screen").waitFor();
    await panel
      .getByText(
        "On a signed-in browser, open Account > Add a device. Copy its setup invitation here. This alternative does not require a laptop camera or Quillmarsh to be installed.",
      )
      .waitFor();
    await panel.getByText("Signing in does not copy private keys or grant Keystead authority.").waitFor();
    const field = panel.getByLabel("Setup invitation");
    assert.equal(await field.getAttribute("autocomplete"), "off");
    assert.equal(await field.getAttribute("spellcheck"), "false");
    const reviewButton = panel.getByRole("button", { name: "Review setup invitation" });
    assert.equal(await reviewButton.isDisabled(), true);
    await field.fill("   ");
    assert.equal(await reviewButton.isDisabled(), true);
    await field.fill("  https://account.example/invite#den_abc  ");
    await reviewButton.click();
    // Every button waits while a step runs.
    for (const button of await panel.getByRole("button").all()) assert.equal(await button.isDisabled(), true);

    await panel.getByText("Quillmarsh Desktop on linux").waitFor();
    await panel.getByText("Compare this code on both screens, then approve on the signed-in device.").waitFor();
    assert.equal(await panel.getByLabel("Setup invitation").count(), 0);
    const code = await styleOf(page, '[data-testid="remote-display-code"]', ["font-family", "font-size"]);
    assert.match(code["font-family"], /monospace/);
    assert.equal(code["font-size"], "24px");
    assert.equal(await page.getByTestId("remote-display-code").textContent(), "417 229");
    assert.deepEqual((await callsOf(page, "begin_remote_device_enrollment"))[0].args, {
      payload: "https://account.example/invite#den_abc",
    });

    // Not offered until the other device approved.
    const signIn = panel.getByRole("button", { name: "Codes match: sign in here" });
    assert.equal(await signIn.count(), 0);
    await panel.getByRole("button", { name: "Check approval" }).click();
    await waitForAnswer(page, "review_remote_device_enrollment");
    assert.equal(await signIn.count(), 0);
    await panel.getByRole("button", { name: "Check approval" }).click();
    await signIn.waitFor();

    mkdirSync(artifactDir, { recursive: true });
    await page.screenshot({ path: join(artifactDir, "gate-remote-device.png"), fullPage: true });

    await page.evaluate(() => {
      window.beforeReload = true;
    });
    await signIn.click();
    await waitForCall(page, "finish_remote_device_enrollment");
    const finished = await callsOf(page, "finish_remote_device_enrollment");
    assert.deepEqual(finished[0].args, { requestDigest: "sha256:7c1f0e9a" });
    // The whole page reloads: the marker is gone and the gate is back. It is
    // loaded anew from its address, not reloaded as such, which the
    // desktop's window refuses.
    await page.waitForFunction(() => window.beforeReload === undefined);
    await page.getByTestId("quillmarsh-account-gate").waitFor();
    assert.equal(await page.evaluate(() => performance.getEntriesByType("navigation")[0].type), "navigate");
    await finishPage(opened);
  });

  test("cancel forgets the result and empties the field", async () => {
    const { opened, page, panel } = await openPanel({
      begin_remote_device_enrollment: review("target_proposed"),
      cancel_remote_device_enrollment: { result: null },
    });
    await panel.getByLabel("Setup invitation").fill("den_invitation");
    await panel.getByRole("button", { name: "Review setup invitation" }).click();
    await panel.getByText("Quillmarsh Desktop on linux").waitFor();
    await panel.getByRole("button", { name: "Cancel setup" }).click();
    await panel.getByLabel("Setup invitation").waitFor();
    assert.equal(await panel.getByLabel("Setup invitation").inputValue(), "");
    assert.equal(await panel.getByText("Quillmarsh Desktop on linux").count(), 0);
    assert.equal((await callsOf(page, "cancel_remote_device_enrollment")).length, 1);
    await finishPage(opened);
  });

  const failures = [
    ["a refused invitation", { begin_remote_device_enrollment: { error: BACKEND_TEXT } }, []],
    [
      "a malformed review",
      { begin_remote_device_enrollment: review("confirmed") },
      [],
    ],
    [
      "a refused finish",
      {
        begin_remote_device_enrollment: review("approved"),
        finish_remote_device_enrollment: { error: BACKEND_TEXT },
      },
      ["Codes match: sign in here"],
    ],
  ];
  for (const [name, answers, presses] of failures) {
    test(`${name} shows the panel's one sentence`, async () => {
      const { opened, page, panel } = await openPanel(answers, "device_native_start_available");
      await panel.getByLabel("Setup invitation").fill("den_invitation");
      await panel.getByRole("button", { name: "Review setup invitation" }).click();
      for (const press of presses) await panel.getByRole("button", { name: press }).click();
      const sentence = panel.getByText(
        "Setup could not finish. Reopen the app to check whether sign-in completed, or cancel and try again. No private keys were copied.",
      );
      await sentence.waitFor();
      assert.equal(await page.getByText("secret detail", { exact: false }).count(), 0);
      assert.equal((await styleOf(page, '[data-testid="remote-device-panel"] .error', ["color"])).color, ERROR_RED);
      await finishPage(opened);
    });
  }

  test("waits while a browser sign-in is in progress", async () => {
    const { opened, page, panel } = await openPanel({
      link_existing_actor_account: { ...view("link_required"), delayMs: 3000 },
    });
    await panel.getByLabel("Setup invitation").fill("den_invitation");
    await page.getByRole("button", { name: "Continue in browser" }).click();
    await page.getByText("Your browser is open. Keep Quillmarsh running and approve within five minutes.").waitFor();
    for (const button of await panel.getByRole("button").all()) assert.equal(await button.isDisabled(), true);
    await page.getByText("Your browser is open.", { exact: false }).waitFor({ state: "detached" });
    assert.equal(await panel.getByRole("button", { name: "Review setup invitation" }).isDisabled(), false);
    await finishPage(opened);
  });

  test("without an account the opened form offers both roads as buttons, then the panel", async () => {
    const { opened, page } = await openPanel({}, "device_native_start_available");
    const form = page.getByTestId("gate-first-choice");
    assert.equal(await form.getByRole("button", { name: "Continue with a sign-in method" }).count(), 1);
    assert.equal(await form.getByRole("button", { name: "Approve from another device" }).count(), 1);
    assert.equal(await form.getByTestId("remote-device-panel").count(), 1);
    // Nothing is sent until a choice is pressed.
    const sent = (await bridgeCalls(page)).map((call) => call.command);
    assert.equal(sent.includes("link_existing_actor_account"), false);
    assert.equal(sent.includes("begin_remote_device_enrollment"), false);
    await finishPage(opened);
  });
});

describe("the account-access sections of the shell", () => {
  test("add another device opens the enrollment hand-off, and says so when it cannot", async () => {
    const opened = await open(
      connectedScenario({ open_phone_enrollment: [{ result: null }, { error: BACKEND_TEXT }] }),
    );
    const { page } = opened;
    await shellReady(page);
    const section = page.getByTestId("add-device");
    await section
      .getByText(
        "Open a protected browser handoff for this account. Scan its setup QR on a new phone or enter its invitation on another computer. Approve the matching code on both screens. Private keys are not copied.",
      )
      .waitFor();
    const card = await styleOf(page, '[data-testid="add-device"]', ["background-color", "border-radius"]);
    assert.deepEqual(card, { "background-color": WHITE, "border-radius": "14px" });
    const button = section.getByRole("button", { name: "Add another device" });
    await button.click();
    await waitForAnswer(page, "open_phone_enrollment");
    assert.equal(await section.getByRole("alert").count(), 0);
    await button.click();
    await section.getByText("Could not open device setup. Your account is unchanged.").waitFor();
    assert.equal(await page.getByText("secret detail", { exact: false }).count(), 0);
    assert.deepEqual((await callsOf(page, "open_phone_enrollment")).map((call) => call.args), [{}, {}]);
    await finishPage(opened);
  });

  test("the sections follow the add-device card in the shell's order", async () => {
    const opened = await open(connectedScenario({ desktop_sign_in_methods: methods([email]) }));
    const { page } = opened;
    await shellReady(page);
    await page.getByTestId("recommended-next-step").waitFor();
    const order = await page.evaluate(() =>
      [...document.querySelectorAll("[data-section]")].map((element) => element.getAttribute("data-section")),
    );
    const at = order.indexOf("addDevice");
    assert.deepEqual(order.slice(at, at + 3), ["addDevice", "recommendedNextStep", "waysToSignIn"]);
    assert.ok(order.indexOf("webSignin") < at);
    await finishPage(opened);
  });

  const nextStepRows = [
    { name: "no method connected", list: [email], manage: true, shown: true },
    { name: "management not allowed in the browser", list: [], manage: false, shown: true },
    { name: "a method connected", list: [google, email], manage: true, shown: false },
  ];
  for (const row of nextStepRows) {
    test(`the recommended next step with ${row.name}`, async () => {
      const opened = await open(connectedScenario({ desktop_sign_in_methods: methods(row.list, row.manage) }));
      const { page } = opened;
      await shellReady(page);
      await page.getByTestId("ways-to-sign-in").getByText("Connected on this computer").waitFor();
      const step = page.getByTestId("recommended-next-step");
      assert.equal(await step.count(), row.shown ? 1 : 0);
      if (row.shown) {
        await step.getByText("RECOMMENDED NEXT STEP", { exact: true }).waitFor();
        await step.getByText("Use this account on other devices").waitFor();
        await step
          .getByText(
            "Add a sign-in method so you can find this same Quillmarsh account from the web, another phone, or a computer. Your device key remains active.",
          )
          .waitFor();
        const eyebrow = await styleOf(page, '[data-testid="recommended-next-step"] .eyebrow', [
          "color",
          "text-transform",
          "font-weight",
          "letter-spacing",
        ]);
        assert.equal(eyebrow.color, VIOLET);
        assert.equal(eyebrow["text-transform"], "uppercase");
        assert.ok(Number(eyebrow["font-weight"]) >= 700);
        assert.ok(parseFloat(eyebrow["letter-spacing"]) > 0);
        const add = step.getByRole("button", { name: "Add a way to sign in · Recommended" });
        assert.equal(await add.isDisabled(), !row.manage);
        await step.getByRole("button", { name: "Not now" }).click();
        await step.waitFor({ state: "detached" });
        // Dismissed until reload: a full refresh does not bring it back.
        await page.getByRole("button", { name: "Refresh", exact: true }).click();
        await waitForAnswer(page, "desktop_sign_in_methods", 2);
        await page.locator('[data-testid="quillmarsh-product-shell"][data-loaded="true"]').waitFor();
        assert.equal(await page.getByTestId("recommended-next-step").count(), 0);
      }
      await finishPage(opened);
    });
  }

  test("the recommended step opens management, reads Opening… meanwhile, and reports a failure", async () => {
    const opened = await open(
      connectedScenario({
        desktop_sign_in_methods: methods([email]),
        open_desktop_sign_in_method_management: [{ result: null, delayMs: 3000 }, { error: BACKEND_TEXT }],
      }),
    );
    const { page } = opened;
    await shellReady(page);
    const step = page.getByTestId("recommended-next-step");
    await step.getByRole("button", { name: "Add a way to sign in · Recommended" }).click();
    const opening = step.getByRole("button", { name: "Opening…" });
    await opening.waitFor();
    assert.equal(await opening.isDisabled(), true);
    await step.getByRole("button", { name: "Add a way to sign in · Recommended" }).waitFor();
    assert.equal(await step.getByRole("alert").count(), 0);
    await step.getByRole("button", { name: "Add a way to sign in · Recommended" }).click();
    await step.getByText("Ways to sign in could not be opened. Check your connection and try again.").waitFor();
    assert.equal(await page.getByText("secret detail", { exact: false }).count(), 0);
    await finishPage(opened);
  });

  test("ways to sign in lists the device access and each method with its state", async () => {
    const opened = await open(
      connectedScenario({
        desktop_sign_in_methods: methods([google, email]),
        open_desktop_sign_in_method_management: { error: BACKEND_TEXT },
      }),
    );
    const { page } = opened;
    await shellReady(page);
    const section = page.getByTestId("ways-to-sign-in");
    await section.getByText("ACCOUNT ACCESS", { exact: true }).waitFor();
    await section.getByRole("heading", { name: "Ways to sign in" }).waitFor();
    await section
      .getByText("Add another sign-in method to this same account. This does not create or merge identities automatically.")
      .waitFor();
    const entries = await section.locator(".sign-in-methods li").evaluateAll((items) =>
      items.map((item) => [item.querySelector("strong").textContent, item.querySelector(".method-state").textContent]),
    );
    assert.deepEqual(entries, [
      ["This device", "Connected on this computer"],
      ["Google", "Connected"],
      ["Email", "Available"],
    ]);
    await section.getByRole("button", { name: "Add or manage sign-in methods" }).click();
    await section.getByText("Ways to sign in could not be opened. Check your connection and try again.").waitFor();
    assert.equal(await page.getByText("secret detail", { exact: false }).count(), 0);
    assert.equal((await styleOf(page, '[data-testid="ways-to-sign-in"] .error', ["color"])).color, ERROR_RED);
    await finishPage(opened);
  });

  test("without management in the browser there is no manage button", async () => {
    const opened = await open(connectedScenario({ desktop_sign_in_methods: methods([google], false) }));
    const { page } = opened;
    await shellReady(page);
    const section = page.getByTestId("ways-to-sign-in");
    await section.getByText("Google").waitFor();
    assert.equal(await section.getByRole("button", { name: "Add or manage sign-in methods" }).count(), 0);
    assert.equal(await section.getByRole("button", { name: "Remove a way to sign in" }).count(), 1);
    await finishPage(opened);
  });

  for (const [name, answer] of [
    ["a refused listing", { error: BACKEND_TEXT }],
    ["a malformed listing", { result: { ...signInMethods, deviceAccess: { label: "This device" } } }],
  ]) {
    test(`${name} leaves the section unverified and the rest of the shell loaded`, async () => {
      const opened = await open(connectedScenario({ desktop_sign_in_methods: answer }));
      const { page } = opened;
      await shellReady(page);
      const section = page.getByTestId("ways-to-sign-in");
      await section
        .getByText("Sign-in methods could not be verified. Your existing device access is unchanged.")
        .waitFor();
      assert.equal(await section.getByRole("button").count(), 0);
      assert.equal(await page.getByTestId("recommended-next-step").count(), 0);
      assert.equal(await page.getByTestId("shell-error").count(), 0);
      await finishPage(opened);
    });
  }
});

describe("the removal panel", () => {
  async function openRemoval(overrides) {
    const opened = await open(
      connectedScenario({
        desktop_sign_in_methods: methods([google, email, apple]),
        cancel_desktop_sign_in_method_removal: { result: null },
        ...overrides,
      }),
    );
    const { page } = opened;
    await shellReady(page);
    const section = page.getByTestId("ways-to-sign-in");
    await section.getByRole("button", { name: "Remove a way to sign in" }).click();
    const panel = page.getByTestId("method-removal-panel");
    await panel.waitFor();
    await waitForCall(page, "desktop_sign_in_methods", 2);
    return { opened, page, panel };
  }

  test("reviews, confirms and drops the review and the loaded methods", async () => {
    const { opened, page, panel } = await openRemoval({
      desktop_sign_in_methods: [
        methods([google, email, apple]),
        methods([google, email, apple]),
        methods([google, email]),
        methods([google, email]),
      ],
      review_desktop_sign_in_method_removal: { result: { method: "apple", expiresAt: inMinutes(2) } },
      confirm_desktop_sign_in_method_removal: { result: null },
    });
    await panel.getByText("Keep access through this computer").waitFor();
    await panel
      .getByText("Removing a method does not delete your account, move private keys or sign out existing sessions.")
      .waitFor();
    // One review button per connected method; the available one has none.
    await panel.getByRole("button", { name: "Review removal of Google" }).waitFor();
    assert.equal(await panel.getByRole("button", { name: "Review removal of Apple" }).count(), 1);
    assert.equal(await panel.getByRole("button", { name: "Review removal of Email" }).count(), 0);
    assert.equal(await panel.getByRole("button", { name: "Close" }).count(), 1);

    await panel.getByRole("button", { name: "Review removal of Apple" }).click();
    await panel.getByRole("heading", { name: "Remove Apple?" }).waitFor();
    await panel
      .getByText(
        "This computer keeps its installation-key access. If you lose it, you will need another independently usable sign-in or recovery method.",
      )
      .waitFor();
    assert.equal(await panel.getByRole("button", { name: "Keep this method" }).count(), 1);
    assert.equal(await panel.getByRole("button", { name: "Close" }).count(), 0);
    assert.deepEqual((await callsOf(page, "review_desktop_sign_in_method_removal"))[0].args, { method: "apple" });

    await panel.getByRole("button", { name: "Confirm removal of Apple" }).click();
    await panel.getByText("The method was removed. This device and existing sessions remain signed in.").waitFor();
    assert.deepEqual((await callsOf(page, "confirm_desktop_sign_in_method_removal"))[0].args, { method: "apple" });
    assert.equal(await panel.getByRole("heading", { name: "Remove Apple?" }).count(), 0);
    assert.equal(await panel.getByRole("button", { name: /^Review removal of/ }).count(), 0);
    const status = await styleOf(page, '[data-testid="removal-status"]', ["color"]);
    assert.notEqual(status.color, ERROR_RED);
    mkdirSync(artifactDir, { recursive: true });
    await page.getByTestId("ways-to-sign-in").screenshot({ path: join(artifactDir, "shell-ways-to-sign-in.png") });

    // The list above no longer shows the removed method as connected: the
    // methods were read again for it, with no press of "Refresh methods".
    const list = page.getByTestId("ways-to-sign-in").locator(".sign-in-methods");
    await waitForCall(page, "desktop_sign_in_methods", 3);
    await list.getByText("Apple", { exact: true }).waitFor({ state: "detached" });
    await panel.getByRole("button", { name: "Refresh methods" }).click();
    await panel.getByRole("button", { name: "Review removal of Google" }).waitFor();
    assert.equal(await panel.getByRole("button", { name: "Review removal of Apple" }).count(), 0);
    assert.equal(await list.getByText("Apple", { exact: true }).count(), 0);
    await finishPage(opened);
  });

  const refusedReviews = [
    ["an expiry already past", { result: { method: "google", expiresAt: inMinutes(-1) } }],
    ["another method", { result: { method: "apple", expiresAt: inMinutes(2) } }],
    ["an expiry that is not a date-time", { result: { method: "google", expiresAt: "in two minutes" } }],
    ["an extra member", { result: { method: "google", expiresAt: inMinutes(2), challengeId: "c" } }],
    ["a refusal", { error: BACKEND_TEXT }],
  ];
  for (const [name, answer] of refusedReviews) {
    test(`a review with ${name} is refused and nothing is removed`, async () => {
      const { opened, page, panel } = await openRemoval({ review_desktop_sign_in_method_removal: answer });
      await panel.getByRole("button", { name: "Review removal of Google" }).click();
      await panel
        .getByText("Removal could not be prepared. Keep this method until this device's access can be verified.")
        .waitFor();
      assert.equal(await panel.getByRole("button", { name: /^Confirm removal/ }).count(), 0);
      assert.equal(await panel.getByRole("button", { name: "Close" }).count(), 1);
      assert.equal(await page.getByText("secret detail", { exact: false }).count(), 0);
      assert.equal((await styleOf(page, '[data-testid="removal-status"]', ["color"])).color, ERROR_RED);
      assert.equal((await callsOf(page, "confirm_desktop_sign_in_method_removal")).length, 0);
      await finishPage(opened);
    });
  }

  test("a refused confirmation says so and drops the review", async () => {
    const { opened, panel } = await openRemoval({
      review_desktop_sign_in_method_removal: { result: { method: "google", expiresAt: inMinutes(2) } },
      confirm_desktop_sign_in_method_removal: { error: BACKEND_TEXT },
    });
    await panel.getByRole("button", { name: "Review removal of Google" }).click();
    await panel.getByRole("button", { name: "Confirm removal of Google" }).click();
    await panel
      .getByText("Removal was not confirmed. Refresh methods before retrying; a lost response may have completed.")
      .waitFor();
    assert.equal(await panel.getByRole("button", { name: /^Confirm removal/ }).count(), 0);
    assert.equal(await panel.getByRole("button", { name: /^Review removal of/ }).count(), 0);
    assert.equal(await panel.getByRole("button", { name: "Close" }).count(), 1);
    await finishPage(opened);
  });

  test("methods that cannot be loaded say so", async () => {
    const opened = await open(
      connectedScenario({
        desktop_sign_in_methods: [{ result: methods([google]).result }, { error: BACKEND_TEXT }],
        cancel_desktop_sign_in_method_removal: { result: null },
      }),
    );
    const { page } = opened;
    await shellReady(page);
    await page.getByRole("button", { name: "Remove a way to sign in" }).click();
    const panel = page.getByTestId("method-removal-panel");
    await panel.getByText("Methods could not be loaded. Your account has not been changed.").waitFor();
    assert.equal(await panel.getByText("No connected external methods to remove.").count(), 0);
    await finishPage(opened);
  });

  test("with no connected method there is nothing to remove", async () => {
    const opened = await open(
      connectedScenario({
        desktop_sign_in_methods: methods([email]),
        cancel_desktop_sign_in_method_removal: { result: null },
      }),
    );
    const { page } = opened;
    await shellReady(page);
    await page.getByRole("button", { name: "Remove a way to sign in" }).click();
    await page.getByTestId("method-removal-panel").getByText("No connected external methods to remove.").waitFor();
    await finishPage(opened);
  });

  test("close discards the review and hides the panel; a failed close keeps it open", async () => {
    const { opened, page, panel } = await openRemoval({
      review_desktop_sign_in_method_removal: { result: { method: "google", expiresAt: inMinutes(2) } },
      cancel_desktop_sign_in_method_removal: [{ error: BACKEND_TEXT }, { result: null }],
    });
    await panel.getByRole("button", { name: "Review removal of Google" }).click();
    const keep = panel.getByRole("button", { name: "Keep this method" });
    await keep.click();
    await panel.getByText("The review could not be closed. Try again.").waitFor();
    assert.equal(await panel.isVisible(), true);
    await keep.click();
    await panel.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Remove a way to sign in" }).waitFor();
    // Hidden by its own close, the panel sends no further cancel: none by
    // the time the close's own answer has been drawn.
    await waitForAnswer(page, "cancel_desktop_sign_in_method_removal", 2);
    assert.equal((await callsOf(page, "cancel_desktop_sign_in_method_removal")).length, 2);
    assert.equal((await callsOf(page, "confirm_desktop_sign_in_method_removal")).length, 0);
    await finishPage(opened);
  });

  test("leaving the screen discards a prepared removal", async () => {
    const { opened, page, panel } = await openRemoval({
      review_desktop_sign_in_method_removal: { result: { method: "google", expiresAt: inMinutes(2) } },
    });
    await panel.getByRole("button", { name: "Review removal of Google" }).click();
    await panel.getByRole("heading", { name: "Remove Google?" }).waitFor();
    assert.equal((await callsOf(page, "cancel_desktop_sign_in_method_removal")).length, 0);
    // The account is no longer connected: the gate replaces the shell.
    await page.evaluate(() => {
      window.__fakeBridge.answer("desktop_connection_status", {
        result: { state: "link_required", accountLabel: "No account connected", accountPosture: "disconnected" },
      });
    });
    await page.evaluate((event) => window.__fakeBridge.emit(event), EVENT);
    await page.getByTestId("quillmarsh-account-gate").waitFor();
    await waitForCall(page, "cancel_desktop_sign_in_method_removal");
    assert.deepEqual((await callsOf(page, "cancel_desktop_sign_in_method_removal"))[0].args, {});
    await finishPage(opened);
  });
});
