// The one place where the page touches the native side. The shell (or a test harness) provides
// window.webkit.messageHandlers.ipc; its postMessage answers with an envelope that always resolves.

export type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

interface IpcHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown> | unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: IpcHandler } };
    __ipcEmit?: (event: string, payload: unknown) => void;
  }
}

function handler(): IpcHandler | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.ipc;
}

function isEnvelope(x: unknown): x is Envelope {
  return typeof x === 'object' && x !== null && 'ok' in x && typeof (x as { ok: unknown }).ok === 'boolean';
}

/** Sends one command; resolves with its value, rejects with its error exactly as the native side gave it. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const ipc = handler();
  if (!ipc) throw 'The native bridge is not available';
  let answer: unknown;
  try {
    answer = await ipc.postMessage({ cmd, args });
  } catch (e) {
    // A transport that rejects carries only a text.
    throw e instanceof Error ? e.message : e;
  }
  if (typeof answer === 'string') {
    try {
      answer = JSON.parse(answer);
    } catch {
      throw `Malformed answer for ${cmd}`;
    }
  }
  if (!isEnvelope(answer)) throw `Malformed answer for ${cmd}`;
  if (answer.ok) return answer.value as T;
  throw answer.error;
}

type EventHandler = (payload: unknown) => void;
const handlers = new Map<string, Map<number, EventHandler>>();
let nextHandlerId = 1;

/** Called by the native side with values, never with script text. */
function emit(event: string, payload: unknown): void {
  const table = handlers.get(event);
  if (!table) return;
  for (const fn of [...table.values()]) {
    try {
      fn(payload);
    } catch {
      // One faulty listener must not starve the others.
    }
  }
}

if (typeof window !== 'undefined') window.__ipcEmit = emit;

export function addEventHandler(event: string, fn: EventHandler): number {
  const id = nextHandlerId++;
  let table = handlers.get(event);
  if (!table) handlers.set(event, (table = new Map()));
  table.set(id, fn);
  return id;
}

export function removeEventHandler(event: string, id: number): void {
  const table = handlers.get(event);
  table?.delete(id);
  if (table && table.size === 0) handlers.delete(event);
}

/** For tests: forget every listener. */
export function resetEventHandlers(): void {
  handlers.clear();
}
