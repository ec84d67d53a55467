// KQL over the log sources of the picked subscriptions: templates, runs, a live tail, a row panel.
// Results stay in this view's memory only.
import { Pause, Play, RefreshCw } from 'lucide-preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { errorText } from '../../bridge/errors';
import type { LogColumn, LogSource } from '../../bridge/types';
import { EmptyState } from '../../components/EmptyState';
import { ErrorLine } from '../../components/ErrorLine';
import { Highlight } from '../../components/Highlight';
import { Kbd } from '../../components/Kbd';
import { SearchField } from '../../components/SearchField';
import { Segmented } from '../../components/Segmented';
import { useDebounced } from '../../state/useDebounced';
import { usePersistentState } from '../../state/usePersistentState';
import type { ViewProps } from '../types';
import { cellText, filterRows, isOperationIdColumn, logTime, rowsOf, rowTime, type LogRow } from './cells';
import { LogRowDetail } from './LogRowDetail';
import type { LogTemplate } from './logTypes';
import { mergeTail, TAIL_EVERY_MS, tailSince } from './tail';

type LogRange = 'PT30M' | 'PT1H' | 'PT4H' | 'P1D' | 'P7D';

export const LOG_RANGES: { value: LogRange; label: string }[] = [
  { value: 'PT30M', label: '30 min' },
  { value: 'PT1H', label: '1 h' },
  { value: 'PT4H', label: '4 h' },
  { value: 'P1D', label: '24 h' },
  { value: 'P7D', label: '7 days' },
];

const asRange = (v: unknown): LogRange => (LOG_RANGES.some((r) => r.value === v) ? (v as LogRange) : 'PT1H');

export function kindLabel(kind: string): string {
  if (kind === 'workspace') return 'workspace';
  if (kind === 'app-insights') return 'app insights';
  return kind;
}

const pad = (n: number) => String(n).padStart(2, '0');
function clockTime(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

interface Shown {
  columns: LogColumn[];
}

// Stable keys for rows that move down as the tail puts new ones above them.
const rowKeys = new WeakMap<LogRow, number>();
let nextRowKey = 1;
function rowKey(row: LogRow): number {
  let k = rowKeys.get(row);
  if (k === undefined) rowKeys.set(row, (k = nextRowKey++));
  return k;
}

export function LogsView({ accountIds, revision, onOpenTrace }: Pick<ViewProps, 'accountIds' | 'revision' | 'onOpenTrace'>) {
  const [sources, setSources] = useState<LogSource[]>([]);
  const [templates, setTemplates] = useState<LogTemplate[]>([]);
  const [storedSourceId, setSourceId] = usePersistentState<string | null>('logs.source', null);
  const sourceId = typeof storedSourceId === 'string' ? storedSourceId : null;
  const [storedQuery, setQuery] = usePersistentState<string>('logs.query', '');
  const query = typeof storedQuery === 'string' ? storedQuery : '';
  const [storedRange, setRange] = usePersistentState<LogRange>('logs.range', 'PT1H');
  const range = asRange(storedRange);
  const [filter, setFilter] = useState('');
  const debouncedFilter = useDebounced(filter);
  const [loadingSources, setLoadingSources] = useState(false);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<Shown | null>(null);
  const [rows, setRows] = useState<LogRow[]>([]);
  const [elapsed, setElapsed] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [selectedRow, setSelectedRow] = useState<LogRow | null>(null);
  const [live, setLive] = useState(false);
  const [lastTail, setLastTail] = useState<number | null>(null);

  const source = sources.find((s) => s.id === sourceId);
  const kindTemplates = source ? templates.filter((t) => t.kind === source.kind) : [];
  const timeColumn = result && source ? result.columns.findIndex((c) => c.name === source.timeColumn) : -1;
  const livePossible = !!source && timeColumn >= 0;
  const filterInput = useRef<HTMLInputElement>(null);

  const latest = useRef({ accountIds, sourceId, source, query, range, rows });
  latest.current = { accountIds, sourceId, source, query, range, rows };
  const runNumber = useRef(0);
  const loadNumber = useRef(0);

  // Another source drops what belonged to the last one, a run under way included.
  const chooseSource = useCallback((id: string | null) => {
    if (id === latest.current.sourceId) return;
    latest.current.sourceId = id;
    setSourceId(id);
    runNumber.current++;
    setRunning(false);
    setLive(false);
    setResult(null);
    setRows([]);
    setSelectedRow(null);
  }, [setSourceId]);

  const loadSources = useCallback(async () => {
    const ids = latest.current.accountIds;
    if (ids.length === 0) return;
    const n = ++loadNumber.current;
    setLoadingSources(true);
    setError(null);
    try {
      const answer = await api.listLogSources('azure', ids);
      if (n !== loadNumber.current) return;
      const list = Array.isArray(answer) ? answer : [];
      setSources(list);
      const current = latest.current.sourceId;
      chooseSource(list.some((s) => s.id === current) ? current : (list[0]?.id ?? null));
    } catch (e) {
      if (n === loadNumber.current) setError(errorText(e));
    } finally {
      if (n === loadNumber.current) setLoadingSources(false);
    }
  }, [chooseSource]);

  const idsKey = accountIds.join('\n');
  useEffect(() => { void loadSources(); }, [idsKey, revision, loadSources]);

  useEffect(() => {
    api.logTemplates('azure').then(
      (list) => setTemplates(Array.isArray(list) ? (list as unknown as LogTemplate[]) : []),
      () => setTemplates([]),
    );
  }, []);

  const run = useCallback(() => {
    const { source: src, query: text, range: timespan } = latest.current;
    if (!src || text.trim() === '') return;
    const n = ++runNumber.current;
    setLive(false);
    setRunning(true);
    setError(null);
    const started = Date.now();
    api.queryLogs(src, text, timespan).then(
      (answer) => {
        if (n !== runNumber.current) return;
        const columns = Array.isArray(answer?.columns) ? answer.columns : [];
        setResult({ columns });
        setRows(rowsOf(answer?.rows, columns));
        setSelectedRow(null);
        setElapsed(Date.now() - started);
        // A run's note from the provider (partial results, say) reads where a tail's would.
        if (answer?.warning) setError(answer.warning);
      },
      (e) => {
        if (n === runNumber.current) setError(errorText(e));
      },
    ).finally(() => {
      if (n === runNumber.current) setRunning(false);
    });
  }, []);

  // One live period per source, query text and time column; its answers count only while it lasts.
  const columns = result?.columns;
  useEffect(() => {
    if (!live || !source || timeColumn < 0 || !columns) return;
    let ended = false;
    const step = () => {
      const since = tailSince(latest.current.rows, timeColumn, Date.now());
      api.tailLogs(source, query, since).then(
        (answer) => {
          if (ended) return;
          setLastTail(Date.now());
          const answerColumns = Array.isArray(answer?.columns) && answer.columns.length > 0 ? answer.columns : columns;
          const fresh = rowsOf(answer?.rows, answerColumns);
          setRows((shown) => mergeTail(shown, fresh));
          setError(answer?.warning ? answer.warning : null);
        },
        (e) => {
          if (ended) return;
          setError(errorText(e));
          setLive(false);
        },
      );
    };
    step();
    const timer = setInterval(step, TAIL_EVERY_MS);
    return () => {
      ended = true;
      clearInterval(timer);
    };
  }, [live, source?.id, query, timeColumn]);

  const shownRows = useMemo(() => filterRows(rows, debouncedFilter), [rows, debouncedFilter]);
  const matchIndex = kindTemplates.findIndex((t) => t.query === query);
  const opColumns = result ? result.columns.map((c) => isOperationIdColumn(c.name)) : [];

  const countText = () => {
    let text = debouncedFilter !== '' ? `${shownRows.length} of ${rows.length} rows` : `${rows.length} rows`;
    if (elapsed !== null) text += ` · ${(elapsed / 1000).toFixed(1)} s`;
    return `${text} · last ${LOG_RANGES.find((r) => r.value === range)?.label ?? range}`;
  };

  const renderCell = (row: LogRow, i: number, column: LogColumn) => {
    const value = row[i];
    if (column.type === 'datetime') return <td key={i} class="mono muted">{logTime(value)}</td>;
    const text = cellText(value);
    if (opColumns[i] && text !== '') {
      return (
        <td key={i}>
          <button
            type="button"
            class="link-cell"
            title="Open this trace"
            onClick={(e) => { e.stopPropagation(); onOpenTrace(text, rowTime(row, timeColumn)); }}
          >
            <Highlight text={text} query={debouncedFilter} />
          </button>
        </td>
      );
    }
    return <td key={i} title={text.length > 60 ? text : undefined}><Highlight text={text} query={debouncedFilter} /></td>;
  };

  return (
    <section class="view">
      <aside class="vaults" aria-label="Log sources">
        <p class="section-label first">Log sources <span class="count">{sources.length}</span></p>
        <div class="vault-list">
          {sources.map((s) => (
            <button
              key={s.id}
              type="button"
              class={s.id === sourceId ? 'source-row on' : 'source-row'}
              title={s.id}
              onClick={() => chooseSource(s.id)}
            >
              <span class="name ellipsis">{s.name}</span>
              <span class="meta ellipsis">{s.group ? `${kindLabel(s.kind)} · ${s.group}` : kindLabel(s.kind)}</span>
            </button>
          ))}
          {sources.length === 0 && !loadingSources && (
            <p class="note">No Log Analytics workspaces or Application Insights in the selected subscriptions</p>
          )}
        </div>
        <button
          type="button"
          class="btn secondary small full"
          disabled={loadingSources || accountIds.length === 0}
          onClick={() => void loadSources()}
        >
          <RefreshCw size={14} class={loadingSources ? 'spin' : undefined} />
          {loadingSources ? 'Loading' : 'Reload sources'}
        </button>
      </aside>
      <div class="view-main logs-main">
        <h1 class="view-head">
          Logs{source && <span class="view-sub">{source.name} · {kindLabel(source.kind)}</span>}
        </h1>
        {!source ? (
          <>
            {loadingSources
              ? <EmptyState title="Loading log sources" />
              : <EmptyState title="No log source" body="Pick subscriptions in the sidebar, then reload sources" />}
            <ErrorLine text={error} />
          </>
        ) : (
          <>
            {kindTemplates.length > 0 && (
              <div class="toolbar">
                <label class="field-inline">
                  <span>Template</span>
                  <select
                    class="select"
                    value={matchIndex >= 0 ? String(matchIndex) : ''}
                    onChange={(e) => {
                      const t = kindTemplates[Number((e.target as HTMLSelectElement).value)];
                      if (t) setQuery(t.query);
                    }}
                  >
                    <option value="" disabled>Your own query</option>
                    {kindTemplates.map((t, i) => <option key={t.id} value={String(i)}>{t.title}</option>)}
                  </select>
                </label>
                <span class="note">
                  {matchIndex >= 0 ? kindTemplates[matchIndex].description : `${kindTemplates.length} templates for this kind of source`}
                </span>
              </div>
            )}
            <div class="kql">
              <textarea
                class="kql-input"
                rows={6}
                aria-label="KQL query"
                spellcheck={false}
                placeholder={'KQL, for example\nrequests | where success == false | take 50'}
                value={query}
                onInput={(e) => setQuery((e.target as HTMLTextAreaElement).value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                    e.preventDefault();
                    run();
                  }
                }}
              />
              <div class="kql-bar">
                <Segmented value={range} options={LOG_RANGES} onChange={setRange} />
                <span class="kql-gap" />
                <button
                  type="button"
                  class={live ? 'btn secondary small live on' : 'btn secondary small live'}
                  disabled={!livePossible}
                  title={livePossible ? 'Poll for new rows every 10 s' : `Run a query that returns ${source.timeColumn} first`}
                  aria-pressed={live}
                  onClick={() => setLive((on) => !on)}
                >
                  {live ? <Pause size={14} /> : <Play size={14} />}
                  {live ? 'Stop' : 'Live'}
                </button>
                <button type="button" class="btn primary small" disabled={running || query.trim() === ''} onClick={run}>
                  {running ? 'Running' : 'Run'} <Kbd>Ctrl</Kbd><Kbd>↵</Kbd>
                </button>
              </div>
            </div>
            <ErrorLine text={error} />
            {result && (
              <>
                <div class="toolbar">
                  <SearchField value={filter} onInput={setFilter} placeholder="Filter rows" inputRef={filterInput} />
                  <span class="meta">{countText()}</span>
                  {live && (
                    <span class="live-status meta">
                      <span class="live-dot" />
                      Live, every 10 s{lastTail !== null ? `, checked ${clockTime(lastTail)}` : ''}
                    </span>
                  )}
                </div>
                {shownRows.length > 0 ? (
                  <div class="table-wrap">
                    <table class="table log-table">
                      <thead>
                        <tr>{result.columns.map((c, i) => <th key={i} title={c.type}>{c.name}</th>)}</tr>
                      </thead>
                      <tbody>
                        {shownRows.map((row) => (
                          <tr
                            key={rowKey(row)}
                            class={row === selectedRow ? 'on' : undefined}
                            tabIndex={0}
                            onClick={() => setSelectedRow(row)}
                            onKeyDown={(e) => { if (e.key === 'Enter') setSelectedRow(row); }}
                          >
                            {result.columns.map((c, i) => renderCell(row, i, c))}
                          </tr>
                        ))}
                      </tbody>
                    </table>
                  </div>
                ) : debouncedFilter !== '' ? (
                  <EmptyState title="No rows match the filter" body="Try fewer words" />
                ) : (
                  <EmptyState title="No rows" body="Nothing in this time range. Try a longer range or another template" />
                )}
              </>
            )}
            {!result && !error && (
              <EmptyState title="Pick a template or write KQL" body="Results stay in this window only. They are never saved to disk" />
            )}
          </>
        )}
      </div>
      {result && selectedRow && (
        <LogRowDetail
          columns={result.columns}
          row={selectedRow}
          onClose={() => setSelectedRow(null)}
          onOpenTrace={(id) => onOpenTrace(id, rowTime(selectedRow, timeColumn))}
        />
      )}
    </section>
  );
}
