import type { ZodType } from "zod";
import { bridge, type Bridge } from "./bridge";
import { normaliseError } from "./errors";

// The bridge every wrapper goes through; tests put a fake one in its place.
let current: Bridge = bridge;

export function setBridgeForTests(replacement: Bridge): () => void {
  const previous = current;
  current = replacement;
  return () => {
    current = previous;
  };
}

export function activeBridge(): Bridge {
  return current;
}

// Invokes `command` and resolves to its answer as `schema` validated it (unlisted keys
// dropped); fails with a CommandError.
export async function invokeCommand<T>(
  command: string,
  schema: ZodType<T>,
  args: Record<string, unknown> = {},
): Promise<T> {
  let answer: unknown;
  try {
    answer = await current.invoke(command, args);
  } catch (error) {
    throw normaliseError("internal", error);
  }
  const checked = schema.safeParse(answer);
  if (!checked.success) throw normaliseError("validation", checked.error);
  return checked.data;
}

// Invokes a command whose answer is not used; fails with a CommandError.
export async function invokeVoid(command: string, args: Record<string, unknown> = {}): Promise<void> {
  try {
    await current.invoke(command, args);
  } catch (error) {
    throw normaliseError("internal", error);
  }
}
