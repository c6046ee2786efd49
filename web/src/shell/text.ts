// Small text helpers the views share.
import type { Refusal } from "./bridge";
import { isRecord } from "./storage";

// A value that is a string, else "".
export function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// The first `limit` characters of a text, counted as code points so that a
// cut never splits a character.
export function cutChars(value: string, limit: number): string {
  const chars = [...value];
  return chars.length > limit ? chars.slice(0, limit).join("") : value;
}

// The text of a command's error value: a sentence or a key as it came.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (isRecord(error) && typeof error["message"] === "string") return error["message"];
  return String(error);
}

export function isRefusal(value: unknown): value is Refusal {
  return isRecord(value) && typeof value["message"] === "string" && typeof value["code"] === "string";
}

// The reason code of a refusal (invokeCoded); "" for anything else.
export function refusalCode(error: unknown): string {
  return isRefusal(error) ? error.code : "";
}
