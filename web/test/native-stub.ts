// The native side for unit tests: every invokeCommand call is recorded and
// `answer` gives its result. A test file stands it in for the page's ipc
// module with: vi.mock("../src/shell/ipc", () => import("./native-stub"));
export const native = {
  calls: [] as Array<[string, Record<string, unknown>]>,
  answer: (_name: string, _args: Record<string, unknown>): Promise<unknown> => Promise.resolve({}),
};

export function invokeCommand(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  native.calls.push([name, args]);
  return native.answer(name, args);
}

// A call whose refusal the caller decides on: a test that rejects it with
// {message, code} speaks as the bridge does.
export function invokeCoded(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return invokeCommand(name, args);
}
