// The result of an action beside the control that caused it, so the person
// sees it where they are: the page is not moved to a status line screens
// away. The shell's own status and error lines still carry it as well.

import { useShell } from "./context";

export function ActionResult({ place }: { readonly place: string }) {
  const result = useShell().state.actionResult;
  if (result === null || result.place !== place || result.text === "") return null;
  return (
    <p
      className={result.failure ? "action-result error" : "action-result"}
      aria-live="polite"
      data-testid="action-result"
      data-place={place}
    >
      {result.text}
    </p>
  );
}
