// One setup panel of a device-native account: what it does, an optional
// consent box, the button, and while working, on success and on failure
// only the panel's own fixed sentences; never the backend's text. A panel
// may add, under its failure, a fixed sentence of guidance that a failure
// calls for (what the installation lacks, say).

import { useLayoutEffect, useRef, useState } from "react";

type Phase = "idle" | "working" | "done" | "failed";

export interface PanelText {
  readonly title: string;
  readonly lines: readonly string[];
  readonly consent?: string;
  readonly button: string;
  readonly retry: string;
  readonly waiting: readonly [string, string];
  readonly success: string;
  readonly failure: string;
  /** Shown instead of the controls when this build has no such operation. */
  readonly missing: string;
}

export function SetupPanel({
  text,
  testId,
  action,
  guidance,
}: {
  readonly text: PanelText;
  readonly testId: string;
  /** The operation; resolves when it succeeded, rejects when it did not. Absent when missing. */
  readonly action: (() => Promise<unknown>) | undefined;
  /** The panel's own sentence for a failure that needs one, else undefined. */
  readonly guidance?: (failure: unknown) => string | undefined;
}) {
  const [phase, setPhase] = useState<Phase>("idle");
  const [advice, setAdvice] = useState<string | undefined>(undefined);
  const [consented, setConsented] = useState(false);
  // A failure's guidance is brought into view as it appears: the panel is
  // often low in a gate taller than the window, and guidance below the fold
  // is guidance the person never reads. Centred, not scrolled to the nearest
  // edge, where a fraction of a pixel of its last line can stay below it.
  const advised = useRef<HTMLParagraphElement>(null);
  useLayoutEffect(() => {
    if (phase === "failed" && advice !== undefined) advised.current?.scrollIntoView({ block: "center" });
  }, [phase, advice]);
  // One call at a time, even if a second press arrives before the re-render.
  const running = useRef(false);
  const start = async () => {
    if (action === undefined || running.current) return;
    running.current = true;
    setConsented(false);
    setAdvice(undefined);
    setPhase("working");
    try {
      await action();
      setPhase("done");
    } catch (failure) {
      setAdvice(guidance?.(failure));
      setPhase("failed");
    } finally {
      running.current = false;
    }
  };
  return (
    <article className="gate-panel" data-testid={testId} data-phase={phase}>
      <h3>{text.title}</h3>
      {text.lines.map((line) => (
        <p key={line}>{line}</p>
      ))}
      {action === undefined ? <p>{text.missing}</p> : null}
      {phase === "working" ? (
        <div role="status">
          <strong>{text.waiting[0]}</strong>
          <p>{text.waiting[1]}</p>
        </div>
      ) : null}
      {phase === "done" ? <p role="status">{text.success}</p> : null}
      {phase === "failed" ? (
        <p className="error" role="alert">
          {text.failure}
        </p>
      ) : null}
      {phase === "failed" && advice !== undefined ? (
        <p ref={advised} className="error" data-testid={`${testId}-guidance`}>
          {advice}
        </p>
      ) : null}
      {action !== undefined && (phase === "idle" || phase === "failed") ? (
        <div className="gate-actions">
          {text.consent !== undefined ? (
            <label className="gate-consent">
              <input type="checkbox" checked={consented} onChange={(e) => setConsented(e.target.checked)} />
              {text.consent}
            </label>
          ) : null}
          <button
            type="button"
            disabled={text.consent !== undefined && !consented}
            onClick={() => void start()}
          >
            {phase === "failed" ? text.retry : text.button}
          </button>
        </div>
      ) : null}
    </article>
  );
}

/** The operation when the adapter has it, else undefined (the panel's missing form). */
export function operation<T extends (...args: never[]) => Promise<unknown>>(
  method: T | undefined,
): T | undefined {
  return typeof method === "function" ? method : undefined;
}
