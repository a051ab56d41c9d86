// The frame carrier: the frames of an invitation or an encrypted transfer
// shown one at a time as QR codes (320 pixels, level M, four-module quiet
// zone, black on white), stepping every 400 ms when there are several, with
// the whole frame list beside it as JSON for the file or copy-and-paste road.

import { useEffect, useState } from "react";
import { QrCode } from "../gate/HostApprovalCode";

export const FRAME_STEP_MS = 400;
export const FRAME_FORMAT = "quillmarsh-keystead-key-replication-frame-v1";
export const FRAME_PASTE_ERROR = "Paste only checked Quillmarsh key-transfer carrier frames";

/** Pasted carrier text: one frame object or a list of them. */
export function parseCarrierFrames(text: string): Record<string, unknown>[] {
  const value: unknown = JSON.parse(text);
  const list = Array.isArray(value) ? value : [value];
  const isFrame = (f: unknown) =>
    typeof f === "object" && f !== null && !Array.isArray(f) && (f as Record<string, unknown>).format === FRAME_FORMAT;
  if (list.length === 0 || !list.every(isFrame)) throw new Error(FRAME_PASTE_ERROR);
  return list as Record<string, unknown>[];
}

export function FrameCarrier({ label, frames }: { readonly label: string; readonly frames: readonly unknown[] }) {
  const count = frames.length;
  const [index, setIndex] = useState(0);
  const [playing, setPlaying] = useState(count > 1);

  useEffect(() => {
    setIndex(0);
    setPlaying(count > 1);
  }, [frames, count]);

  useEffect(() => {
    if (!playing || count <= 1) return undefined;
    const timer = setInterval(() => setIndex((i) => (i + 1) % count), FRAME_STEP_MS);
    return () => clearInterval(timer);
  }, [playing, count]);

  if (count === 0) return null;
  const shown = Math.min(index, count - 1);
  const title = `${label} ${shown + 1} of ${count}`;
  const frameText = JSON.stringify(frames[shown]);
  return (
    <div className="frame-carrier" data-testid="frame-carrier" data-frame-index={shown} data-playing={String(playing)}>
      <h4>{title}</h4>
      <QrCode className="carrier-qr" text={frameText} frameText={frameText} label={title} />
      <p className="frame-position">{`Frame ${shown + 1} of ${count}`}</p>
      <div className="frame-controls">
        <button
          type="button"
          disabled={shown === 0}
          onClick={() => {
            setPlaying(false);
            setIndex(shown - 1);
          }}
        >
          Previous frame
        </button>
        <button type="button" onClick={() => setPlaying((p) => !p)} disabled={count <= 1}>
          {playing ? "Pause frames" : "Play frames"}
        </button>
        <button
          type="button"
          disabled={shown === count - 1}
          onClick={() => {
            setPlaying(false);
            setIndex(shown + 1);
          }}
        >
          Next frame
        </button>
        <button
          type="button"
          onClick={() => {
            setIndex(0);
            setPlaying(count > 1);
          }}
        >
          Restart
        </button>
      </div>
      <label className="gate-field frame-list">
        {label}
        <textarea readOnly value={JSON.stringify(frames)} rows={4} />
      </label>
    </div>
  );
}
