import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CostView } from '../src/views/cost/CostView';
import type { CostReport } from '../src/views/cost/costTypes';
import { deferred, type Pending } from './deferred';
import { fail, installFakeIpc, ok, type Answer, type Call } from './fake-ipc';
import { acct } from './shell-fixtures';

const report = (over: Partial<CostReport> = {}): CostReport => ({
  currency: 'USD', total: 120, previousTotal: 100,
  groups: [{ key: 'Virtual Machines', cost: 80, previous: 50 }, { key: 'Storage', cost: 40, previous: 40.01 }, { key: 'Backup', cost: 3, previous: 0 }],
  daily: [{ date: '2025-05-01', cost: 40 }, { date: '2025-05-02', cost: 80 }],
  previousDaily: [{ date: '2025-04-01', cost: 50 }, { date: '2025-04-02', cost: 50 }],
  spikes: [{ key: '', date: '2025-05-02', cost: 80, baseline: 40 }, { key: 'Backup', date: '2025-05-02', cost: 3, baseline: 0 }],
  warning: null,
  ...over,
});

let handlers: Record<string, (c: Call) => Answer | Promise<Answer>>;
let calls: Call[];
const reports = () => calls.filter((c) => c.cmd === 'cost_report');

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers({ now: new Date(2025, 4, 15, 10, 0) });
  handlers = {
    search_resources: () => ok([{ tags: { team: 'a', env: 'p' } }, { tags: { Owner: 'x', team: 'b' } }, { tags: {} }]),
    cost_report: () => ok(report()),
  };
  calls = installFakeIpc((c) => (handlers[c.cmd] ? handlers[c.cmd](c) : fail(`Command ${c.cmd} not found`)));
});
afterEach(() => {
  cleanup();
  delete window.webkit;
  vi.useRealTimers();
});

const settle = (ms = 0) => act(async () => { await vi.advanceTimersByTimeAsync(ms); });
const tab = (c: Element, label: string) =>
  [...c.querySelectorAll('[role=tab]')].find((b) => b.textContent === label) as HTMLElement;
const refresh = (c: Element) => [...c.querySelectorAll('button')].find((b) => /Refresh|Loading/.test(b.textContent ?? '')) as HTMLButtonElement;
const accounts = [{ ...acct('azure', 'sub-1'), name: 'Prod' }];
const view = (ids = ['sub-1']) => render(<CostView accountIds={ids} accounts={accounts} />);

describe('CostView', () => {
  it('asks for this month against the same days of last month, grouped by service', async () => {
    const { container, getByText } = view();
    await settle();
    expect(reports().map((c) => c.args)).toEqual([{
      provider: 'azure', accountIds: ['sub-1'],
      query: { groupBy: { kind: 'service' }, current: { from: '2025-05-01', to: '2025-05-15' }, previous: { from: '2025-04-01', to: '2025-04-15' } },
    }]);
    expect(getByText('2025-05-01 to 2025-05-15, compared with same days last month')).toBeTruthy();
    expect(container.querySelector('.cost-total')!.textContent).toBe('$120.00');
    expect(container.querySelector('.cost-prev.up')!.textContent).toBe('+20%');
    expect(getByText('vs same days last month')).toBeTruthy();
    const rows = [...container.querySelectorAll('tbody tr')].map((tr) => [...tr.querySelectorAll('td')].slice(0, 4).map((td) => td.textContent));
    expect(rows).toEqual([
      ['Virtual Machines', '$80.00', '$50.00', '+60%'],
      ['Storage', '$40.00', '$40.01', '0%'],
      ['Backup', '$3.00', '$0.00', 'new'],
    ]);
    const cells = [...container.querySelectorAll('tbody tr td:nth-child(4)')].map((td) => td.className);
    expect(cells).toEqual(['right num up', 'right num muted', 'right num muted']);
    const shares = [...container.querySelectorAll('.share > div')].map((d) => (d as HTMLElement).style.width);
    expect(shares).toEqual(['100%', '50%', '3.75%']);
    expect([...container.querySelectorAll('.spike-pill')].map((p) => p.textContent)).toEqual(['2.0×', 'new']);
    expect(getByText('All costs')).toBeTruthy();
    expect(getByText('usually $40.00 a day')).toBeTruthy();
    // Only the spike of all costs marks the chart.
    expect(container.querySelectorAll('.chart .dot.spike')).toHaveLength(1);
  });

  it('keeps the tag-key suggestions from every resource, sorted by character code', async () => {
    const { container } = view();
    await settle();
    expect(calls.find((c) => c.cmd === 'search_resources')!.args).toEqual({ query: { text: '', accountIds: ['sub-1'], categories: [], limit: 5000 } });
    fireEvent.click(tab(container, 'Tag'));
    await settle();
    expect([...container.querySelectorAll('#cost-tag-keys option')].map((o) => (o as HTMLOptionElement).value)).toEqual(['Owner', 'env', 'team']);
  });

  it('groups by a tag only 500 ms after the last keystroke, and asks nothing for a blank key', async () => {
    const { container, getByText } = view();
    await settle();
    fireEvent.click(tab(container, 'Tag'));
    await settle(600);
    expect(getByText('Pick a tag key')).toBeTruthy();
    expect(refresh(container).disabled).toBe(true);
    const input = container.querySelector('input[aria-label="Tag key"]') as HTMLInputElement;
    fireEvent.input(input, { target: { value: '   ' } });
    await settle(600);
    expect(reports()).toHaveLength(1);
    fireEvent.input(input, { target: { value: ' tea' } });
    await settle(300);
    fireEvent.input(input, { target: { value: ' team ' } });
    await settle(499);
    expect(reports()).toHaveLength(1);
    await settle(1);
    await settle();
    expect(reports().map((c) => (c.args.query as { groupBy: unknown }).groupBy)).toEqual([{ kind: 'service' }, { kind: 'tag', key: 'team' }]);
    expect(container.querySelector('thead th')!.textContent).toBe('Tag: team');
    expect(JSON.parse(localStorage.getItem('cost.tag')!)).toBe(' team ');
  });

  it('shows a report fetched before from its cache until Refresh has been pressed once', async () => {
    const { container } = view();
    await settle();
    fireEvent.click(tab(container, 'Last month'));
    await settle();
    fireEvent.click(tab(container, 'This month'));
    await settle();
    expect(reports()).toHaveLength(2);
    fireEvent.click(refresh(container));
    await settle();
    expect(reports()).toHaveLength(3);
    fireEvent.click(tab(container, 'Last month'));
    await settle();
    expect(reports()).toHaveLength(4);
    expect((reports()[3].args.query as { current: unknown }).current).toEqual({ from: '2025-04-01', to: '2025-04-30' });
  });

  it('shows only the answer to the latest inputs, and caches the outdated one', async () => {
    const pending: Pending[] = [];
    handlers.cost_report = () => { const d = deferred(); pending.push(d); return d.promise; };
    const { container } = view();
    await settle();
    fireEvent.click(tab(container, 'Resource group'));
    await settle();
    pending[1].resolve(ok(report({ total: 2 })));
    await settle();
    pending[0].resolve(ok(report({ total: 1 })));
    await settle();
    expect(container.querySelector('.cost-total')!.textContent).toBe('$2.00');
    fireEvent.click(tab(container, 'Service'));
    await settle();
    expect(reports()).toHaveLength(2);
    expect(container.querySelector('.cost-total')!.textContent).toBe('$1.00');
  });

  it('does not stay Loading when the inputs move to a cached report while a request is under way', async () => {
    const pending: Pending[] = [];
    handlers.cost_report = () => { const d = deferred(); pending.push(d); return d.promise; };
    const { container } = view();
    await settle();
    pending[0].resolve(ok(report()));
    await settle();
    fireEvent.click(tab(container, 'Type'));
    await settle();
    expect(refresh(container).textContent).toBe('Loading');
    fireEvent.click(tab(container, 'Service'));
    await settle();
    expect(refresh(container).textContent).toBe('Refresh');
    expect(refresh(container).disabled).toBe(false);
    expect(container.querySelector('.cost-total')!.textContent).toBe('$120.00');
  });

  it('shows a failure under the report it had, and a report\'s warning when there is no error', async () => {
    handlers.cost_report = () => ok(report({ warning: 'Costs in several currencies: USD, EUR' }));
    const { container, getByRole } = view();
    await settle();
    expect(getByRole('alert').textContent).toBe('Costs in several currencies: USD, EUR');
    handlers.cost_report = () => fail({ kind: 'forbidden', message: 'permission denied: RBACAccessDenied' });
    fireEvent.click(refresh(container));
    await settle();
    expect(getByRole('alert').textContent).toMatch(/RBACAccessDenied\. Reading costs needs the Cost Management Reader/);
    expect(container.querySelector('.cost-total')!.textContent).toBe('$120.00');
  });

  it('has no change figure against a previous total of 0.005 or less, and limits the table to 200 rows', async () => {
    const groups = Array.from({ length: 250 }, (_, i) => ({ key: `g${i}`, cost: 250 - i, previous: 0 }));
    handlers.cost_report = () => ok(report({ previousTotal: 0.005, groups }));
    const { container, getByText } = view();
    await settle();
    expect(container.querySelector('.cost-prev.up, .cost-prev.down')).toBeNull();
    expect(container.querySelectorAll('tbody tr')).toHaveLength(200);
    expect(getByText('Showing the 200 largest of 250')).toBeTruthy();
  });

  it('asks to pick subscriptions when none is picked, and asks for no report', async () => {
    const { getByText } = view([]);
    await settle();
    expect(getByText('No subscription selected')).toBeTruthy();
    expect(reports()).toHaveLength(0);
    expect(calls.filter((c) => c.cmd === 'search_resources')).toHaveLength(1);
  });

  it('draws the chart on a 1000 × 200 drawing, a single day in the middle', async () => {
    handlers.cost_report = () => ok(report({ daily: [{ date: '2025-05-01', cost: 0 }], previousDaily: [], spikes: [], total: 0, previousTotal: 0 }));
    const { container } = view();
    await settle();
    const svg = container.querySelector('.chart svg')!;
    expect(svg.getAttribute('viewBox')).toBe('0 0 1000 200');
    expect(container.querySelector('.chart path.cur')!.getAttribute('d')).toBe('M468.0,192.0');
    expect(container.querySelector('.chart path.prev')).toBeNull();
    expect([...container.querySelectorAll('.tick-label')].map((e) => e.textContent)).toEqual(['$0', '$0.01', '$0.01']);
  });
});
