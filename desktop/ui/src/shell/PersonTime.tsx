// A time as the person reads it: the date and the time of day in this
// computer's language and time zone, the zone named, in place of the
// machine's RFC 3339 text (a person read "2026-12-29T17:03:00Z" for a
// request that expires in three minutes). The machine's value stays in the
// element's datetime attribute. A text that is not such a time is shown as
// it came.

const RFC3339 = /^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;

const FORMAT = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "long" });

/** The time `value` names as the person reads it, or null when it names none. */
export function personTime(value: string): string | null {
  if (!RFC3339.test(value)) return null;
  const at = new Date(value);
  return Number.isNaN(at.getTime()) ? null : FORMAT.format(at);
}

export function PersonTime({ value }: { readonly value: string }) {
  const shown = personTime(value);
  return shown === null ? <>{value}</> : <time dateTime={value}>{shown}</time>;
}
