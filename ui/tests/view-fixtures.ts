// Records shared by the view tests, and a fake back end answering from a table of commands.
import type { ActionSpec, AuditEntry, Resource, Secret, SecretStore } from '../src/bridge/types';
import { fail, installFakeIpc, ok, type Answer, type Call } from './fake-ipc';

export const resource = (name: string, over: Partial<Resource> = {}): Resource => ({
  provider: 'azure',
  id: `/subscriptions/sub-1/resourceGroups/web/providers/Microsoft.Web/sites/${name}`,
  name,
  nativeType: 'microsoft.web/sites',
  category: 'compute',
  accountId: 'sub-1',
  group: 'web',
  region: 'westeurope',
  tags: {},
  raw: {},
  ...over,
});

export const store = (id: string, over: Partial<SecretStore> = {}): SecretStore => ({
  provider: 'azure', id, name: id, endpoint: `https://${id}.vault.example`, accountId: 'sub-1', secretCount: 3, syncedAt: 1_700_000_000, ...over,
});

export const secret = (storeId: string, name: string, over: Partial<Secret> = {}): Secret => ({
  storeId, name, enabled: true, contentType: null, created: 1_700_000_000, updated: 1_700_000_000, expires: null,
  notBefore: null, managed: false, tags: {}, ...over,
});

export const spec = (id: string, over: Partial<ActionSpec> = {}): ActionSpec => ({
  id, title: id[0].toUpperCase() + id.slice(1), description: `${id} it`, risk: 'safe', count: null, ...over,
});

export const run = (id: number, over: Partial<AuditEntry> = {}): AuditEntry => ({
  id, at: 1_700_000_000 + id, provider: 'azure', accountId: 'sub-1', resourceId: '/r/web-app', resourceName: 'web-app',
  resourceType: 'microsoft.web/sites', action: 'restart', title: 'Restart', detail: null, ok: true, error: null, ...over,
});

export type Handlers = Partial<Record<string, (c: Call) => Answer | Promise<Answer>>>;

/** Shell services succeed; the rest answer from `handlers`, or fail as an unknown command. */
export function backend(handlers: Handlers = {}): Call[] {
  return installFakeIpc((c) => {
    const h = handlers[c.cmd];
    if (h) return h(c);
    if (c.cmd.startsWith('plugin:')) return ok(c.cmd === 'plugin:event|listen' ? 7 : null);
    return fail(`Command ${c.cmd} not found`);
  });
}

export const clipboardWrites = (calls: Call[]) =>
  calls.filter((c) => c.cmd === 'plugin:clipboard-manager|write_text').map((c) => c.args.text);

/** A promise with its resolver outside, for answers that arrive when a test says so. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => { resolve = r; });
  return { promise, resolve };
}
