import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Account } from '../src/bridge/types';
import { ActivityView } from '../src/views/activity/ActivityView';
import { filterRuns, resultText } from '../src/views/activity/filter';
import { fail, ok } from './fake-ipc';
import { backend, run } from './view-fixtures';

const RUNS = [
  run(3, { resourceName: 'web-app-prod', title: 'Restart', resourceType: 'microsoft.web/sites' }),
  run(2, { resourceName: 'orders-db', title: 'Scale', resourceType: 'microsoft.sql/servers', ok: false, error: 'request failed: quota', detail: '→ 4' }),
  run(1, { resourceName: 'cache', title: 'Connection string', resourceType: 'microsoft.cache/redis', detail: 'primary key', accountId: 'sub-gone' }),
];

afterEach(() => {
  cleanup();
  delete window.webkit;
});

describe('filterRuns', () => {
  it.each([
    ['', 'all', [3, 2, 1]],
    ['  ', 'all', [3, 2, 1]],
    ['', 'failed', [2]],
    ['WEB', 'all', [3]],
    ['prod restart', 'all', [3]], // name and title, joined by a space, as one piece
    ['restart prod', 'all', []], // not word by word
    ['sql', 'all', [2]],
    ['primary', 'all', []], // the detail is not searched
    ['quota', 'failed', []], // nor the error
    ['cache', 'failed', []],
  ] as const)('%j with %s keeps %j', (text, outcome, ids) =>
    expect(filterRuns(RUNS, text, outcome).map((r) => r.id)).toEqual(ids));

  it('says what a run did', () => {
    expect(RUNS.map(resultText)).toEqual(['Requested', 'request failed: quota', 'primary key']);
  });
});

describe('ActivityView', () => {
  const ACCOUNTS: Account[] = [{ provider: 'azure', id: 'sub-1', name: 'Prod subscription', tenantId: 't', isDefault: true }];

  it('lists the newest runs with their accounts and outcomes, filters them and opens a row', async () => {
    const calls = backend({ audit_log: () => ok(RUNS) });
    const onOpen = vi.fn();
    const { container, getByText, getByPlaceholderText, findByText } = render(<ActivityView accounts={ACCOUNTS} onOpenResource={onOpen} />);
    await waitFor(() => expect(container.querySelectorAll('tbody tr')).toHaveLength(3));
    expect(calls.filter((c) => c.cmd === 'audit_log').map((c) => c.args)).toEqual([{ limit: 500 }]);
    expect(container.querySelector('.view-head .meta')!.textContent).toBe('3 of 3');
    expect(document.activeElement).not.toBe(getByPlaceholderText('Resource or action'));
    const cells = (i: number) => [...container.querySelectorAll(`tbody tr:nth-child(${i}) td`)].map((td) => td.textContent);
    expect(cells(2).slice(1)).toEqual(['Scale', 'orders-db sql/servers', 'Prod subscription', 'request failed: quota']);
    expect(cells(3)[3]).toBe('sub-gone');
    const failed = container.querySelector('tbody tr:nth-child(2) td:last-child')!;
    expect(failed.className).toBe('error-cell');
    expect(failed.getAttribute('title')).toBe('request failed: quota');
    expect(container.querySelector('tbody tr:nth-child(3) td:last-child')!.getAttribute('title')).toBe('primary key');

    fireEvent.click(getByText('Failed'));
    await waitFor(() => expect(container.querySelector('.view-head .meta')!.textContent).toBe('1 of 3'));
    fireEvent.input(getByPlaceholderText('Resource or action'), { target: { value: 'web' } });
    expect(await findByText('Nothing matches')).toBeTruthy();
    expect(container.querySelector('.view-head .meta')!.textContent).toBe('0 of 3');
    fireEvent.click(getByText('All'));
    await waitFor(() => expect(container.querySelectorAll('tbody tr')).toHaveLength(1));
    expect(container.querySelector('tbody mark')!.textContent).toBe('web');
    fireEvent.keyDown(container.querySelector('tbody tr')!, { key: 'Enter' });
    expect(onOpen).toHaveBeenCalledWith(RUNS[0].resourceId, 'web-app-prod');
  });

  it('a failed load shows the error and the first-run empty state', async () => {
    backend({ audit_log: () => fail({ kind: 'cache', message: 'cache error: locked' }) });
    const { findByRole, findByText } = render(<ActivityView accounts={[]} onOpenResource={() => {}} />);
    expect((await findByRole('alert')).textContent).toBe('cache error: locked');
    expect(await findByText('No actions yet')).toBeTruthy();
  });
});
