// The six destinations of the sidebar, in order, with their symbols.

export const VIEWS = ["Home", "Keystead", "Activity", "Apps", "Recovery", "Settings"] as const;
export type View = (typeof VIEWS)[number];

export const VIEW_SYMBOLS: Readonly<Record<View, string>> = {
  Home: "⌂",
  Keystead: "◈",
  Activity: "↻",
  Apps: "▦",
  Recovery: "+",
  Settings: "⚙",
};

export const INITIAL_VIEW: View = "Keystead";

export function isView(value: unknown): value is View {
  return typeof value === "string" && (VIEWS as readonly string[]).includes(value);
}

/** The status line after a direct navigation to `view`. */
export function directNavigationStatus(view: "Keystead" | "Recovery"): string {
  return view === "Recovery"
    ? "Native recovery opened without exposing a locator or recovery secret to the browser."
    : "Native Keystead opened.";
}

const POSTURE_LABELS: Readonly<Record<string, string>> = {
  keystead_host_approved: "Keystead host approved",
  verified_account: "Verified Quillmarsh account",
  verified_on_this_computer: "Verified on this computer",
  protected_on_this_computer: "Protected on this computer",
};

/** The label of an account posture, as shown after "Account connection: ". */
export function postureLabel(posture: string): string {
  return Object.prototype.hasOwnProperty.call(POSTURE_LABELS, posture)
    ? (POSTURE_LABELS[posture] as string)
    : "Account connected";
}

/** Snake_case words from records are shown with spaces. */
export function spacedWord(word: string): string {
  return word.replaceAll("_", " ");
}
