// Finds one distributed trace by its id in every log source of the picked subscriptions, and tries
// an empty answer again while the telemetry may still be on its way.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { errorText } from '../../bridge/errors';
import { EmptyState } from '../../components/EmptyState';
import { ErrorLine } from '../../components/ErrorLine';
import { Kbd } from '../../components/Kbd';
import { Segmented } from '../../components/Segmented';
import { usePersistentState } from '../../state/usePersistentState';
import type { ViewProps } from '../types';
import {
  isEmptyTrace, MAX_RETRIES, rangeForAge, rangeLabel, recentIds, retryAfter, secondsLeft, TRACE_RANGES, withRecent,
  type RetryPlan, type TraceRange,
} from './search';
import type { Trace } from './traceTypes';
import { TraceWaterfall } from './waterfall/TraceWaterfall';

function asRange(value: unknown): TraceRange {
  return TRACE_RANGES.some((r) => r.value === value) ? (value as TraceRange) : 'P1D';
}

export function TracesView({ accountIds, request }: Pick<ViewProps, 'accountIds' | 'request'>) {
  const [idText, setIdText] = useState('');
  const [storedRange, setRange] = usePersistentState<TraceRange>('traces.range', 'P1D');
  const range = asRange(storedRange);
  const [storedRecent, setRecent] = usePersistentState<string[]>('traces.recent', []);
  const recent = recentIds(storedRecent);
  const [trace, setTrace] = useState<Trace | null>(null);
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [plan, setPlan] = useState<RetryPlan | null>(null);
  const [, setTick] = useState(0);

  const searchNumber = useRef(0);
  const ids = useRef(accountIds);
  ids.current = accountIds;

  /** Starts a search; false when there is nothing to search with. */
  const search = useCallback((text: string, timespan: TraceRange, attempt: number): boolean => {
    if (text.trim() === '' || ids.current.length === 0) return false;
    const n = ++searchNumber.current;
    setSearching(true);
    setError(null);
    if (attempt === 0) {
      setTrace(null);
      setPlan(null);
    }
    api.findTrace('azure', ids.current, text, timespan).then(
      (answer) => {
        if (n !== searchNumber.current) return;
        const found = answer as unknown as Trace;
        setTrace(found);
        if (typeof found?.traceId === 'string') setRecent((prev) => withRecent(prev, found.traceId));
        setPlan(retryAfter(found, attempt, Date.now()));
      },
      (err) => {
        if (n !== searchNumber.current) return;
        setError(errorText(err));
        setPlan(null);
      },
    ).finally(() => {
      if (n === searchNumber.current) setSearching(false);
    });
    return true;
  }, [setRecent]);

  // The planned retry: a countdown redrawn every second, and the search when it comes due with
  // what the fields hold then. A retry that cannot start (the field was cleared) ends the plan.
  const firedPlan = useRef<RetryPlan | null>(null);
  useEffect(() => {
    if (!plan || firedPlan.current === plan) return;
    const redraw = setInterval(() => setTick((t) => t + 1), 1000);
    const due = setTimeout(() => {
      firedPlan.current = plan;
      clearInterval(redraw);
      if (!search(idText, range, plan.attempt)) setPlan(null);
    }, Math.max(0, plan.due - Date.now()));
    return () => {
      clearInterval(redraw);
      clearTimeout(due);
    };
  }, [plan, idText, range, search]);

  // Requests from other views: the field and the range follow at once (before the view first
  // paints, so it never shows an empty field or the old range); the search waits, when need be,
  // until the picked subscriptions are known.
  const pending = useRef<{ key: number; id: string; range: TraceRange } | null>(null);
  const takenKey = useRef<number | null>(null);
  const idsKey = accountIds.join('\n');
  useLayoutEffect(() => {
    if (request && takenKey.current !== request.key) {
      takenKey.current = request.key;
      let chosen = range;
      if (typeof request.since === 'number' && Number.isFinite(request.since)) {
        chosen = rangeForAge(Date.now() - request.since);
        setRange(chosen);
      }
      setIdText(request.id);
      pending.current = { key: request.key, id: request.id, range: chosen };
    }
    if (pending.current && ids.current.length > 0) {
      const { id, range: r } = pending.current;
      pending.current = null;
      search(id, r, 0);
    }
  }, [request?.key, idsKey]);

  const submit = (e: Event) => {
    e.preventDefault();
    pending.current = null;
    search(idText, range, 0);
  };

  const openRecent = (id: string) => {
    pending.current = null;
    setIdText(id);
    search(id, range, 0);
  };

  const sources = trace?.sources ?? [];
  const failed = sources.filter((s) => !!s.error);
  const found = trace !== null && !isEmptyTrace(trace);

  return (
    <section class="view">
      <div class="view-main traces-main">
        <h1 class="view-head">
          Traces <span class="view-sub">every Application Insights in the selected subscriptions</span>
        </h1>
        <form class="trace-find" onSubmit={submit}>
          <input
            type="text"
            class="text-input trace-input"
            placeholder="Trace id, traceparent or x-request-id"
            aria-label="Trace id"
            spellcheck={false}
            value={idText}
            onInput={(e) => setIdText((e.target as HTMLInputElement).value)}
          />
          <Segmented value={range} options={TRACE_RANGES} onChange={setRange} />
          <button
            type="submit"
            class="btn primary"
            disabled={searching || idText.trim() === '' || accountIds.length === 0}
          >
            {searching ? 'Searching' : 'Find'} <Kbd>↵</Kbd>
          </button>
        </form>
        <ErrorLine text={error} />
        {found && failed.length > 0 && (
          <div class="trace-notes">
            <p class="warn-note">Could not read {failed.map((s) => s.name).join(', ')}: {failed[0].error}</p>
          </div>
        )}
        {found && trace && <TraceWaterfall key={trace.traceId} trace={trace} />}
        {trace && !found && (
          <div>
            {plan ? (
              <EmptyState
                title="Not in Application Insights yet"
                body={`Telemetry usually arrives 1 to 3 minutes after the request. Checking again in ${secondsLeft(plan.due, Date.now())} s (try ${plan.attempt} of ${MAX_RETRIES}).`}
              />
            ) : (
              <EmptyState
                title="No telemetry for this trace id"
                body={`Searched ${sources.length} ${sources.length === 1 ? 'source' : 'sources'} over the last ${rangeLabel(range)}. Try a longer range, or check that the service sends telemetry with this trace id.`}
              />
            )}
            <ul class="trace-sources">
              {sources.map((s) => (
                <li key={s.id}>
                  {s.name} · {s.error ? <span class="error-text">{s.error}</span> : '0 rows'}
                </li>
              ))}
            </ul>
          </div>
        )}
        {!trace && !searching && !error && (
          <div>
            <EmptyState
              title="Find a request by its trace id"
              body={
                <p>
                  The id is the operation id in Application Insights, the trace id in a traceparent header, or the
                  x-request-id Varnel sends. Every component is searched at once. Nothing is saved to disk.
                </p>
              }
            />
            {recent.length > 0 && (
              <div class="recent-block">
                <p class="section-label first">Recent</p>
                <div class="recent">
                  {recent.map((id) => (
                    <button key={id} type="button" class="mono" onClick={() => openRecent(id)}>{id}</button>
                  ))}
                </div>
              </div>
            )}
          </div>
        )}
        {!trace && searching && <EmptyState title="Searching every Application Insights component" />}
      </div>
    </section>
  );
}
