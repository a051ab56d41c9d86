// How far this program is as a native Keystead host, from data the UI itself
// carries. The host counts as production-ready only with every required
// capability verified, no blockers and no duplicate ids; the fixed data says
// it is not there yet, so the section lists what is still needed.

import { spacedWord } from "../shell/navigation";

export interface CoverageGroup {
  readonly id: string;
  readonly label: string;
  readonly surface: string;
  readonly userAction: string;
  readonly status: string;
  readonly required: boolean;
}

export interface NativeCoverage {
  readonly name: string;
  readonly lifecycle: string;
  readonly primaryHost: boolean;
  readonly advertisedProductionHost: boolean;
  readonly blockers: readonly string[];
  readonly groups: readonly CoverageGroup[];
}

export const REQUIRED_CAPABILITIES = [
  "local_encrypted_vault",
  "portable_key_replication",
  "continuity_backup_restore",
  "runtime_broker_signin",
  "native_web_signin",
  "independent_host_activation",
] as const;

const group = (id: string, label: string, surface: string, userAction: string): CoverageGroup => ({
  id,
  label,
  surface,
  userAction,
  status: "source_complete",
  required: true,
});

export const DESKTOP_COVERAGE: NativeCoverage = {
  name: "Quillmarsh for Desktop",
  lifecycle: "active",
  primaryHost: true,
  advertisedProductionHost: false,
  blockers: ["macos_windows_linux_custody_evidence", "windows_current_user_sensitive_custody_disabled"],
  groups: [
    group("local_encrypted_vault", "OS-credential Keystead signer", "desktop_primary",
      "Protect this desktop with the OS credential store."),
    group("portable_key_replication", "Portable-key import, export, and merge-only transfer", "shared_native",
      "Use the recipient-bound two-code ceremony on supported hosts. Windows current-user key transfer remains disabled; installed per-OS evidence is still required."),
    group("continuity_backup_restore", "Continuity, Backup, and restore", "desktop_primary",
      "Use desktop for full local/offline backup review; phones use guided recovery."),
    group("runtime_broker_signin", "Runtime approvals and Chatterly sign-in", "runtime_broker",
      "Approve exact Actor-issued requests for installed runtime apps."),
    group("native_web_signin", "Sign in to a website with native Quillmarsh", "shared_native",
      "Approve an origin-bound, one-use website request in native Quillmarsh. Installed certification is tracked separately."),
    group("independent_host_activation", "Activate Keystead without another trusted host", "desktop_primary",
      "Use protected local approval to activate this fresh principal without requiring an external identity or another host."),
  ],
};

/** The required groups that still lack verified production evidence. */
export function unverifiedRequiredCount(coverage: NativeCoverage): number {
  return coverage.groups.filter((g) => g.required && g.status !== "verified").length;
}

export function productionReady(coverage: NativeCoverage): boolean {
  const ids = coverage.groups.map((g) => g.id);
  const distinct = new Set(ids).size === ids.length;
  const requiredVerified = REQUIRED_CAPABILITIES.every((id) =>
    coverage.groups.some((g) => g.id === id && g.status === "verified"),
  );
  return (
    coverage.primaryHost &&
    coverage.advertisedProductionHost &&
    coverage.blockers.length === 0 &&
    distinct &&
    requiredVerified &&
    unverifiedRequiredCount(coverage) === 0
  );
}

export function NativeCoverageSection({ coverage = DESKTOP_COVERAGE }: { coverage?: NativeCoverage }) {
  const ready = productionReady(coverage);
  return (
    <section className="card" data-testid="native-coverage" data-ready={ready} aria-labelledby="coverage-title">
      <p className="eyebrow">NATIVE KEYSTEAD COVERAGE</p>
      <div className="signer">
        <span className={ready ? "signer-mark ready" : "signer-mark attention"} aria-hidden="true">
          {ready ? "✓" : "!"}
        </span>
        <div>
          <h2 id="coverage-title">
            {ready
              ? `${coverage.name} is production-ready as a native Keystead host.`
              : `${coverage.name} is being built as the primary Keystead host.`}
          </h2>
          <p>
            {ready
              ? "All required custody, recovery, and broker capabilities are verified."
              : `${unverifiedRequiredCount(coverage)} native Keystead area(s) still need verified production evidence.`}
          </p>
        </div>
      </div>
      <ul aria-label="Native Keystead areas">
        {coverage.groups.map((g) => (
          <li key={g.id}>
            <h3>{g.label}</h3>
            <p>{g.userAction}</p>
            <p>
              {spacedWord(g.status)} · {spacedWord(g.surface)}
            </p>
          </li>
        ))}
      </ul>
      {coverage.blockers.length > 0 ? (
        <p className="error">Still needed: {coverage.blockers.map(spacedWord).join(", ")}.</p>
      ) : null}
      <p className="fine-print">
        Installed-device evidence is tracked separately from source-complete native custody, recovery, restore, and
        broker capabilities.
      </p>
    </section>
  );
}
