// A small kit for checking answers before the UI uses them: every object must
// have exactly its listed keys, every value its JSON type, and every word one
// of the values the UI knows. A reader throws `Malformed`; `readAnswer` turns
// that into the fixed sentence of the record, so the page never shows
// half-checked data or the checker's own wording.

export class Malformed extends Error {
  constructor(what: string) {
    super(what);
    this.name = "Malformed";
  }
}

export type Reader<T> = (value: unknown) => T;

/** Reads `value` with `reader`; any fault becomes `sentence`. */
export function readAnswer<T>(value: unknown, reader: Reader<T>, sentence: string): T {
  try {
    return reader(value);
  } catch (failure) {
    if (failure instanceof Malformed) throw new Error(sentence);
    throw failure;
  }
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

/** An object with exactly `keys`, no more and no fewer. */
export function exactObject<K extends string>(
  value: unknown,
  keys: readonly K[],
): Record<K, unknown> {
  if (!isPlainObject(value)) throw new Malformed("not an object");
  const present = Object.keys(value);
  if (present.length !== keys.length) throw new Malformed("wrong key set");
  for (const key of keys) {
    if (!Object.prototype.hasOwnProperty.call(value, key)) throw new Malformed(`missing ${key}`);
  }
  return value as Record<K, unknown>;
}

export function text(value: unknown): string {
  if (typeof value !== "string") throw new Malformed("not a text");
  return value;
}

export function nonEmptyText(value: unknown): string {
  const result = text(value);
  if (result.trim() === "") throw new Malformed("empty text");
  return result;
}

export function flag(value: unknown): boolean {
  if (typeof value !== "boolean") throw new Malformed("not a flag");
  return value;
}

/** A non-negative integer that JavaScript holds exactly. */
export function unsigned(value: unknown): number {
  if (typeof value !== "number" || !Number.isSafeInteger(value) || value < 0) {
    throw new Malformed("not an unsigned integer");
  }
  return value;
}

export function oneOf<const V extends string>(value: unknown, allowed: readonly V[]): V {
  const word = text(value);
  if (!(allowed as readonly string[]).includes(word)) throw new Malformed(`unknown word ${word}`);
  return word as V;
}

export function nullable<T>(reader: Reader<T>): Reader<T | null> {
  return (value) => (value === null ? null : reader(value));
}

export function listOf<T>(reader: Reader<T>, max = Number.MAX_SAFE_INTEGER): Reader<T[]> {
  return (value) => {
    if (!Array.isArray(value)) throw new Malformed("not a list");
    if (value.length > max) throw new Malformed("list too long");
    return value.map((item) => reader(item));
  };
}
