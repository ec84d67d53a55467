// The secret stores on the left, a search of their cached metadata, and one secret in a side panel.
import { RefreshCw } from 'lucide-preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { errorText } from '../../bridge/errors';
import type { Secret, SecretStatus, SecretStore } from '../../bridge/types';
import { EmptyState } from '../../components/EmptyState';
import { ErrorLine } from '../../components/ErrorLine';
import { Highlight } from '../../components/Highlight';
import { type TableColumn, WindowedTable, useRowWindow } from '../../components/rowWindow';
import { SearchField } from '../../components/SearchField';
import { StoreName } from '../../components/StoreName';
import { Segmented } from '../../components/Segmented';
import { age, expiryState, isoDate, relativeDays } from '../../format';
import { useDebounced } from '../../state/useDebounced';
import { usePersistentState } from '../../state/usePersistentState';
import type { ViewProps } from '../types';
import { SecretDetail } from './SecretDetail';
import { picksForTarget, scopeCount, STATUS_OPTIONS, storesHeading, syncAllIds } from './scope';
import { runPool, SYNC_LIMIT } from './syncPool';

const COLUMNS: TableColumn[] = [
  { label: 'Name' },
  { label: 'Store', width: '20%' },
  { label: 'Expires', width: '136px' },
  { label: 'Updated', width: '80px', class: 'right' },
];
const secretKey = (s: Pick<Secret, 'storeId' | 'name'>) => `${s.storeId}\n${s.name}`;

/** What a failed sync left to say: one line per store, or one for the store list's reload. */
interface SyncFailure {
  storeId: string;
  line: string;
}
const RELOAD_FAILURE = '';

function idList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string') : [];
}

function StoreRow({ store, picked, syncing, onPick, onSync }: {
  store: SecretStore;
  picked: boolean;
  syncing: boolean;
  onPick: (on: boolean) => void;
  onSync: () => void;
}) {
  return (
    <li class={`vault-row${picked ? ' on' : ''}`}>
      <label class="vault-pick" title={`${store.name}\n${store.endpoint}`}>
        <input type="checkbox" checked={picked} onChange={(e) => onPick((e.currentTarget as HTMLInputElement).checked)} />
        <StoreName name={store.name} layout="lines" tooltip={false} />
      </label>
      <span class="meta num">{store.syncedAt ? store.secretCount ?? '' : ''}</span>
      <button
        type="button"
        class="icon-btn"
        aria-label={`Sync ${store.name}`}
        title={store.syncedAt ? `Synced ${relativeDays(store.syncedAt)}` : 'Not synced'}
        disabled={syncing}
        onClick={onSync}
      >
        <RefreshCw size={14} class={syncing ? 'spin' : undefined} />
      </button>
    </li>
  );
}

export function SecretsView({ stores, onStoresChange, revision, target }: Pick<ViewProps, 'stores' | 'onStoresChange' | 'revision' | 'target'>) {
  const secretTarget = target?.kind === 'secret' ? target : null;
  const [storedPicks, setPicks] = usePersistentState<string[]>('vaults', []);
  const picks = idList(storedPicks);
  const [text, setText] = useState(secretTarget?.name ?? '');
  const [status, setStatus] = useState<SecretStatus>('all');
  const [results, setResults] = useState<Secret[]>([]);
  const [selected, setSelected] = useState<Secret | null>(null);
  const [syncing, setSyncing] = useState<string[]>([]);
  const [searchError, setSearchError] = useState('');
  // One line per store whose last sync failed. A line stays until that store is synced again or
  // the user searches anew; the search that follows every sync leaves it alone.
  const [syncFailures, setSyncFailures] = useState<SyncFailure[]>([]);
  const [reload, setReload] = useState(0);
  const debounced = useDebounced(text);
  const searchRef = useRef<HTMLInputElement>(null);
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const latest = useRef(0);
  const picksKey = picks.join('\n');

  // Focused in the commit itself, so that keys typed right after opening land here.
  useLayoutEffect(() => searchRef.current?.focus(), []);

  useEffect(() => {
    if (!secretTarget) return;
    setText(secretTarget.name);
    setStatus('all');
    setPicks((prev) => picksForTarget(idList(prev), secretTarget.storeId));
  }, [secretTarget]);

  useEffect(() => setSyncFailures([]), [debounced, picksKey, status, secretTarget]);

  useEffect(() => {
    const request = ++latest.current;
    api.searchSecrets(debounced, picks, status).then(
      (found) => {
        if (request !== latest.current) return;
        const list = Array.isArray(found) ? found : [];
        setResults(list);
        setSearchError('');
        if (secretTarget) {
          setSelected(list.find((s) => s.storeId === secretTarget.storeId && s.name === secretTarget.name) ?? null);
        }
      },
      (e) => {
        if (request === latest.current) setSearchError(errorText(e));
      },
    );
  }, [debounced, picksKey, status, revision, reload, secretTarget]);

  const storeNames = useMemo(() => new Map(stores.map((s) => [s.id, s.name])), [stores]);

  const syncStores = async (ids: string[]) => {
    if (ids.length === 0) return;
    setSyncing((s) => [...s, ...ids]);
    setSearchError('');
    setSyncFailures((prev) => prev.filter((f) => f.storeId !== RELOAD_FAILURE && !ids.includes(f.storeId)));
    const failed = new Map<string, string>();
    await runPool(ids, SYNC_LIMIT, async (id) => {
      try {
        await api.syncSecrets(id);
      } catch (e) {
        failed.set(id, `${storeNames.get(id) ?? id}: ${errorText(e)}`);
      } finally {
        setSyncing((s) => s.filter((x) => x !== id));
      }
    });
    // In the order of the stores synced, whichever finished first.
    const failures: SyncFailure[] = ids.flatMap((id) => (failed.has(id) ? [{ storeId: id, line: failed.get(id)! }] : []));
    try {
      const list = await api.listStores();
      onStoresChange(Array.isArray(list) ? list : []);
    } catch (e) {
      // The store list stays as it was; the search still runs again and every failure is shown.
      failures.push({ storeId: RELOAD_FAILURE, line: `Could not reload the stores: ${errorText(e)}` });
    }
    setReload((r) => r + 1);
    if (failures.length > 0) setSyncFailures((prev) => [...prev.filter((f) => !failed.has(f.storeId)), ...failures]);
  };

  const heading = storesHeading(picks, stores);
  const anySynced = stores.some((s) => s.syncedAt);
  const win = useRowWindow(scroller, results.length);
  const selectedKey = selected ? secretKey(selected) : null;
  const body = useMemo(
    () =>
      results.slice(win.start, win.end).map((s) => {
        const key = secretKey(s);
        const state = expiryState(s.expires);
        return (
          <tr
            key={key}
            tabIndex={0}
            class={key === selectedKey ? 'on' : undefined}
            onClick={() => setSelected(s)}
            onKeyDown={(e) => { if (e.key === 'Enter') setSelected(s); }}
          >
            <td>
              <span class={s.enabled ? undefined : 'disabled'}><Highlight text={s.name} query={debounced} /></span>
              {!s.enabled && <span class="tag">disabled</span>}
              {s.managed && <span class="tag">certificate</span>}
            </td>
            <td class="muted"><StoreName name={storeNames.get(s.storeId) ?? ''} layout="lines" /></td>
            <td title={isoDate(s.expires)}>
              <span class={`expiry ${state}`}>{s.expires ? relativeDays(s.expires) : 'never'}</span>
            </td>
            <td class="right muted num" title={s.updated ? `${isoDate(s.updated)}, ${relativeDays(s.updated)}` : ''}>{age(s.updated)}</td>
          </tr>
        );
      }),
    [results, win.start, win.end, selectedKey, debounced, storeNames],
  );

  return (
    <section class="view">
      <div class="vaults">
        <div class="vaults-head">
          <h2 class="section-label">Stores</h2>
          <span class="meta num" title={heading.title}>{heading.text}</span>
        </div>
        {stores.length === 0 ? (
          <p class="note">No stores yet. Sync subscriptions or AWS profiles first</p>
        ) : (
          <>
            <ul class="vault-list">
              {stores.map((s) => (
                <StoreRow
                  key={s.id}
                  store={s}
                  picked={picks.includes(s.id)}
                  syncing={syncing.includes(s.id)}
                  onPick={(on) => setPicks((prev) => {
                    const ids = idList(prev).filter((id) => id !== s.id);
                    return on ? [...ids, s.id] : ids;
                  })}
                  onSync={() => void syncStores([s.id])}
                />
              ))}
            </ul>
            <button
              type="button"
              class="btn secondary small full"
              disabled={syncing.length > 0}
              onClick={() => void syncStores(syncAllIds(picks, stores))}
            >
              <RefreshCw size={14} class={syncing.length > 0 ? 'spin' : undefined} />
              {syncing.length > 0 ? `Syncing ${syncing.length}` : picks.length > 0 ? 'Sync picked stores' : 'Sync all stores'}
            </button>
          </>
        )}
      </div>
      <div class="view-main">
        <div class="view-head">
          <h1>Secrets</h1>
          <span class="meta num">{results.length} of {scopeCount(picks, stores)} secrets</span>
        </div>
        <div class="toolbar">
          <SearchField value={text} onInput={setText} placeholder="Secret name, content type, tag" inputRef={searchRef} />
          <Segmented value={status} options={STATUS_OPTIONS} onChange={setStatus} />
        </div>
        <ErrorLine text={[searchError, ...syncFailures.map((f) => f.line)].filter((l) => l !== '').join('\n')} />
        {results.length === 0 ? (
          anySynced ? (
            <EmptyState title="No secrets match" body="Try fewer words, another filter, or pick more stores" />
          ) : (
            <EmptyState title="No secrets synced yet" body="Sync a store on the left. Only names and dates are cached, never values" />
          )
        ) : (
          <WindowedTable columns={COLUMNS} window={win} scrollerRef={setScroller} tableClass="secrets-table">
            {body}
          </WindowedTable>
        )}
      </div>
      {selected && (
        <SecretDetail
          key={secretKey(selected)}
          secret={selected}
          storeName={storeNames.get(selected.storeId) ?? ''}
          onClose={() => setSelected(null)}
        />
      )}
    </section>
  );
}
