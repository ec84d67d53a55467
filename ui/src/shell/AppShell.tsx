// The page's root: accounts, picks, providers, stores, Sync, problems and the current view.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../bridge/api';
import { dedupeProblems, errorText, problemFromError, type Problem } from '../bridge/errors';
import { usePersistentState } from '../state/usePersistentState';
import type { Account, AccountsResult, ProviderInfo, SecretStore } from '../bridge/types';
import { nowSeconds } from '../format';
import { CommandPalette } from '../palette/CommandPalette';
import { resolveLinkedResource, watchDeepLinks, type ResourceLink } from '../palette/deepLinks';
import { ShortcutsDialog } from '../palette/ShortcutsDialog';
import { VIEWS, viewEntry } from '../views/registry';
import type { OpenTarget, TraceRequest, ViewId } from '../views/types';
import { nextPicks, togglePick } from './accountPicks';
import { idsForCapability, viewShown } from './capabilities';
import { ProblemList } from './Problems';
import { Sidebar } from './Sidebar';
import { takeStartupRequests } from './startupRequests';
import { retryReloadsAccounts, runSync, syncPlan } from './sync';
import { useTheme } from './theme';
import { Topbar } from './Topbar';

function asIdList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string') : [];
}

export function AppShell() {
  const [view, setView] = usePersistentState<ViewId>('view', 'resources');
  const [storedPicks, setPicked] = usePersistentState<string[]>('accounts', []);
  const [storedSyncedAt, setSyncedAt] = usePersistentState<number | null>('syncedAt', null);
  // Stored values are only JSON: anything of the wrong shape reads as nothing.
  const picked = asIdList(storedPicks);
  const syncedAt = typeof storedSyncedAt === 'number' && Number.isFinite(storedSyncedAt) ? storedSyncedAt : null;
  const [theme, toggleTheme] = useTheme();

  const [accounts, setAccounts] = useState<Account[]>([]);
  const [providers, setProviders] = useState<ProviderInfo[]>([]);
  const [stores, setStores] = useState<SecretStore[]>([]);
  const [syncing, setSyncing] = useState(false);
  const [problems, setProblems] = useState<Problem[]>([]);
  const [listHidden, setListHidden] = useState(false);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [target, setTarget] = useState<OpenTarget | null>(null);
  const [revision, setRevision] = useState(0);
  const [traceRequest, setTraceRequest] = useState<TraceRequest | null>(null);

  // Callbacks read the latest values through this, so that none of them goes stale.
  const live = useRef({ accounts, providers, picked, problems, syncing });
  live.current = { accounts, providers, picked, problems, syncing };

  const loadAccounts = useCallback(async (request?: Promise<AccountsResult>) => {
    try {
      const result = await (request ?? api.listAccounts());
      const listed = Array.isArray(result?.accounts) ? result.accounts : [];
      const errors = Array.isArray(result?.errors) ? result.errors : [];
      setAccounts(listed);
      setProblems(dedupeProblems(errors.map(([provider, error]) => problemFromError(provider, error))));
      setListHidden(false);
      setPicked((prev) => nextPicks(asIdList(prev), listed));
    } catch (e) {
      setProblems([{ kind: 'other', title: 'Could not list accounts', detail: errorText(e) }]);
    }
  }, [setPicked]);

  const syncPicked = useCallback(async () => {
    const { accounts: listed, picked: ids, providers: infos, syncing: busy } = live.current;
    if (busy || ids.length === 0) return;
    live.current.syncing = true;
    setSyncing(true);
    try {
      const outcome = await runSync(api, syncPlan(listed, ids), infos);
      if (outcome.stores) setStores(outcome.stores);
      if (outcome.anySucceeded) setSyncedAt(nowSeconds());
      setRevision((r) => r + 1);
      setProblems(dedupeProblems(outcome.failures));
      setListHidden(false);
    } finally {
      setSyncing(false);
    }
  }, [setSyncedAt]);

  const retryProblems = useCallback(() => {
    const { problems: current, accounts: listed, picked: ids } = live.current;
    if (retryReloadsAccounts(current, listed, ids)) void loadAccounts();
    else void syncPicked();
  }, [loadAccounts, syncPicked]);

  useEffect(() => {
    const first = takeStartupRequests();
    first.providers.then((p) => setProviders(Array.isArray(p) ? p : []), () => {});
    void loadAccounts(first.accounts);
    first.stores.then((s) => setStores(Array.isArray(s) ? s : []), () => {});
  }, [loadAccounts]);

  const openTarget = useCallback((t: OpenTarget) => {
    setPaletteOpen(false);
    if (t.kind === 'theme') toggleTheme();
    else if (t.kind === 'view') setView(t.view);
    else {
      setTarget(t);
      setView(t.kind === 'resource' ? 'resources' : 'secrets');
    }
  }, [toggleTheme, setView]);

  const openTrace = useCallback((id: string, since?: number) => {
    setTraceRequest((prev) => ({ key: (prev?.key ?? 0) + 1, id, since }));
    setView('traces');
  }, [setView]);

  // A linked resource opens in Resources when the cache has it; otherwise a notice says why not.
  const openLinkedResource = useCallback(async (link: ResourceLink) => {
    const label = link.name ?? link.fqdn ?? link.id ?? '';
    try {
      const found = await resolveLinkedResource(link);
      if (found) {
        setTarget({ kind: 'resource', id: found.id, name: found.name });
        setView('resources');
        return;
      }
      setProblems((prev) => [
        ...prev.filter((p) => p.kind !== 'notice'),
        {
          kind: 'notice',
          title: `${label} is not in the synced resources`,
          hint: 'Pick the subscription that holds it and press Sync',
          detail: link.id ?? label,
        },
      ]);
    } catch (e) {
      setProblems((prev) => [...prev, { kind: 'notice', title: 'Could not open the linked resource', detail: errorText(e) }]);
    }
    setListHidden(false);
  }, [setView]);

  useEffect(
    () => watchDeepLinks({ onTrace: openTrace, onResource: (link) => void openLinkedResource(link) }),
    [openTrace, openLinkedResource],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        setPaletteOpen((open) => !open);
        return;
      }
      const el = e.target as HTMLElement | null;
      const typing = !!el && ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName);
      if (e.key === '?' && !typing) {
        e.preventDefault();
        setShortcutsOpen(true);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const closeShortcuts = useCallback(() => setShortcutsOpen(false), []);
  const shownViews = VIEWS.filter((v) => viewShown(v.capability, providers, accounts));
  const current = viewEntry(view);
  const View = current.component;
  const ids = current.capability ? idsForCapability(current.capability, providers, accounts, picked) : picked;

  return (
    <div class="shell">
      <Sidebar
        views={shownViews}
        current={current.id}
        onView={setView}
        accounts={accounts}
        picked={picked}
        problems={problems}
        onPick={(id, on) => setPicked((prev) => togglePick(asIdList(prev), id, on))}
        onShowProblems={() => setListHidden(false)}
      />
      <main class="content">
        <Topbar
          problems={problems}
          syncing={syncing}
          syncedAt={syncedAt}
          anyPicked={picked.length > 0}
          theme={theme}
          onOpenPalette={() => setPaletteOpen(true)}
          onSync={() => void syncPicked()}
          onOpenShortcuts={() => setShortcutsOpen(true)}
          onToggleTheme={toggleTheme}
          onShowProblems={() => setListHidden(false)}
        />
        {!listHidden && (
          <ProblemList problems={problems} busy={syncing} onRetry={retryProblems} onDismiss={() => setListHidden(true)} />
        )}
        <View
          key={current.id}
          accountIds={ids}
          accounts={accounts}
          stores={stores}
          onStoresChange={setStores}
          revision={revision}
          target={
            target && ((current.id === 'resources' && target.kind === 'resource') || (current.id === 'secrets' && target.kind === 'secret'))
              ? target
              : null
          }
          request={traceRequest}
          onOpenTrace={openTrace}
          onOpenResource={(id, name) => openTarget({ kind: 'resource', id, name })}
        />
      </main>
      {paletteOpen && <CommandPalette stores={stores} onClose={() => setPaletteOpen(false)} onOpen={openTarget} />}
      {shortcutsOpen && <ShortcutsDialog onClose={closeShortcuts} />}
    </div>
  );
}
