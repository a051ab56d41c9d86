import { describe, expect, it } from "vitest";
import { readAnswer } from "../../src/records/check";
import {
  HOME_CLAIM_INVALID,
  HOME_COMPLETION_INVALID,
  HOME_OPERATIONS,
  readHomeClaim,
  readHomeCompletion,
} from "../../src/shell/home";

// Operation → the view it opens and the status line it sets.
const TABLE = [
  ["home_keystead_overview", "Keystead", "Keystead opened securely from Home."],
  ["home_account_review", "Apps", "Account connections opened securely from Home."],
  ["home_alignment_review", "Keystead", "Account alignment review opened securely from Home."],
  ["home_unlink_review", "Settings", "Account unlink review opened securely from Home."],
  ["home_session_revoke_review", "Settings", "Session revocation review opened securely from Home."],
  ["home_key_management", "Keystead", "Keystead key management opened securely from Home."],
  ["home_backup_management", "Recovery", "Encrypted backup management opened securely from Home."],
  ["home_restore_management", "Recovery", "Merge-only restore management opened securely from Home."],
] as const;

const claim = (value: unknown) => readAnswer(value, readHomeClaim, HOME_CLAIM_INVALID);
const completion = (value: unknown) => readAnswer(value, readHomeCompletion, HOME_COMPLETION_INVALID);

describe("Home operations", () => {
  it("are exactly the eight of the table", () => {
    expect(Object.keys(HOME_OPERATIONS).sort()).toEqual(TABLE.map(([operation]) => operation).sort());
  });

  it.each(TABLE)("%s opens %s with its status line", (operation, view, status) => {
    expect(HOME_OPERATIONS[operation]).toEqual({ view, status });
    expect(claim({ operation, destination: view })).toEqual({ operation, destination: view });
  });

  it("accepts no claim", () => {
    expect(claim(null)).toBeNull();
  });

  it.each([
    { operation: "home_key_management", destination: "Keystead", extra: true },
    { operation: "home_key_management" },
    { operation: "home_wallet_export", destination: "Keystead" },
    { operation: "home_key_management", destination: "Recovery" },
    { operation: "home_key_management", destination: "keystead" },
    { operation: 7, destination: "Keystead" },
    "home_key_management",
    [],
  ])("refuses the claim %j", (value) => {
    expect(() => claim(value)).toThrow(new Error(HOME_CLAIM_INVALID));
  });

  it.each([
    { operation: "home_key_management", state: "opened" },
    { operation: "home_key_management", state: "consumed", at: 1 },
    { operation: "home_unknown", state: "consumed" },
    null,
  ])("refuses the completion %j", (value) => {
    expect(() => completion(value)).toThrow(new Error(HOME_COMPLETION_INVALID));
  });
});
