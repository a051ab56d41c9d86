// What the person does about a failure whose sentence is the system's own
// and names only what failed: a fixed sentence shown beside it, never in
// place of it.

/** The sentences of a credential store (the desktop's keyring) that failed or could not be reached. */
const KEYRING_FAILURES: readonly string[] = [
  "request-bound desktop Keystead gateway proof is unavailable",
  "secure desktop credential storage could not save this application session",
];

export const KEYRING_GUIDANCE =
  "Quillmarsh keeps this computer’s account keys in your desktop’s keyring. If a window asked you to create or unlock a keyring, Quillmarsh cannot go on without it: try again and accept (a new keyring asks you to choose its password). If no such window opens, start your desktop’s keyring, such as GNOME Keyring, and try again.";

/** Where the installed package keeps the page every refusal of the installation points to. */
export const INSTALLING_PAGE = "/usr/share/doc/quillmarsh/installing.md.gz";

/**
 * The custody helper's answer that this computer's protected key is not
 * there: never made, or named by another custody policy than the one that
 * made it (its keys are named by the policy's identity and nonce).
 */
const PROTECTED_KEY_MISSING = "protected_presence_unavailable";

export const PROTECTED_KEY_GUIDANCE =
  `This computer’s protected Keystead key cannot be found. If protected Keystead was never activated on this computer, activate it. If it was, this computer’s custody policy (windows-custody-policy.json, beside Quillmarsh’s programs) now names other keys: its installationIdentity or installationNonce changed. The computer’s administrator puts back the ones the keys were made under, as Quillmarsh’s installing page, ${INSTALLING_PAGE}, says.`;

/**
 * The custody helper's refusal of a portable-key vault sealed for another
 * custody identity than the policy's (or, rarely, one whose envelope is
 * damaged): the same rename as above, seen from the vault.
 */
const VAULT_SEALED_ELSEWHERE = "Windows Keystead vault state binding is invalid";

export const VAULT_SEALED_ELSEWHERE_GUIDANCE = `Your portable keys on this computer were sealed under another custody policy than the one installed: most often its installationIdentity or installationNonce changed (windows-custody-policy.json, beside Quillmarsh’s programs). Your keys are unchanged. The computer’s administrator puts back the ones they were sealed under, as Quillmarsh’s installing page, ${INSTALLING_PAGE}, says.`;

/**
 * The backend's sentence for every failure of a window left open across an
 * upgrade of Quillmarsh: nothing done in this window can help, only starting
 * Quillmarsh again.
 */
const PROGRAM_UPGRADED =
  "Quillmarsh was upgraded while this window was open: close this window and start Quillmarsh again.";

/**
 * The start of the custody helper's refusal of a custody folder kept for
 * another account of this uid, or for one it cannot tell from a later one:
 * only the computer's administrator mends that, as the sentence says, and
 * reading the list again in this window cannot help.
 */
const CUSTODY_FOLDER_REFUSAL = "The custody folder ";

/** Whether reading again in this window can help where `sentence` was said. */
export function refreshMayHelp(sentence: string): boolean {
  return sentence !== PROGRAM_UPGRADED && !sentence.startsWith(CUSTODY_FOLDER_REFUSAL);
}

/** The guidance for a failure's sentence, or undefined when it needs none. */
export function failureGuidance(text: string): string | undefined {
  if (KEYRING_FAILURES.includes(text)) return KEYRING_GUIDANCE;
  if (text === VAULT_SEALED_ELSEWHERE) return VAULT_SEALED_ELSEWHERE_GUIDANCE;
  return text === PROTECTED_KEY_MISSING ? PROTECTED_KEY_GUIDANCE : undefined;
}
