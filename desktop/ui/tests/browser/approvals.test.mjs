// The approval sections in Chromium against the fake bridge: pending broker
// approvals (one decision per request, the request leaves only on success,
// approving needs a ready signer) and the web sign-in request (the answer
// must name the request and the state asked for). The badge counts exactly
// what these sections show.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { approval, connectedScenario, readySigner, webSignin } from "../shared/scenarios.mjs";
import {
  artifactDir,
  assertPersonTime,
  bridgeCalls,
  callsOf as commandCalls,
  finishPage,
  launchBrowser,
  openPage,
  portableKey,
  startAssetServer,
  waitForAnswer,
  waitForCall,
  waitForOpening,
} from "./harness.mjs";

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

async function badgeSettlesOn(page, count) {
  await page.waitForFunction(
    (expected) => (document.querySelector('[data-testid="pending-badge"]')?.textContent ?? "0") === expected,
    String(count),
  );
}

describe("Pending approvals", () => {
  test("shows each request and leaves it out once decided", async () => {
    const opened = await openPage(browser, server, connectedScenario({ decide_approval: { result: null } }));
    const { page } = opened;
    const section = page.getByTestId("pending-approvals");
    await section.getByText("Review requests from installed Quillmarsh apps.").waitFor();
    await badgeSettlesOn(page, 7);
    assert.equal(await section.locator(".count").textContent(), "3");
    // Drawn as the other counts are: a violet pill beside the title.
    const count = await section.locator(".count").evaluate((e) => {
      const s = getComputedStyle(e);
      return [s.backgroundColor, s.color, s.borderTopLeftRadius, s.fontWeight];
    });
    assert.deepEqual(count, ["rgb(236, 233, 253)", "rgb(75, 60, 196)", "999px", "700"]);
    const first = section.locator('[data-request="req_1"]');
    for (const text of ["Chatterly", "Sign message 1", "medium risk", "Signs one message with your identity key."]) {
      await first.getByText(text, { exact: true }).waitFor();
    }
    assert.deepEqual(await first.locator("dt").allTextContents(), ["Request", "Actor intent"]);
    assert.deepEqual(await first.locator("dd").allTextContents(), ["req_1", "intent_1"]);

    await first.getByRole("button", { name: "Reject" }).click();
    await first.waitFor({ state: "detached" });
    await section.locator('[data-request="req_2"]').getByRole("button", { name: "Approve in Keystead" }).click();
    await section.locator('[data-request="req_2"]').waitFor({ state: "detached" });
    assert.deepEqual(callsOf(await bridgeCalls(page), "decide_approval"), [
      { requestId: "req_1", decision: "rejected" },
      { requestId: "req_2", decision: "accepted" },
    ]);
    assert.equal(await section.locator(".count").textContent(), "1");
    await badgeSettlesOn(page, 5);
    await finishPage(opened);
  });

  test("an approval says beside its request that it waits for the system prompt, then what was done", async () => {
    const opened = await openPage(browser, server, connectedScenario({ decide_approval: { result: null, held: true } }));
    const { page } = opened;
    const section = page.getByTestId("pending-approvals");
    const request = section.locator('[data-request="req_2"]');
    const approve = request.getByRole("button", { name: "Approve in Keystead" });
    // Where the button stands once the opening's answers have all been drawn.
    await waitForOpening(page);
    const before = await approve.evaluate((b) => b.getBoundingClientRect().top + window.scrollY);
    await approve.click();
    const waiting = request.getByTestId("approval-waiting");
    await waiting.getByText("Waiting for protected approval… Approve or cancel in the system prompt.", { exact: true }).waitFor();
    // The sentence sits right under the button that asked, and the page
    // did not move.
    const placed = await waiting.evaluate((line) => {
      const button = line.closest(".request").querySelector("button:not(.secondary)").getBoundingClientRect();
      const box = line.getBoundingClientRect();
      return { under: box.top >= button.bottom && box.top - button.bottom < 40, scrollY: window.scrollY };
    });
    assert.equal(placed.under, true);
    assert.equal(await approve.evaluate((b) => b.getBoundingClientRect().top + window.scrollY), before);
    mkdirSync(artifactDir, { recursive: true });
    await section.screenshot({ path: join(artifactDir, "approvals-waiting.png") });
    assert.equal(await page.evaluate(() => window.__fakeBridge.release("decide_approval")), 1);
    await request.waitFor({ state: "detached" });
    await section.getByTestId("approval-done").getByText("Approved “Sign message 2” from Chatterly.", { exact: true }).waitFor();
    // The next decision takes the earlier result away.
    await page.evaluate(() => window.__fakeBridge.answer("decide_approval", { result: null }));
    await section.locator('[data-request="req_1"]').getByRole("button", { name: "Reject" }).click();
    await section.getByTestId("approval-done").getByText("Rejected “Sign message 1” from Chatterly.", { exact: true }).waitFor();
    await finishPage(opened);
  });

  test("a refused decision keeps the request and shows the sentence", async () => {
    const sentence = "Protected signing was cancelled, locked, or expired.";
    const opened = await openPage(browser, server, connectedScenario({ decide_approval: { error: sentence } }));
    const { page } = opened;
    const request = page.getByTestId("pending-approvals").locator('[data-request="req_3"]');
    await request.getByRole("button", { name: "Approve in Keystead" }).click();
    await page.getByTestId("shell-error").getByText(sentence, { exact: true }).waitFor();
    assert.equal(await request.count(), 1);
    await badgeSettlesOn(page, 7);
    await finishPage(opened);
  });

  test("approving waits for a ready signer; nothing waiting is said plainly", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        keystead_signer_status: { result: { ...readySigner, state: "binding_required", keyRef: "" } },
        pending_approvals: { result: [approval(1)] },
      }),
    );
    const request = opened.page.getByTestId("pending-approvals").locator('[data-request="req_1"]');
    await request.waitFor();
    assert.equal(await request.getByRole("button", { name: "Approve in Keystead" }).isDisabled(), true);
    assert.equal(await request.getByRole("button", { name: "Reject" }).isDisabled(), false);
    await opened.page.close();

    const empty = await openPage(browser, server, connectedScenario({ pending_approvals: { result: [] } }));
    const section = empty.page.getByTestId("pending-approvals");
    await section.getByText("Nothing waiting").waitFor();
    await section.getByText("New actor-backed requests will appear here.").waitFor();
    assert.equal(await section.locator(".count").textContent(), "0");
    await finishPage(empty);
  });

  test("a link's request shows at once, its notice beside it in view, before the key listing is answered", async () => {
    const setAside =
      "This link opens no Home operation, so Quillmarsh set it aside. Requests that wait for your approval are listed under Pending approvals.";
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        claim_home_native_operation_activation: [{ result: null }, { error: setAside }],
        pending_approvals: [{ result: [approval(1)] }, { result: [approval(1), approval(7)] }],
        // Listing the portable keys asks the person (the custody helper's
        // prompt): held until the test answers it.
        portable_key_inventory: { result: [], held: true },
      }),
    );
    const { page } = opened;
    await waitForCall(page, "portable_key_inventory");
    assert.equal(await page.evaluate(() => window.__fakeBridge.release("portable_key_inventory")), 1);
    await page.locator('[data-testid="quillmarsh-product-shell"][data-loaded="true"]').waitFor();
    const requestsBefore = (await commandCalls(page, "pending_approvals")).length;

    // The link arrives; the prompt it leads to stays unanswered.
    await page.evaluate(() => window.__fakeBridge.emit("quillmarsh://keystead-broker-activation"));
    const section = page.getByTestId("pending-approvals");
    const arrived = section.locator('[data-request="req_7"]');
    await arrived.waitFor();
    const notice = section.getByTestId("link-notice");
    await notice.getByText(setAside, { exact: true }).waitFor();
    assert.equal(await page.getByTestId("shell-status").count(), 0);
    // The listing that asks came only after the requests were read.
    const calls = (await bridgeCalls(page)).map((call) => call.command);
    const laterRequests = calls.indexOf("pending_approvals", calls.lastIndexOf("claim_home_native_operation_activation"));
    const laterListing = calls.indexOf("portable_key_inventory", laterRequests);
    assert.ok(laterRequests >= 0 && (laterListing === -1 || laterListing > laterRequests), calls.join(" "));
    assert.equal((await commandCalls(page, "pending_approvals")).length, requestsBefore + 1);
    // Beside the request, both on screen.
    const placed = await notice.evaluate((line) => {
      const box = line.getBoundingClientRect();
      const first = line.closest("section").querySelector(".request").getBoundingClientRect();
      return {
        top: box.top,
        bottom: first.bottom,
        inView: box.top >= 0 && first.bottom <= window.innerHeight,
        gap: first.top - box.bottom,
        weight: getComputedStyle(line).fontWeight,
      };
    });
    assert.equal(placed.inView, true, JSON.stringify(placed));
    assert.ok(placed.gap >= 0 && placed.gap < 80, `notice ${placed.gap}px above the request`);
    assert.equal(placed.weight, "600");
    mkdirSync(artifactDir, { recursive: true });
    await section.screenshot({ path: join(artifactDir, "approvals-link-notice.png") });

    // Answering the prompt finishes the refresh; the next action takes the
    // notice away.
    await waitForCall(page, "portable_key_inventory", 2);
    assert.equal(await page.evaluate(() => window.__fakeBridge.release("portable_key_inventory")), 1);
    await page.locator('[data-testid="quillmarsh-product-shell"][data-loaded="true"]').waitFor();
    await page.evaluate(() => window.__fakeBridge.answer("decide_approval", { result: null }));
    await arrived.getByRole("button", { name: "Reject" }).click();
    await arrived.waitFor({ state: "detached" });
    assert.equal(await notice.count(), 0);
    await finishPage(opened);
  });

  test("is styled as a card with a round-cornered app badge", async () => {
    const opened = await openPage(browser, server, connectedScenario());
    const section = opened.page.getByTestId("pending-approvals");
    await section.locator(".app-badge").first().waitFor();
    const look = await section.evaluate((element) => {
      const badge = getComputedStyle(element.querySelector(".app-badge"));
      const risk = getComputedStyle(element.querySelector(".risk-tag"));
      return {
        card: getComputedStyle(element).borderRadius,
        badge: [badge.width, badge.height, badge.borderRadius, badge.color],
        risk: risk.backgroundColor,
        row: getComputedStyle(element.querySelector(".request")).display,
      };
    });
    assert.deepEqual(look, {
      card: "14px",
      badge: ["36px", "36px", "10px", "rgb(255, 255, 255)"],
      risk: "rgb(253, 231, 181)",
      row: "flex",
    });
    await finishPage(opened);
  });
});

describe("Web sign-in request", () => {
  const TEXTS = [
    "WEB SIGN-IN",
    "Sign in to https://forum.example.org?",
    "Quillmarsh will approve one short-lived browser session for your existing account. Your Keystead key remains protected on this device.",
    "Approve only if this origin and comparison code match the browser.",
  ];

  test("approving with a confirmed answer removes the request", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        approve_native_web_signin: { result: { requestId: webSignin.requestId, state: "approved" }, held: true },
      }),
    );
    const { page } = opened;
    const section = page.getByTestId("web-signin-request");
    for (const text of TEXTS) await section.getByText(text, { exact: true }).waitFor();
    assert.deepEqual((await section.locator("dd").allTextContents()).slice(0, 2), [
      webSignin.targetOrigin,
      webSignin.displayCode,
    ]);
    // The person reads when it expires as a time of their own.
    await assertPersonTime(section.locator("dd").nth(2), webSignin.expiresAt);
    const code = await section.getByTestId("web-signin-code").evaluate((e) => getComputedStyle(e).fontSize);
    assert.equal(code, "24px");
    await badgeSettlesOn(page, 7);
    await section.getByRole("button", { name: "Approve web sign-in" }).click();
    await section.getByRole("button", { name: "Confirming…" }).waitFor();
    assert.equal(await page.evaluate(() => window.__fakeBridge.release("approve_native_web_signin")), 1);
    await section.waitFor({ state: "detached" });
    await badgeSettlesOn(page, 6);
    assert.deepEqual(callsOf(await bridgeCalls(page), "approve_native_web_signin"), [{ requestId: webSignin.requestId }]);
    await finishPage(opened);
  });

  test("the approval says what was done where the request was, moves nothing below, and goes when the next request arrives", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        approve_native_web_signin: { result: { requestId: webSignin.requestId, state: "approved" } },
        pending_native_web_signin: [{ result: webSignin }, { result: null }, { result: { ...webSignin, requestId: "nws_02", displayCode: "771204" } }],
      }),
    );
    const { page } = opened;
    const section = page.getByTestId("web-signin-request");
    await section.waitFor();
    await page.locator('[data-testid="quillmarsh-product-shell"][data-loaded="true"]').waitFor();
    const below = page.locator('[data-section="addDevice"]');
    await section.getByRole("button", { name: "Approve web sign-in" }).scrollIntoViewIfNeeded();
    const belowTop = await below.evaluate((e) => e.getBoundingClientRect().top);
    const cardHeight = await section.evaluate((e) => e.offsetHeight);
    await section.getByRole("button", { name: "Approve web sign-in" }).click();
    const done = page.getByTestId("web-signin-done");
    await done.getByText("Approved the sign-in to https://forum.example.org. The browser continues there.", { exact: true }).waitFor();
    assert.equal(await section.count(), 0, "the request went");
    assert.equal(await page.getByTestId("shell-status").count(), 0, "said in its panel, not under the header");
    // The card takes only its sentence's room, and the page scrolls by as
    // much as it gave back.
    assert.ok((await done.evaluate((e) => e.offsetHeight)) < cardHeight / 2, "the card gave back the request's room");
    assert.ok(Math.abs((await below.evaluate((e) => e.getBoundingClientRect().top)) - belowTop) < 1, "what lay below stayed");
    // A refresh of the person's own (Refresh) keeps it; the next arrival
    // makes it stale, and the request it brought takes its place.
    await page.locator(".header").getByRole("button", { name: "Refresh", exact: true }).click();
    await waitForCall(page, "pending_native_web_signin", 2);
    await page.locator('[data-testid="quillmarsh-product-shell"][data-loaded="true"]').waitFor();
    assert.equal(await done.count(), 1);
    await page.evaluate(() => window.__fakeBridge.emit("quillmarsh://keystead-broker-activation"));
    await section.getByTestId("web-signin-code").getByText("771204").waitFor();
    assert.equal(await done.count(), 0);
    await finishPage(opened);
  });

  test("at the page's top the approval keeps the request's room while the pointer is on it, its sentence at the foot", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({
        approve_native_web_signin: { result: { requestId: webSignin.requestId, state: "approved" } },
        pending_private_object_review: { result: null },
      }),
    );
    const { page } = opened;
    const section = page.getByTestId("web-signin-request");
    await page.locator('[data-testid="quillmarsh-product-shell"][data-loaded="true"]').waitFor();
    // In Apps the request is the first section: the page has nothing above
    // it to scroll back to.
    await page.locator("nav").getByText("Apps", { exact: true }).click();
    await section.waitFor();
    await page.evaluate(() => window.scrollTo(0, 0));
    const approve = section.getByRole("button", { name: "Approve web sign-in" });
    const below = page.locator('[data-section="addDevice"]');
    const belowTop = await below.evaluate((e) => e.getBoundingClientRect().top);
    const cardHeight = await section.evaluate((e) => e.offsetHeight);
    const box = await approve.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    const done = page.getByTestId("web-signin-done");
    await done.getByText("Approved the sign-in to https://forum.example.org. The browser continues there.", { exact: true }).waitFor();
    assert.equal(await done.evaluate((e) => e.offsetHeight), cardHeight);
    assert.equal(await below.evaluate((e) => e.getBoundingClientRect().top), belowTop);
    const sentence = await done.locator(".action-result").evaluate((e) => e.getBoundingClientRect().bottom);
    assert.ok(Math.abs(sentence - (box.y + box.height)) < 40, `the sentence stands where the buttons were (${sentence})`);
    // Once the pointer leaves it, the card takes only its sentence's room.
    await page.mouse.move(100, 600);
    await page.waitForFunction(
      (height) => document.querySelector('[data-testid="web-signin-done"]').offsetHeight < height / 2,
      cardHeight,
    );
    await finishPage(opened);
  });

  test("an arriving request moves nothing the person is using", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({ pending_native_web_signin: [{ result: null }, { result: webSignin }] }),
    );
    const { page } = opened;
    await page.locator('[data-testid="quillmarsh-product-shell"][data-loaded="true"]').waitFor();
    // The person types a key label, mid-screen.
    const field = page.getByTestId("portable-keys").getByLabel("Key label");
    await field.evaluate((e) => e.scrollIntoView({ block: "center" }));
    await field.fill("savings");
    const at = await field.evaluate((e) => e.getBoundingClientRect().top);
    await page.evaluate(() => window.__fakeBridge.emit("quillmarsh://keystead-broker-activation"));
    const arrived = page.getByTestId("web-signin-request");
    await arrived.waitFor();
    assert.ok((await arrived.evaluate((e) => e.offsetHeight)) > 100, "a card of its height arrived above the field");
    assert.ok(Math.abs((await field.evaluate((e) => e.getBoundingClientRect().top)) - at) < 1, "the field stayed");
    assert.equal(await field.inputValue(), "savings");
    await badgeSettlesOn(page, 7);
    await finishPage(opened);
  });

  const unconfirmed = [
    ["approve", "another request", { requestId: "nws_other", state: "approved" }],
    ["cancel", "the approved state after cancelling", { requestId: webSignin.requestId, state: "approved" }],
  ];
  for (const [action, name, answer] of unconfirmed) {
    test(`${name} is not confirmed and keeps the request`, async () => {
      const command = action === "approve" ? "approve_native_web_signin" : "reject_native_web_signin";
      const opened = await openPage(browser, server, connectedScenario({ [command]: { result: answer } }));
      const { page } = opened;
      const section = page.getByTestId("web-signin-request");
      await section
        .getByRole("button", { name: action === "approve" ? "Approve web sign-in" : "Cancel sign-in" })
        .click();
      await page.getByTestId("shell-error").getByText("Native web sign-in decision was not confirmed").waitFor();
      assert.equal(await section.count(), 1);
      await finishPage(opened);
    });
  }

  test("cancelling with a confirmed answer removes the request", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({ reject_native_web_signin: { result: { requestId: webSignin.requestId, state: "cancelled" } } }),
    );
    const section = opened.page.getByTestId("web-signin-request");
    await section.getByRole("button", { name: "Cancel sign-in" }).click();
    await section.waitFor({ state: "detached" });
    await badgeSettlesOn(opened.page, 6);
    await finishPage(opened);
  });
});

describe("what an action did", () => {
  const rejectFirst = async (page) => {
    await page.locator('[data-request="req_1"]').getByRole("button", { name: "Reject" }).click();
    const done = page.getByTestId("approval-done");
    await done.getByText("Rejected “Sign message 1” from Chatterly.", { exact: true }).waitFor();
    return done;
  };
  const createKey = async (page) => {
    const keys = page.getByTestId("portable-keys");
    await keys.getByRole("button", { name: "Generate independent key" }).click();
    const done = page.locator('[data-testid="action-result"][data-place="keys-create"]');
    await done.getByText("Created Primary identity.", { exact: true }).waitFor();
    return done;
  };
  const generateElsewhere = async (page) => {
    await page.getByTestId("portable-keys").getByRole("button", { name: "Generate independent key" }).click();
    await waitForAnswer(page, "portable_key_generate", 1);
  };
  const moveToApps = async (page) => {
    await page.locator("nav").getByText("Apps", { exact: true }).click();
    await page.locator('[data-testid="quillmarsh-product-shell"][data-view="Apps"]').waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  };
  const rows = [
    { name: "an approval's result, once the person acts in another section", result: rejectFirst, then: generateElsewhere },
    { name: "an approval's result, once the person moves to another view", result: rejectFirst, then: moveToApps },
    { name: "a key's creation, once the person moves to another view", result: createKey, then: moveToApps },
  ];
  for (const row of rows) {
    test(`goes, as the person goes on: ${row.name}`, async () => {
      const opened = await openPage(
        browser,
        server,
        connectedScenario({ decide_approval: { result: null }, portable_key_generate: { result: portableKey } }),
      );
      const { page } = opened;
      await page.locator('[data-testid="quillmarsh-product-shell"][data-loaded="true"]').waitFor();
      const done = await row.result(page);
      await row.then(page);
      assert.equal(await done.count(), 0, "the result went");
      await finishPage(opened);
    });
  }
});
