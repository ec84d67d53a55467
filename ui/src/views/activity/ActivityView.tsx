// The resource actions run from this computer, newest first, as the audit table holds them.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { errorText } from '../../bridge/errors';
import type { AuditEntry } from '../../bridge/types';
import { EmptyState } from '../../components/EmptyState';
import { ErrorLine } from '../../components/ErrorLine';
import { Highlight } from '../../components/Highlight';
import { type TableColumn, WindowedTable, useRowWindow } from '../../components/rowWindow';
import { SearchField } from '../../components/SearchField';
import { Segmented } from '../../components/Segmented';
import { localDateTime, shortType } from '../../format';
import { useDebounced } from '../../state/useDebounced';
import type { ViewProps } from '../types';
import { filterRuns, resultText, type OutcomeFilter } from './filter';

const OUTCOMES = [
  { value: 'all' as const, label: 'All' },
  { value: 'failed' as const, label: 'Failed' },
];
const COLUMNS: TableColumn[] = [
  { label: 'Time', width: '144px' },
  { label: 'Action', width: '18%' },
  { label: 'Resource' },
  { label: 'Subscription', width: '16%' },
  { label: 'Result', width: '26%' },
];

export function ActivityView({ accounts, onOpenResource }: Pick<ViewProps, 'accounts' | 'onOpenResource'>) {
  const [rows, setRows] = useState<AuditEntry[]>([]);
  const [error, setError] = useState('');
  const [text, setText] = useState('');
  const [outcome, setOutcome] = useState<OutcomeFilter>('all');
  const debounced = useDebounced(text);
  const filterRef = useRef<HTMLInputElement>(null);
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);

  useEffect(() => {
    api.auditLog().then((r) => setRows(Array.isArray(r) ? r : []), (e) => setError(errorText(e)));
  }, []);

  const shown = useMemo(() => filterRuns(rows, debounced, outcome), [rows, debounced, outcome]);
  const names = useMemo(() => new Map(accounts.map((a) => [a.id, a.name])), [accounts]);
  const win = useRowWindow(scroller, shown.length);
  const body = useMemo(
    () =>
      shown.slice(win.start, win.end).map((r) => {
        const open = () => onOpenResource(r.resourceId, r.resourceName);
        return (
          <tr key={r.id} tabIndex={0} onClick={open} onKeyDown={(e) => { if (e.key === 'Enter') open(); }}>
            <td class="muted num">{localDateTime(r.at)}</td>
            <td>{r.title}</td>
            <td>
              <span class="strong"><Highlight text={r.resourceName} query={debounced} /></span>{' '}
              <span class="small muted mono">{shortType(r.resourceType)}</span>
            </td>
            <td>{names.get(r.accountId) ?? r.accountId}</td>
            <td class={r.ok ? undefined : 'error-cell'} title={r.error ?? r.detail ?? ''}>
              <span class="status">
                <span class={`status-dot${r.ok ? '' : ' failed'}`} aria-hidden="true" />
                <span class="ellipsis">{resultText(r)}</span>
              </span>
            </td>
          </tr>
        );
      }),
    [shown, win.start, win.end, debounced, names, onOpenResource],
  );

  return (
    <section class="view">
      <div class="view-main">
        <div class="view-head">
          <h1>Activity</h1>
          <span class="meta num">{shown.length} of {rows.length}</span>
        </div>
        <p class="note">Quick actions run from this computer. Connection strings are never written here, only that one was fetched</p>
        <div class="toolbar">
          <SearchField value={text} onInput={setText} placeholder="Resource or action" inputRef={filterRef} />
          <Segmented value={outcome} options={OUTCOMES} onChange={setOutcome} />
        </div>
        <ErrorLine text={error} />
        {shown.length === 0 ? (
          rows.length > 0 ? (
            <EmptyState title="Nothing matches" body="Try another word, or show all" />
          ) : (
            <EmptyState title="No actions yet" body="Open a resource and pick an action, such as Restart or Scale" />
          )
        ) : (
          <WindowedTable columns={COLUMNS} window={win} scrollerRef={setScroller}>
            {body}
          </WindowedTable>
        )}
      </div>
    </section>
  );
}
