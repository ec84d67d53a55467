// Which accounts are picked: kept across reloads, ticked and unticked, and grouped by provider.
import type { Account, ProviderKey } from '../bridge/types';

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

/** Picked ids that belong to a listed account of the provider, in pick order. */
export function pickedOf(provider: ProviderKey, accounts: Account[], picked: string[]): string[] {
  const mine = new Set(accounts.filter((a) => a.provider === provider).map((a) => a.id));
  return picked.filter((id) => mine.has(id));
}
