// The root view: holds the shell state, runs the refresh cycle, follows the
// broker-activation event, keeps the window badge in step and shows either
// the account gate or the product shell.

import { useCallback, useEffect, useMemo, useReducer, useRef } from "react";
import { createBroker, type Broker } from "./adapter/broker";
import { hostBridge, subscribe, type QuillmarshBridge } from "./bridge";
import { AccountGate } from "./gate/AccountGate";
import { remoteDeviceOperations } from "./gate/remoteDevice";
import { ShellContext, type ShellApi } from "./shell/context";
import { ProductShell } from "./shell/ProductShell";
import { BROKER_ACTIVATION_EVENT, refresh } from "./shell/refresh";
import {
  initialShellState,
  shellBadgeCount,
  shellReducer,
  showsProductShell,
  type ShellState,
} from "./shell/state";
import type { View } from "./shell/navigation";
import { readAnswer } from "./records/check";
import { INVALID, readPendingBootstraps } from "./records/shell";

// Device Account access requests come from other installed apps through the
// local account service, which raises no event for them: while the shell is
// shown, that one list is read again this often, so a request shows when it
// arrives without a press of Refresh.
const BOOTSTRAP_POLL_MS = 5000;

function nextAnimationFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

export interface AppProps {
  readonly bridge?: QuillmarshBridge | null;
}

export function App({ bridge = hostBridge() }: AppProps) {
  const broker: Broker = useMemo(() => createBroker(bridge), [bridge]);
  const remoteDevice = useMemo(() => remoteDeviceOperations(bridge), [bridge]);
  const [state, dispatch] = useReducer(shellReducer, undefined, initialShellState);

  // Each refresh gets a generation; only the newest may change the state.
  const generation = useRef(0);
  const mounted = useRef(false);
  // What a person's own action last set, by member: a refresh that was
  // already under way read those members before the action answered, so its
  // older answer must not put back what the action changed (a bound signer
  // shown as still unbound).
  const actionWrites = useRef(0);
  const writtenBy = useRef(new Map<string, number>());
  const update = useCallback((patch: Partial<ShellState>) => {
    const write = ++actionWrites.current;
    for (const name of Object.keys(patch)) writtenBy.current.set(name, write);
    dispatch({ type: "patch", patch });
  }, []);

  const runRefresh = useCallback((arrival = false) => {
    const mine = ++generation.current;
    const startedAfter = actionWrites.current;
    return refresh({
      broker,
      arrival,
      apply: (patch: Partial<ShellState>) => {
        const current = Object.fromEntries(
          Object.entries(patch).filter(([name]) => (writtenBy.current.get(name) ?? 0) <= startedAfter),
        ) as Partial<ShellState>;
        dispatch({ type: "patch", patch: current });
      },
      nextSession: () => dispatch({ type: "nextSession" }),
      nextFrame: nextAnimationFrame,
      superseded: () => !mounted.current || generation.current !== mine,
    });
  }, [broker]);

  // One refresh when the UI starts. Strict mode mounts twice: the cleanup
  // marks the first run as superseded, so only one run changes the state.
  useEffect(() => {
    mounted.current = true;
    void runRefresh();
    return () => {
      mounted.current = false;
      generation.current++;
    };
  }, [runRefresh]);

  // Every broker activation rereads everything, without a page reload. What
  // the status line and the last web sign-in said concerned what came
  // before it, so they go as it arrives (a result beside its own control
  // stays: it is still true where it stands).
  useEffect(() => {
    if (bridge === null) return undefined;
    return subscribe(bridge, BROKER_ACTIVATION_EVENT, () => {
      dispatch({ type: "patch", patch: { statusText: "" } });
      void runRefresh(true);
    });
  }, [bridge, runRefresh]);

  const shellShown = showsProductShell(state);
  useEffect(() => {
    if (!shellShown || bridge === null) return undefined;
    const timer = setInterval(() => {
      const startedAfter = actionWrites.current;
      broker
        .pendingBootstraps()
        .then((value) => readAnswer(value, readPendingBootstraps, INVALID.bootstraps))
        .then((bootstraps) => {
          // A decision the person made meanwhile is newer than this read.
          if (!mounted.current || (writtenBy.current.get("bootstraps") ?? 0) > startedAfter) return;
          dispatch({ type: "poll", bootstraps });
        })
        .catch(() => undefined);
    }, BOOTSTRAP_POLL_MS);
    return () => clearInterval(timer);
  }, [shellShown, bridge, broker]);

  // The window badge follows the count; its answer is neither awaited nor read.
  const badge = shellBadgeCount(state);
  const sentBadge = useRef<number | null>(null);
  useEffect(() => {
    if (sentBadge.current === badge) return;
    sentBadge.current = badge;
    broker.setAppBadge(badge).catch(() => undefined);
  }, [badge, broker]);

  const api: ShellApi = useMemo(
    () => ({
      broker,
      remoteDevice,
      state,
      refresh: () => runRefresh(),
      select: (view: View) => dispatch({ type: "select", view }),
      update,
      nextSession: () => dispatch({ type: "nextSession" }),
      // An action clears the error text as it starts; the status and the
      // results earlier actions (or links) left go with it.
      setErrorText: (errorText: string) =>
        dispatch(errorText === "" ? { type: "actionStarted" } : { type: "patch", patch: { errorText } }),
      setStatusText: (statusText: string) => dispatch({ type: "patch", patch: { statusText } }),
    }),
    [broker, remoteDevice, state, runRefresh, update],
  );

  return (
    <ShellContext.Provider value={api}>
      {showsProductShell(state) ? <ProductShell badge={badge} /> : <AccountGate state={state} />}
    </ShellContext.Provider>
  );
}
