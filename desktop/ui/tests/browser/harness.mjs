// What the browser tests share: a loopback server that answers from the built
// assets the way the desktop's asset table does (exact paths, the page under
// the content security policy), Debian's Chromium driven by playwright-core,
// and a fake desktop bridge with a scenario table and a call log.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, extname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { refusal } from "../shared/backend-commands.mjs";
import { connectedScenario } from "../shared/scenarios.mjs";

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const distDir = resolve(process.env.QM_UI_DIST_DIR ?? join(uiDir, "dist"));
export const artifactDir = resolve(process.env.QM_UI_ARTIFACT_DIR ?? join(uiDir, "test-artifacts"));
export const chromiumPath = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";

const MEDIA_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/** Every file of the build under its path on the application origin. */
export function loadAssets(root = distDir) {
  const assets = new Map();
  const walk = (folder) => {
    for (const name of readdirSync(folder)) {
      const full = join(folder, name);
      if (statSync(full).isDirectory()) walk(full);
      else assets.set("/" + relative(root, full).split(sep).join("/"), readFileSync(full));
    }
  };
  walk(root);
  return assets;
}

/** The policy source that admits one script file: its SHA-256 in base64. */
export function scriptHashSource(bytes) {
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

/**
 * The page's content security policy: the three fixed directives, plus the
 * hash of every script file of the build, added as the desktop host does.
 */
export function contentSecurityPolicy(assets) {
  const hashes = [...assets]
    .filter(([path]) => path.endsWith(".js"))
    .map(([, bytes]) => scriptHashSource(bytes));
  return [
    "default-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "connect-src ipc: http://ipc.localhost",
    ["script-src 'self'", ...hashes].join(" "),
  ].join("; ");
}

/** Serves the assets on 127.0.0.1; extra pages may be added for probes. */
export async function startAssetServer(extraPages = {}, root = distDir) {
  const assets = loadAssets(root);
  for (const [path, body] of Object.entries(extraPages)) assets.set(path, Buffer.from(body));
  const policy = contentSecurityPolicy(assets);
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
    const key = path === "/" ? "/index.html" : path;
    const body = request.method === "GET" ? assets.get(key) : undefined;
    if (body === undefined) {
      response.writeHead(404, { "content-type": "text/plain" }).end("not found");
      return;
    }
    const type = MEDIA_TYPES[extname(key)] ?? "application/octet-stream";
    const headers = { "content-type": type, "cache-control": "no-store" };
    if (key.endsWith(".html")) headers["content-security-policy"] = policy;
    response.writeHead(200, headers).end(body);
  });
  await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    policy,
    assets,
    close: () => new Promise((done) => server.close(done)),
  };
}

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * Debian's Chromium with a fresh profile folder, removed on close. Chromium
 * keeps its single-instance socket in its temporary folder, and stops when
 * that socket's path passes a socket address's 107 bytes: the profile and
 * its temporary folder lie in a short private folder of their own under
 * /tmp, whatever the length of the person's TMPDIR.
 */
export async function launchBrowser() {
  const own = mkdtempSync("/tmp/qm-ui-");
  const profile = join(own, "profile");
  const temporary = join(own, "tmp");
  mkdirSync(profile);
  mkdirSync(temporary);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: CHROMIUM_FLAGS,
    env: { ...process.env, TMPDIR: temporary },
    viewport: { width: 960, height: 640 },
    deviceScaleFactor: 1,
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(own, { recursive: true, force: true });
    },
  };
}

/**
 * Every answer of the fake bridge comes this many milliseconds later
 * (QM_UI_ANSWER_DELAY_MS, 0 by default). A test that waits, after an action,
 * for a state the page already showed before it reads the old state under a
 * delay and fails: a run with a delay finds such waits, which a loaded
 * machine otherwise shows only now and then.
 */
export const answerDelayMs = Number(process.env.QM_UI_ANSWER_DELAY_MS ?? 0);

/**
 * Runs in the page before its scripts: installs a bridge that answers each
 * command from the scenario table and logs every call, and every answer once
 * it is given. An entry is { result } or { error }, or a list of them taken
 * in turn (the last one repeats), optionally with delayMs before it is given,
 * or held: true to be given only once the test calls
 * window.__fakeBridge.release(command). A command without an entry is
 * refused like an unknown one.
 */
function installFakeBridge({ scenario, answerDelayMs }) {
  const table = { ...scenario };
  const taken = {};
  const calls = [];
  const answered = [];
  const listeners = new Map();
  const held = [];
  let nextListener = 1;
  const answer = (command) => {
    const entry = table[command];
    if (entry === undefined) return { error: `Command ${command} not found` };
    const list = Array.isArray(entry) ? entry : [entry];
    const index = Math.min(taken[command] ?? 0, list.length - 1);
    taken[command] = (taken[command] ?? 0) + 1;
    return list[index];
  };
  const bridge = {
    invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      const reply = answer(command);
      return new Promise((resolvePromise, rejectPromise) => {
        const give = () => {
          answered.push(command);
          if ("error" in reply) rejectPromise(reply.error);
          else resolvePromise(JSON.parse(JSON.stringify(reply.result)));
        };
        const later = answerDelayMs > 0 ? () => setTimeout(give, answerDelayMs) : give;
        if (reply.held === true) held.push({ command, give: later });
        else setTimeout(later, reply.delayMs ?? 0);
      });
    },
    listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten(_event, id) {
      listeners.delete(id);
    },
  };
  Object.defineProperty(window, "__QUILLMARSH_BRIDGE__", { value: Object.freeze(bridge) });
  Object.defineProperty(window, "__fakeBridge", {
    value: {
      calls,
      answered,
      emit(event) {
        for (const listener of listeners.values()) if (listener.event === event) listener.handler(null);
      },
      listenerCount(event) {
        return [...listeners.values()].filter((listener) => listener.event === event).length;
      },
      answer(command, entry) {
        table[command] = entry;
        taken[command] = 0;
      },
      // Gives the held answers of `command` (see above); how many there were.
      release(command) {
        const waiting = held.filter((call) => call.command === command);
        for (const call of waiting) {
          held.splice(held.indexOf(call), 1);
          call.give();
        }
        return waiting.length;
      },
    },
  });
}

/** A new page; with a scenario it runs inside the fake native host. */
export async function openPage(browser, server, scenario = null) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    // Failed loads are reported below with their address.
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
      problems.push(`console: ${message.text()}`);
    }
  });
  page.on("response", (response) => {
    // Chromium asks for a favicon on its own; the page links none.
    const path = new URL(response.url()).pathname;
    if (response.status() >= 400 && path !== "/favicon.ico") problems.push(`${response.status()} ${path}`);
  });
  if (scenario !== null) await page.addInitScript(installFakeBridge, { scenario, answerDelayMs });
  await page.goto(`${server.origin}/`);
  return { page, problems };
}

export async function bridgeCalls(page) {
  return page.evaluate(() => window.__fakeBridge.calls);
}

/** Waits until the page has called `command` at least `times` times. */
export async function waitForCall(page, command, times = 1) {
  await page.waitForFunction(
    ([name, count]) => window.__fakeBridge.calls.filter((call) => call.command === name).length >= count,
    [command, times],
  );
}

/**
 * Waits until the bridge has given `times` answers of `command`, and the page
 * has run what it queued on that answer (a task, then a frame drawn): what a
 * step's own call brings, where the page may already show the state that
 * answer brings (a second refusal after a first), or where the point is that
 * the answer changes nothing.
 */
export async function waitForAnswer(page, command, times = 1) {
  await page.waitForFunction(
    ([name, count]) => window.__fakeBridge.answered.filter((given) => given === name).length >= count,
    [command, times],
  );
  await page.evaluate(
    () => new Promise((settled) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => settled())), 0)),
  );
}

/**
 * Waits until the opening's own reads have been answered and drawn: the
 * connected shell's refresh reads the sign-in methods last. A test that
 * reads where something stands, types or acts before then races the
 * opening's answers, which may still replace what it read or did.
 */
export async function waitForOpening(page) {
  await waitForAnswer(page, "desktop_sign_in_methods", 1);
}

/** How many answers of `command` the bridge has given so far. */
export async function answerCount(page, command) {
  return page.evaluate((name) => window.__fakeBridge.answered.filter((given) => given === name).length, command);
}

/** The calls the page made of `command`, in order. */
export async function callsOf(page, command) {
  return (await bridgeCalls(page)).filter((call) => call.command === command);
}

/** How many times the page called `command`. */
export async function callCount(page, command) {
  return (await callsOf(page, command)).length;
}

// One active portable key as the backend lists it, for the tests whose
// scenario needs a key to show (and to remove).
export const portableKey = {
  keyRef: "pk_key1",
  publicKeyCompressed: `02${"1".repeat(64)}`,
  address: null,
  label: "Key 1",
  keyClass: "principal_authority",
  network: "testnet",
  source: "generated",
  status: "active",
  createdAt: "2026-12-16T20:00:00Z",
};

/** The connected shell, once it is there; `overrides` change its scenario. */
export async function openShell(browser, server, overrides) {
  const opened = await openPage(browser, server, connectedScenario(overrides));
  await opened.page.getByTestId("quillmarsh-product-shell").waitFor();
  return opened;
}

/**
 * The connected shell opened on the Recovery view, once the panel named by
 * `testId` is there.
 */
export async function openRecoveryView(browser, server, overrides, testId) {
  const opened = await openShell(browser, server, overrides);
  await opened.page.locator("nav").getByText("Recovery", { exact: true }).click();
  await opened.page.getByTestId(testId).waitFor();
  return opened;
}

/**
 * Every call the page made must be one the backend's table accepts; then the
 * page closes, and it must not have reported an error.
 */
export async function finishPage(opened) {
  for (const call of await bridgeCalls(opened.page)) {
    assert.equal(refusal(call.command, call.args), null, `${call.command} ${JSON.stringify(call.args)}`);
  }
  await opened.page.close();
  assert.deepEqual(opened.problems, [], "the page reported errors");
}

/**
 * The time under `locator` reads as a person's (its date and time of day,
 * the zone named), not as the machine's RFC 3339 text, which it keeps in its
 * datetime attribute.
 */
export async function assertPersonTime(locator, machine) {
  const shown = await locator.locator("time").evaluate((e) => ({ machine: e.dateTime, text: e.textContent }));
  assert.equal(shown.machine, machine);
  assert.doesNotMatch(shown.text, /\d{4}-\d\d-\d\dT|\d\dZ\b/, `"${shown.text}" reads as the machine's text`);
  assert.match(shown.text, new RegExp(machine.slice(0, 4)), `"${shown.text}" names the year`);
  assert.match(shown.text, /UTC|GMT/, `"${shown.text}" names its time zone`);
}
