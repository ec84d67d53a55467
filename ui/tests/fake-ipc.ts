// A stand-in for the native side: records every call and answers from a table of handlers.
export type Call = { cmd: string; args: Record<string, unknown> };
export type Answer = { ok: true; value: unknown } | { ok: false; error: unknown };

export function installFakeIpc(answer: (call: Call) => Answer | Promise<Answer>): Call[] {
  const calls: Call[] = [];
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage: async (m: Call) => {
          calls.push(JSON.parse(JSON.stringify(m)));
          return answer(m);
        },
      },
    },
  };
  return calls;
}

export const ok = (value: unknown): Answer => ({ ok: true, value });
export const fail = (error: unknown): Answer => ({ ok: false, error });
