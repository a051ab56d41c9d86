// A website's sign-in request that arrives while the person is elsewhere on
// the page, in Chromium against the fake bridge: it is announced in a line
// over the page, in view, and nothing the person is typing in moves; the
// line's "Show request" brings the card into view. A request that arrives
// in view needs no such line.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { connectedScenario, webSignin } from "../shared/scenarios.mjs";
import { finishPage, launchBrowser, openPage, startAssetServer } from "./harness.mjs";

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

const inView = (element) => {
  const box = element.getBoundingClientRect();
  return box.top >= 0 && box.bottom <= window.innerHeight && box.left >= 0 && box.right <= window.innerWidth;
};

// Two frames: the page's effects of the last change have run.
const settled = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

describe("an arriving web sign-in", () => {
  const rows = [
    { name: "while the person types mid-page, at the window's size", width: 1280, height: 800, typing: true },
    { name: "while the person types mid-page, in a small window", width: 960, height: 640, typing: true },
  ];
  for (const row of rows) {
    test(`is announced in view without moving the field ${row.name}`, async () => {
      const opened = await openPage(
        browser,
        server,
        connectedScenario({ pending_native_web_signin: [{ result: null }, { result: webSignin }] }),
      );
      const { page } = opened;
      await page.setViewportSize({ width: row.width, height: row.height });
      await page.locator('[data-testid="quillmarsh-product-shell"][data-loaded="true"]').waitFor();
      const field = page.getByTestId("portable-keys").getByLabel("Key label");
      await field.evaluate((e) => e.scrollIntoView({ block: "center" }));
      await field.fill("savings");
      const at = await field.evaluate((e) => e.getBoundingClientRect().top);
      await page.evaluate(() => window.__fakeBridge.emit("quillmarsh://keystead-broker-activation"));
      const notice = page.getByTestId("web-signin-arrival");
      await notice.waitFor();
      assert.match(await notice.textContent(), new RegExp(`A website asks to sign in: ${webSignin.targetOrigin}`));
      assert.equal(await notice.evaluate(inView), true, "the announcement stands in view");
      assert.equal(await notice.evaluate((e) => getComputedStyle(e).position), "fixed", "it takes no room in the page");
      assert.ok(Math.abs((await field.evaluate((e) => e.getBoundingClientRect().top)) - at) < 1, "the field stayed");
      assert.equal(await field.evaluate((e) => document.activeElement === e), true, "the field keeps the focus");
      assert.equal(await field.inputValue(), "savings");
      // The announcement covers nothing of the field.
      const [noticeBox, fieldBox] = [await notice.boundingBox(), await field.boundingBox()];
      assert.ok(noticeBox.y + noticeBox.height <= fieldBox.y || fieldBox.y + fieldBox.height <= noticeBox.y);

      await notice.getByRole("button", { name: "Show request" }).click();
      await notice.waitFor({ state: "detached" });
      const card = page.getByTestId("web-signin-request");
      await page.waitForFunction(() => {
        const box = document.querySelector('[data-testid="web-signin-request"]')?.getBoundingClientRect();
        return box !== undefined && box.top >= 0 && box.top < window.innerHeight;
      });
      assert.ok((await card.evaluate((e) => e.getBoundingClientRect().top)) >= 0, "the card's top is in view");
      await finishPage(opened);
    });
  }

  test("that arrives in view is not announced again", async () => {
    const opened = await openPage(
      browser,
      server,
      connectedScenario({ pending_native_web_signin: [{ result: null }, { result: webSignin }] }),
    );
    const { page } = opened;
    await page.setViewportSize({ width: 1280, height: 1400 });
    await page.locator('[data-testid="quillmarsh-product-shell"][data-loaded="true"]').waitFor();
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.evaluate(() => window.__fakeBridge.emit("quillmarsh://keystead-broker-activation"));
    const card = page.getByTestId("web-signin-request");
    await card.waitFor();
    await settled(page);
    assert.equal(await card.evaluate(inView), true);
    assert.equal(await page.getByTestId("web-signin-arrival").count(), 0);
    await finishPage(opened);
  });
});
