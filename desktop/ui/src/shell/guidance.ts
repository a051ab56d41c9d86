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

/** The guidance for a failure's sentence, or undefined when it needs none. */
export function failureGuidance(text: string): string | undefined {
  return KEYRING_FAILURES.includes(text) ? KEYRING_GUIDANCE : undefined;
}
