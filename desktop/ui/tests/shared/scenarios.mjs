// Backend answers for tests, in the exact shapes the desktop writes them.
// A scenario maps a command name to { result } or { error }, or to a list of
// them taken in turn.

export const connected = {
  state: "connected",
  accountLabel: "Unified Quillmarsh account",
  accountPosture: "keystead_host_approved",
};

export const readyPersona = {
  contract: "quillmarsh.userauth.persona-presentation-suggestions.v1",
  state: "ready",
  personas: [{ personaId: "persona_ada01", displayName: "Ada", isDefault: true }],
  suggestions: [],
  manualEntryAvailable: true,
};

export const approval = (n) => ({
  requestId: `req_${n}`,
  intentId: `intent_${n}`,
  appName: "Chatterly",
  title: `Sign message ${n}`,
  effect: "Signs one message with your identity key.",
  risk: "medium",
  state: "pending",
});

export const bootstrap = (n) => ({
  requestId: `boot_${n}`,
  appName: "Ledgerly",
  deviceAccountId: "da_7f3c2e91",
  expiresAt: "2026-12-16T23:00:00Z",
  state: "pending",
});

export const webSignin = {
  requestId: "nws_01HZX",
  targetOrigin: "https://forum.example.org",
  displayCode: "428913",
  expiresAt: "2026-12-16T22:05:00Z",
};

export const privateObjectReview = {
  attachmentManifestId: "manifest_9d2",
  originalFilename: "lease.pdf",
  contentType: "application/pdf",
  originalSize: 48211,
  recipientKeyRef: "recipient_1",
  outputPath: "/home/person/Downloads/lease.pdf",
};

export const readySigner = {
  state: "ready",
  keyRef: "key_signer_1",
  securityLevel: "protected_local_user_presence",
  deviceAccountId: "da_7f3c2e91",
  accountAlignmentState: "aligned",
};

export const idleSelfUnlink = { state: "idle", membershipCount: null, requiredConfirmation: null };

export const idlePartition = {
  state: "idle",
  membershipCount: null,
  groupCounts: [],
  approvalCount: 0,
  requiredApprovalCount: 0,
  expiresAt: null,
  requiredConfirmation: null,
  invitationFile: null,
  consentFile: null,
};

export const signInMethods = {
  contract: "quillmarsh.userauth.installed-sign-in-methods.v1",
  methods: [{ id: "google_main", label: "Google", state: "connected" }],
  deviceAccess: { label: "This device", state: "connected" },
  canManageInBrowser: true,
};

export const freshIdentity = (status, checkpoint) => ({
  contract: "quillmarsh.desktop.fresh-identity-presentation.v1",
  status,
  checkpoint,
  attentionReason: "",
  startedAt: "2026-12-16T20:00:00Z",
  updatedAt: "2026-12-16T20:05:00Z",
  expiresAt: "2026-12-17T20:00:00Z",
});

/**
 * A connected account with a ready Persona and a ready signer, three pending
 * approvals, two Device Account requests, a web sign-in and a private file:
 * seven pending actions.
 */
const sha256 = (c) => `sha256:${c.repeat(64)}`;

// A retained contact-point preparation, retried into its review ("Retry
// exact preparation" shows it): the review's values are the caller's.
export function contactReviewAnswers({ scope, point, principalId, subjectId, expiresAt }) {
  return {
    native_public_contact_points: [
      {
        result: {
          state: "records",
          items: [],
          pending: {
            operationId: `cprep_${"1".repeat(32)}`,
            reviewDigest: sha256("0"),
            operation: "enroll",
            intentExpiresAt: "awaiting Actor review",
          },
        },
      },
      {
        result: {
          state: "review",
          operationId: "ksi_contact1000000000",
          reviewDigest: sha256("b"),
          intentExpiresAt: "2999-02-03T04:05:06Z",
          approvalAvailable: true,
          approvalBlocker: null,
          review: {
            operation: "enroll",
            risk: "high",
            principalId,
            subjectId,
            scope,
            effect: "Publishes the listed contact points",
            revision: 1,
            setDigest: sha256("a"),
            expiresAt,
            points: [point],
          },
        },
      },
    ],
  };
}

// A takeover's preparation under review and, once prepared, its final
// approval, of the writers and checkpoint the caller names.
export function takeoverAnswers({ checkpoint, currentWriter, proposedWriter, confirmedAs, expiresAt }) {
  const takeover = {
    committedLogPosition: 41,
    committedCheckpoint: checkpoint,
    committedObjectCount: 12,
    committedByteCount: 4096,
    currentTerm: 3,
    proposedTerm: 4,
    expiresAt,
  };
  return {
    preparation: {
      resume_recovery_promotion_preparation: {
        result: {
          state: "review",
          review: {
            ...takeover,
            handle: sha256("a"),
            currentWriter,
            proposedWriter,
            warning:
              "Durable promises may fence the current writer; a second approval is required to install the candidate.",
            secondApprovalRequired: true,
            confirmation: `PREPARE TAKEOVER AS ${confirmedAs}`,
          },
        },
      },
    },
    finalApproval: {
      resume_recovery_promotion_preparation: { result: { state: "final_review_ready", review: null } },
      pending_recovery_promotion: {
        result: {
          ...takeover,
          handle: sha256("b"),
          failedWriter: currentWriter,
          replacementWriter: proposedWriter,
          confirmation: `TAKE OVER AS ${confirmedAs}`,
        },
      },
    },
  };
}

export function connectedScenario(overrides = {}) {
  return {
    desktop_connection_status: { result: connected },
    desktop_persona_presentation: { result: readyPersona },
    claim_direct_navigation: { result: null },
    claim_home_native_operation_activation: { result: null },
    pending_native_web_signin: { result: webSignin },
    pending_private_object_review: { result: privateObjectReview },
    fresh_identity_status: { result: null },
    pending_approvals: { result: [approval(1), approval(2), approval(3)] },
    pending_device_account_bootstraps: { result: [bootstrap(1), bootstrap(2)] },
    keystead_signer_status: { result: readySigner },
    portable_key_inventory: { result: [] },
    portable_key_list_backup_files: { result: [] },
    device_access_closure_operations: { result: [] },
    security_dependency_inventory: { error: "Security dependency evidence could not be loaded." },
    account_space_self_unlink_status: { result: idleSelfUnlink },
    account_space_partition_status: { result: idlePartition },
    list_account_space_partition_carriers: { result: [] },
    desktop_sign_in_methods: { result: signInMethods },
    set_app_badge: { result: null },
    ...overrides,
  };
}

/** A computer with no account yet. */
export function disconnectedScenario(overrides = {}) {
  return {
    desktop_connection_status: {
      result: { state: "link_required", accountLabel: "No account connected", accountPosture: "disconnected" },
    },
    claim_direct_navigation: { result: null },
    claim_home_native_operation_activation: { result: null },
    pending_native_web_signin: { result: null },
    pending_private_object_review: { result: null },
    fresh_identity_status: { result: null },
    set_app_badge: { result: null },
    ...overrides,
  };
}

/** A bridge over a scenario for tests that run outside a browser. */
export function scenarioBridge(scenario) {
  const table = { ...scenario };
  const taken = {};
  const calls = [];
  const listeners = new Map();
  let nextListener = 1;
  return {
    calls,
    listeners,
    answer(command, entry) {
      table[command] = entry;
      taken[command] = 0;
    },
    emit(event) {
      for (const listener of listeners.values()) if (listener.event === event) listener.handler(null);
    },
    invoke(command, args) {
      calls.push({ command, args: structuredClone(args) });
      const entry = table[command];
      if (entry === undefined) return Promise.reject(`Command ${command} not found`);
      const list = Array.isArray(entry) ? entry : [entry];
      const reply = list[Math.min(taken[command] ?? 0, list.length - 1)];
      taken[command] = (taken[command] ?? 0) + 1;
      return "error" in reply ? Promise.reject(reply.error) : Promise.resolve(structuredClone(reply.result));
    },
    listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten(_event, id) {
      listeners.delete(id);
    },
  };
}
