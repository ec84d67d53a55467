// The Sync button: what one Sync runs, how it runs, what Retry reloads and how the button reads.
import { problemFromError, type Problem } from '../bridge/errors';
import type { Account, ProviderInfo, ProviderKey, SecretStore } from '../bridge/types';
import { shortAge } from '../format';
import { pickedOf } from './accountPicks';
import { capabilitiesOf } from './capabilities';

export interface SyncStep {
  provider: ProviderKey;
  ids: string[];
}

/** The distinct providers of the picked accounts, in account order, each with its picked ids. */
export function syncPlan(accounts: Account[], picked: string[]): SyncStep[] {
  const chosen = new Set(picked);
  const order: ProviderKey[] = [];
  for (const a of accounts) if (chosen.has(a.id) && !order.includes(a.provider)) order.push(a.provider);
  return order.map((provider) => ({ provider, ids: pickedOf(provider, accounts, picked) }));
}

export interface SyncApi {
  syncInventory(provider: ProviderKey, ids: string[]): Promise<unknown>;
  syncStores(provider: ProviderKey, ids: string[]): Promise<unknown>;
  listStores(): Promise<SecretStore[]>;
}

export interface SyncOutcome {
  failures: Problem[];
  /** Some provider synced with no failure at all. */
  anySucceeded: boolean;
  stores?: SecretStore[];
}

/** Runs every provider at once; within one provider inventory first, then stores, whatever happened. */
export async function runSync(api: SyncApi, plan: SyncStep[], providers: ProviderInfo[]): Promise<SyncOutcome> {
  const perProvider = await Promise.all(plan.map(async ({ provider, ids }) => {
    const caps = capabilitiesOf(providers, provider);
    const failures: Problem[] = [];
    if (caps.includes('inventory')) {
      try { await api.syncInventory(provider, ids); } catch (e) { failures.push(problemFromError(provider, e)); }
    }
    if (caps.includes('secret_store')) {
      try { await api.syncStores(provider, ids); } catch (e) { failures.push(problemFromError(provider, e)); }
    }
    return failures;
  }));
  let stores: SecretStore[] | undefined;
  try { stores = await api.listStores(); } catch { stores = undefined; }
  const failures = perProvider.flat();
  const failedProviders = new Set(failures.map((f) => f.provider));
  return { failures, anySucceeded: failedProviders.size < plan.length, stores };
}

/** Retry reloads the accounts when a problem's provider has no account or nothing is picked. */
export function retryReloadsAccounts(problems: Problem[], accounts: Account[], picked: string[]): boolean {
  if (picked.length === 0) return true;
  return problems.some((p) => p.provider !== undefined && !accounts.some((a) => a.provider === p.provider));
}

export function syncLabel(syncing: boolean, syncedAt: number | null): string {
  if (syncing) return 'Syncing';
  if (syncedAt === null || syncedAt === undefined) return 'Sync';
  const a = shortAge(syncedAt);
  return a === 'now' ? 'Synced just now' : `Synced ${a} ago`;
}
