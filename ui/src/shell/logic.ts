// The shell's decisions as plain functions: picks, the sync plan, visible views, chips and labels.
import { problemFromError, providerLabel, type Problem } from '../bridge/errors';
import type { Account, CapabilityText, ProviderInfo, ProviderKey, SecretStore } from '../bridge/types';
import { shortAge } from '../format';

/** Earlier picks still listed, in their order; else the default accounts. */
export function nextPicks(previous: string[], accounts: Account[]): string[] {
  const listed = new Set(accounts.map((a) => a.id));
  const kept = previous.filter((id) => listed.has(id));
  if (kept.length > 0) return kept;
  return accounts.filter((a) => a.isDefault).map((a) => a.id);
}

export function togglePick(picked: string[], id: string, on: boolean): string[] {
  const without = picked.filter((p) => p !== id);
  return on ? [...without, id] : without;
}

const FALLBACK_CAPABILITIES: CapabilityText[] = ['inventory', 'secret_store'];

export function capabilitiesOf(providers: ProviderInfo[], kind: ProviderKey): CapabilityText[] {
  return providers.find((p) => p.kind === kind)?.capabilities ?? FALLBACK_CAPABILITIES;
}

/** Picked ids that belong to a listed account of the provider, in pick order. */
export function pickedOf(provider: ProviderKey, accounts: Account[], picked: string[]): string[] {
  const mine = new Set(accounts.filter((a) => a.provider === provider).map((a) => a.id));
  return picked.filter((id) => mine.has(id));
}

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

/** A view with a capability condition shows before the providers arrive, or when a listed account offers it. */
export function viewShown(capability: CapabilityText | undefined, providers: ProviderInfo[], accounts: Account[]): boolean {
  if (capability === undefined || providers.length === 0) return true;
  return accounts.some((a) => providers.some((p) => p.kind === a.provider && p.capabilities.includes(capability)));
}

export function idsForCapability(capability: CapabilityText, providers: ProviderInfo[], accounts: Account[], picked: string[]): string[] {
  return providers
    .filter((p) => p.capabilities.includes(capability))
    .flatMap((p) => pickedOf(p.kind, accounts, picked));
}

export function chipText(problem: Problem): string {
  const P = providerLabel(problem.provider ?? '');
  switch (problem.kind) {
    case 'network': return `${P} unreachable`;
    case 'auth': return problem.title.includes('CLI') ? problem.title.replace(' not found', ' missing') : `${P} signed out`;
    case 'forbidden': return `${P} permission`;
    default: return `${P} error`;
  }
}

export interface Chip {
  provider: ProviderKey;
  problem: Problem;
  text: string;
  warn: boolean;
}

/** One chip per provider in trouble, in first-occurrence order, showing its first problem. */
export function chipsFor(problems: Problem[]): Chip[] {
  const chips: Chip[] = [];
  for (const p of problems) {
    if (p.provider === undefined || chips.some((c) => c.provider === p.provider)) continue;
    chips.push({ provider: p.provider, problem: p, text: chipText(p), warn: p.kind === 'network' });
  }
  return chips;
}

export function syncLabel(syncing: boolean, syncedAt: number | null): string {
  if (syncing) return 'Syncing';
  if (syncedAt === null || syncedAt === undefined) return 'Sync';
  const a = shortAge(syncedAt);
  return a === 'now' ? 'Synced just now' : `Synced ${a} ago`;
}

export const SIDEBAR_KEY = 'halviondesk.sidebar.width';
export const SIDEBAR_DEFAULT = 248;
export const SIDEBAR_MIN = 200;
export const SIDEBAR_MAX = 420;
export const SIDEBAR_RESERVE = 720;

/** The width a drag or a key gives: capped by the maximum and the window, then at least the minimum. */
export function clampSidebarWidth(width: number, windowWidth: number): number {
  const capped = Math.min(width, SIDEBAR_MAX, windowWidth - SIDEBAR_RESERVE);
  return Math.round(Math.max(capped, SIDEBAR_MIN));
}

/** The width at start: the stored one when it is a finite number above 0, within [min, max]. */
export function initialSidebarWidth(stored: string | null | undefined): number {
  const n = stored === null || stored === undefined || stored.trim() === '' ? NaN : Number(stored);
  const w = Number.isFinite(n) && n > 0 ? n : SIDEBAR_DEFAULT;
  return Math.min(Math.max(w, SIDEBAR_MIN), SIDEBAR_MAX);
}

export const PROVIDER_GROUPS: { kind: ProviderKey; label: string }[] = [
  { kind: 'azure', label: 'Azure subscriptions' },
  { kind: 'aws', label: 'AWS profiles' },
  { kind: 'gcp', label: 'GCP projects' },
];
