// The account gate fills the window until the account is connected with a
// ready Persona. This is its frame: the brand panel, the waiting state before
// the connection is known, and the shell's error text at the bottom. The
// choices for each connection state plug in below the brand panel.

import appIcon from "../assets/app-icon.svg";
import webHero from "../assets/web-hero.svg";
import type { ShellState } from "../shell/state";

export interface AccountGateProps {
  readonly state: ShellState;
}

export function AccountGate({ state }: AccountGateProps) {
  const connectionState = state.connection?.state ?? "unknown";
  return (
    <main
      className="account-gate"
      data-testid="quillmarsh-account-gate"
      data-connection-state={connectionState}
      data-account-label={state.connection?.accountLabel ?? ""}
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
        {state.connection === null ? (
          <article className="gate-choice">
            <h2>Checking this computer</h2>
            <p>Looking for a validated Quillmarsh session and aligned Device Account…</p>
          </article>
        ) : null}
        {state.personaError !== "" && state.connection?.state === "connected" ? (
          <p className="error" role="alert">
            {state.personaError}
          </p>
        ) : null}
      </section>
      {state.errorText !== "" ? (
        <p className="error" role="alert" data-testid="shell-error">
          {state.errorText}
        </p>
      ) : null}
    </main>
  );
}
