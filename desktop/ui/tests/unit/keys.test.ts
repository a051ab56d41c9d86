// The new-key request the portable keys form builds from its fields.

import { describe, expect, test } from "vitest";
import { keyRequest } from "../../src/keys/PortableKeysSection";

describe("new-key request", () => {
  test.each([
    ["identity", { keyType: "signin", category: "signin", role: "identity" }],
    ["transaction", { keyType: "transaction", category: "onchain", role: "transactional" }],
    ["payment", { keyType: "payment", category: "payments", role: "payment" }],
  ])("purpose %s", (purpose, expected) => {
    expect(keyRequest("  Savings  ", "mainnet", purpose)).toEqual({ label: "Savings", network: "mainnet", ...expected });
  });

  test("the label is trimmed and cut at 80 characters", () => {
    expect(keyRequest(` ${"a".repeat(90)} `, "testnet", "identity").label).toBe("a".repeat(80));
    expect(keyRequest("   ", "testnet", "identity").label).toBe("");
  });
});
