import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { render as preactRender } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TracesView } from '../src/views/traces/TracesView';
import type { Trace } from '../src/views/traces/traceTypes';
import type { TraceRequest } from '../src/views/types';
import { deferred, type Pending } from './deferred';
import { fail, installFakeIpc, ok, type Answer, type Call } from './fake-ipc';
import { makeTrace } from './trace-fixtures';

const NOW = Date.UTC(2025, 4, 1, 10, 0, 0);
const empty = (over: Partial<Trace> = {}): Trace => ({
  ...makeTrace([]), spans: [], logs: [], services: [], traceId: 'abc',
  sources: [{ id: 'ai-1', name: 'ai-prod', rows: 0, error: null }, { id: 'ai-2', name: 'ai-dev', rows: 0, error: null }],
  ...over,
});

let handlers: Record<string, (c: Call) => Answer | Promise<Answer>>;
let calls: Call[];
const finds = () => calls.filter((c) => c.cmd === 'find_trace');

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers({ now: NOW });
  handlers = { find_trace: () => ok(empty()) };
  calls = installFakeIpc((c) => (handlers[c.cmd] ? handlers[c.cmd](c) : fail(`Command ${c.cmd} not found`)));
});
afterEach(() => {
  cleanup();
  delete window.webkit;
  vi.useRealTimers();
});

const settle = (ms = 0) => act(async () => { await vi.advanceTimersByTimeAsync(ms); });
const input = (c: Element) => c.querySelector('input[aria-label="Trace id"]') as HTMLInputElement;
const findButton = (c: Element) => c.querySelector('button[type=submit]') as HTMLButtonElement;
const body = (c: Element) => c.querySelector('.empty-body')?.textContent;
const title = (c: Element) => c.querySelector('.empty-title')?.textContent;

function view(props: { accountIds?: string[]; request?: TraceRequest | null } = {}) {
  const r = render(<TracesView accountIds={props.accountIds ?? ['sub-1']} request={props.request ?? null} />);
  return r;
}
async function searchFor(c: Element, id: string) {
  fireEvent.input(input(c), { target: { value: id } });
  fireEvent.submit(c.querySelector('form')!);
  await settle();
}

describe('TracesView', () => {
  it('cannot search without a subscription that offers traces, or with a blank id', async () => {
    const { container } = view({ accountIds: [] });
    fireEvent.input(input(container), { target: { value: 'abc' } });
    expect(findButton(container).disabled).toBe(true);
    cleanup();
    const other = view();
    expect(findButton(other.container).disabled).toBe(true);
    fireEvent.input(input(other.container), { target: { value: '  ' } });
    expect(findButton(other.container).disabled).toBe(true);
  });

  it('tries an id that is never found seven times, 20 s apart, counting the tries down', async () => {
    const { container } = view();
    await searchFor(container, 'abc');
    expect(finds()[0].args).toEqual({ provider: 'azure', accountIds: ['sub-1'], traceId: 'abc', timespan: 'P1D' });
    expect(title(container)).toBe('Not in Application Insights yet');
    expect(body(container)).toBe('Telemetry usually arrives 1 to 3 minutes after the request. Checking again in 20 s (try 1 of 6).');
    expect([...container.querySelectorAll('.trace-sources li')].map((l) => l.textContent)).toEqual(['ai-prod · 0 rows', 'ai-dev · 0 rows']);
    await settle(1000);
    expect(body(container)).toMatch(/Checking again in 19 s \(try 1 of 6\)/);
    for (let n = 2; n <= 6; n++) {
      await settle(n === 2 ? 19_000 : 20_000);
      await settle();
      expect(body(container)).toMatch(new RegExp(`Checking again in 20 s \\(try ${n} of 6\\)`));
    }
    await settle(20_000);
    await settle();
    expect(finds()).toHaveLength(7);
    expect(title(container)).toBe('No telemetry for this trace id');
    expect(body(container)).toBe('Searched 2 sources over the last 24 h. Try a longer range, or check that the service sends telemetry with this trace id.');
    await settle(60_000);
    expect(finds()).toHaveLength(7);
    expect(JSON.parse(localStorage.getItem('traces.recent')!)).toEqual(['abc']);
  });

  it('shows the trace found on the third try', async () => {
    let n = 0;
    handlers.find_trace = () => (++n < 3 ? ok(empty()) : ok(makeTrace([{ name: 'GET /orders' }], { traceId: 'abc' })));
    const { container } = view();
    await searchFor(container, 'abc');
    await settle(20_000);
    await settle();
    expect(body(container)).toMatch(/try 2 of 6/);
    await settle(20_000);
    await settle();
    expect(finds()).toHaveLength(3);
    expect(container.querySelector('.waterfall')).toBeTruthy();
    expect(container.querySelector('.empty')).toBeNull();
    await settle(60_000);
    expect(finds()).toHaveLength(3);
  });

  it('retries with what the fields hold when it comes due', async () => {
    const { container } = view();
    await searchFor(container, 'abc');
    fireEvent.input(input(container), { target: { value: 'abd' } });
    fireEvent.click([...container.querySelectorAll('[role=tab]')].find((t) => t.textContent === '7 days')!);
    await settle(20_000);
    expect(finds().map((c) => [c.args.traceId, c.args.timespan])).toEqual([['abc', 'P1D'], ['abd', 'P7D']]);
  });

  it('ends the plan when the retry comes due with a blank field, instead of waiting at 0 s', async () => {
    const { container } = view();
    await searchFor(container, 'abc');
    fireEvent.input(input(container), { target: { value: '' } });
    await settle(20_000);
    await settle(5_000);
    expect(finds()).toHaveLength(1);
    expect(title(container)).toBe('No telemetry for this trace id');
    expect(body(container)).not.toMatch(/Checking again/);
    expect(container.querySelectorAll('.trace-sources li')).toHaveLength(2);
  });

  it('plans no retry when every source failed, and lists their errors', async () => {
    handlers.find_trace = () => ok(empty({ sources: [{ id: 'a', name: 'ai-prod', rows: 0, error: 'permission denied' }] }));
    const { container } = view();
    await searchFor(container, 'abc');
    expect(title(container)).toBe('No telemetry for this trace id');
    expect(body(container)).toMatch(/^Searched 1 source over/);
    expect(container.querySelector('.trace-sources .error-text')!.textContent).toBe('permission denied');
    await settle(60_000);
    expect(finds()).toHaveLength(1);
  });

  it('ends retrying on a failed retry and keeps the empty trace\'s sources', async () => {
    const { container, getByRole } = view();
    await searchFor(container, 'abc');
    handlers.find_trace = () => fail({ kind: 'network', message: 'offline' });
    await settle(20_000);
    await settle();
    expect(getByRole('alert').textContent).toBe('offline');
    expect(title(container)).toBe('No telemetry for this trace id');
    await settle(60_000);
    expect(finds()).toHaveLength(2);
  });

  it('names the sources it could not read above a found trace', async () => {
    handlers.find_trace = () => ok(makeTrace([{ name: 'GET /' }], {
      sources: [{ id: 'a', name: 'ai-prod', rows: 1, error: null }, { id: 'b', name: 'ai-eu', rows: 0, error: 'denied' }, { id: 'c', name: 'ai-us', rows: 0, error: 'timeout' }],
    }));
    const { getByText } = view();
    await searchFor(document.body, 'x');
    expect(getByText('Could not read ai-eu, ai-us: denied')).toBeTruthy();
  });

  it('applies only the latest search', async () => {
    const pending: Pending[] = [];
    handlers.find_trace = () => { const d = deferred(); pending.push(d); return d.promise; };
    const { container } = view();
    await searchFor(container, 'first');
    await searchFor(container, 'second');
    pending[1].resolve(ok(makeTrace([{ name: 'second span' }], { traceId: 'second' })));
    await settle();
    pending[0].resolve(ok(makeTrace([{ name: 'first span' }], { traceId: 'first' })));
    await settle();
    expect(container.querySelector('.trace-id')!.textContent).toBe('second');
    expect(findButton(container).textContent).toMatch(/^Find/);
  });

  it('keeps eight recent ids, newest first, and searches one on a click', async () => {
    localStorage.setItem('traces.recent', JSON.stringify(['1', '2', '3', '4', '5', '6', '7', '8']));
    handlers.find_trace = (c) => ok(makeTrace([{ name: 'x' }], { traceId: String(c.args.traceId) }));
    const { container } = view();
    expect([...container.querySelectorAll('.recent button')].map((b) => b.textContent)).toEqual(['1', '2', '3', '4', '5', '6', '7', '8']);
    fireEvent.click([...container.querySelectorAll('.recent button')][4]);
    await settle();
    expect(input(container).value).toBe('5');
    expect(finds()[0].args.traceId).toBe('5');
    await searchFor(container, '9');
    expect(JSON.parse(localStorage.getItem('traces.recent')!)).toEqual(['9', '5', '1', '2', '3', '4', '6', '7']);
  });

  it.each([
    ['40 minutes', 40, 'PT1H'], ['2 hours', 120, 'P1D'], ['3 days', 3 * 1440, 'P7D'], ['10 days', 10 * 1440, 'P30D'],
  ])('a request from %s ago searches its id over the range that covers it', async (_, minutes, range) => {
    const { container } = view({ request: { key: 1, id: 'op-1', since: NOW - (minutes as number) * 60_000 } });
    await settle();
    expect(input(container).value).toBe('op-1');
    expect(finds().map((c) => [c.args.traceId, c.args.timespan])).toEqual([['op-1', range]]);
    expect(JSON.parse(localStorage.getItem('traces.range')!)).toBe(range);
  });

  it('shows a request\'s id and range from the view\'s first paint, before any effect has run', async () => {
    // Preact runs plain effects after the frame is painted; only what its render pass and the
    // microtasks after it settle is on screen in the first frame.
    const host = document.body.appendChild(document.createElement('div'));
    preactRender(<TracesView accountIds={['sub-1']} request={{ key: 1, id: 'op-1', since: NOW - 40 * 60_000 }} />, host);
    await Promise.resolve();
    await Promise.resolve();
    expect(input(host).value).toBe('op-1');
    expect(host.querySelector('[role=tab][aria-selected=true]')?.textContent).toBe('1 h');
    preactRender(null, host);
    host.remove();
  });

  it('searches each new request once, keeping the range when a request has no time', async () => {
    localStorage.setItem('traces.range', JSON.stringify('P7D'));
    const { rerender } = render(<TracesView accountIds={['sub-1']} request={{ key: 1, id: 'a' }} />);
    await settle();
    rerender(<TracesView accountIds={['sub-1', 'sub-2']} request={{ key: 1, id: 'a' }} />);
    await settle();
    rerender(<TracesView accountIds={['sub-1', 'sub-2']} request={{ key: 2, id: 'b' }} />);
    await settle();
    expect(finds().map((c) => [c.args.traceId, c.args.timespan])).toEqual([['a', 'P7D'], ['b', 'P7D']]);
  });

  it('holds a request that comes before the subscriptions are known, and searches it once they are', async () => {
    const { container, rerender } = render(<TracesView accountIds={[]} request={{ key: 3, id: 'op-3' }} />);
    await settle();
    expect(input(container).value).toBe('op-3');
    expect(finds()).toHaveLength(0);
    rerender(<TracesView accountIds={['sub-1']} request={{ key: 3, id: 'op-3' }} />);
    await settle();
    expect(finds().map((c) => c.args)).toEqual([{ provider: 'azure', accountIds: ['sub-1'], traceId: 'op-3', timespan: 'P1D' }]);
  });
});
