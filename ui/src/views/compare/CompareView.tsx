// Two synced stores side by side: names on one side only, names whose metadata differ, and how many agree.
import { ArrowLeftRight } from 'lucide-preact';
import { useRef, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { errorText } from '../../bridge/errors';
import type { SecretStore, StoreDiff } from '../../bridge/types';
import { EmptyState } from '../../components/EmptyState';
import { ErrorLine } from '../../components/ErrorLine';
import { StoreName } from '../../components/StoreName';
import { shortStoreName } from '../../components/storeName';
import { usePersistentState } from '../../state/usePersistentState';
import type { ViewProps } from '../types';

const asId = (value: unknown) => (typeof value === 'string' ? value : '');

export function canCompare(left: string, right: string): boolean {
  return left !== '' && right !== '' && left !== right;
}

// Room for a store's name in a picker's entries, which no style can shorten.
const PICKER_NAME_CHARS = 40;

/** `store`: the heading names that store after its title, shortened so that its region stays. */
function DiffColumn({ title, store, names }: { title: string; store?: string; names: string[] }) {
  return (
    <section class="diff-col">
      <h2 class="diff-head">
        {store === undefined ? (
          <span class="ellipsis" title={title}>{title}</span>
        ) : (
          <span class="ellipsis diff-title" title={`${title}${store}`}>{title}<StoreName name={store} tooltip={false} /></span>
        )}{' '}
        <span class="meta num">{names.length}</span>
      </h2>
      {names.length === 0 ? (
        <p class="note">None</p>
      ) : (
        <ul class="diff-list">
          {names.map((n) => <li key={n} class="mono ellipsis" title={n}>{n}</li>)}
        </ul>
      )}
    </section>
  );
}

function StorePicker({ label, value, synced, stores, onChange }: {
  label: string;
  value: string;
  synced: SecretStore[];
  stores: SecretStore[];
  onChange: (id: string) => void;
}) {
  // A stored pick that no longer names a synced store still shows, under its name or its id.
  const stray = value !== '' && !synced.some((s) => s.id === value);
  const strayName = stray ? stores.find((s) => s.id === value)?.name ?? value : '';
  const picked = value === '' ? undefined : stray ? strayName : synced.find((s) => s.id === value)?.name;
  return (
    <label class="field">
      <span class="small muted">{label}</span>
      <select class="select" value={value} title={picked} onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)}>
        <option value="">Pick a store</option>
        {stray && <option value={value} title={strayName}>{shortStoreName(strayName, PICKER_NAME_CHARS)}</option>}
        {synced.map((s) => <option key={s.id} value={s.id} title={s.name}>{shortStoreName(s.name, PICKER_NAME_CHARS)}</option>)}
      </select>
    </label>
  );
}

export function CompareView({ stores }: Pick<ViewProps, 'stores'>) {
  const [storedLeft, setLeft] = usePersistentState<string>('cmpLeft', '');
  const [storedRight, setRight] = usePersistentState<string>('cmpRight', '');
  const left = asId(storedLeft);
  const right = asId(storedRight);
  const [result, setResult] = useState<{ diff: StoreDiff; left: string; right: string } | null>(null);
  const [error, setError] = useState('');
  const synced = stores.filter((s) => s.syncedAt);
  const nameOf = (id: string) => stores.find((s) => s.id === id)?.name ?? '';

  // Raised by every comparison and every change of the pickers: an answer counts only while it
  // is the latest thing asked for the pickers as they stand.
  const latest = useRef(0);

  const pick = (side: 'left' | 'right', id: string) => {
    (side === 'left' ? setLeft : setRight)(id);
    latest.current += 1;
    setResult(null);
  };
  const swap = () => {
    setLeft(right);
    setRight(left);
    latest.current += 1;
    setResult(null);
  };
  const compare = () => {
    const [l, r] = [left, right];
    const request = ++latest.current;
    api.diffStores(l, r).then(
      (diff) => {
        if (request !== latest.current) return;
        setResult({ diff, left: l, right: r });
        setError('');
      },
      (e) => {
        if (request === latest.current) setError(errorText(e));
      },
    );
  };

  const diff = result?.diff;
  return (
    <section class="view">
      <div class="view-main">
        <div class="view-head">
          <h1>Compare stores</h1>
        </div>
        <p class="note">By secret name and metadata, never by value</p>
        <div class="toolbar compare-bar">
          <StorePicker label="Left, for example dev" value={left} synced={synced} stores={stores} onChange={(id) => pick('left', id)} />
          <button type="button" class="btn secondary swap-btn" title="Swap" onClick={swap}>
            <ArrowLeftRight size={16} />
            Swap
          </button>
          <StorePicker label="Right, for example prod" value={right} synced={synced} stores={stores} onChange={(id) => pick('right', id)} />
          <button type="button" class="btn primary" disabled={!canCompare(left, right)} onClick={compare}>Compare</button>
        </div>
        <ErrorLine text={error} />
        {synced.length < 2 && (
          <EmptyState title="Sync at least two stores first" body="Open Secrets and sync the stores to compare, across clouds too" />
        )}
        {result && diff && (
          <>
            <div class="diff">
              <DiffColumn title="Only in " store={nameOf(result.left)} names={diff.onlyLeft ?? []} />
              <DiffColumn title="Only in " store={nameOf(result.right)} names={diff.onlyRight ?? []} />
              <DiffColumn title="Different status, type or expiry" names={diff.changed ?? []} />
            </div>
            <p class="note">{diff.same ?? 0} identical by metadata</p>
          </>
        )}
      </div>
    </section>
  );
}
