// The command adapter: one method per backend command. Every view reaches the
// backend only through it. Results are `unknown` on purpose: each caller
// checks an answer against its exact record before using it.

import type { QuillmarshBridge } from "../bridge";
import { METHODS, type ArgKind, type ArgSpec, type MethodName, type MethodSpec } from "./commands";

interface KindType {
  text: string;
  optionalText: string | null | undefined;
  flag: boolean;
  count: number;
  texts: readonly string[];
  frames: readonly unknown[];
  record: Readonly<Record<string, unknown>>;
}

type Params<A extends readonly ArgSpec[]> = {
  [I in keyof A]: A[I] extends { kind: infer K extends ArgKind } ? KindType[K] : never;
};

type TrailingOptional<P extends readonly unknown[]> = P extends readonly [...infer Head, infer Last]
  ? undefined extends Last
    ? [...Head, Last?]
    : P
  : P;

export type Broker = {
  [M in MethodName]: (
    ...params: TrailingOptional<Params<(typeof METHODS)[M]["args"]>>
  ) => Promise<unknown>;
};

const U32_MAX = 4294967295;

function acceptsKind(kind: ArgKind, value: unknown): boolean {
  switch (kind) {
    case "text":
      return typeof value === "string";
    case "optionalText":
      return value === null || typeof value === "string";
    case "flag":
      return typeof value === "boolean";
    case "count":
      return Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) <= U32_MAX;
    case "texts":
      return Array.isArray(value) && value.every((item) => typeof item === "string");
    case "frames":
      return (
        Array.isArray(value) &&
        value.every((item) => typeof item === "object" && item !== null)
      );
    case "record":
      return typeof value === "object" && value !== null && !Array.isArray(value);
  }
}

/**
 * Builds the argument object of one call: the parameters under the command's
 * argument names, in order. An optional text that was not given is left out.
 * Throws when a value is not of the kind the backend reads, so the page never
 * sends a call the backend would refuse for its shape.
 */
export function buildArgs(
  command: string,
  argShapes: readonly ArgSpec[],
  params: readonly unknown[],
): Record<string, unknown> {
  if (params.length > argShapes.length) {
    throw new Error(`Invalid arguments for ${command}`);
  }
  const args: Record<string, unknown> = {};
  argShapes.forEach((arg, index) => {
    const value = params[index];
    if (arg.kind === "optionalText" && value === undefined) return;
    if (!acceptsKind(arg.kind, value)) {
      throw new Error(`Invalid arguments for ${command}`);
    }
    args[arg.name] = value;
  });
  return args;
}

function outsideHost(name: MethodName): Promise<unknown> {
  const outside = METHODS[name].outside;
  switch (outside.kind) {
    case "null":
      return Promise.resolve(null);
    case "emptyList":
      return Promise.resolve([]);
    case "nothing":
      return Promise.resolve(undefined);
    case "value":
      return Promise.resolve(outside.value());
    case "reject":
      return Promise.reject(new Error(outside.sentence));
    case "unguarded":
      return Promise.reject(new Error("The Quillmarsh desktop bridge is not available"));
  }
}

/** The adapter over the host's bridge, or its browser form when there is none. */
export function createBroker(bridge: QuillmarshBridge | null): Broker {
  const broker: Record<string, (...params: unknown[]) => Promise<unknown>> = {};
  for (const name of Object.keys(METHODS) as MethodName[]) {
    const method: MethodSpec = METHODS[name];
    const { command, args } = method;
    broker[name] = (...params: unknown[]) => {
      let built: Record<string, unknown>;
      try {
        built = buildArgs(command, args, params);
      } catch (failure) {
        return Promise.reject(failure);
      }
      if (bridge === null) return outsideHost(name);
      const answered = bridge.invoke(command, built);
      const check = method.answer;
      return check === undefined ? answered : answered.then((value) => check(value));
    };
  }
  return Object.freeze(broker) as unknown as Broker;
}
