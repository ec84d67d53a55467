import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandPalette } from '../src/palette/CommandPalette';
import { ShortcutsDialog } from '../src/palette/ShortcutsDialog';
import { TraceWaterfall } from '../src/views/traces/waterfall/TraceWaterfall';
import { installFakeIpc, ok, type Call } from './fake-ipc';
import { bigTrace, makeTrace } from './trace-fixtures';

// 0 GET /orders            request, critical
// 1   auth                  dependency
// 2     token               dependency, critical
// 3   db                    dependency, critical, failed (500)
// 4     query               dependency, critical, with logs
// 5   cache                 dependency, failed, orphan
const trace = makeTrace([
  { name: 'GET /orders', service: 'front', critical: true, duration: 730, children: [
    { name: 'auth', depType: 'HTTP', offset: 10, duration: 100, children: [{ name: 'token', offset: 20, duration: 50, critical: true }] },
    { name: 'db', depType: 'SQL', offset: 120, duration: 400, critical: true, error: true, resultCode: '500', children: [
      { name: 'query', offset: 130, duration: 300, critical: true, properties: '{"k8s.namespace.name":"shop","db":"orders"}', logs: [
        { kind: 'exception', exceptionType: 'SqlException', message: 'deadlock', severity: 3, offsetMs: 200 },
        { message: 'retrying', severity: 2, offsetMs: 250 },
      ] },
    ] },
    { name: 'cache', offset: 600, duration: 0.2, error: true, orphan: true },
  ] },
], { orphans: 1, sampled: true }, [{ message: 'shutting down', severity: null, offsetMs: 700 }]);

let calls: Call[];
beforeEach(() => {
  localStorage.clear();
  calls = installFakeIpc(() => ok(null));
});
afterEach(() => {
  cleanup();
  delete window.webkit;
});

const key = (k: string, init: KeyboardEventInit = {}) => act(() => { fireEvent.keyDown(window, { key: k, ...init }); });
const frame = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
const names = (c: Element) => [...c.querySelectorAll('.wf-span .wf-label')].map((e) => e.textContent);
const selectedName = (c: Element) => c.querySelector('.wf-span.on .wf-label')?.textContent ?? null;
const closed = vi.fn();

describe('TraceWaterfall', () => {
  it('opens with the first failed span selected and its detail open', () => {
    const { container } = render(<TraceWaterfall trace={trace} />);
    expect(selectedName(container)).toBe('db');
    expect(container.querySelector('.span-detail .detail-head')!.textContent).toBe('db');
    expect(container.querySelector('.trace-summary')!.textContent).toContain('GET /orders · 730 ms · 6 spans · 1 services · 3 logs');
    expect(container.querySelector('.trace-notes')!.textContent).toBe(
      "1 span's parent was not found: sampled away, in an Application Insights you cannot read, or not instrumented."
      + 'Sampled: each service samples on its own, so parts of this trace may be missing.');
  });

  it('draws the rows: indents, fold buttons, tags, bars of at least 2 px, ticks of the scale', () => {
    const { container } = render(<TraceWaterfall trace={trace} />);
    expect(names(container)).toEqual(['GET /orders', 'auth', 'token', 'db', 'query', 'cache']);
    const rows = [...container.querySelectorAll('.wf-span')] as HTMLElement[];
    expect(rows.map((r) => (r.querySelector('.wf-name') as HTMLElement).style.paddingLeft)).toEqual(['8px', '24px', '40px', '24px', '40px', '24px']);
    expect(rows[0].querySelector('.tag')!.textContent).toBe('front');
    expect(rows[3].querySelector('.error-text')!.textContent).toBe('500');
    expect(rows[5].querySelector('.tag.warn-tag')!.getAttribute('title')).toBe('Its parent span was not found');
    expect(rows[3].querySelector('.wf-bar')!.className).toBe('wf-bar out crit err');
    expect(rows[0].querySelector('.wf-bar')!.className).toBe('wf-bar in crit');
    expect((rows[5].querySelector('.wf-bar') as HTMLElement).style.width).toMatch(/^max\(2px, 0\.02\d*%\)$/);
    expect(rows[3].querySelector('.wf-dur')!.textContent).toBe('400 ms');
    expect([...container.querySelectorAll('.wf-row.head .wf-tick')].map((t) => t.textContent)).toEqual(['0', '200 ms', '400 ms', '600 ms']);
    // The span's logs under it, marks on its bar, the loose log at the end.
    expect([...container.querySelectorAll('.wf-log .sev')].map((s) => [s.textContent, s.className])).toEqual([
      ['exception', 'sev err'], ['warning', 'sev warn'], ['info', 'sev'],
    ]);
    expect(rows[4].querySelectorAll('.wf-mark')).toHaveLength(2);
    expect(container.querySelector('.wf-section')!.textContent).toBe('Logs not tied to a span (1)');
    expect(container.querySelector('.wf-log .ellipsis')!.textContent).toBe('SqlException: deadlock');
  });

  it.each([
    ['the shortcuts overlay', () => <ShortcutsDialog onClose={closed} />],
    ['the palette', () => <CommandPalette stores={[]} onClose={closed} onOpen={() => {}} />],
  ])('its keys do nothing under %s, whose Escape closes only the overlay', (_, overlay) => {
    closed.mockClear();
    const { container, rerender } = render(<><TraceWaterfall trace={trace} />{overlay()}</>);
    const before = { names: names(container), selected: selectedName(container), toggles: container.querySelectorAll('.toggle.on').length };
    for (const k of ['j', 'k', 'ArrowDown', 'ArrowLeft', 'c', 'g', 'e', 'E', '/']) key(k);
    key('Escape');
    expect(closed).toHaveBeenCalledTimes(1);
    expect({ names: names(container), selected: selectedName(container), toggles: container.querySelectorAll('.toggle.on').length }).toEqual(before);
    expect(document.activeElement).not.toBe(container.querySelector('.trace-toolbar input, .search input'));
    // With the overlay gone, the same keys reach the waterfall again.
    rerender(<TraceWaterfall trace={trace} />);
    key('j');
    expect(selectedName(container)).toBe('query');
    key('Escape');
    expect(selectedName(container)).toBeNull();
  });

  it('folds from the caret without selecting, and keeps the folded span\'s row', () => {
    const { container, getAllByLabelText } = render(<TraceWaterfall trace={trace} />);
    fireEvent.click(getAllByLabelText('Collapse')[1]); // auth
    expect(names(container)).toEqual(['GET /orders', 'auth', 'db', 'query', 'cache']);
    expect(selectedName(container)).toBe('db');
    const auth = container.querySelectorAll('.wf-span')[1];
    expect(auth.getAttribute('aria-expanded')).toBe('false');
    expect(auth.querySelector('[aria-label=Expand]')).toBeTruthy();
    expect(auth.textContent).toContain('+1');
  });

  it('walks with the keyboard: j, k, h, l, e, E, c, g and Escape', async () => {
    const { container } = render(<TraceWaterfall trace={trace} />);
    await key('j');
    expect(selectedName(container)).toBe('query');
    await key('ArrowUp');
    await key('k');
    expect(selectedName(container)).toBe('token');
    await key('h'); // a leaf: to its parent
    expect(selectedName(container)).toBe('auth');
    await key('h'); // folds auth
    expect(names(container)).not.toContain('token');
    await key('l');
    expect(names(container)).toContain('token');
    await key('e');
    expect(selectedName(container)).toBe('db');
    await key('e');
    expect(selectedName(container)).toBe('cache');
    await key('e');
    expect(selectedName(container)).toBe('db');
    await key('E');
    expect(selectedName(container)).toBe('cache');
    await key('c');
    expect(names(container)).toEqual(['GET /orders', 'token', 'db', 'query']);
    expect(container.querySelector('.btn.toggle.on')!.textContent).toContain('Critical path');
    await key('c');
    await key('g');
    expect(container.querySelectorAll('.wf-log')).toHaveLength(0);
    expect(JSON.parse(localStorage.getItem('traces.logs')!)).toBe(false);
    await key('Escape');
    expect(selectedName(container)).toBeNull();
    expect(container.querySelector('.span-detail')).toBeNull();
  });

  it('ignores keys typed in a field or with a modifier; "/" finds, Escape leaves the find field', async () => {
    const { container } = render(<TraceWaterfall trace={trace} />);
    await key('j', { ctrlKey: true });
    expect(selectedName(container)).toBe('db');
    await key('/');
    const find = container.querySelector('input[aria-label="Find span"]') as HTMLInputElement;
    expect(document.activeElement).toBe(find);
    await act(() => { fireEvent.keyDown(find, { key: 'j' }); });
    expect(selectedName(container)).toBe('db');
    await act(() => { fireEvent.keyDown(find, { key: 'Escape' }); });
    expect(document.activeElement).not.toBe(find);
    expect(selectedName(container)).toBe('db');
  });

  it('dims the spans that do not match the find text and counts the matches', async () => {
    vi.useFakeTimers();
    try {
      const { container } = render(<TraceWaterfall trace={trace} />);
      const find = container.querySelector('input[aria-label="Find span"]') as HTMLInputElement;
      fireEvent.input(find, { target: { value: ' SQL ' } });
      await act(async () => { await vi.advanceTimersByTimeAsync(120); });
      expect(container.querySelector('.wf-row.head .wf-name')!.textContent).toBe('1 of 6 spans match');
      expect([...container.querySelectorAll('.wf-span')].map((r) => r.classList.contains('dim'))).toEqual([true, true, true, false, true, true]);
      expect([...container.querySelectorAll('.wf-log')].map((r) => r.classList.contains('dim'))).toEqual([true, true, false]);
      fireEvent.input(find, { target: { value: 'nothing' } });
      await act(async () => { await vi.advanceTimersByTimeAsync(120); });
      expect(container.querySelector('.wf-row.head .wf-name')!.textContent).toBe('0 of 6 spans match');
      fireEvent.click(container.querySelectorAll('.wf-span')[1]);
      expect(selectedName(container)).toBe('auth');
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows the span detail with its logs, its parent and a Pellori link that names its namespace', async () => {
    const { container, getByText } = render(<TraceWaterfall trace={trace} />);
    fireEvent.click(container.querySelectorAll('.wf-span')[4]); // query
    const panel = container.querySelector('.span-detail') as HTMLElement;
    const props = Object.fromEntries([...panel.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling!.textContent]));
    expect(props).toMatchObject({ Kind: 'outgoing call', Service: 'api', Duration: '300 ms', 'Span id': 's4', 'Critical path': 'yes: making this faster shortens the request' });
    expect(props.Start).toMatch(/^\+130 ms · \d\d:\d\d:\d\d\.130$/);
    expect(props.Result).toBeUndefined();
    expect(panel.querySelector('.detail-block .code')!.textContent).toBe('{\n  "k8s.namespace.name": "shop",\n  "db": "orders"\n}');
    expect([...panel.querySelectorAll('.span-logs .sev')].map((s) => s.textContent)).toEqual(['SqlException', 'warning']);
    fireEvent.click(getByText('Go to parent: db'));
    expect(selectedName(container)).toBe('db');
    fireEvent.click(container.querySelectorAll('.wf-span')[4]);
    fireEvent.click([...container.querySelectorAll('.span-detail button')].find((b) => b.textContent === 'Open in Pellori')!);
    fireEvent.click(container.querySelector('.trace-summary .btn')!);
    await act(async () => { await Promise.resolve(); });
    const urls = calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url);
    expect(urls).toEqual([
      `pellori://trace?id=trace-1&since=${trace.startMs + 130}&service=api&namespace=shop`,
      `pellori://trace?id=trace-1&since=${trace.startMs}&service=front`,
    ]);
  });

  // Building and drawing a trace this size takes jsdom seconds on a busy machine: the time limit
  // only stops a hang, it is no speed goal.
  it('draws only the rows in view of a trace of 20 000 spans, and follows the scroll and the keys', async () => {
    const big = bigTrace(20_000);
    const { container } = render(<TraceWaterfall trace={big} />);
    const drawn = () => container.querySelectorAll('.wf-span').length;
    expect(drawn()).toBeLessThanOrEqual(100);
    const body = container.querySelector('.wf-body') as HTMLElement;
    const spacers = () => [body.children[1] as HTMLElement, body.lastElementChild as HTMLElement].map((e) => parseFloat(e.style.height));
    const total = spacers()[1] + drawn() * 28;
    expect(total).toBe(20_000 * 28);

    Object.defineProperty(body, 'scrollTop', { configurable: true, writable: true, value: 32 + 28 * 15_000 });
    await act(() => { fireEvent.scroll(body); });
    const first = container.querySelector('.wf-span .wf-label')!.textContent;
    expect(first).toMatch(/^call 14\d{3}$/);
    expect(spacers()[0]).toBeGreaterThan(28 * 14_900);
    expect(drawn()).toBeLessThanOrEqual(100);

    // A key moves the selection out of view: it is brought back on the next frame.
    fireEvent.click(container.querySelector('.wf-span') as HTMLElement);
    body.scrollTop = 0;
    await act(() => { fireEvent.scroll(body); });
    await key('k');
    await frame();
    expect(body.scrollTop).toBeGreaterThan(28 * 14_000);
    await act(() => { fireEvent.scroll(body); });
    expect(container.querySelector('.wf-span.on')).toBeTruthy();

    // Folding the root leaves one row.
    body.scrollTop = 0;
    await act(() => { fireEvent.scroll(body); });
    fireEvent.click(container.querySelector('[aria-label=Collapse]') as HTMLElement);
    expect(drawn()).toBe(1);
  }, 60_000);
});
