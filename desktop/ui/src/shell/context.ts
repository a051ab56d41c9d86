// What the shell hands to every view: the command adapter, the shell state,
// and the operations views use to report failures and ask for a refresh.

import { createContext, useCallback, useContext, useRef, useState } from "react";
import type { Broker } from "../adapter/broker";
import type { RemoteDeviceOperations } from "../gate/remoteDevice";
import { errorText } from "../bridge";
import type { View } from "./navigation";
import type { ShellState } from "./state";

export interface ShellApi {
  readonly broker: Broker;
  /** The remote device setup panel's own operations, beside the adapter. */
  readonly remoteDevice: RemoteDeviceOperations;
  readonly state: ShellState;
  /** Runs a full refresh. */
  refresh(): Promise<void>;
  select(view: View): void;
  /** Stores results a view received (a new connection, signer status, …). */
  update(patch: Partial<ShellState>): void;
  /** Increases the session key: the Recovery panels start over. */
  nextSession(): void;
  setErrorText(text: string): void;
  setStatusText(text: string): void;
}

export const ShellContext = createContext<ShellApi | null>(null);

export function useShell(): ShellApi {
  const api = useContext(ShellContext);
  if (api === null) throw new Error("useShell outside the Quillmarsh shell");
  return api;
}

/**
 * The way every action runs: the error text is cleared when it starts and,
 * when it fails, shows the rejected sentence. Resolves with the action's
 * result, or undefined after a failure.
 */
export async function runAction<T>(
  setErrorText: (text: string) => void,
  action: () => Promise<T>,
): Promise<T | undefined> {
  setErrorText("");
  try {
    return await action();
  } catch (failure) {
    setErrorText(errorText(failure));
    return undefined;
  }
}

/** Where an action's result shows: beside the control that caused it. */
export type PlacedResult = NonNullable<ShellState["actionResult"]>;

/**
 * Runs `action` as `runAction` does (the shell's error text, the status and
 * the earlier result cleared at the start; the error text set on a failure)
 * and shows its result at `place`, beside the control the person used: the
 * rejected sentence, or `success` of the value when a quiet success should
 * say what happened (an empty sentence shows nothing).
 */
export async function runPlacedAction<T>(
  api: Pick<ShellApi, "setErrorText" | "update">,
  place: string,
  action: () => Promise<T>,
  success?: (value: T) => string,
): Promise<T | undefined> {
  let failed: string | null = null;
  const value = await runAction((text) => {
    api.setErrorText(text);
    if (text !== "") failed = text;
  }, action);
  if (failed !== null) api.update({ actionResult: { place, text: failed, failure: true } });
  else if (success !== undefined) api.update({ actionResult: { place, text: success(value as T), failure: false } });
  return value;
}

/**
 * A status a panel keeps of its own (its own sentence and the backend's
 * beside it), gone once a later action starts anywhere on the page: a key
 * removed elsewhere makes a journal's refusal stale. The panel's own actions
 * set it afresh.
 */
export function useActionStatus<T>(): [T | null, (value: T | null) => void] {
  const started = useShell().state.actionsStarted;
  const latest = useRef(started);
  latest.current = started;
  const [held, setHeld] = useState<{ readonly value: T; readonly at: number } | null>(null);
  const set = useCallback((value: T | null) => setHeld(value === null ? null : { value, at: latest.current }), []);
  return [held !== null && held.at === started ? held.value : null, set];
}
