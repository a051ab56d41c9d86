// The frame carrier's QR codes read back as a camera would: each code is
// rendered by Chromium exactly as the page shows it, captured as an image and
// decoded by zbar, and the decoded text must be the JSON text of the frame on
// show. The frames are cut the way the backend cuts a payload (800-byte
// chunks in base64url), so the full-size frames are as dense as real ones,
// and the decoded chunks must reassemble into the payload. The page's clock
// is held still so the animation is stepped exactly: a frame stays for
// 400 ms, then the next one shows, wrapping to the first.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { connectedScenario } from "../shared/scenarios.mjs";
import { launchBrowser, openPage, startAssetServer } from "./harness.mjs";

const FRAME_FORMAT = "quillmarsh-keystead-key-replication-frame-v1";
const CHUNK_BYTES = 800;
const STEP_MS = 400;

let server;
let browser;
let scratch;

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

/** The payload cut into carrier frames the way the backend cuts it. */
function carrierFrames(payload, transferId, payloadKind) {
  const frameCount = Math.ceil(payload.length / CHUNK_BYTES);
  return Array.from({ length: frameCount }, (_, i) => {
    const chunk = payload.subarray(i * CHUNK_BYTES, (i + 1) * CHUNK_BYTES);
    return {
      format: FRAME_FORMAT,
      transferId,
      payloadKind,
      sequenceIndex: i,
      frameCount,
      payloadByteLength: payload.length,
      payloadSha256: sha256(payload),
      chunkSha256: sha256(chunk),
      chunk: chunk.toString("base64url"),
    };
  });
}

let captures = 0;

/** Every QR code zbar finds in the PNG image, as text. */
function decodeQrImage(png) {
  const file = join(scratch, `code-${captures++}.png`);
  writeFileSync(file, png);
  let out;
  try {
    out = execFileSync("zbarimg", ["--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", "-Sbinary", file], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "pipe"],
    });
  } catch (error) {
    // zbarimg exits with 4 when the image holds no code it can read.
    if (error.status === 4) return [];
    throw error;
  }
  return out.split("\n").filter((line) => line !== "");
}

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), "quillmarsh-test-qr-"));
  server = await startAssetServer();
  // A browser of its own: the clock is held for the whole browser context.
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

describe("frame carrier QR images", () => {
  test("each shown code decodes to its frame, steps every 400 ms and wraps", async () => {
    // Two full chunks and a short last one.
    const payload = randomBytes(2 * CHUNK_BYTES + 337);
    const frames = carrierFrames(payload, "kri_0123456789abcdef", "invitation");
    assert.equal(frames.length, 3);

    const start = new Date("2026-12-17T12:00:00Z");
    await browser.context.clock.install({ time: start });
    const { page, problems } = await openPage(
      browser,
      server,
      connectedScenario({
        portable_key_begin_receive_transfer: {
          result: {
            invitationId: "kri_0123456789abcdef",
            invitationFrames: frames,
            comparisonCode: "042137",
            expiresAt: "2026-12-17T12:05:00.000Z",
          },
        },
      }),
    );
    await page.getByTestId("quillmarsh-product-shell").waitFor();
    // From here on no time passes in the page unless the test moves it.
    await page.clock.pauseAt(new Date(start.getTime() + 60_000));
    await page.getByTestId("device-transfer").getByRole("button", { name: "Begin receiving keys" }).click();
    const carrier = page.getByTestId("frame-carrier");
    // The fake bridge answers on a zero-delay timer.
    while (!(await carrier.isVisible())) await page.clock.runFor(1);
    assert.equal(await carrier.getAttribute("data-playing"), "true");

    const code = carrier.locator("svg.carrier-qr");
    const shownFrame = async () => {
      const index = Number(await carrier.getAttribute("data-frame-index"));
      const decoded = decodeQrImage(await code.screenshot());
      assert.equal(decoded.length, 1, `frame ${index + 1}: one readable code in the image`);
      return { index, text: decoded[0] };
    };

    const chunks = [];
    for (const expected of [0, 1, 2, 0]) {
      const shown = await shownFrame();
      assert.equal(shown.index, expected);
      assert.equal(shown.text, JSON.stringify(frames[expected]), `frame ${expected + 1} decodes to its JSON text`);
      const frame = JSON.parse(shown.text);
      chunks[frame.sequenceIndex] = Buffer.from(frame.chunk, "base64url");

      // Still the same frame just before the step, the next one at it.
      await page.clock.runFor(STEP_MS - 1);
      assert.equal(Number(await carrier.getAttribute("data-frame-index")), expected);
      await page.clock.runFor(1);
    }
    const joined = Buffer.concat(chunks);
    assert.equal(sha256(joined), frames[0].payloadSha256, "the decoded chunks rebuild the payload");
    assert.deepEqual(joined, payload);

    // A paused carrier keeps its frame, and the code still reads.
    await carrier.getByRole("button", { name: "Pause frames" }).click();
    await page.clock.runFor(5 * STEP_MS);
    const held = await shownFrame();
    assert.equal(held.text, JSON.stringify(frames[held.index]));
    assert.equal(Number(await carrier.getAttribute("data-frame-index")), held.index);

    await page.close();
    assert.deepEqual(problems, [], "the page reported errors");
  });
});
