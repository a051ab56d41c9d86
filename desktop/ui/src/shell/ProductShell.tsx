// The product shell: sidebar with navigation and identity, header, status
// line and the sections in their fixed order. Feature sections plug into the
// slots named below; the shell decides where and in which view they appear.

import { Component, createRef, type ReactNode, useRef } from "react";
import { AddDeviceSection, RecommendedNextStep, WaysToSignIn } from "../account/AccountAccess";
import appIcon from "../assets/app-icon.svg";
import { PortableKeysSection } from "../keys/PortableKeysSection";
import { RecoveryCenterSection } from "../keys/RecoveryCenterSection";
import { DeviceTransferSection } from "../keys/DeviceTransferSection";
import { RecoveryPanels } from "../recovery/RecoveryPanels";
import { badgeLabel } from "./badge";
import { DeviceAccountAccess } from "./DeviceAccountAccess";
import { PendingApprovals } from "./PendingApprovals";
import { WebSigninRequest } from "./WebSigninRequest";
import { type Anchor, anchorIn, keepAnchor, useKeptInPlace } from "./keptInPlace";
import { failureGuidance } from "./guidance";
import { SignerSection } from "./SignerSection";
import { IdentitySeparationSection, PartitionSection } from "../lifecycle/AccountLifecycle";
import { DeviceAccessClosureSection, SecurityReadinessSection } from "../lifecycle/SecurityEvidence";
import { FreshIdentitySection } from "../lifecycle/FreshIdentity";
import { NativeCoverageSection } from "../lifecycle/NativeCoverage";
import { useShell, type ShellApi } from "./context";
import { OpenedPrivateFileNotice, PrivateFileReview, PrivateFilesSection } from "../private/PrivateFiles";
import { VIEW_SYMBOLS, VIEWS, type View } from "./navigation";
import { visibleSections, type SectionId } from "./sections";
import type { ShellState } from "./state";

interface SidebarProps {
  readonly state: ShellState;
  readonly badge: number;
  readonly onSelect: (view: View) => void;
}

function identityLine(state: ShellState): string {
  if (state.signer !== null && state.signer.deviceAccountId !== "") return state.signer.deviceAccountId;
  if (state.connection !== null) return state.connection.accountLabel;
  return "Checking connection";
}

function Sidebar({ state, badge, onSelect }: SidebarProps) {
  return (
    <aside className="sidebar">
      <div className="brand">
        <img src={appIcon} alt="" width={36} height={36} />
        <div>
          <strong>Quillmarsh</strong>
          <span>Your digital life</span>
        </div>
      </div>
      <nav aria-label="Quillmarsh">
        <ul>
          {VIEWS.map((view) => (
            <li key={view}>
              <button
                type="button"
                className={view === state.view ? "nav-entry selected" : "nav-entry"}
                aria-current={view === state.view ? "page" : undefined}
                onClick={() => onSelect(view)}
              >
                <span className="nav-symbol" aria-hidden="true">
                  {VIEW_SYMBOLS[view]}
                </span>
                <span className="nav-label">{view}</span>
                {view === "Keystead" && badge > 0 ? (
                  <span className="nav-badge" aria-label={badgeLabel(badge)} data-testid="pending-badge">
                    {badge}
                  </span>
                ) : null}
              </button>
            </li>
          ))}
        </ul>
      </nav>
      <div className="identity">
        <span className="identity-badge">QM</span>
        <div className="identity-text">
          <span className="identity-caption">Device account</span>
          <strong className="identity-id">{identityLine(state)}</strong>
        </div>
      </div>
    </aside>
  );
}

function KeysteadTasks({ onSelect }: { readonly onSelect: (view: View) => void }) {
  return (
    <section className="card" aria-labelledby="keystead-tasks-title">
      <p className="eyebrow">KEYSTEAD TASKS</p>
      <h2 id="keystead-tasks-title">Where would you like to go?</h2>
      <p>
        Account access lives in Apps and Settings. Trusted devices and account alignment live in this Keystead
        center. Keys stay in Keystead; encrypted backup and restore live in Recovery.
      </p>
      <div className="task-buttons">
        <button type="button" className="secondary" onClick={() => onSelect("Apps")}>
          Account access · Apps
        </button>
        <button type="button" className="secondary" onClick={() => onSelect("Settings")}>
          Your devices · Settings
        </button>
        <button type="button" className="secondary" onClick={() => onSelect("Recovery")}>
          Backup and recovery · Recovery
        </button>
      </div>
      <p className="fine-print">
        Account-link QR codes connect an account and never contain private keys. Local encrypted backups are
        separate from reviewed key transfers, which use one-use QR codes for authenticated encrypted data.
        Device-bound or hardware-protected keys may not be copyable; transfer QR codes never expose raw private
        keys.
      </p>
    </section>
  );
}

// The sections this shell renders itself; feature sections add theirs here.
const SECTION_RENDERERS: Partial<Record<SectionId, (api: ShellApi) => ReactNode>> = {
  keysteadTasks: (api) => <KeysteadTasks onSelect={api.select} />,
  signer: () => <SignerSection />,
  deviceAccountAccess: () => <DeviceAccountAccess />,
  addDevice: () => <AddDeviceSection />,
  recommendedNextStep: () => <RecommendedNextStep />,
  waysToSignIn: () => <WaysToSignIn />,
  portableKeys: () => <PortableKeysSection />,
  recoveryCenter: () => <RecoveryCenterSection />,
  deviceTransfer: () => <DeviceTransferSection />,
  recoveryPanels: () => <RecoveryPanels />,
  pendingApprovals: () => <PendingApprovals />,
  webSignin: () => <WebSigninRequest />,
  identitySeparation: () => <IdentitySeparationSection />,
  partition: () => <PartitionSection />,
  deviceAccessClosure: () => <DeviceAccessClosureSection />,
  securityReadiness: () => <SecurityReadinessSection />,
  nativeCoverage: () => <NativeCoverageSection />,
  freshIdentity: () => <FreshIdentitySection />,
  privateFileReview: () => <PrivateFileReview />,
  openedPrivateFile: () => <OpenedPrivateFileNotice />,
  privateFiles: () => <PrivateFilesSection />,
  errorText: (api) => <ShellLine kind="error" text={api.state.errorText} />,
};

/**
 * The status line under the header and the error text after the pending
 * approvals, where they belong (announced, as a status or an alert). They
 * never move the page: an action's result also shows beside the control
 * that caused it, where the person is, and a line that changes above the
 * screen's top is made up for (useKeptInPlace).
 */
function ShellLine({ kind, text }: { readonly kind: "status" | "error"; readonly text: string }) {
  const slot = useRef<HTMLDivElement>(null);
  useKeptInPlace(slot, text);
  return (
    <div ref={slot} className="shell-line">
      {kind === "status" ? (
        text === "" ? null : (
          <p className="status-text" role="status" data-testid="shell-status">
            {text}
          </p>
        )
      ) : (
        <>
          <p className="error" role="alert" data-testid="shell-error">
            {text}
          </p>
          {failureGuidance(text) !== undefined ? (
            <p className="error" data-testid="shell-error-guidance">
              {failureGuidance(text)}
            </p>
          ) : null}
        </>
      )}
    </div>
  );
}

/**
 * The main column's sections, kept where the person uses them: measured
 * before each change (the one moment a component can), put back after it.
 * A change of view starts at its own place.
 */
class KeptSections extends Component<{ readonly view: string; readonly children: ReactNode }> {
  private readonly root = createRef<HTMLDivElement>();

  override getSnapshotBeforeUpdate(before: { readonly view: string }): Anchor | null {
    return before.view === this.props.view ? anchorIn(this.root.current) : null;
  }

  override componentDidUpdate(_before: unknown, _state: unknown, anchor: Anchor | null): void {
    keepAnchor(anchor);
  }

  override render() {
    return (
      <div ref={this.root} className="shell-sections">
        {this.props.children}
      </div>
    );
  }
}

export interface ProductShellProps {
  readonly badge: number;
}

export function ProductShell({ badge }: ProductShellProps) {
  const api = useShell();
  const { state } = api;
  return (
    <div
      className="product-shell"
      data-testid="quillmarsh-product-shell"
      data-view={state.view}
      data-loaded={state.loaded ? "true" : "false"}
    >
      <Sidebar state={state} badge={badge} onSelect={api.select} />
      <main className="main-column">
        <header className="header">
          <div>
            <p className="eyebrow">KEYSTEAD</p>
            <h1>Approvals</h1>
          </div>
          <button type="button" className="secondary" onClick={() => void api.refresh()}>
            Refresh
          </button>
        </header>
        <ShellLine kind="status" text={state.statusText} />
        <KeptSections view={state.view}>
          {visibleSections(state).map((id) => {
            const render = SECTION_RENDERERS[id];
            if (render === undefined) return null;
            return (
              <div key={id} className="shell-section" data-section={id}>
                {render(api)}
              </div>
            );
          })}
        </KeptSections>
      </main>
    </div>
  );
}
