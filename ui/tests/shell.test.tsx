import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppShell } from '../src/shell/AppShell';
import { ProblemCard } from '../src/shell/Problems';
import { sendStartupRequests } from '../src/shell/startupRequests';
import { fail, installFakeIpc, ok, type Answer, type Call } from './fake-ipc';

// jsdom has no PointerEvent; a mouse event with a pointer id serves the resizer.
class FakePointerEvent extends MouseEvent {
  pointerId: number;
  constructor(type: string, init: PointerEventInit = {}) {
    super(type, { bubbles: true, cancelable: true, ...init });
    this.pointerId = init.pointerId ?? 1;
  }
}
const pointer = (type: string, el: Element, init: PointerEventInit) =>
  act(() => { el.dispatchEvent(new FakePointerEvent(type, init)); });

const AZURE_AUTH = { kind: 'auth', message: 'not signed in: run az login' };
const ACCOUNTS = {
  accounts: [
    { provider: 'azure', id: 'sub-1', name: 'Prod subscription', tenantId: 't1', isDefault: true },
    { provider: 'azure', id: 'sub-2', name: 'Dev subscription', tenantId: 't1', isDefault: false },
    { provider: 'aws', id: 'dev', name: 'dev', tenantId: '123456789012', isDefault: true },
  ],
  errors: [],
};
const PROVIDERS = [
  { kind: 'azure', name: 'Azure', capabilities: ['inventory', 'secret_store', 'logs', 'cost', 'traces', 'actions'] },
  { kind: 'aws', name: 'AWS', capabilities: ['inventory', 'secret_store'] },
];

function backend(overrides: Partial<Record<string, (c: Call) => Answer>> = {}) {
  return installFakeIpc((c) => {
    const o = overrides[c.cmd];
    if (o) return o(c);
    switch (c.cmd) {
      case 'providers': return ok(PROVIDERS);
      case 'list_accounts': return ok(ACCOUNTS);
      case 'list_stores': return ok([]);
      case 'sync_inventory': return ok(3);
      case 'sync_stores': return ok([]);
      default: return fail(`Command ${c.cmd} not found`);
    }
  });
}

beforeEach(() => {
  localStorage.clear();
  document.documentElement.setAttribute('data-theme', 'light');
  document.documentElement.removeAttribute('style');
});
afterEach(() => {
  cleanup();
  delete window.webkit;
  vi.useRealTimers();
});

// The shell's own calls, without the current view's searches and the deep-link watcher's services.
const shellCalls = (calls: Call[]) => calls.filter((c) => !c.cmd.startsWith('search_') && !c.cmd.startsWith('plugin:'));

const checked = (c: Element) =>
  [...c.querySelectorAll<HTMLInputElement>('.account-row input')].map((i) => i.checked);

describe('AppShell', () => {
  it('uses the requests sent before it mounted, once: a later shell sends its own', async () => {
    const calls = backend();
    sendStartupRequests();
    expect(calls.map((c) => c.cmd).sort()).toEqual(['list_accounts', 'list_stores', 'providers']);
    const first = render(<AppShell />);
    await waitFor(() => expect(first.container.querySelectorAll('.account-row')).toHaveLength(3));
    expect(shellCalls(calls)).toHaveLength(3);
    first.unmount();
    const second = render(<AppShell />);
    await waitFor(() => expect(second.container.querySelectorAll('.account-row')).toHaveLength(3));
    expect(shellCalls(calls).map((c) => c.cmd).sort()).toEqual(
      ['list_accounts', 'list_accounts', 'list_stores', 'list_stores', 'providers', 'providers']);
  });

  it('first start picks the default accounts, shows Resources and the light theme at 248px', async () => {
    const calls = backend();
    const { container, getByText } = render(<AppShell />);
    await waitFor(() => expect(container.querySelectorAll('.account-row')).toHaveLength(3));
    expect(shellCalls(calls).slice(0, 3).map((c) => c.cmd).sort()).toEqual(['list_accounts', 'list_stores', 'providers']);
    expect(checked(container)).toEqual([true, false, true]);
    await waitFor(() => expect(JSON.parse(localStorage.getItem('accounts')!)).toEqual(['sub-1', 'dev']));
    expect(JSON.parse(localStorage.getItem('view')!)).toBe('resources');
    expect(container.querySelector('.nav-row.on')!.textContent).toBe('Resources');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(document.documentElement.style.getPropertyValue('--sidebar-w')).toBe('248px');
    expect(getByText('1/2')).toBeTruthy();
    expect(getByText('1/1')).toBeTruthy();
    const awsRow = [...container.querySelectorAll('.account-row')][2] as HTMLElement;
    expect(awsRow.title).toBe('Account 123456789012');
    expect(container.querySelector('.sync-btn')!.textContent).toBe('Sync');
  });

  it('shows only the views AWS offers when only AWS accounts are listed', async () => {
    backend({ list_accounts: () => ok({ accounts: [ACCOUNTS.accounts[2]], errors: [] }) });
    const { container } = render(<AppShell />);
    await waitFor(() => expect(container.querySelectorAll('.nav-row')).toHaveLength(4));
    expect([...container.querySelectorAll('.nav-row')].map((n) => n.textContent)).toEqual(['Resources', 'Secrets', 'Compare stores', 'Activity']);
  });

  it('says so when there are no accounts and no problems', async () => {
    backend({ list_accounts: () => ok({ accounts: [], errors: [] }) });
    const { findByText } = render(<AppShell />);
    expect(await findByText('No Azure subscriptions or AWS profiles found')).toBeTruthy();
  });

  it('a provider failing sign-in gets a card, a chip and a sidebar group; Retry reloads the accounts', async () => {
    let signedIn = false;
    const calls = backend({
      list_accounts: () => ok(signedIn ? ACCOUNTS : { accounts: [ACCOUNTS.accounts[2]], errors: [['azure', AZURE_AUTH]] }),
    });
    const { container, findByText } = render(<AppShell />);
    await waitFor(() => expect(container.querySelector('.problem-title')?.textContent).toBe('Signed out of Azure'));
    expect(container.querySelector('.chip')!.textContent).toBe('Azure signed out');
    expect(container.querySelector('.problem')!.className).toBe('problem err');
    expect(container.querySelector('.account-problem')!.textContent).toBe('Signed out of Azure');

    signedIn = true;
    const before = calls.length;
    fireEvent.click(await findByText('Retry'));
    await waitFor(() => expect(container.querySelector('.problem')).toBeNull());
    expect(shellCalls(calls.slice(before)).map((c) => c.cmd)).toEqual(['list_accounts']);
    expect(container.querySelector('.chip')).toBeNull();
    expect(checked(container)).toEqual([false, false, true]); // earlier picks kept
  });

  it('a Sync runs every provider, turns failures into one card per error, and keeps the list hidden only until then', async () => {
    const awsAuth = { kind: 'auth', message: 'not signed in: AWS profile dev: expired. Run aws sso login --profile dev, then retry' };
    const calls = backend({
      sync_inventory: (c) => (c.args.provider === 'aws' ? fail(awsAuth) : ok(3)),
      sync_stores: (c) => (c.args.provider === 'aws' ? fail(awsAuth) : ok([])),
    });
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.setSystemTime(1_750_000_000_000);
    const { container } = render(<AppShell />);
    await waitFor(() => expect(checked(container)).toEqual([true, false, true]));

    fireEvent.click(container.querySelector('.sync-btn')!);
    await waitFor(() => expect(container.querySelector('.problem-title')?.textContent).toBe('Signed out of AWS profile dev'));
    expect(container.querySelectorAll('.problem')).toHaveLength(1);
    const syncs = calls.filter((c) => c.cmd.startsWith('sync_'));
    expect(syncs).toEqual([
      { cmd: 'sync_inventory', args: { provider: 'azure', accountIds: ['sub-1'] } },
      { cmd: 'sync_inventory', args: { provider: 'aws', accountIds: ['dev'] } },
      { cmd: 'sync_stores', args: { provider: 'azure', accountIds: ['sub-1'] } },
      { cmd: 'sync_stores', args: { provider: 'aws', accountIds: ['dev'] } },
    ]);
    await waitFor(() => expect(JSON.parse(localStorage.getItem('syncedAt')!)).toBe(1_750_000_000));
    expect(container.querySelector('.sync-btn')!.textContent).toBe('Synced just now');
    expect(container.querySelector('.chip')!.textContent).toBe('AWS signed out');

    // Dismissed, the chip stays and brings the list back.
    fireEvent.click(container.querySelector('[aria-label="Dismiss"]')!);
    expect(container.querySelector('.problem')).toBeNull();
    fireEvent.click(container.querySelector('.chip')!);
    expect(container.querySelector('.problem')).not.toBeNull();

    // Two hours later the label follows within the 30 s redraw.
    act(() => { vi.setSystemTime(1_750_000_000_000 + 2 * 3600_000); vi.advanceTimersByTime(30_000); });
    expect(container.querySelector('.sync-btn')!.textContent).toBe('Synced 2h ago');
  });

  it('a failed account listing gives one card without chip, and no claim that nothing was found', async () => {
    backend({ list_accounts: () => fail('invalid args') });
    const { container, findByText, queryByText } = render(<AppShell />);
    expect(await findByText('Could not list accounts')).toBeTruthy();
    expect(container.querySelector('.chip')).toBeNull();
    expect(container.querySelector('.problem')!.className).toBe('problem err');
    expect(queryByText('No Azure subscriptions or AWS profiles found')).toBeNull();
  });

  it('toggles the theme with a fade when view transitions are missing, and keeps it', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    backend();
    const { container } = render(<AppShell />);
    const button = container.querySelector<HTMLButtonElement>('[data-theme-toggle]')!;
    expect(button.getAttribute('aria-label')).toBe('Switch to dark theme');
    fireEvent.click(button);
    const root = document.documentElement;
    expect(root.getAttribute('data-theme')).toBe('dark');
    expect(root.classList.contains('theme-fade')).toBe(true);
    await waitFor(() => expect(localStorage.getItem('theme')).toBe('dark'));
    expect(button.getAttribute('aria-label')).toBe('Switch to light theme');
    expect(button.title).toBe('Light theme');
    act(() => { vi.advanceTimersByTime(449); });
    expect(root.classList.contains('theme-fade')).toBe(true);
    act(() => { vi.advanceTimersByTime(1); });
    expect(root.classList.contains('theme-fade')).toBe(false);
  });

  it('reads a stored theme other than dark as light, and a stored sidebar width within bounds', async () => {
    localStorage.setItem('theme', 'solarized');
    localStorage.setItem('halviondesk.sidebar.width', '1000');
    backend();
    const { container } = render(<AppShell />);
    expect(container.querySelector('[data-theme-toggle]')!.getAttribute('title')).toBe('Dark theme');
    await waitFor(() => expect(document.documentElement.style.getPropertyValue('--sidebar-w')).toBe('420px'));
  });

  it('moves the sidebar by keys and resets it', async () => {
    backend();
    const { getByRole } = render(<AppShell />);
    const handle = getByRole('separator', { name: 'Resize sidebar' });
    const width = () => document.documentElement.style.getPropertyValue('--sidebar-w');
    fireEvent.keyDown(handle, { key: 'ArrowRight' });
    expect(width()).toBe('264px');
    fireEvent.keyDown(handle, { key: 'ArrowLeft', shiftKey: true });
    expect(width()).toBe('216px');
    expect(localStorage.getItem('halviondesk.sidebar.width')).toBe('216');
    fireEvent.keyDown(handle, { key: 'Home' });
    expect(width()).toBe('248px');
    expect(localStorage.getItem('halviondesk.sidebar.width')).toBeNull();
  });

  it('a drag is capped by the window, shown live, and stored on release; only the primary button drags', async () => {
    backend();
    Object.defineProperty(window, 'innerWidth', { value: 1000, configurable: true });
    const { getByRole, container } = render(<AppShell />);
    const handle = getByRole('separator', { name: 'Resize sidebar' });
    (container.querySelector('.sidebar') as HTMLElement).getBoundingClientRect = () => ({ width: 248 } as DOMRect);
    const width = () => document.documentElement.style.getPropertyValue('--sidebar-w');

    pointer('pointerdown', handle, { button: 2, clientX: 100, pointerId: 1 });
    expect(document.body.classList.contains('resizing-sidebar')).toBe(false);

    pointer('pointerdown', handle, { button: 0, clientX: 100, pointerId: 1 });
    expect(document.body.classList.contains('resizing-sidebar')).toBe(true);
    pointer('pointermove', handle, { clientX: 130.4, pointerId: 1 });
    expect(width()).toBe('278px');
    pointer('pointermove', handle, { clientX: 400, pointerId: 1 });
    expect(width()).toBe('280px'); // 1000 - 720
    expect(localStorage.getItem('halviondesk.sidebar.width')).toBeNull();
    pointer('pointerup', handle, { clientX: 400, pointerId: 1 });
    expect(document.body.classList.contains('resizing-sidebar')).toBe(false);
    expect(localStorage.getItem('halviondesk.sidebar.width')).toBe('280');

    pointer('pointermove', handle, { clientX: 0, pointerId: 1 });
    expect(width()).toBe('280px'); // no longer listening
    fireEvent.dblClick(handle);
    expect(width()).toBe('248px');
    expect(localStorage.getItem('halviondesk.sidebar.width')).toBeNull();
    Object.defineProperty(window, 'innerWidth', { value: 1024, configurable: true });
  });

  it.each([
    ['picks that are no list', 'accounts', '{"a":1}'],
    ['picks that are not all texts', 'accounts', '[1,null,"dev"]'],
    ['a sync time that is no number', 'syncedAt', '"yesterday"'],
    ['a view that does not exist', 'view', '"nowhere"'],
  ])('survives %s in storage', async (_, key, stored) => {
    localStorage.setItem(key, stored);
    backend();
    const { container } = render(<AppShell />);
    await waitFor(() => expect(container.querySelectorAll('.account-row')).toHaveLength(3));
    expect(container.querySelector('.nav-row.on')).not.toBeNull();
    expect(container.querySelector('.sync-btn')!.textContent).toBe('Sync');
    expect(checked(container).filter(Boolean).length).toBeGreaterThan(0);
  });

  it('switches views and keeps the choice', async () => {
    backend();
    const { container, getByText } = render(<AppShell />);
    fireEvent.click(getByText('Compare stores'));
    expect(container.querySelector('.nav-row.on')!.textContent).toBe('Compare stores');
    expect(JSON.parse(localStorage.getItem('view')!)).toBe('compare');
  });
});

describe('ProblemCard', () => {
  it('a notice is warning-styled without Retry; Copy falls back to the web view writer', async () => {
    installFakeIpc(() => fail('Command plugin:clipboard-manager|write_text not allowed by ACL'));
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const { container, findByText, queryByText } = render(
      <ProblemCard problem={{ kind: 'notice', title: 'Heads up', detail: 'line 1\nline 2' }} busy={false} onRetry={() => {}} />,
    );
    expect(container.firstElementChild!.className).toBe('problem warn');
    expect(queryByText('Retry')).toBeNull();
    expect(queryByText('Dismiss')).toBeNull();
    fireEvent.click(container.querySelector('.problem-toggle')!);
    expect(container.querySelector('.problem-detail')!.textContent).toBe('line 1\nline 2');
    fireEvent.click((await findByText('Copy')).closest('button')!);
    expect(await findByText('Copied')).toBeTruthy();
    expect(writeText).toHaveBeenCalledWith('line 1\nline 2');
  });

  it('Copy says nothing when neither the shell nor the web view can write the clipboard', async () => {
    installFakeIpc(() => fail('Command plugin:clipboard-manager|write_text not allowed by ACL'));
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
    const { findByText, queryByText } = render(
      <ProblemCard problem={{ kind: 'other', title: 'Could not list accounts', detail: 'd' }} busy={false} onRetry={() => {}} />,
    );
    fireEvent.click((await findByText('Copy')).closest('button')!);
    await act(async () => { await new Promise((r) => setTimeout(r, 50)); });
    expect(queryByText('Copied')).toBeNull();
    expect(await findByText('Copy')).toBeTruthy();
  });

  it('Retry is disabled and spinning while busy', () => {
    const { getByText } = render(
      <ProblemCard problem={{ provider: 'azure', kind: 'cache', title: 'Azure could not load', detail: 'd' }} busy onRetry={() => {}} />,
    );
    const retry = getByText('Retry').closest('button')!;
    expect(retry.disabled).toBe(true);
    expect(retry.querySelector('svg')!.getAttribute('class')).toContain('spin');
  });
});
