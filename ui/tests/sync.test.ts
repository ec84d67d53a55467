import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { problemFromError, type Problem } from '../src/bridge/errors';
import { retryReloadsAccounts, runSync, syncLabel, syncPlan, type SyncApi } from '../src/shell/sync';
import { ACCOUNTS, PROVIDERS } from './shell-fixtures';

describe('syncPlan', () => {
  it('lists providers in account order with ids in pick order', () => {
    expect(syncPlan(ACCOUNTS, ['prod', 'sub-b', 'dev', 'unlisted'])).toEqual([
      { provider: 'aws', ids: ['prod', 'dev'] },
      { provider: 'azure', ids: ['sub-b'] },
    ]);
  });
  it('is empty when nothing listed is picked', () => expect(syncPlan(ACCOUNTS, ['x'])).toEqual([]));
});

describe('runSync', () => {
  const auth = { kind: 'auth', message: 'not signed in: AWS profile dev: expired. Run aws sso login --profile dev, then retry' };
  function fakeApi(fails: Record<string, unknown>): SyncApi & { log: string[] } {
    const log: string[] = [];
    const step = (name: string) => async (provider: string) => {
      log.push(`${name}:${provider}`);
      const err = fails[`${name}:${provider}`];
      if (err !== undefined) throw err;
      return 1;
    };
    return {
      log,
      syncInventory: step('inventory'),
      syncStores: step('stores'),
      listStores: async () => { log.push('list'); return []; },
    };
  }

  it('both AWS steps failing with one error leaves AWS problems and counts Azure as a success', async () => {
    const api = fakeApi({ 'inventory:aws': auth, 'stores:aws': auth });
    const out = await runSync(api, syncPlan(ACCOUNTS, ['sub-a', 'dev']), PROVIDERS);
    expect(out.anySucceeded).toBe(true);
    expect(out.failures).toEqual([problemFromError('aws', auth), problemFromError('aws', auth)]);
    expect(api.log).toContain('stores:aws'); // a failed inventory never stops the stores step
    expect(api.log[api.log.length - 1]).toBe('list');
  });

  it('every provider failing a step is no success', async () => {
    const api = fakeApi({ 'stores:aws': auth, 'inventory:azure': { kind: 'network', message: 'down' } });
    const out = await runSync(api, syncPlan(ACCOUNTS, ['sub-a', 'dev']), PROVIDERS);
    expect(out.anySucceeded).toBe(false);
    expect(out.failures.map((f) => f.provider).sort()).toEqual(['aws', 'azure']);
  });

  it('syncs a provider missing from the providers list with both steps, and only the steps a provider offers', async () => {
    const api = fakeApi({});
    await runSync(api, syncPlan(ACCOUNTS, ['dev', 'sub-a']), [{ kind: 'azure', name: 'Azure', capabilities: ['secret_store'] }]);
    expect(api.log.filter((l) => l !== 'list').sort()).toEqual(['inventory:aws', 'stores:aws', 'stores:azure']);
  });

  it('keeps the stores unset when listing them fails', async () => {
    const api = { ...fakeApi({}), listStores: async () => { throw 'x'; } };
    const out = await runSync(api, syncPlan(ACCOUNTS, ['dev']), PROVIDERS);
    expect(out.stores).toBeUndefined();
    expect(out.anySucceeded).toBe(true);
  });
});

describe('retry', () => {
  const problem = (provider: Problem['provider']): Problem => ({ provider, kind: 'auth', title: 't', detail: 'd' });
  it.each([
    ['nothing picked', [problem('aws')], [], true],
    ['a provider with no listed account', [problem('gcp')], ['dev'], true],
    ['a problem without provider and picks', [{ kind: 'other', title: 'Could not list accounts', detail: 'x' }], ['dev'], false],
    ['providers with accounts and picks', [problem('aws')], ['dev'], false],
  ] as const)('%s', (_, problems, picked, reload) =>
    expect(retryReloadsAccounts([...problems], ACCOUNTS, [...picked])).toBe(reload));
});

describe('syncLabel', () => {
  const NOW = 1_750_000_000;
  beforeEach(() => { vi.useFakeTimers(); vi.setSystemTime(NOW * 1000); });
  afterEach(() => vi.useRealTimers());
  it.each([
    [true, NOW - 10, 'Syncing'],
    [false, null, 'Sync'],
    [false, NOW, 'Synced just now'],
    [false, NOW - 59, 'Synced just now'],
    [false, NOW - 60, 'Synced 1m ago'],
    [false, NOW - 2 * 3600, 'Synced 2h ago'],
  ])('syncing %s, last %s: %s', (syncing, at, want) => expect(syncLabel(syncing, at)).toBe(want));
});
