// The synced inventory: search with category and account filters, and one resource in a side panel.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { errorText } from '../../bridge/errors';
import type { Account, Resource } from '../../bridge/types';
import { EmptyState } from '../../components/EmptyState';
import { ErrorLine } from '../../components/ErrorLine';
import { Highlight } from '../../components/Highlight';
import { type TableColumn, WindowedTable, useRowWindow } from '../../components/rowWindow';
import { SearchField } from '../../components/SearchField';
import { Segmented } from '../../components/Segmented';
import { shortType } from '../../format';
import { useDebounced } from '../../state/useDebounced';
import type { ViewProps } from '../types';
import { CATEGORY_OPTIONS, shownCount } from './categories';
import { ResourceDetail } from './ResourceDetail';

export function accountName(accounts: Account[], id: string): string {
  return accounts.find((a) => a.id === id)?.name ?? id;
}

const COLUMNS: TableColumn[] = [
  { label: 'Name' },
  { label: 'Type', width: '20%' },
  { label: 'Resource group', width: '16%' },
  { label: 'Region', width: '12%' },
  { label: 'Account', width: '16%' },
];

export function ResourcesView({ accountIds, accounts, revision, target }: Pick<ViewProps, 'accountIds' | 'accounts' | 'revision' | 'target'>) {
  const resourceTarget = target?.kind === 'resource' ? target : null;
  const [text, setText] = useState(resourceTarget?.name ?? '');
  const [category, setCategory] = useState('');
  const [rows, setRows] = useState<Resource[]>([]);
  const [selected, setSelected] = useState<Resource | null>(null);
  const [error, setError] = useState('');
  const debounced = useDebounced(text);
  const searchRef = useRef<HTMLInputElement>(null);
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const latest = useRef(0);
  const idsKey = accountIds.join('\n');

  // Focused in the commit itself, so that keys typed right after opening land here.
  useLayoutEffect(() => searchRef.current?.focus(), []);

  // A new target puts its name into the search, which then finds and selects it.
  useEffect(() => {
    if (resourceTarget) setText(resourceTarget.name);
  }, [resourceTarget]);

  useEffect(() => {
    const request = ++latest.current;
    api.searchResources(debounced, accountIds, category ? [category] : []).then(
      (found) => {
        if (request !== latest.current) return;
        const list = Array.isArray(found) ? found : [];
        setRows(list);
        setError('');
        if (resourceTarget) setSelected(list.find((r) => r.id === resourceTarget.id) ?? null);
      },
      (e) => {
        if (request === latest.current) setError(errorText(e));
      },
    );
  }, [debounced, category, idsKey, revision, resourceTarget]);

  const names = useMemo(() => new Map(accounts.map((a) => [a.id, a.name])), [accounts]);
  const win = useRowWindow(scroller, rows.length);
  const selectedId = selected?.id ?? null;
  const body = useMemo(
    () =>
      rows.slice(win.start, win.end).map((r) => (
        <tr
          key={r.id}
          tabIndex={0}
          class={r.id === selectedId ? 'on' : undefined}
          onClick={() => setSelected(r)}
          onKeyDown={(e) => { if (e.key === 'Enter') setSelected(r); }}
        >
          <td class="strong"><Highlight text={r.name} query={debounced} /></td>
          <td class="mono muted" title={r.nativeType}>{shortType(r.nativeType)}</td>
          <td><Highlight text={r.group ?? ''} query={debounced} /></td>
          <td class="muted">{r.region ?? ''}</td>
          <td>{names.get(r.accountId) ?? r.accountId}</td>
        </tr>
      )),
    [rows, win.start, win.end, selectedId, debounced, names],
  );

  return (
    <section class="view">
      <div class="view-main">
        <div class="view-head">
          <h1>Resources</h1>
          <span class="meta num">{shownCount(rows.length)}</span>
        </div>
        <div class="toolbar">
          <SearchField value={text} onInput={setText} placeholder="Name, type, resource group, tag" inputRef={searchRef} />
          <Segmented value={category} options={CATEGORY_OPTIONS} onChange={setCategory} />
        </div>
        <ErrorLine text={error} />
        {rows.length === 0 ? (
          debounced !== '' ? (
            <EmptyState title="No resources match" body="Try fewer words, or another category" />
          ) : (
            <EmptyState title="Nothing synced yet" body="Pick subscriptions or AWS profiles in the sidebar and press Sync" />
          )
        ) : (
          <WindowedTable columns={COLUMNS} window={win} scrollerRef={setScroller} tableClass="resources-table">
            {body}
          </WindowedTable>
        )}
      </div>
      {selected && (
        <ResourceDetail
          key={selected.id}
          resource={selected}
          accountName={accountName(accounts, selected.accountId)}
          onClose={() => setSelected(null)}
        />
      )}
    </section>
  );
}
