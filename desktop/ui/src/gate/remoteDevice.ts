// The remote device setup panel's own four operations. The panel does not go
// through the command adapter: it invokes its commands on the host's bridge
// directly, and outside the native host each one fails (the panel then shows
// its fixed failure sentence).

import type { QuillmarshBridge } from "../bridge";

export interface RemoteDeviceOperations {
  begin(payload: string): Promise<unknown>;
  review(): Promise<unknown>;
  finish(requestDigest: string): Promise<unknown>;
  cancel(): Promise<unknown>;
}

export const REMOTE_DEVICE_UNAVAILABLE = "Native Quillmarsh is required to set up this device from another screen";

export function remoteDeviceOperations(bridge: QuillmarshBridge | null): RemoteDeviceOperations {
  const call = (command: string, args: Record<string, unknown> = {}) =>
    bridge === null ? Promise.reject(new Error(REMOTE_DEVICE_UNAVAILABLE)) : bridge.invoke(command, args);
  return Object.freeze({
    begin: (payload: string) => call("begin_remote_device_enrollment", { payload }),
    review: () => call("review_remote_device_enrollment"),
    finish: (requestDigest: string) => call("finish_remote_device_enrollment", { requestDigest }),
    cancel: () => call("cancel_remote_device_enrollment"),
  });
}
