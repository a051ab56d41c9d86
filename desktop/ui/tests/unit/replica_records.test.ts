import { describe, expect, it } from "vitest";
import {
  lifetimeDays,
  pairingRequestIsValid,
  platformRefusal,
  previewIsUsable,
  readPairingAnswer,
  readPreparationStatus,
  replicaExpiry,
  shownLifecycle,
  storesAreValid,
} from "../../src/recovery/replicaRecords";

const NOW = 1_900_000_000;
const op = (c: string) => "sha256:" + c.repeat(64);
const hex = (c: string) => c.repeat(64);
const file = (c: string) => `rpcf_${c.repeat(32)}.quillmarsh-replica.json`;

describe("Replica preparation status", () => {
  const record = { operation: op("a"), localRole: "source", lifecycle: "prepared", expiresAt: NOW + 60 };

  it("accepts up to 32 distinct records of the requested role", () => {
    expect(readPreparationStatus([], "source")).toEqual([]);
    const many = Array.from({ length: 32 }, (_, i) => ({ ...record, operation: "sha256:" + i.toString(16).padStart(64, "0") }));
    expect(readPreparationStatus(many, "source")).toHaveLength(32);
  });

  it.each([
    ["a 33rd record", Array.from({ length: 33 }, (_, i) => ({ ...record, operation: "sha256:" + i.toString(16).padStart(64, "0") }))],
    ["a repeated operation", [record, { ...record }]],
    ["another role", [{ ...record, localRole: "target" }]],
    ["an unknown lifecycle", [{ ...record, lifecycle: "active" }]],
    ["an upper-case digest", [{ ...record, operation: op("A") }]],
    ["a negative expiry", [{ ...record, expiresAt: -1 }]],
    ["an expiry past the last time", [{ ...record, expiresAt: 8_640_000_000_001 }]],
    ["an extra key", [{ ...record, note: "x" }]],
    ["a missing key", [{ operation: op("a"), localRole: "source", lifecycle: "prepared" }]],
    ["an object in place of the list", record],
  ])("refuses %s", (_, answer) => {
    expect(() => readPreparationStatus(answer, "source")).toThrow("Invalid replica preparation status");
  });

  it("shows an expiry at or before now as expired", () => {
    const read = readPreparationStatus([record], "source")[0]!;
    expect(shownLifecycle(read, NOW)).toBe("Prepared only");
    expect(shownLifecycle(read, NOW + 60)).toBe("Expired");
    expect(shownLifecycle({ ...read, lifecycle: "revoked" }, NOW)).toBe("Revoked");
    expect(shownLifecycle({ ...read, lifecycle: "unknown" }, NOW)).toBe("Unknown preparation state");
  });
});

describe("Replica pairing answers", () => {
  const files = { state: "files", directory: "/home/ada/Pairing", files: [file("a"), file("b")] };

  it("reads a files answer and refuses bad name lists", () => {
    expect(readPairingAnswer(files, "list_files", null)).toEqual(files);
    for (const odd of [
      { ...files, files: [file("a"), file("a")] },
      { ...files, files: Array.from({ length: 65 }, (_, i) => `rpcf_${i.toString(16).padStart(32, "0")}.quillmarsh-replica.json`) },
      { ...files, files: [file("A")] },
      { ...files, directory: "/home/ada/../x" },
      { ...files, directory: "relative" },
      { ...files, state: "exported" },
    ]) {
      expect(() => readPairingAnswer(odd, "list_files", null)).toThrow("Invalid native replica pairing data");
    }
  });

  it("reads candidates of the scope's role and a started candidate only when fresh", () => {
    const candidate = { handle: hex("c"), state: "candidate", localRole: "target", pairingExpiresAt: NOW + 600, expired: false };
    expect(readPairingAnswer({ state: "candidates", candidates: [candidate] }, "list", "target")).toEqual({
      state: "candidates",
      candidates: [candidate],
    });
    expect(() => readPairingAnswer({ state: "candidates", candidates: [candidate] }, "list", "source")).toThrow();
    expect(() => readPairingAnswer({ state: "candidates", candidates: [candidate, candidate] }, "list", "target")).toThrow();
    expect(readPairingAnswer({ state: "started", candidate }, "begin_target", null).state).toBe("started");
    expect(() => readPairingAnswer({ state: "started", candidate: { ...candidate, expired: true } }, "begin_target", null)).toThrow();
    expect(() => readPairingAnswer({ state: "started", candidate: { ...candidate, state: "reviewing" } }, "begin_target", null)).toThrow();
  });

  const preview = {
    runtimeFamilyId: "family_1",
    runtimeNetworkLaneId: "lane_1",
    stores: ["profiles"],
    mode: "read-only-mirror",
    pairingExpiresAt: NOW + 600,
    replicaExpiresAt: NOW + 86_400,
    candidateDigest: hex("d"),
    role: "source",
    origin: "https://host-a.example.net",
  };

  it("reads a preview and judges whether it can be used", () => {
    const read = readPairingAnswer({ state: "preview", preview }, "preview_file", null);
    expect(read.state).toBe("preview");
    if (read.state !== "preview") return;
    const scope = { role: "target" as const, runtimeFamilyId: "family_1", runtimeNetworkLaneId: "lane_1" };
    expect(previewIsUsable(read.preview, scope, NOW)).toBe(true);
    expect(previewIsUsable(read.preview, { ...scope, role: "source" }, NOW)).toBe(false);
    expect(previewIsUsable(read.preview, { ...scope, runtimeNetworkLaneId: "lane_2" }, NOW)).toBe(false);
    expect(previewIsUsable(read.preview, scope, NOW + 600)).toBe(false);
    for (const odd of [
      { ...preview, replicaExpiresAt: preview.pairingExpiresAt },
      { ...preview, stores: ["profiles", "continuity_application_state"] },
      { ...preview, origin: "https://user@host-a.example.net" },
      { ...preview, origin: "http://host-a.example.net" },
      { ...preview, mode: "mirror" },
    ]) {
      expect(() => readPairingAnswer({ state: "preview", preview: odd }, "preview_file", null)).toThrow(
        "Invalid native replica pairing data",
      );
    }
  });
});

describe("Replica pairing requests", () => {
  it.each([
    ["0", null],
    ["91", null],
    ["2.5", null],
    ["07", null],
    ["1", 1],
    ["90", 90],
  ])("a lifetime of %s days gives %s", (typed, days) => {
    expect(lifetimeDays(typed)).toBe(days);
  });

  it("accepts a start only within 90 days and with its phrase", () => {
    const start = {
      action: "begin_target",
      runtimeFamilyId: "family_1",
      runtimeNetworkLaneId: "lane_1",
      stores: ["profiles"],
      replicaExpiresAt: replicaExpiry(NOW, 90),
      confirmation: "START READ-ONLY TARGET PAIRING",
    };
    expect(start.replicaExpiresAt - NOW).toBe(7_776_000);
    expect(pairingRequestIsValid(start, NOW)).toBe(true);
    expect(pairingRequestIsValid({ ...start, replicaExpiresAt: NOW + 7_776_001 }, NOW)).toBe(false);
    expect(pairingRequestIsValid({ ...start, replicaExpiresAt: NOW + 300 }, NOW)).toBe(false);
    expect(pairingRequestIsValid({ ...start, confirmation: "start read-only target pairing" }, NOW)).toBe(false);
    expect(pairingRequestIsValid({ ...start, stores: [] }, NOW)).toBe(false);
    expect(pairingRequestIsValid({ ...start, extra: 1 }, NOW)).toBe(false);
    expect(pairingRequestIsValid({ action: "list_files" }, NOW)).toBe(true);
    expect(pairingRequestIsValid({ action: "list_files", scope: {} }, NOW)).toBe(false);
    expect(pairingRequestIsValid({ action: "preview_file", fileName: "../x" }, NOW)).toBe(false);
  });

  it("keeps stores in their fixed order without repeats", () => {
    expect(storesAreValid(["profiles"])).toBe(true);
    expect(storesAreValid(["continuity_application_state", "profiles"])).toBe(true);
    expect(storesAreValid(["profiles", "continuity_application_state"])).toBe(false);
    expect(storesAreValid(["profiles", "profiles"])).toBe(false);
    expect(storesAreValid(["Profiles"])).toBe(false);
  });

  it("names only this system's fixed refusals", () => {
    expect(platformRefusal(new Error("Native replica journals are unavailable on this platform."))).toBe(
      "Native replica journals are unavailable on this platform.",
    );
    expect(platformRefusal("invalid args `request` for command `native_replica_pairing`: missing field `action`")).toBeNull();
  });
});
