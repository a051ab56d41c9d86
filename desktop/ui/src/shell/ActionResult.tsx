// The result of an action beside the control that caused it, so the person
// sees it where they are: the page is not moved to a status line screens
// away; the shell's error line carries a failure as well, and the status
// line under the header is for what links open, not for results. Its slot
// stays, so a result that goes above the screen's top moves nothing.

import { useLayoutEffect, useRef } from "react";
import { useShell } from "./context";
import { takePressed, useKeptInPlace, useOutcomeInPlace } from "./keptInPlace";

export function ActionResult({ place }: { readonly place: string }) {
  const result = useShell().state.actionResult;
  const shown = result !== null && result.place === place && result.text !== "" ? result : null;
  const slot = useRef<HTMLDivElement>(null);
  useKeptInPlace(slot, shown?.text ?? "");
  // A control noted as pressed for this place (one whose form goes with the
  // action): the result stands where it was.
  const pressedAt = useRef<number | null>(null);
  useLayoutEffect(() => {
    pressedAt.current = shown === null ? null : takePressed(place);
  }, [shown?.text]);
  useOutcomeInPlace(slot, shown?.text ?? "", pressedAt);
  return (
    <div ref={slot} className="result-slot">
      {shown === null ? null : (
        <p
          className={shown.failure ? "action-result error" : "action-result"}
          aria-live="polite"
          data-testid="action-result"
          data-place={place}
        >
          {shown.text}
        </p>
      )}
    </div>
  );
}
