// React's development build runs every effect twice under strict mode. This
// builds the UI that way and checks that the doubled effects leave one event
// subscription, one badge update per count and a correct final state.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { connectedScenario } from "../shared/scenarios.mjs";
import { bridgeCalls, launchBrowser, openPage, startAssetServer } from "./harness.mjs";

const EVENT = "quillmarsh://keystead-broker-activation";
const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");

let out;
let server;
let browser;

before(async () => {
  out = mkdtempSync(join(tmpdir(), "quillmarsh-ui-dev-"));
  execFileSync(process.execPath, ["node_modules/vite/bin/vite.js", "build", "--mode", "development", "--logLevel", "error"], {
    cwd: uiDir,
    env: { ...process.env, NODE_ENV: "development", QM_UI_OUT_DIR: out },
    stdio: "inherit",
  });
  server = await startAssetServer({}, out);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (out) rmSync(out, { recursive: true, force: true });
});

test("doubled effects leave one subscription and one badge update per count", async () => {
  const { page, problems } = await openPage(browser, server, connectedScenario());
  await page.getByTestId("pending-badge").waitFor();
  await page.waitForFunction(() => window.__fakeBridge.calls.some((call) => call.command === "desktop_sign_in_methods"));
  assert.equal(await page.evaluate((event) => window.__fakeBridge.listenerCount(event), EVENT), 1);

  await page.evaluate(() => window.__fakeBridge.answer("pending_device_account_bootstraps", { result: [] }));
  await page.evaluate((event) => window.__fakeBridge.emit(event), EVENT);
  await page.waitForFunction(() => document.querySelector('[data-testid="pending-badge"]')?.textContent === "5");

  const counts = (await bridgeCalls(page))
    .filter((call) => call.command === "set_app_badge")
    .map((call) => call.args.count);
  assert.ok(counts.includes(7));
  assert.equal(counts.at(-1), 5);
  for (let i = 1; i < counts.length; i++) assert.notEqual(counts[i], counts[i - 1]);
  assert.equal(await page.getByTestId("shell-error").count(), 0);
  await page.close();
  assert.deepEqual(problems, []);
});
