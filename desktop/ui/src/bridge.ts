// The one boundary between the page and the desktop program.
//
// The desktop host injects, before any page script runs, a global object
//
//   window.__QUILLMARSH_BRIDGE__ = {
//     invoke(command: string, args: object): Promise<unknown>
//       Calls the backend command `command` (snake_case name) with one JSON
//       object of camelCase arguments ({} when the command takes none).
//       Resolves with the command's JSON result (object, array, string or
//       null); rejects with the command's error sentence as a string.
//     listen(event: string, handler: (payload: unknown) => void): Promise<number>
//       Subscribes `handler` to the application event `event` and resolves
//       with a listener id.
//     unlisten(event: string, id: number): void
//       Removes the listener `id` of `event`; an unknown id is ignored.
//   }
//
// The page counts as running inside the native host exactly when this object
// is present. Nothing else in the UI touches the global: views reach the
// backend only through the command adapter built on top of this module.

export const BRIDGE_GLOBAL = "__QUILLMARSH_BRIDGE__";

export interface QuillmarshBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): void;
}

function isBridge(value: unknown): value is QuillmarshBridge {
  if (typeof value !== "object" || value === null) return false;
  const candidate = value as Record<string, unknown>;
  return (
    typeof candidate.invoke === "function" &&
    typeof candidate.listen === "function" &&
    typeof candidate.unlisten === "function"
  );
}

/** The host's bridge, or null when the page runs in an ordinary browser. */
export function hostBridge(scope: unknown = globalThis): QuillmarshBridge | null {
  if (typeof scope !== "object" || scope === null) return null;
  const value = (scope as Record<string, unknown>)[BRIDGE_GLOBAL];
  return isBridge(value) ? value : null;
}

/**
 * The sentence of a failure as the UI shows it: the backend's rejection text
 * as it stands, or the message of an error raised in the page.
 */
export function errorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "object" && failure !== null) {
    const message = (failure as Record<string, unknown>).message;
    if (typeof message === "string") return message;
  }
  return String(failure);
}

/**
 * Subscribes to an application event and returns the unsubscribe operation.
 * The subscription is asynchronous; an unsubscribe that comes first (React's
 * strict mode mounts, cleans up and mounts again at once) removes the
 * listener as soon as its id is known, so no handler is ever left behind.
 */
export function subscribe(
  bridge: QuillmarshBridge,
  event: string,
  handler: () => void,
): () => void {
  let removed = false;
  let id: number | null = null;
  let pending: Promise<number>;
  try {
    pending = Promise.resolve(
      bridge.listen(event, () => {
        if (!removed) handler();
      }),
    );
  } catch {
    return () => undefined;
  }
  pending.then(
    (listenerId) => {
      id = listenerId;
      if (removed) bridge.unlisten(event, listenerId);
    },
    () => {
      // A failed subscription leaves the UI working; refresh stays manual.
    },
  );
  return () => {
    if (removed) return;
    removed = true;
    if (id !== null) bridge.unlisten(event, id);
  };
}
