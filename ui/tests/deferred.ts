// Answers the tests release by hand, to put replies in any order.
import type { Answer } from './fake-ipc';

export interface Pending {
  promise: Promise<Answer>;
  resolve: (a: Answer) => void;
}

export function deferred(): Pending {
  let resolve!: (a: Answer) => void;
  const promise = new Promise<Answer>((r) => { resolve = r; });
  return { promise, resolve };
}
