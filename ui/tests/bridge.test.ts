import { afterEach, describe, expect, it } from 'vitest';
import { api } from '../src/bridge/api';
import { getCurrentDeepLinks, onDeepLink, openUrl, writeClipboardText } from '../src/bridge/services';
import { invoke, resetEventHandlers } from '../src/bridge/transport';
import { fail, installFakeIpc, ok } from './fake-ipc';

afterEach(() => {
  delete window.webkit;
  resetEventHandlers();
});

describe('invoke', () => {
  it('resolves with the value and sends {cmd, args}', async () => {
    const calls = installFakeIpc(() => ok([1, 2]));
    await expect(invoke('providers', {})).resolves.toEqual([1, 2]);
    expect(calls).toEqual([{ cmd: 'providers', args: {} }]);
  });

  it.each([
    ['an error object', { kind: 'auth', message: 'not signed in: x' }],
    ['a plain text', 'Command nope not found'],
  ])('rejects with %s exactly as given', async (_, error) => {
    installFakeIpc(() => fail(error));
    await expect(invoke('x')).rejects.toEqual(error);
  });

  it('resolves a null value', async () => {
    installFakeIpc(() => ok(null));
    await expect(invoke('plugin:deep-link|get_current')).resolves.toBeNull();
  });

  it('accepts an envelope given as JSON text', async () => {
    window.webkit = { messageHandlers: { ipc: { postMessage: async () => '{"ok":true,"value":7}' } } };
    await expect(invoke('x')).resolves.toBe(7);
  });

  it('rejects with a text when the transport itself fails or answers nonsense', async () => {
    window.webkit = { messageHandlers: { ipc: { postMessage: async () => { throw new Error('refused'); } } } };
    await expect(invoke('x')).rejects.toBe('refused');
    window.webkit = { messageHandlers: { ipc: { postMessage: async () => ({ nope: 1 }) } } };
    await expect(invoke('x')).rejects.toBe('Malformed answer for x');
    delete window.webkit;
    await expect(invoke('x')).rejects.toBe('The native bridge is not available');
  });
});

describe('api argument objects', () => {
  const source = { provider: 'azure', kind: 'workspace', id: 'w', name: 'w', accountId: 's', group: null, region: null, timeColumn: 'TimeGenerated' } as const;
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ['providers', () => api.providers(), 'providers', {}],
    ['listAccounts', () => api.listAccounts(), 'list_accounts', {}],
    ['syncInventory', () => api.syncInventory('aws', ['dev']), 'sync_inventory', { provider: 'aws', accountIds: ['dev'] }],
    ['searchResources default limit', () => api.searchResources('web', ['s1'], []), 'search_resources',
      { query: { text: 'web', accountIds: ['s1'], categories: [], limit: 500 } }],
    ['searchResources palette', () => api.searchResources('web', [], [], 8), 'search_resources',
      { query: { text: 'web', accountIds: [], categories: [], limit: 8 } }],
    ['syncStores', () => api.syncStores('azure', ['s1', 's2']), 'sync_stores', { provider: 'azure', accountIds: ['s1', 's2'] }],
    ['listStores', () => api.listStores(), 'list_stores', {}],
    ['syncSecrets', () => api.syncSecrets('kv1'), 'sync_secrets', { storeId: 'kv1' }],
    ['searchSecrets defaults', () => api.searchSecrets('db', [], 'all'), 'search_secrets',
      { query: { text: 'db', storeIds: [], status: 'all', days: 30, now: 0, limit: 2000 } }],
    ['diffStores', () => api.diffStores('a', 'b'), 'diff_stores', { left: 'a', right: 'b' }],
    ['secretVersions', () => api.secretVersions('kv', 'n'), 'secret_versions', { storeId: 'kv', name: 'n' }],
    ['secretValue current', () => api.secretValue('kv', 'n'), 'secret_value', { storeId: 'kv', name: 'n' }],
    ['secretValue version', () => api.secretValue('kv', 'n', 'v2'), 'secret_value', { storeId: 'kv', name: 'n', version: 'v2' }],
    ['listLogSources', () => api.listLogSources('azure', ['s']), 'list_log_sources', { provider: 'azure', accountIds: ['s'] }],
    ['logTemplates', () => api.logTemplates('azure'), 'log_templates', { provider: 'azure' }],
    ['queryLogs', () => api.queryLogs(source, 'T | take 5', 'PT1H'), 'query_logs', { source, query: 'T | take 5', timespan: 'PT1H' }],
    ['tailLogs', () => api.tailLogs(source, 'T', '2025-01-01T00:00:00Z'), 'tail_logs', { source, query: 'T', since: '2025-01-01T00:00:00Z' }],
    ['findTrace', () => api.findTrace('azure', ['s'], 'abc', 'P1D'), 'find_trace', { provider: 'azure', accountIds: ['s'], traceId: 'abc', timespan: 'P1D' }],
    ['costReport', () => api.costReport('azure', ['s'], { kind: 'service' }, { from: '2025-01-01', to: '2025-01-31' }, { from: '2024-12-01', to: '2024-12-31' }),
      'cost_report', { provider: 'azure', accountIds: ['s'], query: { groupBy: { kind: 'service' }, current: { from: '2025-01-01', to: '2025-01-31' }, previous: { from: '2024-12-01', to: '2024-12-31' } } }],
    ['resourceActions', () => api.resourceActions('/r/1'), 'resource_actions', { resourceId: '/r/1' }],
    ['runAction without count', () => api.runAction('/r/1', 'restart'), 'run_action', { request: { resourceId: '/r/1', action: 'restart' } }],
    ['runAction with count', () => api.runAction('/r/1', 'scale', 3), 'run_action', { request: { resourceId: '/r/1', action: 'scale', count: 3 } }],
    ['auditLog all', () => api.auditLog(), 'audit_log', { limit: 500 }],
    ['auditLog one resource', () => api.auditLog('/r/1', 5), 'audit_log', { resourceId: '/r/1', limit: 5 }],
  ];

  it.each(cases)('%s', async (_, call, cmd, args) => {
    const calls = installFakeIpc(() => ok(null));
    await call();
    expect(calls).toHaveLength(1);
    expect(calls[0].cmd).toBe(cmd);
    // Key for key, so that a key sent as undefined or null shows up as a difference.
    expect(calls[0].args).toStrictEqual(args);
    expect(Object.keys(calls[0].args)).toEqual(Object.keys(args));
  });

  it('leaves omitted keys out rather than sending null', async () => {
    const calls = installFakeIpc(() => ok(null));
    await api.runAction('/r', 'start');
    await api.auditLog();
    await api.secretValue('kv', 'n');
    expect('count' in (calls[0].args.request as object)).toBe(false);
    expect('resourceId' in calls[1].args).toBe(false);
    expect('version' in calls[2].args).toBe(false);
  });
});

describe('shell services', () => {
  it('send the fixed commands and arguments', async () => {
    const calls = installFakeIpc((c) => ok(c.cmd === 'plugin:deep-link|get_current' ? ['halviondesk://trace/1'] : null));
    await writeClipboardText('');
    await openUrl('https://portal.example/x');
    await expect(getCurrentDeepLinks()).resolves.toEqual(['halviondesk://trace/1']);
    expect(calls).toEqual([
      { cmd: 'plugin:clipboard-manager|write_text', args: { text: '' } },
      { cmd: 'plugin:opener|open_url', args: { url: 'https://portal.example/x' } },
      { cmd: 'plugin:deep-link|get_current', args: {} },
    ]);
  });

  it('propagate a refusal', async () => {
    installFakeIpc(() => fail('Not allowed to open url file:///etc/passwd'));
    await expect(openUrl('file:///etc/passwd')).rejects.toBe('Not allowed to open url file:///etc/passwd');
  });

  it('deliver deep-link events until the subscription ends', async () => {
    const calls = installFakeIpc((c) => ok(c.cmd === 'plugin:event|listen' ? 42 : null));
    const got: string[][] = [];
    const stop = await onDeepLink((urls) => got.push(urls));
    expect(calls[0].cmd).toBe('plugin:event|listen');
    expect(calls[0].args).toMatchObject({ event: 'deep-link://new-url', target: { kind: 'Any' } });

    window.__ipcEmit!('deep-link://new-url', ['halviondesk://trace/abc']);
    window.__ipcEmit!('some-other-event', ['x']);
    window.__ipcEmit!('deep-link://new-url', 'not a list');
    expect(got).toEqual([['halviondesk://trace/abc'], []]);

    stop();
    stop();
    window.__ipcEmit!('deep-link://new-url', ['late']);
    expect(got).toHaveLength(2);
    await Promise.resolve();
    expect(calls.filter((c) => c.cmd === 'plugin:event|unlisten')).toEqual([
      { cmd: 'plugin:event|unlisten', args: { event: 'deep-link://new-url', eventId: 42 } },
    ]);
  });

  it('drop the callback when listening is refused', async () => {
    installFakeIpc(() => fail('Command plugin:event|listen not allowed by ACL'));
    const got: unknown[] = [];
    await expect(onDeepLink((u) => got.push(u))).rejects.toMatch(/not allowed/);
    window.__ipcEmit!('deep-link://new-url', ['x']);
    expect(got).toEqual([]);
  });
});
