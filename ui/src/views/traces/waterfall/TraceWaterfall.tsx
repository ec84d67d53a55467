// One trace as a waterfall: summary, notes, time per service, and the span tree on one time scale.
// Only the rows in view are drawn, so that a trace of tens of thousands of spans stays quick.
import { ChevronDown, ChevronRight, Copy, ExternalLink } from 'lucide-preact';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { openUrl, writeClipboardText } from '../../../bridge/services';
import { Highlight } from '../../../components/Highlight';
import { Kbd } from '../../../components/Kbd';
import { modalOpen } from '../../../components/modal';
import { SearchField } from '../../../components/SearchField';
import { useDebounced } from '../../../state/useDebounced';
import { usePersistentState } from '../../../state/usePersistentState';
import type { Trace, TraceSpan } from '../traceTypes';
import {
  errorRows, findWords, keyEffect, matchingSpans, rowAt, spanHaystack, visibleSpans, waterfallRows,
  type WaterfallRow,
} from './rows';
import { SpanDetail } from './SpanDetail';
import { formatDuration, severityClass, timeTicks, traceLink, traceScale } from './timeline';
import { TraceLogRow } from './TraceLogRow';

// Rows are drawn in blocks: a scroll within the drawn blocks changes nothing in the page.
const BLOCK = 16;
// The sticky head row at the top of the scrolling body.
const HEAD = 32;
const ignore = () => {};

function firstSelection(spans: TraceSpan[]): number | null {
  const failed = spans.findIndex((s) => s.error);
  if (failed >= 0) return failed;
  return spans.length > 0 ? 0 : null;
}

function typing(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA');
}

export function spanLabel(s: TraceSpan): string {
  return s.name || s.target || s.depType || '(unnamed)';
}

function orphanNote(n: number): string {
  return `${n} ${n === 1 ? "span's" : "spans'"} parent was not found: sampled away, in an Application Insights you cannot read, or not instrumented.`;
}

export function TraceWaterfall({ trace }: { trace: Trace }) {
  const spans = trace.spans ?? [];
  const logs = trace.logs ?? [];
  const services = trace.services ?? [];

  const [collapsed, setCollapsed] = useState<ReadonlySet<number>>(() => new Set());
  const [selected, setSelected] = useState<number | null>(() => firstSelection(spans));
  const [storedLogsShown, setLogsShown] = usePersistentState<boolean>('traces.logs', true);
  const logsShown = storedLogsShown !== false;
  const [criticalOnly, setCriticalOnly] = useState(false);
  const [find, setFind] = useState('');
  const debouncedFind = useDebounced(find);

  const words = useMemo(() => findWords(debouncedFind), [debouncedFind]);
  const finding = words.length > 0;
  const haystacks = useMemo(() => (finding ? spans.map(spanHaystack) : []), [spans, finding]);
  const visible = useMemo(() => visibleSpans(spans, collapsed, criticalOnly), [spans, collapsed, criticalOnly]);
  const layout = useMemo(() => waterfallRows(spans, logs, visible, logsShown), [spans, logs, visible, logsShown]);
  const failedRows = useMemo(() => errorRows(spans, visible), [spans, visible]);
  const matches = useMemo(() => matchingSpans(haystacks, words), [haystacks, words]);
  const query = words.join(' ');

  const scale = useMemo(() => traceScale(trace.durationMs), [trace.durationMs]);
  const ticks = useMemo(() => timeTicks(scale.span), [scale.span]);
  // The grid lines of every row are one repeating background: the ticks are evenly spaced.
  const tickStep = ticks.length > 1 ? scale.place(ticks[1]) : 100;
  const endTick = ticks.length > 1 && scale.place(ticks[ticks.length - 1]) >= 99.999;
  const root = spans.find((s) => s.kind === 'request' && s.depth === 0) ?? spans[0];
  const serviceTotal = services.reduce((sum, s) => sum + (s.selfMs || 0), 0) || 1;

  // The scrolling body and the window onto its rows.
  const body = useRef<HTMLDivElement>(null);
  const findInput = useRef<HTMLInputElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(0);
  useLayoutEffect(() => {
    const el = body.current;
    if (!el) return;
    setViewHeight(el.clientHeight);
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setViewHeight(el.clientHeight));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const latest = useRef({ layout, visible, failedRows, selected, collapsed });
  latest.current = { layout, visible, failedRows, selected, collapsed };

  // The selected row is brought into view on the next frame, by the shortest move.
  const reveal = useCallback((span: number) => {
    requestAnimationFrame(() => {
      const el = body.current;
      const row = latest.current.layout.spanRow[span] ?? -1;
      if (!el || row < 0) return;
      const top = HEAD + latest.current.layout.tops[row];
      const bottom = HEAD + latest.current.layout.tops[row + 1];
      if (top < el.scrollTop + HEAD) el.scrollTop = top - HEAD;
      else if (bottom > el.scrollTop + el.clientHeight) el.scrollTop = bottom - el.clientHeight;
    });
  }, []);

  const select = useCallback((span: number | null) => {
    setSelected(span);
    if (span !== null) reveal(span);
  }, [reveal]);

  const toggleFold = useCallback((span: number) => {
    setCollapsed((prev) => {
      const next = new Set(prev);
      if (next.has(span)) next.delete(span);
      else next.add(span);
      return next;
    });
  }, []);

  useEffect(() => {
    if (selected !== null) reveal(selected);
    // Only once: the first selection of this trace.
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // An open dialog or overlay has the keys, Escape included.
      if (modalOpen()) return;
      if (typing(e.target) || e.metaKey || e.ctrlKey || e.altKey) {
        if (e.key === 'Escape' && e.target === findInput.current) findInput.current?.blur();
        return;
      }
      const st = latest.current;
      const { effect, prevent } = keyEffect(e.key, {
        visible: st.visible, errorRows: st.failedRows, selected: st.selected, spans, collapsed: st.collapsed,
      });
      if (prevent) e.preventDefault();
      switch (effect.kind) {
        case 'select': select(effect.span); break;
        case 'fold':
        case 'unfold': toggleFold(effect.span); break;
        case 'critical': setCriticalOnly((on) => !on); break;
        case 'logs': setLogsShown((on) => on === false); break;
        case 'find': findInput.current?.focus(); break;
        default: break;
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [spans, select, toggleFold, setLogsShown]);

  // Rows drawn: the blocks that hold the window, and one block on either side.
  const { rows, tops } = layout;
  const height = viewHeight > 0 ? viewHeight : 800;
  const top = Math.max(0, scrollTop - HEAD);
  const first = Math.max(0, (Math.floor(rowAt(tops, top) / BLOCK) - 1) * BLOCK);
  const last = Math.min(rows.length, (Math.floor(rowAt(tops, top + height) / BLOCK) + 2) * BLOCK);
  const drawn = rows.slice(first, last);

  const dimmed = (span: number) => matches !== null && !matches.has(span);

  const renderRow = (row: WaterfallRow, at: number) => {
    if (row.kind === 'section') {
      return <div key={`section-${at}`} class="wf-section">Logs not tied to a span ({row.count})</div>;
    }
    if (row.kind === 'log') {
      const log = logs[row.log];
      return (
        <TraceLogRow
          key={`log-${row.log}`}
          log={log}
          depth={row.depth}
          place={scale.place}
          dim={row.owner !== null && dimmed(row.owner)}
        />
      );
    }
    const i = row.span;
    const s = spans[i];
    const folded = collapsed.has(i);
    const classes = ['wf-row', 'wf-span'];
    if (selected === i) classes.push('on');
    if (dimmed(i)) classes.push('dim');
    if (s.error) classes.push('failed');
    const bar = ['wf-bar', s.kind === 'dependency' ? 'out' : 'in'];
    if (s.critical) bar.push('crit');
    if (s.error) bar.push('err');
    if (s.orphan) bar.push('orphan');
    const left = scale.place(s.offsetMs);
    const end = scale.place((s.offsetMs || 0) + (s.durationMs || 0));
    return (
      <div
        key={`span-${i}`}
        class={classes.join(' ')}
        role="treeitem"
        aria-level={s.depth + 1}
        aria-selected={selected === i}
        aria-expanded={s.descendants > 0 ? !folded : undefined}
        onClick={() => select(i)}
      >
        <div class="wf-name" style={{ paddingLeft: `${8 + 16 * s.depth}px` }}>
          {s.descendants > 0 ? (
            <button
              type="button"
              class="wf-caret"
              aria-label={folded ? 'Expand' : 'Collapse'}
              onClick={(e) => { e.stopPropagation(); toggleFold(i); }}
            >
              {folded ? <ChevronRight size={14} /> : <ChevronDown size={14} />}
            </button>
          ) : (
            <span class="wf-caret" aria-hidden="true" />
          )}
          <span class={s.kind === 'request' ? 'wf-label strong' : 'wf-label'}>
            <Highlight text={spanLabel(s)} query={query} />
          </span>
          {s.kind === 'request' && <span class="tag"><Highlight text={s.service || '?'} query={query} /></span>}
          {s.kind !== 'request' && s.depType && <span class="meta">{s.depType}</span>}
          {folded && <span class="meta">+{s.descendants}</span>}
          {s.orphan && <span class="tag warn-tag" title="Its parent span was not found">no parent</span>}
          {s.error && s.resultCode && <span class="error-text">{s.resultCode}</span>}
        </div>
        <div class="wf-time">
          <span class={bar.join(' ')} style={{ left: `${left}%`, width: `max(2px, ${scale.place(s.durationMs ?? 0)}%)` }} />
          <span class="wf-dur" style={{ left: `${end}%` }}>{formatDuration(s.durationMs)}</span>
          {logsShown && (s.logs ?? []).map((l) => logs[l] && (
            <span key={l} class={severityClass(logs[l], 'wf-mark')} style={{ left: `${scale.place(logs[l].offsetMs)}%` }} />
          ))}
        </div>
      </div>
    );
  };

  const current = selected !== null ? spans[selected] : undefined;

  return (
    <div class="trace-layout">
      <div class="trace-main">
        <div class="trace-summary">
          <span class="trace-id">
            <span class="strong">{trace.traceId}</span>
            <button
              type="button"
              class="icon-btn"
              title="Copy trace id"
              aria-label="Copy trace id"
              onClick={() => writeClipboardText(trace.traceId).catch(ignore)}
            >
              <Copy size={14} />
            </button>
          </span>
          <span class="muted">
            {root?.name ?? ''} · {formatDuration(trace.durationMs)} · {spans.length} spans · {services.length} services · {logs.length} logs
          </span>
          <button
            type="button"
            class="btn secondary small"
            title="Open this trace in Pellori, next to the pods that served it"
            onClick={() => openUrl(traceLink(trace)).catch(ignore)}
          >
            <ExternalLink size={14} />Open in Pellori
          </button>
        </div>
        {(trace.orphans > 0 || trace.sampled) && (
          <div class="trace-notes">
            {trace.orphans > 0 && <p class="warn-note">{orphanNote(trace.orphans)}</p>}
            {trace.sampled && <p>Sampled: each service samples on its own, so parts of this trace may be missing.</p>}
          </div>
        )}
        {services.length > 0 && (
          <section aria-label="Time per service">
            <p class="section-label first">Time per service</p>
            <div class="trace-services">
              {services.map((s) => [
                <span key={`${s.service}-n`} class="ellipsis" title={s.service}>{s.service}</span>,
                <div key={`${s.service}-b`} class="svc-bar"><div style={{ width: `${((s.selfMs || 0) / serviceTotal) * 100}%` }} /></div>,
                <span key={`${s.service}-d`} class="right num">{formatDuration(s.selfMs)}</span>,
                s.errors > 0
                  ? <span key={`${s.service}-e`} class="right error-text">{s.errors} failed</span>
                  : <span key={`${s.service}-e`} class="right muted">{s.spans} spans</span>,
              ])}
            </div>
          </section>
        )}
        <div class="toolbar">
          {/* "/" is in the waterfall's own key map. */}
          <SearchField value={find} onInput={setFind} placeholder="Find span" inputRef={findInput} slashKey={false} />
          <button
            type="button"
            class={criticalOnly ? 'btn secondary small toggle on' : 'btn secondary small toggle'}
            aria-pressed={criticalOnly}
            onClick={() => setCriticalOnly((on) => !on)}
          >
            Critical path <Kbd>C</Kbd>
          </button>
          <button
            type="button"
            class={logsShown ? 'btn secondary small toggle on' : 'btn secondary small toggle'}
            aria-pressed={logsShown}
            onClick={() => setLogsShown((on) => on === false)}
          >
            Logs <Kbd>G</Kbd>
          </button>
          <span class="note wf-keys">
            <Kbd>J</Kbd><Kbd>K</Kbd> move <Kbd>←</Kbd><Kbd>→</Kbd> fold <Kbd>E</Kbd> next error
          </span>
        </div>
        <div class="waterfall" role="tree" aria-label="Spans">
          <div
            class={endTick ? 'wf-body wf-end-tick' : 'wf-body'}
            style={{ '--wf-step': `${tickStep}%` }}
            ref={body}
            onScroll={(e) => setScrollTop((e.target as HTMLElement).scrollTop)}
          >
            {/* Inside the scrolling body, so that its ticks line up with the rows beside a scroll bar. */}
            <div class="wf-row head">
              <div class="wf-name">{matches !== null ? `${matches.size} of ${spans.length} spans match` : 'Span'}</div>
              <div class="wf-time">
                {ticks.map((t) => <span key={t} class="wf-tick" style={{ left: `${scale.place(t)}%` }}>{formatDuration(t)}</span>)}
              </div>
            </div>
            <div style={{ height: `${tops[first]}px` }} />
            {drawn.map((row, k) => renderRow(row, first + k))}
            <div style={{ height: `${tops[rows.length] - tops[last]}px` }} />
          </div>
        </div>
      </div>
      {current && (
        <SpanDetail trace={trace} span={current} onClose={() => select(null)} onParent={(p) => select(p)} />
      )}
    </div>
  );
}
