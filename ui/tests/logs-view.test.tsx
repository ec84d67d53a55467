import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LogSource } from '../src/bridge/types';
import { LogsView } from '../src/views/logs/LogsView';
import { deferred, type Pending } from './deferred';
import { fail, installFakeIpc, ok, type Answer, type Call } from './fake-ipc';

const WS: LogSource = { provider: 'azure', kind: 'workspace', id: '/ws/1', name: 'law-prod', accountId: 'sub-1', group: 'ops', region: 'westeurope', timeColumn: 'TimeGenerated' };
const AI: LogSource = { provider: 'azure', kind: 'app-insights', id: '/ai/1', name: 'ai-prod', accountId: 'sub-1', group: null, region: null, timeColumn: 'timestamp' };
const TEMPLATES = [
  { id: 'ws-errors', title: 'Errors', description: 'Failed rows', kind: 'workspace', query: 'AppTraces | where SeverityLevel > 2', live: true },
  { id: 'ai-requests', title: 'Requests', description: 'Requests', kind: 'app-insights', query: 'requests', live: true },
  { id: 'ws-all', title: 'Everything', description: 'All rows', kind: 'workspace', query: 'union *', live: false },
];
const COLUMNS = [
  { name: 'TimeGenerated', type: 'datetime' }, { name: 'Message', type: 'string' }, { name: 'operation_Id', type: 'string' },
];
const LONG_JSON = JSON.stringify({ request: { path: '/orders/12345/lines', method: 'POST', headers: { accept: 'application/json' } } });
const row = (minute: number, message: unknown, op = '') => [`2024-05-01T09:${String(minute).padStart(2, '0')}:00.000Z`, message, op];

let handlers: Record<string, (c: Call) => Answer | Promise<Answer>>;
let calls: Call[];

beforeEach(() => {
  localStorage.clear();
  handlers = {
    list_log_sources: () => ok([WS, AI]),
    log_templates: () => ok(TEMPLATES),
    query_logs: () => ok({ columns: COLUMNS, rows: [row(50, 'newest', 'op-1'), row(40, 'older')], warning: null }),
  };
  calls = installFakeIpc((c) => (handlers[c.cmd] ? handlers[c.cmd](c) : fail(`Command ${c.cmd} not found`)));
});
afterEach(() => {
  cleanup();
  delete window.webkit;
  vi.useRealTimers();
});

const flush = () => act(async () => { for (let i = 0; i < 5; i++) await Promise.resolve(); });
const settle = () => act(async () => { await vi.advanceTimersByTimeAsync(0); });

function view(accountIds = ['sub-1'], onOpenTrace = vi.fn()) {
  const r = render(<LogsView accountIds={accountIds} revision={0} onOpenTrace={onOpenTrace} />);
  return { ...r, onOpenTrace };
}
const editor = (c: Element) => c.querySelector('textarea') as HTMLTextAreaElement;
const typeQuery = (c: Element, text: string) => fireEvent.input(editor(c), { target: { value: text } });
const runKeys = (c: Element) => fireEvent.keyDown(editor(c), { key: 'Enter', ctrlKey: true });
const bodyRows = (c: Element) => [...c.querySelectorAll('tbody tr')].map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent));
const button = (c: Element, text: string) =>
  [...c.querySelectorAll('button')].find((b) => b.textContent?.trim().startsWith(text)) as HTMLButtonElement;

describe('LogsView', () => {
  it('asks for nothing without picked subscriptions and cannot reload', async () => {
    const { container, getByText } = view([]);
    await flush();
    expect(calls.map((c) => c.cmd)).toEqual(['log_templates']);
    expect(button(container, 'Reload sources').disabled).toBe(true);
    expect(getByText('No log source')).toBeTruthy();
  });

  it('gives a stored source that is gone way to the first source, and offers its kind\'s templates', async () => {
    localStorage.setItem('logs.source', JSON.stringify('/ws/gone'));
    const { container, getByText } = view();
    await flush();
    expect(calls.find((c) => c.cmd === 'list_log_sources')!.args).toEqual({ provider: 'azure', accountIds: ['sub-1'] });
    expect(JSON.parse(localStorage.getItem('logs.source')!)).toBe('/ws/1');
    expect(container.querySelector('.source-row.on .name')!.textContent).toBe('law-prod');
    expect(getByText('app insights')).toBeTruthy();
    const options = [...container.querySelectorAll('option')].map((o) => o.textContent);
    expect(options).toEqual(['Your own query', 'Errors', 'Everything']);
    expect(getByText('2 templates for this kind of source')).toBeTruthy();
    fireEvent.change(container.querySelector('select')!, { target: { value: '1' } });
    expect(editor(container).value).toBe('union *');
    expect(getByText('All rows')).toBeTruthy();
    expect(calls.some((c) => c.cmd === 'query_logs')).toBe(false);
  });

  it('applies only the latest run, even when an older one answers last', async () => {
    const answers: Pending[] = [];
    handlers.query_logs = () => { const d = deferred(); answers.push(d); return d.promise; };
    const { container, getByText } = view();
    await flush();
    typeQuery(container, 'AppTraces');
    runKeys(container);
    await flush();
    expect(button(container, 'Running').disabled).toBe(true);
    runKeys(container); // Ctrl+Enter starts another run while one is under way
    await flush();
    expect(calls.filter((c) => c.cmd === 'query_logs').map((c) => c.args)).toEqual([
      { source: WS, query: 'AppTraces', timespan: 'PT1H' }, { source: WS, query: 'AppTraces', timespan: 'PT1H' },
    ]);
    answers[1].resolve(ok({ columns: COLUMNS, rows: [row(1, 'second')], warning: null }));
    await flush();
    expect(bodyRows(container).map((r) => r[1])).toEqual(['second']);
    answers[0].resolve(ok({ columns: COLUMNS, rows: [row(2, 'first')], warning: null }));
    await flush();
    expect(bodyRows(container).map((r) => r[1])).toEqual(['second']);
    expect(getByText(/^1 rows · \d\.\d s · last 1 h$/)).toBeTruthy();
    expect(button(container, 'Run').disabled).toBe(false);
  });

  it('shows a failed run\'s error and keeps the earlier result', async () => {
    const { container, queryByText, getByRole } = view();
    await flush();
    typeQuery(container, 'AppTraces');
    runKeys(container);
    await flush();
    handlers.query_logs = () => fail({ kind: 'forbidden', message: 'permission denied: no log access' });
    runKeys(container);
    await flush();
    expect(getByRole('alert').textContent).toMatch(/^permission denied: no log access\. Reading logs needs/);
    expect(bodyRows(container)).toHaveLength(2);
    expect(queryByText('Pick a template or write KQL')).toBeNull();
  });

  it('tails live every 10 s: from 3 minutes before the newest row, new rows first, duplicates dropped', async () => {
    vi.useFakeTimers({ now: Date.UTC(2024, 4, 1, 10, 0, 0) });
    const tails: Call[] = [];
    const answers = [
      { columns: COLUMNS, rows: [row(40, 'older'), row(51, 'a'), row(52, 'b')], warning: null },
      { columns: COLUMNS, rows: [row(52, 'b'), row(53, 'c')], warning: 'Partial results' },
    ];
    handlers.tail_logs = (c) => { tails.push(c); return ok(answers[tails.length - 1] ?? { columns: COLUMNS, rows: [], warning: null }); };
    const { container, getByText } = view();
    await settle();
    typeQuery(container, 'AppTraces');
    runKeys(container);
    await settle();
    const live = button(container, 'Live');
    expect(live.title).toBe('Poll for new rows every 10 s');
    fireEvent.click(live);
    await settle();
    expect(tails.map((c) => c.args.since)).toEqual(['2024-05-01T09:47:00.000Z']);
    expect(tails[0].args.query).toBe('AppTraces');
    expect(bodyRows(container).map((r) => r[1])).toEqual(['b', 'a', 'newest', 'older']);
    expect(getByText(/^Live, every 10 s, checked 12:00:00$/)).toBeTruthy();
    expect(container.querySelector('.btn.live.on')!.textContent).toBe('Stop');

    await act(async () => { await vi.advanceTimersByTimeAsync(10_000); });
    expect(tails.map((c) => c.args.since)).toEqual(['2024-05-01T09:47:00.000Z', '2024-05-01T09:49:00.000Z']);
    expect(bodyRows(container).map((r) => r[1])).toEqual(['c', 'b', 'a', 'newest', 'older']);
    expect(container.querySelector('[role=alert]')!.textContent).toBe('Partial results');

    await act(async () => { await vi.advanceTimersByTimeAsync(10_000); });
    expect(tails).toHaveLength(3);
    expect(container.querySelector('[role=alert]')).toBeNull();
  });

  it('turns live off when a tail step fails, and keeps the rows', async () => {
    vi.useFakeTimers({ now: Date.UTC(2024, 4, 1, 10, 0, 0) });
    handlers.tail_logs = () => fail({ kind: 'network', message: 'connection reset' });
    const { container } = view();
    await settle();
    typeQuery(container, 'AppTraces');
    runKeys(container);
    await settle();
    fireEvent.click(button(container, 'Live'));
    await settle();
    expect(container.querySelector('[role=alert]')!.textContent).toBe('connection reset');
    expect(button(container, 'Live')).toBeTruthy();
    expect(container.querySelector('.btn.live.on')).toBeNull();
    await act(async () => { await vi.advanceTimersByTimeAsync(30_000); });
    expect(calls.filter((c) => c.cmd === 'tail_logs')).toHaveLength(1);
    expect(bodyRows(container)).toHaveLength(2);
  });

  it('starts a new live period with the new text when the query changes, and ignores the old one\'s answers', async () => {
    vi.useFakeTimers({ now: Date.UTC(2024, 4, 1, 10, 0, 0) });
    const answers: Pending[] = [];
    handlers.tail_logs = () => { const d = deferred(); answers.push(d); return d.promise; };
    const { container } = view();
    await settle();
    typeQuery(container, 'AppTraces');
    runKeys(container);
    await settle();
    fireEvent.click(button(container, 'Live'));
    await settle();
    typeQuery(container, 'AppTraces | take 5');
    await settle();
    const tails = calls.filter((c) => c.cmd === 'tail_logs');
    expect(tails.map((c) => c.args.query)).toEqual(['AppTraces', 'AppTraces | take 5']);
    answers[0].resolve(ok({ columns: COLUMNS, rows: [row(55, 'stale')], warning: null }));
    answers[1].resolve(ok({ columns: COLUMNS, rows: [row(56, 'fresh')], warning: null }));
    await settle();
    expect(bodyRows(container).map((r) => r[1])).toEqual(['fresh', 'newest', 'older']);
  });

  it('leaves Live off, naming the column, when the result lacks the source\'s time column', async () => {
    handlers.query_logs = () => ok({ columns: [{ name: 'Message', type: 'string' }], rows: [['x']], warning: null });
    const { container } = view();
    await flush();
    typeQuery(container, 'AppTraces | project Message');
    runKeys(container);
    await flush();
    const live = button(container, 'Live');
    expect(live.disabled).toBe(true);
    expect(live.title).toBe('Run a query that returns TimeGenerated first');
  });

  it('opens a trace from an operation id, with the row\'s time, without selecting the row', async () => {
    const { container, onOpenTrace } = view();
    await flush();
    typeQuery(container, 'AppTraces');
    runKeys(container);
    await flush();
    const link = container.querySelector('.link-cell') as HTMLButtonElement;
    expect(link.title).toBe('Open this trace');
    fireEvent.click(link);
    expect(onOpenTrace).toHaveBeenCalledWith('op-1', Date.UTC(2024, 4, 1, 9, 50));
    expect(container.querySelector('tr.on')).toBeNull();
    expect(container.querySelectorAll('.link-cell')).toHaveLength(1); // the empty id is plain text
  });

  it('shows a row in the panel: long values as blocks, null as a block, an empty text as empty', async () => {
    handlers.query_logs = () => ok({
      columns: [...COLUMNS, { name: 'Extra', type: 'dynamic' }, { name: 'Note', type: 'string' }],
      rows: [['not a time', null, 'op-9', LONG_JSON, '']],
      warning: null,
    });
    const { container, onOpenTrace, getByText } = view();
    await flush();
    typeQuery(container, 'AppTraces');
    runKeys(container);
    await flush();
    const tr = container.querySelector('tbody tr') as HTMLElement;
    fireEvent.keyDown(tr, { key: 'Enter' });
    expect(tr.classList.contains('on')).toBe(true);
    const panel = container.querySelector('aside.detail') as HTMLElement;
    expect([...panel.querySelectorAll('.prop.long .code')].map((e) => e.textContent)).toEqual(['null', JSON.stringify(JSON.parse(LONG_JSON), null, 2)]);
    expect(getByText('empty')).toBeTruthy();
    fireEvent.click(button(panel, 'Open trace'));
    expect(onOpenTrace).toHaveBeenCalledWith('op-9', undefined);
    fireEvent.click(panel.querySelector('[aria-label="Copy as JSON"]')!);
    await flush();
    const copy = calls.find((c) => c.cmd === 'plugin:clipboard-manager|write_text')!;
    expect(JSON.parse(copy.args.text as string)).toEqual({ TimeGenerated: 'not a time', Message: null, operation_Id: 'op-9', Extra: LONG_JSON, Note: '' });
  });

  it('filters on the page after a pause, with "/" going to the filter field', async () => {
    vi.useFakeTimers();
    const { container, getByText } = view();
    await settle();
    typeQuery(container, 'AppTraces');
    runKeys(container);
    await settle();
    fireEvent.keyDown(document.body, { key: '/' });
    const filter = container.querySelector('input[aria-label="Filter rows"]') as HTMLInputElement;
    expect(document.activeElement).toBe(filter);
    fireEvent.input(filter, { target: { value: 'nothing-like-it' } });
    await act(async () => { await vi.advanceTimersByTimeAsync(119); });
    expect(bodyRows(container)).toHaveLength(2);
    await act(async () => { await vi.advanceTimersByTimeAsync(1); });
    expect(getByText('No rows match the filter')).toBeTruthy();
    expect(getByText('Try fewer words')).toBeTruthy();
    expect(getByText(/^0 of 2 rows/)).toBeTruthy();
    fireEvent.input(filter, { target: { value: 'NEWEST' } });
    await act(async () => { await vi.advanceTimersByTimeAsync(120); });
    expect(bodyRows(container).map((r) => r[1])).toEqual(['newest']);
    expect(container.querySelector('tbody mark')!.textContent).toBe('newest');
  });

  it('drops the result and stops live when another source is picked', async () => {
    const { container, getByText } = view();
    await flush();
    typeQuery(container, 'AppTraces');
    runKeys(container);
    await flush();
    fireEvent.click(container.querySelectorAll('.source-row')[1]);
    await flush();
    expect(container.querySelector('tbody')).toBeNull();
    expect(getByText('Pick a template or write KQL')).toBeTruthy();
    expect(JSON.parse(localStorage.getItem('logs.source')!)).toBe('/ai/1');
  });
});
