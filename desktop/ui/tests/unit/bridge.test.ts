import { describe, expect, it } from "vitest";
import { BRIDGE_GLOBAL, errorText, hostBridge, subscribe, type QuillmarshBridge } from "../../src/bridge";

const complete = { invoke: async () => null, listen: async () => 1, unlisten: () => undefined };

describe("the host bridge", () => {
  it.each([
    ["present", { [BRIDGE_GLOBAL]: complete }, true],
    ["absent", {}, false],
    ["without unlisten", { [BRIDGE_GLOBAL]: { invoke: complete.invoke, listen: complete.listen } }, false],
    ["not an object", { [BRIDGE_GLOBAL]: "bridge" }, false],
  ])("is %s", (_, scope, found) => {
    expect(hostBridge(scope) !== null).toBe(found);
  });

  it.each([
    ["Backend sentence.", "Backend sentence."],
    [new Error("Raised in the page"), "Raised in the page"],
    [{ message: "Shaped like an error" }, "Shaped like an error"],
    [42, "42"],
  ])("shows %j as %j", (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});

function recordingBridge() {
  const active = new Map<number, () => void>();
  let next = 1;
  let resolveListen: (() => void) | null = null;
  const bridge: QuillmarshBridge = {
    invoke: async () => null,
    listen: (_event, handler) =>
      new Promise((resolve) => {
        const id = next++;
        active.set(id, () => handler(null));
        resolveListen = () => resolve(id);
      }),
    unlisten: (_event, id) => {
      active.delete(id);
    },
  };
  return { bridge, active, settle: async () => { resolveListen?.(); await Promise.resolve(); await Promise.resolve(); } };
}

describe("event subscriptions", () => {
  it("deliver until unsubscribed", async () => {
    const { bridge, active, settle } = recordingBridge();
    let deliveries = 0;
    const stop = subscribe(bridge, "e", () => deliveries++);
    await settle();
    for (const fire of active.values()) fire();
    stop();
    expect(deliveries).toBe(1);
    expect(active.size).toBe(0);
  });

  it("leave nothing behind when unsubscribed before the host answered", async () => {
    const { bridge, active, settle } = recordingBridge();
    let deliveries = 0;
    const stop = subscribe(bridge, "e", () => deliveries++);
    stop();
    for (const fire of active.values()) fire();
    await settle();
    expect(deliveries).toBe(0);
    expect(active.size).toBe(0);
  });
});
