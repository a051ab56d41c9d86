import { describe, expect, it } from "vitest";
import { runAction } from "../../src/shell/context";
import { directNavigationStatus, postureLabel, spacedWord, VIEWS, VIEW_SYMBOLS } from "../../src/shell/navigation";
import { SECTION_ORDER, visibleSections } from "../../src/shell/sections";
import { initialShellState, showsProductShell, type ShellState } from "../../src/shell/state";
import * as s from "../shared/scenarios.mjs";

const shell = (patch: Partial<ShellState>): ShellState => ({ ...initialShellState(), ...patch });

describe("navigation", () => {
  it("lists the six views in order with their symbols", () => {
    expect(VIEWS.map((view) => `${VIEW_SYMBOLS[view]} ${view}`)).toEqual([
      "⌂ Home",
      "◈ Keystead",
      "↻ Activity",
      "▦ Apps",
      "+ Recovery",
      "⚙ Settings",
    ]);
    expect(initialShellState().view).toBe("Keystead");
  });

  it.each([
    ["keystead_host_approved", "Keystead host approved"],
    ["verified_account", "Verified Quillmarsh account"],
    ["verified_on_this_computer", "Verified on this computer"],
    ["protected_on_this_computer", "Protected on this computer"],
    ["account_connected", "Account connected"],
    ["disconnected", "Account connected"],
    ["toString", "Account connected"],
  ])("labels the posture %s as %s", (posture, label) => {
    expect(postureLabel(posture)).toBe(label);
  });

  it("words direct navigations and record words", () => {
    expect(directNavigationStatus("Keystead")).toBe("Native Keystead opened.");
    expect(spacedWord("needs_intervention")).toBe("needs intervention");
  });
});

describe("gate or product shell", () => {
  it.each([
    [null, null, false],
    [s.connected, null, false],
    [{ ...s.connected, state: "session_refresh_required" }, s.readyPersona, false],
    [s.connected, { ...s.readyPersona, state: "choose" }, false],
    [s.connected, s.readyPersona, true],
  ])("connection %j with Persona %j shows the shell: %s", (connection, persona, shown) => {
    expect(showsProductShell(shell({ connection, persona } as Partial<ShellState>))).toBe(shown);
  });
});

describe("sections", () => {
  const loaded = { loaded: true, signer: s.readySigner };
  it.each([
    ["Keystead", {}, ["keysteadTasks"], ["recoveryPanels", "webSignin", "privateFileReview", "deviceAccessClosure", "errorText"]],
    ["Apps", {}, ["addDevice", "signer", "pendingApprovals"], ["keysteadTasks", "recoveryPanels"]],
    ["Recovery", loaded, ["recoveryPanels", "recoveryCenter"], ["keysteadTasks"]],
    ["Recovery", { ...loaded, loaded: false }, [], ["recoveryPanels"]],
    ["Recovery", { ...loaded, signer: { ...s.readySigner, state: "binding_required" } }, [], ["recoveryPanels"]],
    ["Recovery", { ...loaded, selectingAccount: true }, [], ["recoveryPanels"]],
    ["Home", { webSignin: s.webSignin, privateObject: s.privateObjectReview, errorText: "x" }, ["webSignin", "privateFileReview", "errorText"], []],
  ] as const)("in %s with %j", (view, patch, shown, hidden) => {
    const visible = visibleSections(shell({ view, ...patch } as Partial<ShellState>));
    for (const id of shown) expect(visible).toContain(id);
    for (const id of hidden) expect(visible).not.toContain(id);
    // Whatever is shown keeps the fixed order.
    expect(visible).toEqual(SECTION_ORDER.filter((id) => visible.includes(id)));
  });

  it("puts the error text right after the pending approvals", () => {
    const order = [...SECTION_ORDER];
    expect(order.indexOf("errorText")).toBe(order.indexOf("pendingApprovals") + 1);
  });
});

describe("actions", () => {
  it("clear the error text first and show the rejected sentence", async () => {
    const texts: string[] = [];
    const result = await runAction((text) => texts.push(text), () => Promise.reject("Nothing was changed."));
    expect(result).toBeUndefined();
    expect(texts).toEqual(["", "Nothing was changed."]);
  });

  it("hand back the result when they succeed", async () => {
    const texts: string[] = [];
    await expect(runAction((text) => texts.push(text), async () => 5)).resolves.toBe(5);
    expect(texts).toEqual([""]);
  });
});
