import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEEP_LINK_EVENT } from '../src/bridge/services';
import { resetEventHandlers } from '../src/bridge/transport';
import { parseDeepLink, resolveLinkedResource, watchDeepLinks } from '../src/palette/deepLinks';
import { AppShell } from '../src/shell/AppShell';
import { fail, ok, type Call } from './fake-ipc';
import { backend, deferred, resource, type Handlers } from './view-fixtures';

const AKS = resource('aks-prod', {
  id: '/subscriptions/s/resourceGroups/k8s/providers/Microsoft.ContainerService/managedClusters/aks-prod',
  nativeType: 'microsoft.containerservice/managedclusters',
  raw: { properties: { fqdn: 'aks-prod-dns.hcp.westeurope.example', privateFQDN: 'aks-prod.privatelink.westeurope.example' } },
});
const SITE = resource('aks-prod', { id: '/subscriptions/s/resourceGroups/web/providers/Microsoft.Web/sites/aks-prod' });

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  delete window.webkit;
  resetEventHandlers();
});

describe('parseDeepLink', () => {
  it.each([
    ['halviondesk://trace?id=abc&since=1714550000000', { kind: 'trace', id: 'abc', since: 1714550000000 }],
    ['halviondesk://trace?id=%20abc%20&since=0', { kind: 'trace', id: 'abc' }],
    ['halviondesk://trace?id=abc&since=1h', { kind: 'trace', id: 'abc' }],
    ['halviondesk://trace?id=abc&since=Infinity', { kind: 'trace', id: 'abc' }],
    ['halviondesk://trace/abc', null],
    ['halviondesk://trace?id=', null],
    ['halviondesk://resource?name=web&type=Microsoft.Web/Sites', { kind: 'resource', link: { type: 'microsoft.web/sites', name: 'web' } }],
    ['halviondesk:///resource?fqdn=AKS.Example', { kind: 'resource', link: { fqdn: 'aks.example' } }],
    ['halviondesk:resource?id=/x/y', { kind: 'resource', link: { id: '/x/y' } }],
    ['other://resource?id=/x/y', { kind: 'resource', link: { id: '/x/y' } }],
    ['halviondesk://resource?type=x', null],
    ['halviondesk://resource?name=%20%20', null],
    ['halviondesk://cluster?name=x', null],
    ['not a url', null],
    ['halviondesk://resource?name=<img src=x onerror=alert(1)>', { kind: 'resource', link: { name: '<img src=x onerror=alert(1)>' } }],
  ])('%s', (url, want) => expect(parseDeepLink(url)).toEqual(want));
});

describe('resolveLinkedResource', () => {
  const answer = (list: unknown[]): Handlers => ({ search_resources: () => ok(list) });
  const words = (calls: Call[]) => calls.map((c) => (c.args.query as { text: string; limit: number }));

  it.each([
    ['an id of another case, whatever its type', { id: AKS.id.toUpperCase(), type: 'microsoft.web/sites' }, AKS, 'AKS-PROD'],
    ['a name with an upper-case type', { name: 'AKS-PROD', type: 'microsoft.containerservice/managedclusters' }, AKS, 'AKS-PROD'],
    ['a name alone: the first of that name', { name: 'aks-prod' }, SITE, 'aks-prod'],
    ['an fqdn alone, by the private FQDN', { fqdn: 'aks-prod.privatelink.westeurope.example' }, AKS, 'aks-prod'],
    ['an fqdn of no cluster', { fqdn: 'other.example' }, null, 'other'],
    ['an unknown id, then its name', { id: '/gone', name: 'aks-prod', type: 'microsoft.containerservice/managedclusters' }, AKS, 'aks-prod'],
    ['a type that matches nothing', { name: 'aks-prod', type: 'microsoft.sql/servers' }, null, 'aks-prod'],
  ])('%s', async (_, link, want, word) => {
    const calls = backend(answer([SITE, AKS]));
    expect(await resolveLinkedResource(link)).toBe(want === null ? null : [SITE, AKS].find((r) => r === want));
    expect(words(calls)).toEqual([{ text: word, accountIds: [], categories: [], limit: 200 }]);
  });
});

describe('watchDeepLinks', () => {
  it('handles the start-up link and each handed-over list, and stops at teardown', async () => {
    const calls = backend({ 'plugin:deep-link|get_current': () => ok(['halviondesk://trace?id=t1', 'bogus', 'halviondesk://resource?name=a']) });
    const onTrace = vi.fn();
    const onResource = vi.fn();
    const stop = watchDeepLinks({ onTrace, onResource });
    await waitFor(() => expect(onResource).toHaveBeenCalledWith({ name: 'a' }));
    expect(onTrace).toHaveBeenCalledWith('t1', undefined);
    await waitFor(() => expect(calls.some((c) => c.cmd === 'plugin:event|listen')).toBe(true));
    await new Promise((r) => setTimeout(r, 0));
    window.__ipcEmit!(DEEP_LINK_EVENT, ['halviondesk://trace?id=t2&since=5']);
    expect(onTrace).toHaveBeenLastCalledWith('t2', 5);
    stop();
    window.__ipcEmit!(DEEP_LINK_EVENT, ['halviondesk://trace?id=t3']);
    expect(onTrace).toHaveBeenCalledTimes(2);
    await waitFor(() => expect(calls.find((c) => c.cmd === 'plugin:event|unlisten')?.args).toEqual({ event: DEEP_LINK_EVENT, eventId: 7 }));
  });

  it('ends a subscription confirmed only after the teardown', async () => {
    const confirm = deferred<ReturnType<typeof ok>>();
    const calls = backend({ 'plugin:event|listen': () => confirm.promise, 'plugin:deep-link|get_current': () => fail('refused') });
    const stop = watchDeepLinks({ onTrace: () => {}, onResource: () => {} });
    stop();
    await act(async () => { confirm.resolve(ok(9)); });
    await waitFor(() => expect(calls.find((c) => c.cmd === 'plugin:event|unlisten')?.args).toEqual({ event: DEEP_LINK_EVENT, eventId: 9 }));
  });
});

describe('resource links in the shell', () => {
  function shell(search: Handlers['search_resources']) {
    return backend({
      providers: () => ok([]),
      list_accounts: () => ok({ accounts: [], errors: [] }),
      list_stores: () => ok([]),
      resource_actions: () => ok([]),
      audit_log: () => ok([]),
      search_resources: search,
    });
  }
  const titles = (c: Element) => [...c.querySelectorAll('.problem-title')].map((t) => t.textContent);

  it('a found resource opens selected in Resources, from another view', async () => {
    localStorage.setItem('view', '"activity"');
    shell(() => ok([SITE, AKS]));
    const { container } = render(<AppShell />);
    await waitFor(() => expect(container.querySelector('.nav-row.on')?.textContent).toBe('Activity'));
    window.__ipcEmit!(DEEP_LINK_EVENT, [`halviondesk://resource?id=${encodeURIComponent(AKS.id)}`]);
    await waitFor(() => expect(container.querySelector('.nav-row.on')?.textContent).toBe('Resources'));
    await waitFor(() => expect(container.querySelector('.detail-head')?.textContent).toBe('aks-prod'));
    expect(container.querySelector('.detail .props dd')!.textContent).toBe('microsoft.containerservice/managedclusters');
  });

  it('two links not found leave one notice, for the second; a failed search after them adds its own', async () => {
    let broken = false;
    shell(() => (broken ? fail({ kind: 'cache', message: 'cache error: locked' }) : ok([])));
    const { container } = render(<AppShell />);
    await waitFor(() => expect(container.querySelector('.nav-row')).not.toBeNull());
    await new Promise((r) => setTimeout(r, 0));
    window.__ipcEmit!(DEEP_LINK_EVENT, ['halviondesk://resource?name=first']);
    await waitFor(() => expect(titles(container)).toEqual(['first is not in the synced resources']));
    fireEvent.click(container.querySelector('[aria-label="Dismiss"]')!);
    window.__ipcEmit!(DEEP_LINK_EVENT, ['halviondesk://resource?id=/s/second']);
    await waitFor(() => expect(titles(container)).toEqual(['/s/second is not in the synced resources']));
    expect(container.querySelector('.problem-hint')!.textContent).toBe('Pick the subscription that holds it and press Sync');
    expect(container.querySelector('.problem')!.className).toBe('problem warn');
    expect(container.querySelector('.chip')).toBeNull();
    expect([...container.querySelectorAll('.problem .btn')].map((b) => b.textContent)).toEqual(['Copy']);
    broken = true;
    window.__ipcEmit!(DEEP_LINK_EVENT, ['halviondesk://resource?name=third']);
    await waitFor(() => expect(titles(container)).toEqual(['/s/second is not in the synced resources', 'Could not open the linked resource']));
  });
});
