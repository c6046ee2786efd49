import { pageBridge } from "./bridge";

// Calls a native command by name with an object of camelCase arguments.
// Resolves with the command's JSON result (null when it has none) and is
// rejected with the command's error value as it came (an error key or a
// sentence).
export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return pageBridge().call(name, args) as Promise<T>;
}

// As invokeCommand, for a caller that decides on the refusal: it is
// rejected with a Refusal (bridge.ts), the sentence (only to be shown)
// beside the refusal's reason code ("" when the native side gave none).
export function invokeCoded<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return pageBridge().call(name, args, true) as Promise<T>;
}
