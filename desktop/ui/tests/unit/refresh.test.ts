import { describe, expect, it } from "vitest";
import { createBroker } from "../../src/adapter/broker";
import { refresh } from "../../src/shell/refresh";
import { initialShellState, shellBadgeCount, shellReducer, showsProductShell, type ShellState } from "../../src/shell/state";
import * as s from "../shared/scenarios.mjs";

type Scenario = Record<string, unknown>;

// Runs one refresh against a scenario and returns the state and the calls.
async function run(scenario: Scenario, from: ShellState = initialShellState(), superseded = () => false) {
  const bridge = s.scenarioBridge(scenario);
  let state = from;
  const frames: string[] = [];
  await refresh({
    broker: createBroker(bridge),
    apply: (patch) => {
      state = shellReducer(state, { type: "patch", patch });
    },
    nextSession: () => {
      state = shellReducer(state, { type: "nextSession" });
    },
    nextFrame: async () => {
      frames.push(state.view);
    },
    superseded,
  });
  return { state, calls: bridge.calls.map((call: { command: string }) => call.command), frames };
}

const STEP_NINE = [
  "pending_approvals",
  "pending_device_account_bootstraps",
  "keystead_signer_status",
  "portable_key_inventory",
  "portable_key_list_backup_files",
  "device_access_closure_operations",
  "security_dependency_inventory",
  "account_space_self_unlink_status",
  "account_space_partition_status",
  "list_account_space_partition_carriers",
];

describe("a refresh", () => {
  it("loads everything for a connected account, in order", async () => {
    const { state, calls } = await run(s.connectedScenario());
    expect(calls.slice(0, 7)).toEqual([
      "desktop_connection_status",
      "desktop_persona_presentation",
      "claim_direct_navigation",
      "claim_home_native_operation_activation",
      "pending_native_web_signin",
      "pending_private_object_review",
      "fresh_identity_status",
    ]);
    expect(calls.slice(7, 17).sort()).toEqual([...STEP_NINE].sort());
    expect(calls.at(-1)).toBe("desktop_sign_in_methods");
    expect(state.loaded).toBe(true);
    expect(state.sessionKey).toBe(1);
    expect(state.errorText).toBe("");
    expect(showsProductShell(state)).toBe(true);
    expect(shellBadgeCount(state)).toBe(7);
    // Read failures that must not block the page leave their record empty.
    expect(state.securityInventory).toBeNull();
  });

  it("stops after the activation reads when the account is not connected, clearing the lists", async () => {
    const before = { ...initialShellState(), approvals: [s.approval(1)], signer: s.readySigner, loaded: true };
    const { state, calls } = await run(s.disconnectedScenario(), before);
    expect(calls).not.toContain("desktop_persona_presentation");
    expect(calls.filter((c: string) => STEP_NINE.includes(c))).toEqual([]);
    expect(state.approvals).toEqual([]);
    expect(state.signer).toBeNull();
    expect(state.loaded).toBe(false);
    expect(showsProductShell(state)).toBe(false);
  });

  it("reads the choices only when an account must be chosen", async () => {
    const choice = { deviceAccountId: "da_1", label: "Work", detail: null, selected: false, defaultAccount: false };
    const scenario = s.disconnectedScenario({
      desktop_connection_status: {
        result: { state: "account_choice_required", accountLabel: "Quillmarsh Device Account", accountPosture: "disconnected" },
      },
      list_device_account_choices: { result: [choice] },
    });
    const { state, calls } = await run(scenario);
    expect(calls).toContain("list_device_account_choices");
    expect(state.deviceAccountChoices).toEqual([choice]);
    const again = await run(s.disconnectedScenario(), state);
    expect(again.calls).not.toContain("list_device_account_choices");
    expect(again.state.deviceAccountChoices).toEqual([]);
  });

  it("shows the Persona sentence on the gate and goes on when the Persona cannot be loaded", async () => {
    const { state } = await run(s.connectedScenario({ desktop_persona_presentation: { error: "Userauth is unavailable." } }));
    expect(state.persona).toBeNull();
    expect(state.personaError).toBe("Persona setup could not be loaded. Check your connection and try again.");
    expect(state.errorText).toBe("");
    expect(state.loaded).toBe(true);
    expect(showsProductShell(state)).toBe(false);
  });

  it.each([
    ["Recovery", "Native recovery opened without exposing a locator or recovery secret to the browser."],
    ["Keystead", "Native Keystead opened."],
  ])("follows a direct navigation to %s", async (view, status) => {
    const start = { ...initialShellState(), view: "Apps" as const };
    const { state } = await run(s.connectedScenario({ claim_direct_navigation: { result: view } }), start);
    expect(state.view).toBe(view);
    expect(state.statusText).toBe(status);
  });

  it("opens a Home operation's view before confirming it", async () => {
    const { state, calls, frames } = await run(
      s.connectedScenario({
        claim_home_native_operation_activation: { result: { operation: "home_unlink_review", destination: "Settings" } },
        complete_home_native_operation_activation: { result: { operation: "home_unlink_review", state: "consumed" } },
      }),
    );
    expect(frames).toEqual(["Settings"]);
    expect(calls.indexOf("complete_home_native_operation_activation")).toBe(calls.indexOf("claim_home_native_operation_activation") + 1);
    expect(state.view).toBe("Settings");
    expect(state.statusText).toBe("Account unlink review opened securely from Home.");
    expect(state.loaded).toBe(true);
  });

  it.each([
    [{ operation: "home_key_management", state: "consumed" }, "Actor did not consume the exact Home operation after it opened"],
    [{ operation: "home_unlink_review", state: "pending" }, "Native Home operation completion is invalid"],
    [{ operation: "home_unlink_review" }, "Native Home operation completion is invalid"],
  ])("fails when the completion is %j", async (completion, sentence) => {
    const { state } = await run(
      s.connectedScenario({
        claim_home_native_operation_activation: { result: { operation: "home_unlink_review", destination: "Settings" } },
        complete_home_native_operation_activation: { result: completion },
      }),
    );
    expect(state.errorText).toBe(sentence);
    expect(state.loaded).toBe(false);
  });

  it.each([
    // A link that named a signing request: the request it brought is listed
    // by this very refresh, without another, and the sentence is the
    // approvals' notice of what became of the link.
    [
      "This link opens no Home operation, so Quillmarsh set it aside. Requests that wait for your approval are listed under Pending approvals.",
      "linkNotice",
    ],
    ["This Home operation has expired or was already opened, so Quillmarsh set it aside. Start it again from Home.", "errorText"],
  ])("reads every list when the backend refuses the Home claim, then shows %j", async (sentence, where) => {
    const { state, calls } = await run(
      s.connectedScenario({ claim_home_native_operation_activation: { error: sentence } }),
    );
    expect(calls).not.toContain("complete_home_native_operation_activation");
    expect(calls.filter((c: string) => STEP_NINE.includes(c)).sort()).toEqual([...STEP_NINE].sort());
    expect(state.approvals).toHaveLength(3);
    expect(state.loaded).toBe(true);
    expect(state.errorText).toBe(where === "errorText" ? sentence : "");
    expect(state.linkNotice).toBe(where === "linkNotice" ? sentence : "");
    expect(state.statusText).toBe("");
  });

  it("resumes a fresh identity waiting after old access closed and keeps the resumed status", async () => {
    const { state, calls } = await run(
      s.connectedScenario({
        fresh_identity_status: { result: s.freshIdentity("pending", "old_access_closed") },
        resume_fresh_identity: { result: s.freshIdentity("completed", "completed") },
      }),
    );
    expect(calls.indexOf("resume_fresh_identity")).toBe(calls.indexOf("fresh_identity_status") + 1);
    expect(state.freshIdentity?.status).toBe("completed");
  });

  it("does not resume a fresh identity at another checkpoint", async () => {
    const { state, calls } = await run(
      s.connectedScenario({ fresh_identity_status: { result: s.freshIdentity("pending", "candidate_provisioned") } }),
    );
    expect(calls).not.toContain("resume_fresh_identity");
    expect(state.freshIdentity?.checkpoint).toBe("candidate_provisioned");
  });

  it("keeps the previous lists and shows the sentence when a read fails", async () => {
    const first = await run(s.connectedScenario());
    const sentence = "Keystead signer status could not be read.";
    const { state } = await run(s.connectedScenario({ keystead_signer_status: { error: sentence } }), first.state);
    expect(state.errorText).toBe(sentence);
    expect(state.approvals).toHaveLength(3);
    expect(state.loaded).toBe(false);
    expect(state.sessionKey).toBe(2);
  });

  it("treats a malformed answer as a failure with the record's sentence", async () => {
    const { state } = await run(
      s.connectedScenario({ pending_approvals: { result: [{ ...s.approval(1), privateKey: "L1" }] } }),
    );
    expect(state.errorText).toBe("Native pending approvals response is invalid");
    expect(state.approvals).toEqual([]);
  });

  it("leaves sign-in methods empty when they cannot be read", async () => {
    const { state } = await run(s.connectedScenario({ desktop_sign_in_methods: { error: "Userauth is unavailable." } }));
    expect(state.signInMethods).toBeNull();
    expect(state.errorText).toBe("");
    expect(state.loaded).toBe(true);
  });

  // Until the refresh has read the sign-in methods, or stopped, no methods
  // is not a failure to verify them (the shell may already be showing).
  it.each([
    ["read", s.connectedScenario()],
    ["refused", s.connectedScenario({ desktop_sign_in_methods: { error: "Userauth is unavailable." } })],
    ["not reached after an earlier read failed", s.connectedScenario({ keystead_signer_status: { error: "signer" } })],
    ["not asked without a connection", s.disconnectedScenario()],
  ])("holds the sign-in methods pending from the start until they are %s", async (_name, scenario) => {
    const bridge = s.scenarioBridge(scenario);
    let state = initialShellState();
    const pending: boolean[] = [];
    let pendingWhenAsked: boolean | null = null;
    const broker = createBroker(bridge);
    await refresh({
      broker: {
        ...broker,
        signInMethods: () => {
          pendingWhenAsked = state.signInMethodsPending;
          return broker.signInMethods();
        },
      },
      apply: (patch) => {
        state = shellReducer(state, { type: "patch", patch });
        pending.push(state.signInMethodsPending);
      },
      nextSession: () => undefined,
      nextFrame: async () => undefined,
      superseded: () => false,
    });
    expect(pending[0]).toBe(true);
    expect(state.signInMethodsPending).toBe(false);
    if (bridge.calls.some((call: { command: string }) => call.command === "desktop_sign_in_methods")) {
      expect(pendingWhenAsked).toBe(true);
    }
  });

  it("changes nothing more once a newer refresh has started", async () => {
    let stale = false;
    const bridge = s.scenarioBridge(s.connectedScenario());
    let state = initialShellState();
    const applied: string[] = [];
    await refresh({
      broker: createBroker(bridge),
      apply: (patch) => {
        applied.push(...Object.keys(patch));
        state = shellReducer(state, { type: "patch", patch });
        if ("connection" in patch) stale = true;
      },
      nextSession: () => undefined,
      nextFrame: async () => undefined,
      superseded: () => stale,
    });
    expect(applied).toEqual(["loaded", "errorText", "signInMethodsPending", "linkNotice", "connection"]);
    expect(state.errorText).toBe("");
    expect(bridge.calls.map((c: { command: string }) => c.command)).toEqual([
      "desktop_connection_status",
      "desktop_persona_presentation",
    ]);
  });
});
