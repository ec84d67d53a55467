import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SecretStore } from '../src/bridge/types';
import { picksForTarget, scopeCount, storesHeading, syncAllIds } from '../src/views/secrets/scope';
import { SecretsView } from '../src/views/secrets/SecretsView';
import { runPool } from '../src/views/secrets/syncPool';
import type { OpenTarget } from '../src/views/types';
import { fail, ok, type Call } from './fake-ipc';
import { backend, clipboardWrites, deferred, secret, store, type Handlers } from './view-fixtures';

const NOW = 1_750_000_000;
const DAY = 86400;
const STORES = [store('kv-a', { secretCount: 2 }), store('kv-b', { secretCount: 5 }), store('kv-new', { syncedAt: null, secretCount: 0 })];

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  delete window.webkit;
  vi.useRealTimers();
});

describe('search scope', () => {
  it.each([
    [[], '3/3', 'Searching every store', 7, ['kv-a', 'kv-b', 'kv-new']],
    [['kv-b'], '1/3', 'Searching the picked stores', 5, ['kv-b']],
    [['kv-b', 'kv-a'], '2/3', 'Searching the picked stores', 7, ['kv-a', 'kv-b']],
    [['gone'], '1/3', 'Searching the picked stores', 0, []],
  ])('picks %j: %s, %s, %s secrets, sync-all syncs %j', (picks, text, title, count, ids) => {
    expect(storesHeading(picks, STORES)).toEqual({ text, title });
    expect(scopeCount(picks, STORES)).toBe(count);
    expect(syncAllIds(picks, STORES)).toEqual(ids);
  });

  it('a target adds its store only to existing picks', () => {
    expect(picksForTarget([], 'kv-b')).toEqual([]);
    expect(picksForTarget(['kv-a'], 'kv-b')).toEqual(['kv-a', 'kv-b']);
    expect(picksForTarget(['kv-b'], 'kv-b')).toEqual(['kv-b']);
  });
});

describe('runPool', () => {
  it('runs at most four at once, in queue order, the fifth when the first ends; failures do not stop it', async () => {
    const started: number[] = [];
    const gates = Array.from({ length: 5 }, () => deferred<void>());
    let inFlight = 0;
    let most = 0;
    const done = runPool([0, 1, 2, 3, 4], 4, async (i) => {
      started.push(i);
      most = Math.max(most, ++inFlight);
      try {
        await gates[i].promise;
        if (i === 1) throw new Error('boom');
      } finally {
        inFlight -= 1;
      }
    });
    await Promise.resolve();
    expect(started).toEqual([0, 1, 2, 3]);
    gates[1].resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(started).toEqual([0, 1, 2, 3, 4]);
    gates.forEach((g) => g.resolve());
    await done;
    expect(most).toBe(4);
  });
});

function view(props: { stores?: SecretStore[]; target?: OpenTarget | null; onStoresChange?: (s: SecretStore[]) => void } = {}) {
  return (
    <SecretsView
      stores={props.stores ?? STORES}
      onStoresChange={props.onStoresChange ?? (() => {})}
      revision={0}
      target={props.target ?? null}
    />
  );
}
const searches = (calls: Call[]) => calls.filter((c) => c.cmd === 'search_secrets').map((c) => c.args.query as Record<string, unknown>);
const rowNames = (c: Element) => [...c.querySelectorAll('tbody tr:not(.spacer) td:first-child')].map((td) => td.textContent);

describe('SecretsView', () => {
  it('searches every store when none is picked, then the picks, and shows status, expiry and age', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.setSystemTime(NOW * 1000);
    const rows = [
      secret('kv-a', 'db-password', { expires: NOW + 10 * DAY, updated: NOW - 3 * DAY }),
      secret('kv-b', 'old-cert', { enabled: false, managed: true, expires: NOW - DAY }),
      secret('kv-b', 'api-key'),
    ];
    const calls = backend({ search_secrets: () => ok(rows) });
    const { container, getByText, getByLabelText } = render(view());
    await waitFor(() => expect(rowNames(container)).toEqual(['db-password', 'old-certdisabledcertificate', 'api-key']));
    expect(searches(calls)[0]).toEqual({ text: '', storeIds: [], status: 'all', days: 30, now: 0, limit: 2000 });
    expect(container.querySelector('.view-head .meta')!.textContent).toBe('3 of 7 secrets');
    const expiry = [...container.querySelectorAll('tbody .expiry')].map((e) => [e.className, e.textContent]);
    expect(expiry).toEqual([['expiry soon', 'in 10 days'], ['expiry expired', '1 day ago'], ['expiry none', 'never']]);
    expect(container.querySelector('tbody td:last-child')!.textContent).toBe('3d');
    expect(container.querySelector('tbody td:last-child')!.getAttribute('title')).toBe('2025-06-12, 3 days ago');
    expect(container.querySelector('tbody tr:nth-child(2) .disabled')).not.toBeNull();
    // The store column of the left: a never-synced store has a blank count and says so.
    const newRow = getByLabelText('Sync kv-new');
    expect(newRow.getAttribute('title')).toBe('Not synced');
    expect(newRow.closest('li')!.querySelector('.meta')!.textContent).toBe('');
    expect(getByText('3/3').getAttribute('title')).toBe('Searching every store');

    fireEvent.click(container.querySelector<HTMLInputElement>('.vault-row input')!);
    await waitFor(() => expect(searches(calls)).toHaveLength(2));
    expect(searches(calls)[1]).toMatchObject({ storeIds: ['kv-a'] });
    expect(JSON.parse(localStorage.getItem('vaults')!)).toEqual(['kv-a']);
    fireEvent.click(getByText('Expired'));
    await waitFor(() => expect(searches(calls)[2]).toMatchObject({ status: 'expired' }));
    expect(getByText('Sync picked stores')).toBeTruthy();
  });

  it('a palette target adds its store to the picks, clears the filter and selects the secret', async () => {
    localStorage.setItem('vaults', '["kv-a"]');
    const calls = backend({
      search_secrets: (c) => {
        const q = c.args.query as { storeIds: string[] };
        return ok(q.storeIds.includes('kv-b') ? [secret('kv-b', 'api-key'), secret('kv-a', 'api-key')] : []);
      },
    });
    const { container } = render(view({ target: { kind: 'secret', storeId: 'kv-b', name: 'api-key' } }));
    await waitFor(() => expect(container.querySelector('.detail .detail-head')?.textContent).toBe('api-key'));
    expect(container.querySelector('tr.on td:nth-child(2)')!.textContent).toBe('kv-b');
    expect(searches(calls).at(-1)).toMatchObject({ text: 'api-key', storeIds: ['kv-a', 'kv-b'], status: 'all' });
    expect(JSON.parse(localStorage.getItem('vaults')!)).toEqual(['kv-a', 'kv-b']);
  });

  it('syncs five stores four at a time, counting down, then reloads the stores and the search and lists failures', async () => {
    const five = ['s1', 's2', 's3', 's4', 's5'].map((id) => store(id));
    const gates = new Map(five.map((s) => [s.id, deferred<ReturnType<typeof ok>>()]));
    const changed = vi.fn();
    const calls = backend({
      search_secrets: () => ok([]),
      sync_secrets: (c) => gates.get(c.args.storeId as string)!.promise,
      list_stores: () => ok(five.map((s) => ({ ...s, secretCount: 9 }))),
    });
    const { container, getByText, findByRole } = render(view({ stores: five, onStoresChange: changed }));
    fireEvent.click(getByText('Sync all stores'));
    const button = () => container.querySelector<HTMLButtonElement>('.vaults > .btn')!;
    await waitFor(() => expect(button().textContent).toBe('Syncing 5'));
    expect(button().disabled).toBe(true);
    const synced = () => calls.filter((c) => c.cmd === 'sync_secrets').map((c) => c.args.storeId);
    expect(synced()).toEqual(['s1', 's2', 's3', 's4']);
    expect((container.querySelector('[aria-label="Sync s5"]') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => { gates.get('s1')!.resolve(ok(3)); });
    await waitFor(() => expect(synced()).toEqual(['s1', 's2', 's3', 's4', 's5']));
    expect(button().textContent).toBe('Syncing 4');
    await act(async () => { gates.get('s2')!.resolve(fail({ kind: 'forbidden', message: 'permission denied: vault s2' })); });
    await waitFor(() => expect(button().textContent).toBe('Syncing 3'));
    const before = searches(calls).length;
    await act(async () => { ['s3', 's4', 's5'].forEach((id) => gates.get(id)!.resolve(ok(1))); });
    expect((await findByRole('alert')).textContent)
      .toBe('s2: permission denied: vault s2. Reading secrets needs the Key Vault Secrets User role or an access policy');
    expect(changed).toHaveBeenCalledWith(five.map((s) => ({ ...s, secretCount: 9 })));
    await waitFor(() => expect(searches(calls).length).toBe(before + 1));
    expect(button().textContent).toBe('Sync all stores');
  });

  it('a failed sync stays shown after the search that follows it, until that store syncs again or the user searches anew', async () => {
    let refuse = true;
    const calls = backend({
      search_secrets: () => ok([secret('kv-a', 'db-password')]),
      sync_secrets: (c) => (refuse && c.args.storeId === 'kv-b'
        ? fail({ kind: 'request', message: 'request failed: the service answered 500' })
        : ok(1)),
      list_stores: () => ok(STORES),
    });
    const { container, getByText, getByLabelText, getByPlaceholderText } = render(view());
    const alert = () => container.querySelector('.error-line')?.textContent ?? null;
    const settled = async () => {
      const before = searches(calls).length;
      await waitFor(() => expect(searches(calls).length).toBe(before + 1));
      // Long past the answer of the search that the sync repeats.
      await act(async () => { await new Promise((r) => setTimeout(r, 200)); });
    };
    await waitFor(() => expect(rowNames(container)).toEqual(['db-password']));

    fireEvent.click(getByText('Sync all stores'));
    await settled();
    expect(alert()).toBe('kv-b: request failed: the service answered 500');
    // Syncing another store leaves kv-b's line; syncing kv-b again replaces it.
    fireEvent.click(getByLabelText('Sync kv-a'));
    await settled();
    expect(alert()).toBe('kv-b: request failed: the service answered 500');
    refuse = false;
    fireEvent.click(getByLabelText('Sync kv-b'));
    await settled();
    expect(alert()).toBeNull();

    refuse = true;
    fireEvent.click(getByLabelText('Sync kv-b'));
    await settled();
    expect(alert()).toBe('kv-b: request failed: the service answered 500');
    fireEvent.input(getByPlaceholderText('Secret name, content type, tag'), { target: { value: 'db' } });
    await waitFor(() => expect(alert()).toBeNull());
  });

  it('says why the table is empty: nothing synced, or nothing matching', async () => {
    backend({ search_secrets: () => ok([]) });
    const { findByText, rerender } = render(view({ stores: [STORES[2]] }));
    expect(await findByText('No secrets synced yet')).toBeTruthy();
    rerender(view());
    expect(await findByText('No secrets match')).toBeTruthy();
    cleanup();
    const { findByText: find } = render(view({ stores: [] }));
    expect(await find('No stores yet. Sync subscriptions or AWS profiles first')).toBeTruthy();
  });
});

describe('SecretDetail', () => {
  async function openSecret(handlers: Handlers, s = secret('kv-a', 'db-password')) {
    const calls = backend({ search_secrets: () => ok([s]), ...handlers });
    const utils = render(view());
    await waitFor(() => expect(utils.container.querySelector('tbody tr')).not.toBeNull());
    fireEvent.click(utils.container.querySelector('tbody tr')!);
    await waitFor(() => expect(utils.container.querySelector('.detail')).not.toBeNull());
    return { calls, ...utils };
  }
  const box = (c: Element) => c.querySelector('.secret-box pre')!;

  it('shows what is known, with none and Never where nothing is', async () => {
    const { container } = await openSecret({});
    const props = [...container.querySelectorAll('.detail .props dd')].map((d) => d.textContent);
    expect(props).toEqual(['kv-a', 'Enabled', 'none', 'Never', '2023-11-14', '2023-11-14']);
    expect(box(container).textContent).toBe('\u2022'.repeat(16));
  });

  it('reveals a value and hides it after 30 s, or at once; a copy fetches afresh and is cleared after 45 s', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let n = 0;
    const { calls, container, getByText } = await openSecret({
      secret_value: () => ok({ name: 'db-password', version: 'v1', value: `hunter${++n}`, contentType: null }),
    });
    fireEvent.click(getByText('Reveal'));
    await waitFor(() => expect(box(container).textContent).toBe('hunter1'));
    expect(box(container).className).toBe('code revealed');
    expect(getByText('Hide')).toBeTruthy();
    act(() => { vi.advanceTimersByTime(29_999); });
    expect(box(container).textContent).toBe('hunter1');
    act(() => { vi.advanceTimersByTime(1); });
    expect(box(container).textContent).toBe('\u2022'.repeat(16));

    fireEvent.click(getByText('Reveal'));
    await waitFor(() => expect(box(container).textContent).toBe('hunter2'));
    fireEvent.click(getByText('Hide'));
    expect(box(container).textContent).toBe('\u2022'.repeat(16));

    fireEvent.click(getByText('Copy'));
    await waitFor(() => expect(getByText('Copied')).toBeTruthy());
    expect(clipboardWrites(calls)).toEqual(['hunter3']);
    expect(calls.filter((c) => c.cmd === 'secret_value').map((c) => c.args))
      .toEqual(Array(3).fill({ storeId: 'kv-a', name: 'db-password' }));
    // Closing the panel does not stop the clearing.
    fireEvent.click(container.querySelector('.detail [aria-label="Close"]')!);
    await act(async () => { vi.advanceTimersByTime(45_000); });
    await waitFor(() => expect(clipboardWrites(calls)).toEqual(['hunter3', '']));
  });

  it('a failed fetch shows its error and copies nothing; versions load once and copy by version', async () => {
    let refuse = true;
    const { calls, container, getByText, findByRole } = await openSecret({
      secret_value: (c) => (refuse ? fail({ kind: 'forbidden', message: 'permission denied: get' }) : ok({ name: 'x', version: c.args.version, value: `v-${c.args.version}`, contentType: null })),
      secret_versions: () => ok([
        { version: '0123456789abcdef', enabled: true, created: NOW, updated: NOW, expires: null },
        { version: 'fedcba9876543210', enabled: false, created: NOW - DAY, updated: null, expires: null },
      ]),
    });
    fireEvent.click(getByText('Copy'));
    expect((await findByRole('alert')).textContent).toContain('permission denied: get');
    expect(clipboardWrites(calls)).toEqual([]);
    expect(getByText('Copy')).toBeTruthy();

    refuse = false;
    fireEvent.click(getByText('Load versions'));
    await waitFor(() => expect(container.querySelectorAll('.versions li')).toHaveLength(2));
    expect([...container.querySelectorAll('.versions li')].map((li) => [...li.querySelectorAll('span')].map((s) => s.textContent)))
      .toEqual([['01234567', '2025-06-15', 'current'], ['fedcba98', '2025-06-14', 'disabled']]);
    expect(container.querySelector('.detail .section-label .num')!.textContent).toBe('2');
    expect(container.querySelector('[role=alert]')).toBeNull();
    fireEvent.click(container.querySelectorAll('[aria-label="Copy this version"]')[1]);
    await waitFor(() => expect(clipboardWrites(calls)).toEqual(['v-fedcba9876543210']));
    expect(calls.filter((c) => c.cmd === 'secret_versions')).toHaveLength(1);
  });
});
