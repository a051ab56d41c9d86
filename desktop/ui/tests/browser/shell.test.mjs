// The built UI in Debian's Chromium, served with its real content security
// policy, talking to a fake desktop bridge.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { refusal } from "../shared/backend-commands.mjs";
import { connected, connectedScenario, disconnectedScenario } from "../shared/scenarios.mjs";
import {
  artifactDir,
  bridgeCalls,
  launchBrowser,
  openPage,
  startAssetServer,
  waitForAnswer,
  waitForCall,
} from "./harness.mjs";

const EVENT = "quillmarsh://keystead-broker-activation";

// A page with an inline script, served under the same policy as the UI.
// Inline style attributes stay allowed: the page sets many.
const INLINE_PROBE = `<!doctype html><html><head><meta charset="utf-8"></head><body>
<p id="styled" style="color: rgb(1, 2, 3)">styled</p>
<script>window.inlineScriptRan = true;</script></body></html>`;

let server;
let browser;
// Every call any page made, checked against the backend's table at the end.
const allCalls = [];

async function finish(opened) {
  if (opened.scenario !== false) allCalls.push(...(await bridgeCalls(opened.page)));
  await opened.page.close();
  assert.deepEqual(opened.problems, [], "the page reported errors");
}

async function open(scenario) {
  const opened = await openPage(browser, server, scenario);
  opened.scenario = scenario === null ? false : true;
  return opened;
}

before(async () => {
  server = await startAssetServer({ "/inline-probe.html": INLINE_PROBE });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe("outside the native host", () => {
  test("shows the account gate for a computer without an account", async () => {
    const opened = await open(null);
    const gate = opened.page.getByTestId("quillmarsh-account-gate");
    await gate.waitFor();
    await opened.page.waitForSelector('[data-connection-state="device_native_start_available"]');
    assert.equal(await gate.getAttribute("data-account-label"), "No account connected");
    // The style sheet and both images load from the own origin under the policy.
    const look = await opened.page.evaluate(() => ({
      display: getComputedStyle(document.querySelector(".account-gate")).display,
      images: [...document.images].map((image) => image.complete && image.naturalWidth > 0),
    }));
    assert.equal(look.display, "grid");
    assert.deepEqual(look.images, [true, true]);
    mkdirSync(artifactDir, { recursive: true });
    await opened.page.screenshot({ path: join(artifactDir, "gate-960x640.png") });
    await finish(opened);
  });
});

describe("inside the native host", () => {
  test("wraps a long account label between words and keeps the identity badge round", async () => {
    const label = "Unified Quillmarsh household account for everyone at home";
    const opened = await open(
      connectedScenario({
        desktop_connection_status: { result: { ...connected, accountLabel: label } },
        keystead_signer_status: { error: "Native Keystead signer is unavailable" },
      }),
    );
    const { page } = opened;
    await page.waitForFunction((text) => document.querySelector(".identity-id")?.textContent === text, label);
    const look = await page.evaluate(() => {
      const id = document.querySelector(".identity-id");
      const text = id.firstChild;
      let at = 0;
      const pieces = text.data.split(" ").map((word) => {
        const range = document.createRange();
        range.setStart(text, at);
        range.setEnd(text, at + word.length);
        at += word.length + 1;
        return range.getClientRects().length;
      });
      const badge = document.querySelector(".identity-badge").getBoundingClientRect();
      return { pieces, badge: [badge.width, badge.height], lines: id.getClientRects().length };
    });
    // Every word stays on one line; the badge keeps its 34 x 34 circle.
    assert.deepEqual(look.pieces, look.pieces.map(() => 1));
    assert.deepEqual(look.badge, [34, 34]);
    await finish(opened);
  });

  test("renders the shell with its navigation, badge and Keystead tasks", async () => {
    const opened = await open(connectedScenario());
    const { page } = opened;
    await page.getByTestId("quillmarsh-product-shell").waitFor();
    const badge = page.getByTestId("pending-badge");
    await badge.waitFor();
    // The lists of a refresh arrive one by one, so the count settles on its total.
    await page.waitForFunction(() => document.querySelector('[data-testid="pending-badge"]')?.textContent === "7");
    assert.equal(await badge.textContent(), "7");
    assert.equal(await badge.getAttribute("aria-label"), "7 pending actions");
    const entries = await page.locator("nav .nav-label").allTextContents();
    assert.deepEqual(entries, ["Home", "Keystead", "Activity", "Apps", "Recovery", "Settings"]);
    assert.equal(await page.locator('nav [aria-current="page"] .nav-label').textContent(), "Keystead");
    // The identity comes with its own answer, after the badge's lists.
    await page.locator(".identity-id").getByText("da_7f3c2e91", { exact: true }).waitFor();
    await page.getByText("Where would you like to go?").waitFor();

    await waitForCall(page, "set_app_badge");
    const badgeCalls = (await bridgeCalls(page)).filter((call) => call.command === "set_app_badge");
    assert.deepEqual(badgeCalls.at(-1).args, { count: 7 });

    mkdirSync(artifactDir, { recursive: true });
    await page.screenshot({ path: join(artifactDir, "shell-960x640.png") });

    // Navigation by destination: the tasks leave Keystead for Recovery.
    await page.getByRole("button", { name: "Backup and recovery · Recovery" }).click();
    assert.equal(await page.locator('nav [aria-current="page"] .nav-label').textContent(), "Recovery");
    assert.equal(await page.getByText("Where would you like to go?").count(), 0);

    // "Refresh" rereads everything and keeps the selected view.
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await waitForCall(page, "desktop_connection_status", 2);
    await waitForCall(page, "desktop_sign_in_methods", 2);
    assert.equal(await page.locator('nav [aria-current="page"] .nav-label').textContent(), "Recovery");
    await finish(opened);
  });

  test("the header reads KEYSTEAD / Approvals in every view", async () => {
    const opened = await open(connectedScenario());
    const { page } = opened;
    await page.getByTestId("quillmarsh-product-shell").waitFor();
    const seen = [];
    for (const view of ["Home", "Keystead", "Activity", "Apps", "Recovery", "Settings"]) {
      await page.locator("nav .nav-entry", { hasText: view }).click();
      await page.waitForSelector(`[data-testid="quillmarsh-product-shell"][data-view="${view}"]`);
      seen.push(
        await page.evaluate(() => {
          const eyebrow = document.querySelector(".header .eyebrow");
          const look = getComputedStyle(eyebrow);
          return [
            eyebrow.textContent,
            document.querySelector(".header h1").textContent,
            look.color,
            look.fontWeight,
            look.textTransform,
          ].join(",");
        }),
      );
    }
    assert.deepEqual(seen, Array(6).fill("KEYSTEAD,Approvals,rgb(104, 88, 232),800,uppercase"));
    await finish(opened);
  });

  test("a broker activation rereads everything and the badge follows", async () => {
    const opened = await open(connectedScenario());
    const { page } = opened;
    await page.getByTestId("pending-badge").waitFor();
    await page.waitForFunction((event) => window.__fakeBridge.listenerCount(event) === 1, EVENT);
    await page.evaluate(() => {
      window.__fakeBridge.answer("pending_approvals", { result: [] });
      window.__fakeBridge.answer("pending_native_web_signin", { result: null });
    });
    await page.evaluate((event) => window.__fakeBridge.emit(event), EVENT);
    await page.waitForFunction(() => document.querySelector('[data-testid="pending-badge"]')?.textContent === "3");
    const calls = await bridgeCalls(page);
    assert.equal(calls.filter((call) => call.command === "desktop_connection_status").length, 2);
    assert.deepEqual(calls.filter((call) => call.command === "set_app_badge").at(-1).args, { count: 3 });
    await finish(opened);
  });

  test("a refused answer shows the backend's sentence as it stands", async () => {
    const sentence = "The Quillmarsh session expired. Sign in again to continue.";
    const opened = await open(connectedScenario({ pending_approvals: { error: sentence } }));
    const alert = opened.page.getByTestId("shell-error");
    await alert.waitFor();
    assert.equal(await alert.textContent(), sentence);
    await finish(opened);
  });

  test("a Home operation claim outside the table is refused and not completed", async () => {
    const opened = await open(
      connectedScenario({
        claim_home_native_operation_activation: {
          result: { operation: "home_backup_management", destination: "Keystead" },
        },
      }),
    );
    const alert = opened.page.getByTestId("shell-error");
    await alert.waitFor();
    assert.equal(await alert.textContent(), "Native Home operation response is invalid");
    const calls = await bridgeCalls(opened.page);
    assert.equal(calls.some((call) => call.command === "complete_home_native_operation_activation"), false);
    await finish(opened);
  });

  test("a Home operation opens its view, then is confirmed", async () => {
    const opened = await open(
      connectedScenario({
        claim_home_native_operation_activation: {
          result: { operation: "home_backup_management", destination: "Recovery" },
        },
        complete_home_native_operation_activation: {
          result: { operation: "home_backup_management", state: "consumed" },
        },
      }),
    );
    const { page } = opened;
    const status = page.getByTestId("shell-status");
    await status.waitFor();
    assert.equal(await status.textContent(), "Encrypted backup management opened securely from Home.");
    assert.equal(await page.locator('nav [aria-current="page"] .nav-label').textContent(), "Recovery");
    await waitForAnswer(page, "complete_home_native_operation_activation");
    await page.locator('[data-testid="quillmarsh-product-shell"][data-loaded="true"]').waitFor();
    assert.equal(await page.getByTestId("shell-error").count(), 0);
    await finish(opened);
  });

  test("a malformed connection answer shows its fixed sentence", async () => {
    const opened = await open(
      disconnectedScenario({
        desktop_connection_status: { result: { state: "connected", accountLabel: "x", accountPosture: "y", extra: 1 } },
      }),
    );
    const alert = opened.page.getByTestId("shell-error");
    await alert.waitFor();
    assert.equal(await alert.textContent(), "Native connection status response is invalid");
    await finish(opened);
  });
});

describe("content security policy", () => {
  test("blocks inline and injected scripts and connections to the own origin, allows inline styles", async () => {
    const probe = await browser.context.newPage();
    const violations = [];
    probe.on("console", (message) => violations.push(message.text()));
    await probe.goto(`${server.origin}/inline-probe.html`);
    assert.equal(await probe.evaluate(() => window.inlineScriptRan === true), false);
    assert.equal(await probe.evaluate(() => getComputedStyle(document.getElementById("styled")).color), "rgb(1, 2, 3)");

    const outcome = await probe.evaluate(async () => {
      const blocked = new Promise((resolveBlocked) =>
        document.addEventListener("securitypolicyviolation", (event) => resolveBlocked(event.violatedDirective), {
          once: true,
        }),
      );
      const script = document.createElement("script");
      script.textContent = "window.injectedScriptRan = true;";
      document.body.append(script);
      const directive = await blocked;
      let fetched;
      try {
        await fetch("/index.html");
        fetched = "allowed";
      } catch {
        fetched = "blocked";
      }
      return { ran: window.injectedScriptRan === true, directive, fetched };
    });
    assert.equal(outcome.ran, false);
    assert.equal(outcome.directive, "script-src-elem");
    assert.equal(outcome.fetched, "blocked");
    assert.ok(violations.some((text) => text.includes("Content Security Policy")));
    await probe.close();
  });

  test("admits the built script by its hash and the page by 'self'", async () => {
    const [scriptPath] = [...server.assets.keys()].filter((path) => path.endsWith(".js"));
    assert.ok(scriptPath.startsWith("/assets/index-"));
    assert.match(server.policy, /^default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ipc: http:\/\/ipc\.localhost; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/);
  });
});

describe("the built assets", () => {
  test("are the index page, one module script, one style sheet and two images", () => {
    const paths = [...server.assets.keys()].filter((path) => path !== "/inline-probe.html").sort();
    assert.equal(paths.length, 5);
    assert.equal(paths.filter((path) => /^\/assets\/index-[\w-]+\.js$/.test(path)).length, 1);
    assert.equal(paths.filter((path) => /^\/assets\/index-[\w-]+\.css$/.test(path)).length, 1);
    assert.equal(paths.filter((path) => /^\/assets\/app-icon-[\w-]+\.svg$/.test(path)).length, 1);
    assert.equal(paths.filter((path) => /^\/assets\/web-hero-[\w-]+\.svg$/.test(path)).length, 1);
    assert.ok(paths.includes("/index.html"));
  });

  test("the index page loads them by their hashed names and carries no inline script", () => {
    const html = server.assets.get("/index.html").toString("utf8");
    const script = [...server.assets.keys()].find((path) => path.endsWith(".js"));
    const style = [...server.assets.keys()].find((path) => path.endsWith(".css"));
    assert.match(html, new RegExp(`<script type="module" crossorigin src="${script}"></script>`));
    assert.match(html, new RegExp(`<link rel="stylesheet" crossorigin href="${style}">`));
    assert.match(html, /<div id="root"><\/div>/);
    assert.equal(html.match(/<script/g).length, 1);
  });
});

describe("the calls the page made", () => {
  test("every call names a backend command with arguments it accepts", () => {
    assert.ok(allCalls.length > 0);
    const refused = allCalls
      .map((call) => ({ call, reason: refusal(call.command, call.args) }))
      .filter(({ reason }) => reason !== null);
    assert.deepEqual(refused, []);
  });
});
