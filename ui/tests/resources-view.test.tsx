import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Account } from '../src/bridge/types';
import { ResourcesView } from '../src/views/resources/ResourcesView';
import type { OpenTarget } from '../src/views/types';
import { fail, ok } from './fake-ipc';
import { backend, clipboardWrites, deferred, resource, run, spec, type Handlers } from './view-fixtures';

const ACCOUNTS: Account[] = [{ provider: 'azure', id: 'sub-1', name: 'Prod subscription', tenantId: 't', isDefault: true }];
const WEB = resource('web-app');
const OTHER_WEB = resource('web-app', { id: '/subscriptions/sub-2/x/web-app', accountId: 'sub-2', group: 'edge' });
const AKS = resource('aks-prod', { id: '/s/aks-prod', nativeType: 'microsoft.containerservice/managedclusters', category: 'container' });

function view(props: { target?: OpenTarget | null; accountIds?: string[]; revision?: number } = {}) {
  return <ResourcesView accountIds={props.accountIds ?? []} accounts={ACCOUNTS} revision={props.revision ?? 0} target={props.target ?? null} />;
}

const searches = (calls: { cmd: string; args: Record<string, unknown> }[]) =>
  calls.filter((c) => c.cmd === 'search_resources').map((c) => c.args.query);
const rowNames = (c: Element) => [...c.querySelectorAll('tbody tr:not(.spacer) td:first-child')].map((td) => td.textContent);

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  delete window.webkit;
  vi.useRealTimers();
});

describe('ResourcesView', () => {
  it('searches on open, after the text has been still, by category and picked accounts', async () => {
    const calls = backend({ search_resources: () => ok([WEB, AKS]) });
    const { container, getByText, getByPlaceholderText, rerender } = render(view({ accountIds: ['sub-1'] }));
    await waitFor(() => expect(rowNames(container)).toEqual(['web-app', 'aks-prod']));
    expect(searches(calls)).toEqual([{ text: '', accountIds: ['sub-1'], categories: [], limit: 500 }]);
    expect(container.querySelector('.view-head .meta')!.textContent).toBe('2 shown');
    expect(document.activeElement).toBe(getByPlaceholderText('Name, type, resource group, tag'));
    // Account names from the list; the type short.
    expect(container.querySelector('tbody td:nth-child(5)')!.textContent).toBe('Prod subscription');
    expect(container.querySelector('tbody td:nth-child(2)')!.textContent).toBe('web/sites');

    const input = getByPlaceholderText('Name, type, resource group, tag');
    fireEvent.input(input, { target: { value: 'w' } });
    fireEvent.input(input, { target: { value: 'we' } });
    fireEvent.input(input, { target: { value: 'web' } });
    await waitFor(() => expect(searches(calls)).toHaveLength(2));
    expect(searches(calls)[1]).toMatchObject({ text: 'web' });
    await waitFor(() => expect(container.querySelector('tbody mark')?.textContent).toBe('web'));

    fireEvent.click(getByText('Containers'));
    await waitFor(() => expect(searches(calls)).toHaveLength(3));
    expect(searches(calls)[2]).toEqual({ text: 'web', accountIds: ['sub-1'], categories: ['container'], limit: 500 });
    rerender(view({ accountIds: ['sub-1', 'dev'] }));
    await waitFor(() => expect(searches(calls)).toHaveLength(4));
    rerender(view({ accountIds: ['sub-1', 'dev'], revision: 1 }));
    await waitFor(() => expect(searches(calls)).toHaveLength(5));
  });

  it('tells an empty cache from a search that found nothing, whatever the category', async () => {
    backend({ search_resources: () => ok([]) });
    const { findByText, getByPlaceholderText, getByText } = render(view());
    expect(await findByText('Nothing synced yet')).toBeTruthy();
    fireEvent.click(getByText('Databases'));
    expect(await findByText('Nothing synced yet')).toBeTruthy();
    fireEvent.input(getByPlaceholderText('Name, type, resource group, tag'), { target: { value: 'zzz' } });
    expect(await findByText('No resources match')).toBeTruthy();
    expect(getByText('Try fewer words, or another category')).toBeTruthy();
  });

  it('keeps the rows and shows the error when a search fails, and applies only the latest answer', async () => {
    const slow = deferred<ReturnType<typeof ok>>();
    let n = 0;
    backend({
      search_resources: () => {
        n += 1;
        if (n === 1) return ok([WEB]);
        if (n === 2) return slow.promise; // the answer for "a" arrives after the one for "ab"
        if (n === 3) return ok([AKS]);
        return fail({ kind: 'cache', message: 'cache error: disk I/O error' });
      },
    });
    const { container, getByPlaceholderText, findByRole } = render(view());
    await waitFor(() => expect(rowNames(container)).toEqual(['web-app']));
    const input = getByPlaceholderText('Name, type, resource group, tag');
    fireEvent.input(input, { target: { value: 'a' } });
    await waitFor(() => expect(n).toBe(2));
    fireEvent.input(input, { target: { value: 'ab' } });
    await waitFor(() => expect(rowNames(container)).toEqual(['aks-prod']));
    await act(async () => { slow.resolve(ok([WEB, OTHER_WEB])); });
    expect(rowNames(container)).toEqual(['aks-prod']);
    fireEvent.input(input, { target: { value: 'abc' } });
    expect((await findByRole('alert')).textContent).toBe('cache error: disk I/O error');
    expect(rowNames(container)).toEqual(['aks-prod']);
  });

  it('a target searches its name and selects the row with its id, or nothing', async () => {
    const calls = backend({
      search_resources: () => ok([WEB, OTHER_WEB]),
      resource_actions: () => ok([]),
      audit_log: () => ok([]),
    });
    const target: OpenTarget = { kind: 'resource', id: OTHER_WEB.id, name: 'web-app' };
    const { container, rerender } = render(view({ target }));
    await waitFor(() => expect(container.querySelector('tr.on td:nth-child(3)')?.textContent).toBe('edge'));
    expect(searches(calls)[0]).toMatchObject({ text: 'web-app' });
    expect(container.querySelector('.detail-head')!.textContent).toBe('web-app');
    rerender(view({ target: { kind: 'resource', id: '/gone', name: 'web-app' } }));
    await waitFor(() => expect(container.querySelector('tr.on')).toBeNull());
    expect(container.querySelector('.detail')).toBeNull();
  });

  it('"/" outside a field moves the focus to the search; inside one it is typed', async () => {
    backend({ search_resources: () => ok([WEB]), resource_actions: () => ok([]), audit_log: () => ok([]) });
    const { container, getByPlaceholderText } = render(view());
    const input = getByPlaceholderText('Name, type, resource group, tag');
    await waitFor(() => expect(rowNames(container)).toEqual(['web-app']));
    const row = container.querySelector<HTMLElement>('tbody tr')!;
    row.focus();
    const slash = new KeyboardEvent('keydown', { key: '/', bubbles: true, cancelable: true });
    row.dispatchEvent(slash);
    expect(slash.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(input);
    const typed = new KeyboardEvent('keydown', { key: '/', bubbles: true, cancelable: true });
    input.dispatchEvent(typed);
    expect(typed.defaultPrevented).toBe(false);
    // Enter on a focused row selects it.
    fireEvent.keyDown(row, { key: 'Enter' });
    await waitFor(() => expect(container.querySelector('tr.on')).not.toBeNull());
  });
});

describe('ResourceDetail', () => {
  async function openDetail(r = WEB, handlers: Handlers = {}) {
    const calls = backend({
      search_resources: () => ok([r]),
      resource_actions: () => ok([]),
      audit_log: () => ok([]),
      ...handlers,
    });
    const utils = render(view());
    await waitFor(() => expect(utils.container.querySelector('tbody tr')).not.toBeNull());
    fireEvent.click(utils.container.querySelector('tbody tr')!);
    await waitFor(() => expect(utils.container.querySelector('.detail')).not.toBeNull());
    return { calls, ...utils };
  }
  const props = (c: Element) => [...c.querySelectorAll('.detail .props dt')].map((dt) => [dt.textContent, dt.nextElementSibling!.textContent]);

  it('shows an Azure resource with its actions, last runs, tags and raw JSON', async () => {
    const tagged = resource('web-app', { id: '/r/web-app', region: '', tags: { env: 'prod', team: 'web' }, raw: { kind: 'app' } });
    const { calls, container, getByText } = await openDetail(tagged, {
      resource_actions: () => ok([spec('restart'), spec('frobnicate')]),
      audit_log: () => ok([run(2, { detail: '→ 3', title: 'Scale' }), run(1, { ok: false, error: 'request failed: busy' })]),
    });
    await waitFor(() => expect(container.querySelectorAll('.runs li')).toHaveLength(2));
    expect(calls.filter((c) => c.cmd === 'audit_log').map((c) => c.args)).toEqual([{ resourceId: '/r/web-app', limit: 5 }]);
    expect(props(container)).toEqual([
      ['Type', 'microsoft.web/sites'], ['Resource group', 'web'], ['Region', 'global'], ['Subscription', 'Prod subscription'],
    ]);
    expect([...container.querySelectorAll('.runs li')].map((li) => [li.querySelector('.ellipsis')!.textContent, li.getAttribute('title')]))
      .toEqual([['Scale, → 3', '→ 3'], ['Restart, failed', 'request failed: busy']]);
    expect(container.querySelectorAll('.runs .status-dot.failed')).toHaveLength(1);
    expect(getByText('Frobnicate')).toBeTruthy();
    expect(container.querySelector('.detail .section-label .num')?.textContent).toBe('2');
    expect(container.querySelector('.detail pre.code')!.textContent).toBe('{\n  "kind": "app"\n}');
    expect(container.querySelector('.open-row')!.textContent).toBe('Open in portal');
  });

  it('an AWS resource has a profile, its owning account, no actions and no tags', async () => {
    const fn = resource('orders', { provider: 'aws', id: 'i-1', accountId: 'dev', group: null, raw: { owningAccountId: '123456789012' } });
    const { calls, container, getByText } = await openDetail(fn);
    expect(props(container)).toEqual([
      ['Type', 'microsoft.web/sites'], ['Region', 'westeurope'], ['Profile', 'dev'], ['Account', '123456789012'],
    ]);
    expect(container.querySelector('.action-list')).toBeNull();
    expect(getByText('No tags')).toBeTruthy();
    fireEvent.click(getByText('Open in AWS console'));
    await waitFor(() => expect(calls.find((c) => c.cmd === 'plugin:opener|open_url')?.args)
      .toEqual({ url: 'https://console.aws.amazon.com/resource-groups/resource-explorer' }));
  });

  it('an AKS cluster links into Pellori and says so when it cannot open', async () => {
    const { container, getByText, findByRole } = await openDetail(AKS, {
      'plugin:opener|open_url': () => fail('no handler for pellori'),
    });
    const button = getByText('Open in Pellori');
    expect(button.getAttribute('title')).toBe('Connect in Pellori; imports the cluster with az aks get-credentials if it is not there yet');
    fireEvent.click(button);
    expect((await findByRole('alert')).textContent).toBe('Could not open Pellori. Is it installed? (no handler for pellori)');
    // The console link's failure is ignored.
    fireEvent.click(getByText('Open in portal'));
    await new Promise((r) => setTimeout(r, 10));
    expect(container.querySelectorAll('[role=alert]')).toHaveLength(1);
  });
});

describe('ActionDialog', () => {
  const STOP = spec('stop', { risk: 'disruptive', title: 'Stop' });
  const START = spec('start', { title: 'Start' });
  const SCALE = spec('scale', { title: 'Scale', count: { label: 'Instances', min: 1, max: 10, current: 2 } });
  const CONN = spec('connection-string', { risk: 'reveal', title: 'Connection string' });

  async function openDialog(action: string, handlers: Handlers) {
    let runs = 0;
    const calls = backend({
      search_resources: () => ok([WEB]),
      resource_actions: () => ok([START, STOP, SCALE, CONN]),
      audit_log: () => ok(Array.from({ length: runs }, (_, i) => run(i + 1))),
      ...handlers,
      run_action: async (c) => {
        runs += 1;
        return handlers.run_action!(c);
      },
    });
    const utils = render(view());
    await waitFor(() => expect(utils.container.querySelector('tbody tr')).not.toBeNull());
    fireEvent.click(utils.container.querySelector('tbody tr')!);
    fireEvent.click(await utils.findByText(action));
    await waitFor(() => expect(utils.container.querySelector('.dialog')).not.toBeNull());
    return { calls, ...utils };
  }
  const runButton = (c: Element) => c.querySelector<HTMLButtonElement>('.dialog .run-btn')!;

  it('a disruptive action waits for the exact name, runs, shows its outcome and reloads the runs', async () => {
    const { calls, container, getByText } = await openDialog('Stop', { run_action: () => ok({ message: 'Stop requested', detail: 'it may take a minute' }) });
    const confirm = container.querySelector<HTMLInputElement>('.confirm-input')!;
    expect(document.activeElement).toBe(confirm);
    expect(runButton(container).className).toContain('danger');
    expect(runButton(container).disabled).toBe(true);
    fireEvent.input(confirm, { target: { value: 'Web-App' } });
    expect(runButton(container).disabled).toBe(true);
    fireEvent.input(confirm, { target: { value: 'web-app' } });
    expect(runButton(container).disabled).toBe(false);
    expect(runButton(container).textContent).toBe('StopEnter');
    fireEvent.submit(container.querySelector('.dialog form')!);
    await waitFor(() => expect(container.querySelector('.outcome')?.textContent).toBe('Stop requested it may take a minute.'));
    expect(calls.find((c) => c.cmd === 'run_action')!.args).toEqual({ request: { resourceId: WEB.id, action: 'stop' } });
    await waitFor(() => expect(container.querySelectorAll('.runs li')).toHaveLength(1));
    expect(container.querySelector('.run-btn')).toBeNull();
    fireEvent.click(getByText('Close'));
    expect(container.querySelector('.dialog')).toBeNull();
  });

  it('a run whose Activity row could not be written still shows its outcome and says so', async () => {
    const { container } = await openDialog('Stop', {
      run_action: () => ok({ message: 'Stop requested', detail: null, auditError: 'cache error: disk I/O error' }),
    });
    fireEvent.input(container.querySelector<HTMLInputElement>('.confirm-input')!, { target: { value: 'web-app' } });
    fireEvent.submit(container.querySelector('.dialog form')!);
    await waitFor(() => expect(container.querySelector('.outcome p')?.textContent).toBe('Stop requested'));
    expect(container.querySelector('.outcome [role=alert]')!.textContent).toBe('Not written to Activity: cache error: disk I/O error');
  });

  it('a scale sends its count; a failed run shows its error, stays open and is counted in the runs', async () => {
    const { calls, container } = await openDialog('Scale', {
      run_action: () => fail({ kind: 'forbidden', message: 'permission denied: Microsoft.Web/serverFarms/write' }),
    });
    const count = container.querySelector<HTMLInputElement>('.count-row input')!;
    expect(document.activeElement).toBe(count);
    expect(count.value).toBe('2');
    expect(container.querySelector('.count-row .note')!.textContent).toBe('Now 2. Between 1 and 10');
    expect(runButton(container).disabled).toBe(true);
    fireEvent.input(count, { target: { value: '3' } });
    expect(runButton(container).textContent).toBe('Scale to 3Enter');
    fireEvent.click(runButton(container));
    await waitFor(() => expect(container.querySelector('.dialog [role=alert]')?.textContent)
      .toBe('permission denied: Microsoft.Web/serverFarms/write. This action needs a role that can change the resource, such as Contributor'));
    expect(calls.find((c) => c.cmd === 'run_action')!.args).toEqual({ request: { resourceId: WEB.id, action: 'scale', count: 3 } });
    await waitFor(() => expect(container.querySelectorAll('.runs li')).toHaveLength(1));
    expect(runButton(container).disabled).toBe(false);
  });

  it('a fetched secret is dropped after 60 s, and its copy is cleared from the clipboard after 45 s', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { calls, container, getByText } = await openDialog('Connection string', {
      run_action: () => ok({ message: 'Connection string fetched', detail: 'primary key', secret: 'Server=db;Password=hunter2' }),
    });
    expect(runButton(container).textContent).toBe('FetchEnter');
    expect(runButton(container).className).toContain('primary');
    fireEvent.click(runButton(container));
    await waitFor(() => expect(container.querySelector('.outcome pre')?.textContent).toBe('Server=db;Password=hunter2'));
    expect(container.querySelector('.outcome p')!.textContent).toBe('Connection string fetched');
    fireEvent.click(getByText('Copy'));
    await waitFor(() => expect(getByText('Copied')).toBeTruthy());
    expect(clipboardWrites(calls)).toEqual(['Server=db;Password=hunter2']);
    act(() => { vi.advanceTimersByTime(1500); });
    expect(getByText('Copy')).toBeTruthy();
    act(() => { vi.advanceTimersByTime(43_500 - 1); });
    expect(clipboardWrites(calls)).toHaveLength(1);
    await act(async () => { vi.advanceTimersByTime(1); });
    await waitFor(() => expect(clipboardWrites(calls)).toEqual(['Server=db;Password=hunter2', '']));
    expect(container.querySelector('.outcome pre')).not.toBeNull();
    act(() => { vi.advanceTimersByTime(15_000); });
    expect(container.querySelector('.outcome pre')).toBeNull();
    expect(container.querySelector('.outcome')!.textContent).toBe('Connection string fetched primary key.');
  });

  it('a copy made before the dialog closed is still cleared; a refused copy schedules nothing', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let refuse = false;
    const { calls, container, getByText } = await openDialog('Connection string', {
      run_action: () => ok({ message: 'Fetched', detail: null, secret: 's3cret' }),
      'plugin:clipboard-manager|write_text': () => (refuse ? fail('clipboard unavailable') : ok(null)),
    });
    fireEvent.click(runButton(container));
    fireEvent.click(await waitFor(() => getByText('Copy')));
    await waitFor(() => expect(getByText('Copied')).toBeTruthy());
    refuse = true;
    fireEvent.click(getByText('Copied'));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(container.querySelector('.dialog')).toBeNull();
    refuse = false;
    await act(async () => { vi.advanceTimersByTime(45_000); });
    await waitFor(() => expect(clipboardWrites(calls)).toEqual(['s3cret', 's3cret', '']));
    await act(async () => { vi.advanceTimersByTime(60_000); });
    expect(clipboardWrites(calls)).toEqual(['s3cret', 's3cret', '']);
  });

  it('an action without fields takes the focus on its run button, keeps Tab inside and runs on Enter', async () => {
    const { calls, container, getByText } = await openDialog('Start', { run_action: () => ok({ message: 'Start requested', detail: null }) });
    const dialog = container.querySelector<HTMLElement>('.dialog')!;
    const opener = [...container.querySelectorAll<HTMLButtonElement>('.action-list button')].find((b) => b.textContent === 'Start')!;
    expect(document.activeElement).toBe(runButton(container));
    // Tab past the run button comes round to the close button at the top, Shift+Tab back again.
    fireEvent.keyDown(runButton(container), { key: 'Tab' });
    expect(document.activeElement).toBe(dialog.querySelector('.dialog-head button'));
    fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(runButton(container));
    // Focus that fell out of the dialog (to the page behind) comes back in on the next Tab.
    opener.focus();
    fireEvent.keyDown(opener, { key: 'Tab' });
    expect(dialog.contains(document.activeElement)).toBe(true);
    // "/" and "?" do nothing behind it.
    fireEvent.keyDown(document.activeElement!, { key: '/' });
    expect(dialog.contains(document.activeElement)).toBe(true);

    runButton(container).focus();
    fireEvent.keyDown(runButton(container), { key: 'Enter' });
    fireEvent.keyDown(runButton(container), { key: 'Enter' });
    await waitFor(() => expect(container.querySelector('.outcome')?.textContent).toBe('Start requested'));
    expect(calls.filter((c) => c.cmd === 'run_action')).toHaveLength(1);
    // The form is gone: the focus is on the one button left to press, and closing returns it.
    await waitFor(() => expect(document.activeElement).toBe(getByText('Close')));
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(container.querySelector('.dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('Enter in the confirmation field runs once the name is typed; Enter on Cancel only cancels', async () => {
    const { calls, container, getByText } = await openDialog('Stop', { run_action: () => ok({ message: 'Stop requested', detail: null }) });
    const confirm = container.querySelector<HTMLInputElement>('.confirm-input')!;
    fireEvent.keyDown(confirm, { key: 'Enter' });
    expect(calls.filter((c) => c.cmd === 'run_action')).toHaveLength(0);
    fireEvent.input(confirm, { target: { value: 'web-app' } });
    fireEvent.keyDown(getByText('Cancel'), { key: 'Enter' });
    expect(calls.filter((c) => c.cmd === 'run_action')).toHaveLength(0);
    fireEvent.keyDown(confirm, { key: 'Enter' });
    await waitFor(() => expect(container.querySelector('.outcome')?.textContent).toBe('Stop requested'));
  });

  it('the backdrop closes the dialog; a press inside it does not', async () => {
    const { container } = await openDialog('Stop', { run_action: () => ok({ message: 'x', detail: null }) });
    fireEvent.mouseDown(container.querySelector('.dialog')!);
    expect(container.querySelector('.dialog')).not.toBeNull();
    fireEvent.mouseDown(container.querySelector('.overlay')!);
    expect(container.querySelector('.dialog')).toBeNull();
  });
});
