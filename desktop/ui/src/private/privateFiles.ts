// The records the private-file sections read, and the one result they
// share: the last file opened, which the review hands to the section that
// reports it after the review itself is gone.

import { useSyncExternalStore } from "react";
import { exactObject, nonEmptyText, unsigned, type Reader } from "../records/check";

export interface OpenedPrivateFile {
  attachmentManifestId: string;
  originalFilename: string;
  outputPath: string;
  plaintextBytes: number;
}

export const readOpenedPrivateFile: Reader<OpenedPrivateFile> = (value) => {
  const o = exactObject(value, ["attachmentManifestId", "originalFilename", "outputPath", "plaintextBytes"]);
  return {
    attachmentManifestId: nonEmptyText(o.attachmentManifestId),
    originalFilename: nonEmptyText(o.originalFilename),
    outputPath: nonEmptyText(o.outputPath),
    plaintextBytes: unsigned(o.plaintextBytes),
  };
};

export interface PrivateObjectRecipient {
  recipientRef: string;
  algorithm: string;
  publicKeySpki: string;
  custody: string;
  registeredPersonaCount: number;
}

export const readPrivateObjectRecipient: Reader<PrivateObjectRecipient> = (value) => {
  const o = exactObject(value, ["recipientRef", "algorithm", "publicKeySpki", "custody", "registeredPersonaCount"]);
  return {
    recipientRef: nonEmptyText(o.recipientRef),
    algorithm: nonEmptyText(o.algorithm),
    publicKeySpki: nonEmptyText(o.publicKeySpki),
    custody: nonEmptyText(o.custody),
    registeredPersonaCount: unsigned(o.registeredPersonaCount),
  };
};

/** The confirmation a review asks for: exact, nothing trimmed or folded. */
export function privateFileConfirmation(attachmentManifestId: string): string {
  return `OPEN ${attachmentManifestId}`;
}

export function registeredLine(recipient: PrivateObjectRecipient): string {
  const n = recipient.registeredPersonaCount;
  return `Protected recipient ${recipient.recipientRef} is registered for ${n} active ${n === 1 ? "persona" : "personas"}.`;
}

let lastOpened: OpenedPrivateFile | null = null;
const listeners = new Set<() => void>();

export function setLastOpened(file: OpenedPrivateFile | null): void {
  lastOpened = file;
  for (const listener of listeners) listener();
}

export function useLastOpened(): OpenedPrivateFile | null {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => lastOpened,
  );
}
