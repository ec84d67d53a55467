// What the picked subscriptions cost in one period against the one before: totals, a daily chart,
// sudden increases and the groups. Reports are kept per request while the view is open.
import { RefreshCw } from 'lucide-preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { errorText } from '../../bridge/errors';
import { EmptyState } from '../../components/EmptyState';
import { ErrorLine } from '../../components/ErrorLine';
import { Segmented } from '../../components/Segmented';
import { useDebounced } from '../../state/useDebounced';
import { usePersistentState } from '../../state/usePersistentState';
import type { ViewProps } from '../types';
import type { CostReport } from './costTypes';
import { DailyCostChart } from './DailyCostChart';
import { changeRatio, GROUPINGS, groupLabel, moneyFormatter, percentText, type Grouping } from './numbers';
import { costPeriods, PERIODS, type PeriodChoice } from './periods';

const MAX_GROUPS = 200;
const MAX_SPIKES = 6;

const asPeriod = (v: unknown): PeriodChoice => (PERIODS.some((p) => p.value === v) ? (v as PeriodChoice) : 'mtd');
const asGrouping = (v: unknown): Grouping => (GROUPINGS.some((g) => g.value === v) ? (v as Grouping) : 'service');

export function CostView({ accountIds, accounts }: Pick<ViewProps, 'accountIds' | 'accounts'>) {
  const [storedPeriod, setPeriod] = usePersistentState<PeriodChoice>('cost.period', 'mtd');
  const period = asPeriod(storedPeriod);
  const [storedGrouping, setGrouping] = usePersistentState<Grouping>('cost.group', 'service');
  const grouping = asGrouping(storedGrouping);
  const [storedTag, setTag] = usePersistentState<string>('cost.tag', '');
  const tag = typeof storedTag === 'string' ? storedTag : '';
  const tagKey = useDebounced(tag.trim(), 500);
  const [tagKeys, setTagKeys] = useState<string[]>([]);
  const [report, setReport] = useState<CostReport | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [refresh, setRefresh] = useState(0);
  const cache = useRef(new Map<string, CostReport>());
  const inputs = useRef(0);

  const periods = useMemo(() => costPeriods(period, new Date()), [period]);
  const groupBy = grouping === 'tag' ? (tagKey !== '' ? { kind: 'tag', key: tagKey } : null) : { kind: grouping };
  const requestKey = groupBy ? JSON.stringify([accountIds, groupBy, periods.current, periods.previous]) : null;

  const idsKey = accountIds.join('\n');
  useEffect(() => {
    let current = true;
    api.searchResources('', accountIds, [], 5000).then(
      (resources) => {
        if (!current) return;
        const keys = new Set<string>();
        for (const r of Array.isArray(resources) ? resources : []) for (const k of Object.keys(r?.tags ?? {})) keys.add(k);
        setTagKeys([...keys].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)));
      },
      () => { if (current) setTagKeys([]); },
    );
    return () => { current = false; };
  }, [idsKey]);

  useEffect(() => {
    // Any change of the inputs makes the request under way outdated, and it no longer holds the
    // Loading state: its answer still enters the cache.
    const n = ++inputs.current;
    if (requestKey === null || accountIds.length === 0) {
      setReport(null);
      setLoading(false);
      return;
    }
    const cached = cache.current.get(requestKey);
    if (cached && refresh === 0) {
      setReport(cached);
      setLoading(false);
      return;
    }
    setLoading(true);
    setError(null);
    const key = requestKey;
    api.costReport('azure', accountIds, groupBy, periods.current, periods.previous).then(
      (answer) => {
        const got = answer as unknown as CostReport;
        cache.current.set(key, got);
        if (n === inputs.current) setReport(got);
      },
      (e) => {
        if (n === inputs.current) setError(errorText(e));
      },
    ).finally(() => {
      if (n === inputs.current) setLoading(false);
    });
  }, [requestKey, refresh]);

  const comparison = periods.comparison;
  const span = (p: { from: string; to: string }) => `${p.from} to ${p.to}`;

  const body = () => {
    if (accountIds.length === 0) return <EmptyState title="No subscription selected" body="Pick subscriptions in the sidebar" />;
    if (!groupBy) return <EmptyState title="Pick a tag key" body="Costs are grouped by the values of that tag" />;
    if (!report) {
      return loading
        ? <EmptyState title="Loading costs" body="Cost Management can take a few seconds per subscription" />
        : <EmptyState title="No cost data" />;
    }
    const money = moneyFormatter(report.currency);
    const ratio = changeRatio(report.total, report.previousTotal);
    const groups = Array.isArray(report.groups) ? report.groups : [];
    const spikes = Array.isArray(report.spikes) ? report.spikes : [];
    const firstCost = groups[0]?.cost ?? 0;
    const firstColumn = grouping === 'tag' ? `Tag: ${tagKey}` : GROUPINGS.find((g) => g.value === grouping)!.label;
    return (
      <div class="cost-body">
        <div class="cost-figures">
          <div>
            <p class="cost-total num">{money(report.total)}</p>
            <p class="meta">{span(periods.current)}</p>
          </div>
          <div>
            <p class="cost-prev num">{money(report.previousTotal)}</p>
            <p class="meta">{span(periods.previous)}</p>
          </div>
          {ratio !== null && (
            <div>
              <p class={`cost-prev num ${ratio > 0 ? 'up' : 'down'}`}>{percentText(ratio)}</p>
              <p class="meta">vs {comparison}</p>
            </div>
          )}
        </div>
        <DailyCostChart
          current={Array.isArray(report.daily) ? report.daily : []}
          previous={Array.isArray(report.previousDaily) ? report.previousDaily : []}
          spikeDays={spikes.filter((s) => s.key === '').map((s) => s.date)}
          money={money}
          comparison={comparison}
        />
        {spikes.length > 0 && (
          <section aria-label="Sudden increases">
            <p class="section-label first">Sudden increases <span class="count">{spikes.length}</span></p>
            <div class="spikes">
              {spikes.slice(0, MAX_SPIKES).map((s, i) => (
                <div key={i}>
                  <span><span class="spike-pill">{s.baseline > 0 ? `${(s.cost / s.baseline).toFixed(1)}×` : 'new'}</span></span>
                  <span class="ellipsis" title={s.key}>{s.key === '' ? 'All costs' : groupLabel(s.key, grouping, accounts)}</span>
                  <span class="meta">{s.date}</span>
                  <span class="num right">{money(s.cost)}</span>
                  <span class="muted">usually {money(s.baseline)} a day</span>
                </div>
              ))}
            </div>
          </section>
        )}
        <div class="table-wrap cost-groups">
          <table class="table">
            <thead>
              <tr>
                <th>{firstColumn}</th>
                <th class="right" style={{ width: '140px' }}>Cost</th>
                <th class="right" style={{ width: '140px' }}>Previous</th>
                <th class="right" style={{ width: '96px' }}>Change</th>
                <th style={{ width: '18%' }}>Share</th>
              </tr>
            </thead>
            <tbody>
              {groups.slice(0, MAX_GROUPS).map((g) => {
                const r = changeRatio(g.cost, g.previous);
                const text = r !== null ? percentText(r) : g.cost > 0 ? 'new' : '';
                const cls = r === null || Math.abs(r) < 0.0005 ? 'muted' : r > 0 ? 'up' : 'down';
                const share = firstCost > 0 ? (g.cost / firstCost) * 100 : 0;
                return (
                  <tr key={g.key} class="static">
                    <td title={g.key}>{groupLabel(g.key, grouping, accounts)}</td>
                    <td class="right num">{money(g.cost)}</td>
                    <td class="right num muted">{money(g.previous)}</td>
                    <td class={`right num ${cls}`}>{text}</td>
                    <td><div class="share"><div style={{ width: `${Math.max(0, share)}%` }} /></div></td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          {groups.length > MAX_GROUPS && <p class="note">Showing the {MAX_GROUPS} largest of {groups.length}</p>}
        </div>
      </div>
    );
  };

  return (
    <section class="view">
      <div class="view-main cost-main">
        <h1 class="view-head">
          Cost <span class="view-sub">{span(periods.current)}, compared with {comparison}</span>
        </h1>
        <div class="toolbar">
          <Segmented value={period} options={PERIODS} onChange={setPeriod} />
          <Segmented value={grouping} options={GROUPINGS} onChange={setGrouping} />
          {grouping === 'tag' && (
            <>
              <input
                type="text"
                class="text-input"
                aria-label="Tag key"
                placeholder="Tag key, for example team"
                spellcheck={false}
                list="cost-tag-keys"
                value={tag}
                onInput={(e) => setTag((e.target as HTMLInputElement).value)}
              />
              <datalist id="cost-tag-keys">
                {tagKeys.map((k) => <option key={k} value={k} />)}
              </datalist>
            </>
          )}
          <button
            type="button"
            class="btn secondary small"
            disabled={loading || !groupBy || accountIds.length === 0}
            onClick={() => setRefresh((r) => r + 1)}
          >
            <RefreshCw size={14} class={loading ? 'spin' : undefined} />
            {loading ? 'Loading' : 'Refresh'}
          </button>
        </div>
        <ErrorLine text={error ?? report?.warning ?? null} />
        {body()}
      </div>
    </section>
  );
}
