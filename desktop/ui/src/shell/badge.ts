// The pending-actions count shown beside "Keystead" and on the window.

export const BADGE_CAP = 999;

export interface BadgeInputs {
  readonly approvals: number;
  readonly bootstraps: number;
  readonly webSigninPending: boolean;
  readonly privateFilePending: boolean;
}

export function badgeCount(inputs: BadgeInputs): number {
  const total =
    inputs.approvals +
    inputs.bootstraps +
    (inputs.webSigninPending ? 1 : 0) +
    (inputs.privateFilePending ? 1 : 0);
  return Math.min(total, BADGE_CAP);
}

export function badgeLabel(count: number): string {
  return `${count} pending actions`;
}
