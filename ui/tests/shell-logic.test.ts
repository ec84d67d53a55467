import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { problemFromError, type Problem } from '../src/bridge/errors';
import type { Account, ProviderInfo } from '../src/bridge/types';
import {
  chipsFor, clampSidebarWidth, idsForCapability, initialSidebarWidth, nextPicks, retryReloadsAccounts, runSync,
  syncLabel, syncPlan, togglePick, viewShown, type SyncApi,
} from '../src/shell/logic';

const acct = (provider: Account['provider'], id: string, isDefault = false, tenantId: string | null = null): Account =>
  ({ provider, id, name: id, tenantId, isDefault });

const ACCOUNTS = [acct('azure', 'sub-a', true), acct('aws', 'dev', true), acct('azure', 'sub-b'), acct('aws', 'prod')];
const PROVIDERS: ProviderInfo[] = [
  { kind: 'azure', name: 'Azure', capabilities: ['inventory', 'secret_store', 'logs', 'cost', 'traces', 'actions'] },
  { kind: 'aws', name: 'AWS', capabilities: ['inventory', 'secret_store'] },
];

describe('picks', () => {
  it.each([
    ['first start picks the defaults', [], ['sub-a', 'dev']],
    ['kept picks stay in their order', ['prod', 'gone', 'sub-b'], ['prod', 'sub-b']],
    ['none left picks the defaults again', ['gone'], ['sub-a', 'dev']],
  ])('%s', (_, prev, want) => expect(nextPicks(prev, ACCOUNTS)).toEqual(want));

  it('ticking appends, unticking removes', () => {
    expect(togglePick(['a'], 'b', true)).toEqual(['a', 'b']);
    expect(togglePick(['a', 'b'], 'a', false)).toEqual(['b']);
    expect(togglePick(['a'], 'a', true)).toEqual(['a']);
  });
});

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

describe('views and capabilities', () => {
  const awsOnly = [acct('aws', 'dev')];
  it.each([
    ['no condition', undefined, PROVIDERS, awsOnly, true],
    ['logs with only AWS accounts', 'logs', PROVIDERS, awsOnly, false],
    ['logs before the providers arrive', 'logs', [], awsOnly, true],
    ['logs with an Azure account', 'logs', PROVIDERS, ACCOUNTS, true],
    ['cost with no accounts at all', 'cost', PROVIDERS, [], false],
  ] as const)('%s', (_, cap, providers, accounts, want) =>
    expect(viewShown(cap, [...providers], [...accounts])).toBe(want));

  it('gives the picked ids of the providers that offer a capability, in providers-list order', () => {
    const picked = ['dev', 'sub-b', 'sub-a'];
    expect(idsForCapability('logs', PROVIDERS, ACCOUNTS, picked)).toEqual(['sub-b', 'sub-a']);
    expect(idsForCapability('inventory', PROVIDERS, ACCOUNTS, picked)).toEqual(['sub-b', 'sub-a', 'dev']);
    expect(idsForCapability('logs', [], ACCOUNTS, picked)).toEqual([]);
  });
});

describe('chips', () => {
  const p = (provider: Problem['provider'], kind: string, title = 't'): Problem => ({ provider, kind, title, detail: kind + title });
  it('gives one chip per provider in first-occurrence order', () => {
    const chips = chipsFor([p('azure', 'network'), p('azure', 'network', 'u'), p(undefined, 'other'), p('azure', 'auth'), p('aws', 'auth')]);
    expect(chips.map((c) => [c.provider, c.text, c.warn])).toEqual([
      ['azure', 'Azure unreachable', true],
      ['aws', 'AWS signed out', false],
    ]);
  });
  it.each([
    [p('azure', 'auth', 'Azure CLI not found'), 'Azure CLI missing'],
    [p('aws', 'forbidden'), 'AWS permission'],
    [p('gcp', 'cache'), 'Google Cloud error'],
    [p('azure', 'request'), 'Azure error'],
  ])('chip of %j reads %s', (problem, want) => expect(chipsFor([problem])[0].text).toBe(want));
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

describe('sidebar width', () => {
  it.each([
    [null, 248], ['', 248], ['abc', 248], ['0', 248], ['-5', 248], ['Infinity', 248],
    ['1000', 420], ['150', 200], ['300', 300], ['250.5', 250.5],
  ])('stored %j starts at %s', (stored, want) => expect(initialSidebarWidth(stored)).toBe(want));

  it.each([
    [500, 1280, 420],
    [500, 1000, 280],
    [300, 910, 200],
    [100, 1600, 200],
    [300.4, 1600, 300],
    [300.5, 1600, 301],
  ])('a drag to %s in a window %s wide gives %s', (w, win, want) => expect(clampSidebarWidth(w, win)).toBe(want));
});
