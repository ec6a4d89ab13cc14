import { ZodError } from "zod";
import { CommandErrorSchema, type CommandError, type CommandErrorKind } from "./schemas";

export const GENERIC_ERROR_MESSAGE = "Something went wrong. Try again.";
export const MALFORMED_RESPONSE = "Malformed response from backend: ";

// "path: what was expected" for each mismatch, joined.
export function describeValidation(error: ZodError): string {
  return error.issues
    .map((issue) => {
      const path = issue.path.length ? issue.path.map(String).join(".") : "(root)";
      return `${path}: ${issue.message}`;
    })
    .join("; ");
}

// Turns anything a call failed with into the one error record the views show.
export function normaliseError(fallback: CommandErrorKind, error: unknown): CommandError {
  if (error instanceof ZodError) {
    return { kind: "validation", message: MALFORMED_RESPONSE + describeValidation(error) };
  }
  if (error !== null && typeof error === "object") {
    const record = CommandErrorSchema.safeParse(error);
    if (record.success) return { kind: record.data.kind, message: record.data.message };
  }
  if (typeof error === "string") return { kind: fallback, message: error };
  if (error instanceof Error) return { kind: fallback, message: error.message };
  return { kind: fallback, message: GENERIC_ERROR_MESSAGE };
}

// The text a view shows for a caught error; `fallback` is the view's own sentence.
export function errorMessage(error: unknown, fallback: string): string {
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string" && message !== "") return message;
  }
  if (typeof error === "string" && error !== "") return error;
  return fallback;
}

export function isCommandError(value: unknown): value is CommandError {
  return CommandErrorSchema.safeParse(value).success;
}
