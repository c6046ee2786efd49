import { pageBridge } from "./bridge";

// Calls a native command by name with an object of camelCase arguments.
// Resolves with the command's JSON result (null when it has none) and is
// rejected with the command's error value as it came (an error key or a
// sentence).
export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return pageBridge().call(name, args) as Promise<T>;
}
