// Which stores the Secrets view searches, and what a palette target does to the picks.
import type { SecretStatus, SecretStore } from '../../bridge/types';
import type { SegmentedOption } from '../../components/Segmented';

export const STATUS_OPTIONS: SegmentedOption<SecretStatus>[] = [
  { value: 'all', label: 'All' },
  { value: 'expiring', label: 'Expiring in 30 days' },
  { value: 'expired', label: 'Expired' },
  { value: 'disabled', label: 'Disabled' },
  { value: 'recent', label: 'Changed in 30 days' },
];

/** The picked stores, or every store when none is picked. */
export function searchScope(picks: string[], stores: SecretStore[]): string[] {
  return picks.length > 0 ? picks : stores.map((s) => s.id);
}

export function scopeCount(picks: string[], stores: SecretStore[]): number {
  const scope = new Set(searchScope(picks, stores));
  return stores.reduce((sum, s) => sum + (scope.has(s.id) ? s.secretCount ?? 0 : 0), 0);
}

export function storesHeading(picks: string[], stores: SecretStore[]): { text: string; title: string } {
  const shown = picks.length > 0 ? picks.length : stores.length;
  return {
    text: `${shown}/${stores.length}`,
    title: picks.length > 0 ? 'Searching the picked stores' : 'Searching every store',
  };
}

/** A target's store joins the picks when some stores are picked; with none picked, every store is searched already. */
export function picksForTarget(picks: string[], storeId: string): string[] {
  return picks.length > 0 && !picks.includes(storeId) ? [...picks, storeId] : picks;
}

/** The stores a sync-all press syncs, in the order of the store list. */
export function syncAllIds(picks: string[], stores: SecretStore[]): string[] {
  const scope = new Set(searchScope(picks, stores));
  return stores.filter((s) => scope.has(s.id)).map((s) => s.id);
}
