// The account gate fills the window until the account is connected with a
// ready Persona: the brand panel, the choices of the current connection
// state, and the shell's error text at the bottom. Every decision (which
// account, which session, which key) is the backend's; the gate offers what
// the state allows, shows what comes back and asks again.

import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import appIcon from "../assets/app-icon.svg";
import webHero from "../assets/web-hero.svg";
import { exactObject, oneOf, readAnswer, text, type Reader } from "../records/check";
import {
  INVALID,
  readConnectionStatus,
  readDeviceAccountChoices,
  readPersonaPresentation,
  type ConnectionStatus,
} from "../records/shell";
import { ActionResult } from "../shell/ActionResult";
import { runAction, runPlacedAction, useShell } from "../shell/context";
import { failureGuidance } from "../shell/guidance";
import { postureLabel } from "../shell/navigation";
import type { ShellState } from "../shell/state";
import { HostApprovalCode } from "./HostApprovalCode";
import { PersonaForm } from "./PersonaForm";
import { RemoteDevicePanel } from "./RemoteDevicePanel";
import { AccountRefreshPanel, DeviceNativeSetupPanels } from "./SetupPanels";

export interface AccountGateProps {
  readonly state: ShellState;
}

type BootstrapPhase = "idle" | "waiting_for_chatterly" | "session_ready";

interface Alignment {
  state: string;
  deepLink: string;
  shortCode: string;
  expiresAt: string;
}

// The request state the two sibling-approval commands answer with: the
// request acted on and its state, which becomes the phase.
const readBootstrapPhase: Reader<BootstrapPhase> = (value) => {
  const o = exactObject(value, ["requestId", "state"]);
  text(o.requestId);
  return oneOf(o.state, ["idle", "waiting_for_chatterly", "session_ready"]);
};

// The alignment view as the backend writes it; the gate shows all but the
// session's id.
const readAlignment: Reader<Alignment> = (value) => {
  const o = exactObject(value, ["alignmentSessionId", "state", "deepLink", "shortCode", "expiresAt"]);
  text(o.alignmentSessionId);
  return { state: text(o.state), deepLink: text(o.deepLink), shortCode: text(o.shortCode), expiresAt: text(o.expiresAt) };
};

/**
 * The shell's error text at the gate's foot, with what to do about it where
 * its sentence calls for that, brought into view as it appears (the gate is
 * often taller than the window, and a failure the person does not see is
 * one they cannot answer), unless the same sentence already shows beside
 * the control that caused it, where the person is.
 */
function GateError({ text, beside }: { readonly text: string; readonly beside: boolean }) {
  const shown = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (text !== "" && !beside) shown.current?.scrollIntoView({ block: "nearest" });
  }, [text, beside]);
  if (text === "") return null;
  const guidance = failureGuidance(text);
  return (
    <div ref={shown} className="gate-error">
      <p className="error" role="alert" data-testid="shell-error">
        {text}
      </p>
      {guidance !== undefined ? (
        <p className="error" data-testid="shell-error-guidance">
          {guidance}
        </p>
      ) : null}
    </div>
  );
}

function Choice({
  title,
  recommended = false,
  badge,
  testId,
  children,
}: {
  readonly title: string;
  readonly recommended?: boolean;
  readonly badge?: string;
  readonly testId?: string;
  readonly children: ReactNode;
}) {
  return (
    <article className="gate-choice" data-testid={testId}>
      <div className="gate-choice-title">
        <h2>{title}</h2>
        {recommended ? <span className="gate-badge">Recommended</span> : null}
        {badge !== undefined ? <span className="gate-badge">{badge}</span> : null}
      </div>
      {children}
    </article>
  );
}

// Under a control that starts a browser sign-in: the wait while the browser
// is open, then what came of it. Nothing above the control comes or goes, so
// it stays where the person clicked it; only when the control stands at the
// screen's bottom edge is the page scrolled by as little as brings the
// sentence into view.
function BrowserOutcome({ place, waiting }: { readonly place: string; readonly waiting: boolean }) {
  const result = useShell().state.actionResult;
  const said = waiting || (result !== null && result.place === place && result.text !== "");
  const slot = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (said) slot.current?.scrollIntoView({ block: "nearest" });
  }, [said, waiting, result]);
  return (
    <div ref={slot}>
      {waiting ? (
        <p className="gate-browser-wait" role="status">
          Your browser is open. Keep Quillmarsh running and approve within five minutes.
        </p>
      ) : null}
      <ActionResult place={place} />
    </div>
  );
}

export function AccountGate({ state }: AccountGateProps) {
  const shell = useShell();
  const { broker, update, refresh, setErrorText } = shell;
  const [choicesOpen, setChoicesOpen] = useState(false);
  const [browserWait, setBrowserWait] = useState(false);
  // The control that started the browser sign-in: its wait and its result
  // are said under it, where the person is.
  const [browserPlace, setBrowserPlace] = useState("");
  const [phase, setPhase] = useState<BootstrapPhase>("idle");
  const [alignment, setAlignment] = useState<Alignment | null>(null);
  const [selecting, setSelecting] = useState("");
  const [starting, setStarting] = useState(false);
  const connection = state.connection;
  const connectionState = connection?.state ?? "unknown";
  const busy = browserWait || starting || selecting !== "";
  // The host-approval code as it opens: the QR, the short code the person
  // compares and hands over, and the check after it come into view whole
  // (the gate above it fills most of a small window).
  const codeShown = alignment !== null && alignment.state !== "session_ready";
  const hostApprovalSlot = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (codeShown) hostApprovalSlot.current?.scrollIntoView({ block: "nearest" });
  }, [codeShown, alignment?.shortCode]);

  const storeConnection = (answer: unknown): ConnectionStatus => {
    const next = readAnswer(answer, readConnectionStatus, INVALID.connection);
    update({ connection: next });
    return next;
  };

  const loadPersona = async () => {
    await runAction(setErrorText, async () => {
      try {
        const persona = readAnswer(await broker.personaPresentation(), readPersonaPresentation, INVALID.persona);
        update({ persona, personaError: "" });
      } catch {
        update({ persona: null, personaError: INVALID.persona });
      }
    });
  };

  const browserSignIn = async (place: string) => {
    setBrowserPlace(place);
    setBrowserWait(true);
    try {
      await runPlacedAction(shell, place, async () => {
        const next = storeConnection(await broker.linkExistingAccount());
        if (next.state === "connected") await refresh();
      });
    } finally {
      setBrowserWait(false);
    }
  };

  const deviceStart = async () => {
    setStarting(true);
    try {
      await runAction(setErrorText, async () => {
        const next = storeConnection(await broker.startDeviceNativeAccount());
        if (next.state === "connected") await loadPersona();
      });
    } finally {
      setStarting(false);
    }
  };

  const selectAccount = async (deviceAccountId: string) => {
    shell.nextSession();
    setSelecting(deviceAccountId);
    try {
      await runAction(setErrorText, async () => {
        const next = storeConnection(await broker.selectDeviceAccount(deviceAccountId));
        if (next.state === "account_choice_required") {
          update({
            deviceAccountChoices: readAnswer(
              await broker.deviceAccountChoices(),
              readDeviceAccountChoices,
              INVALID.deviceAccountChoices,
            ),
          });
        } else {
          update({ deviceAccountChoices: [] });
        }
        if (next.state === "connected") await refresh();
      });
    } finally {
      setSelecting("");
    }
  };

  const siblingStep = async (step: () => Promise<unknown>) => {
    await runAction(setErrorText, async () => {
      const next = readAnswer(await step(), readBootstrapPhase, INVALID.connection);
      setPhase(next);
      if (next === "session_ready") await refresh();
    });
  };

  const alignmentStep = async (step: () => Promise<unknown>) => {
    await runAction(setErrorText, async () => {
      const next = readAnswer(await step(), readAlignment, INVALID.connection);
      setAlignment(next);
      if (next.state === "session_ready") await refresh();
    });
  };

  const signInLabel = (label: string) => (browserWait ? "Waiting for browser approval…" : label);

  const browserOutcome = (place: string) => (
    <BrowserOutcome place={place} waiting={browserWait && browserPlace === place} />
  );

  const remoteDevicePanel = <RemoteDevicePanel operations={shell.remoteDevice} disabled={busy} />;

  // "link_required": the two roads as cards; the second ends in the remote
  // device setup panel.
  const signInChoices = (
    <div className="gate-open-choices">
      <Choice title="Continue with a sign-in method">
        <p>Use Google or another provider. The same verified identity reconnects its account, or creates one if needed.</p>
        <button type="button" disabled={busy} onClick={() => void browserSignIn("gate-browser-continue")}>
          {signInLabel("Continue in browser")}
        </button>
        {browserOutcome("gate-browser-continue")}
      </Choice>
      <Choice title="Approve from another device" badge="QR">
        <p>
          Use a trusted signed-in Quillmarsh device. This computer receives its own session; private keys are not
          copied.
        </p>
        <button
          type="button"
          className="secondary"
          disabled={busy}
          onClick={() => void browserSignIn("gate-browser-approval-code")}
        >
          {signInLabel("Show approval code")}
        </button>
        {browserOutcome("gate-browser-approval-code")}
        {remoteDevicePanel}
      </Choice>
    </div>
  );

  // "device_native_start_available": the same two roads as buttons, then the
  // remote device setup panel.
  const signInButtons = (
    <div className="gate-open-choices">
      <div className="gate-actions">
        <button type="button" disabled={busy} onClick={() => void browserSignIn("gate-browser-buttons")}>
          {signInLabel("Continue with a sign-in method")}
        </button>
        <button
          type="button"
          className="secondary"
          disabled={busy}
          onClick={() => void browserSignIn("gate-browser-buttons")}
        >
          {signInLabel("Approve from another device")}
        </button>
      </div>
      {browserOutcome("gate-browser-buttons")}
      {remoteDevicePanel}
    </div>
  );

  const firstChoice = (openForm: ReactNode) => (
    <Choice
      title="Create a new Quillmarsh account or continue with an existing account"
      recommended
      testId="gate-first-choice"
    >
      <p>Use a sign-in method, or approve this computer from an account you already use.</p>
      {choicesOpen ? (
        openForm
      ) : (
        <button type="button" disabled={busy} onClick={() => setChoicesOpen(true)}>
          Choose how to continue
        </button>
      )}
    </Choice>
  );

  const hostApproval = (
    <div className="gate-host-approval" data-testid="host-approval" ref={hostApprovalSlot}>
      {codeShown ? (
        <>
          <HostApprovalCode deepLink={alignment.deepLink} />
          <p>Scan with an existing Quillmarsh Keystead host and compare this code.</p>
          <p className="gate-short-code">{alignment.shortCode}</p>
          <button type="button" onClick={() => void alignmentStep(() => broker.completeKeysteadAlignment())}>
            Check trusted-host approval
          </button>
        </>
      ) : (
        <button type="button" className="secondary" onClick={() => void alignmentStep(() => broker.beginKeysteadAlignment())}>
          Show approval QR
        </button>
      )}
    </div>
  );

  let choices: ReactNode = null;
  switch (connectionState) {
    case "unknown":
      choices = (
        <Choice title="Checking this computer">
          <p>Looking for a validated Quillmarsh session and aligned Device Account…</p>
        </Choice>
      );
      break;
    case "link_required":
      choices = firstChoice(signInChoices);
      break;
    case "device_native_start_available":
      choices = (
        <>
          {firstChoice(signInButtons)}
          <Choice title="Start with this computer as the only point of access" testId="gate-device-start">
            <p>Create a private account without a name or email. Add another way to sign in later.</p>
            <details>
              <summary>About this option</summary>
              <p>
                This is a durable online account. Until another sign-in or recovery method is added, access depends
                on this computer.
              </p>
            </details>
            <button type="button" disabled={busy} onClick={() => void deviceStart()}>
              Create private account
            </button>
          </Choice>
        </>
      );
      break;
    case "chatterly_approval_available":
      choices = (
        <Choice title="Continue with Chatterly" recommended>
          <p>
            Use the account already verified by Chatterly on this computer. Quillmarsh receives its own private
            session.
          </p>
          {phase === "waiting_for_chatterly" ? (
            <>
              <p role="status">Open Chatterly and approve this exact Quillmarsh installation.</p>
              <button type="button" disabled={busy} onClick={() => void siblingStep(() => broker.completeAccountBootstrap())}>
                I've approved it
              </button>
            </>
          ) : (
            <button type="button" disabled={busy} onClick={() => void siblingStep(() => broker.beginAccountBootstrap())}>
              Request approval in Chatterly
            </button>
          )}
        </Choice>
      );
      break;
    case "account_choice_required":
      choices = (
        <Choice title="Continue with an account on this computer" recommended>
          <p>Choose the aligned Device Account this installation should use.</p>
          {state.deviceAccountChoices.length > 0 ? (
            <ul className="gate-accounts" aria-label="Aligned Device Accounts">
              {state.deviceAccountChoices.map((choice) => (
                <li key={choice.deviceAccountId}>
                  <div>
                    <strong>{choice.label}</strong>
                    {choice.detail !== null ? <span>{choice.detail}</span> : null}
                  </div>
                  <button
                    type="button"
                    aria-label={`Use ${choice.label}`}
                    disabled={busy}
                    onClick={() => void selectAccount(choice.deviceAccountId)}
                  >
                    Use this account
                  </button>
                </li>
              ))}
            </ul>
          ) : (
            <p>No aligned Device Account is currently available.</p>
          )}
          <button type="button" className="secondary" disabled={busy} onClick={() => void refresh()}>
            Refresh accounts
          </button>
        </Choice>
      );
      break;
    case "reauthentication_required":
      choices = (
        <Choice title="Authenticate the selected account">
          <p>Fresh Userauth consent is required; an account identifier is never accepted as a credential.</p>
          <button type="button" disabled={busy} onClick={() => void browserSignIn("gate-browser-reauthenticate")}>
            {signInLabel("Authenticate selected account")}
          </button>
          {browserOutcome("gate-browser-reauthenticate")}
        </Choice>
      );
      break;
    case "keystead_approval_required":
      choices = (
        <Choice title="This session cannot enable Keystead custody" testId="gate-keystead-approval">
          <p>
            {connection?.accountPosture === "protected_on_this_computer"
              ? "The account is verified, but Keystead custody and signing remain off until separately activated."
              : "Approve this installation from an existing Quillmarsh Keystead host before creating or using signing keys."}
          </p>
          <p>Account connection: {postureLabel(connection?.accountPosture ?? "")}</p>
          {connection?.accountPosture === "protected_on_this_computer" ? <DeviceNativeSetupPanels /> : null}
          {hostApproval}
        </Choice>
      );
      break;
    case "session_refresh_required":
      choices = (
        <Choice title="Refresh this session">
          <AccountRefreshPanel />
        </Choice>
      );
      break;
    case "connected":
      choices =
        state.persona === null ? (
          <Choice title="Preparing Quillmarsh" testId="gate-preparing">
            {state.personaError !== "" ? (
              <>
                <p className="error" role="alert">
                  {state.personaError}
                </p>
                <button type="button" onClick={() => void loadPersona()}>
                  Try again
                </button>
              </>
            ) : (
              <>
                <p>Checking whether this account already has a Persona…</p>
                <p role="status">Loading…</p>
              </>
            )}
          </Choice>
        ) : (
          <PersonaForm presentation={state.persona} />
        );
      break;
    default:
      choices = firstChoice(signInChoices);
  }

  return (
    <main
      className="account-gate"
      data-testid="quillmarsh-account-gate"
      data-connection-state={connectionState}
      data-account-label={connection?.accountLabel ?? ""}
    >
      <section className="gate-brand">
        <div className="gate-art">
          <img className="gate-hero" src={webHero} alt="" width={240} height={128} />
          <img className="gate-icon" src={appIcon} alt="" width={44} height={44} />
        </div>
        <p className="eyebrow gate-eyebrow">QUILLMARSH FOR DESKTOP</p>
        <h1>Choose how to continue</h1>
        <p>
          Connect this app to your Quillmarsh account. If you don't have an account already, a new one will be
          automatically created for you.
        </p>
      </section>
      <section className="gate-choices" aria-live="polite">
        {choices}
      </section>
      <GateError
        text={state.errorText}
        beside={state.actionResult !== null && state.actionResult.failure && state.actionResult.text === state.errorText}
      />
    </main>
  );
}
