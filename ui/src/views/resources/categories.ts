// The category filter of the Resources view. The cache's monitoring and identity resources show under All only.
import type { SegmentedOption } from '../../components/Segmented';

export const CATEGORY_OPTIONS: SegmentedOption<string>[] = [
  { value: '', label: 'All' },
  { value: 'compute', label: 'Compute' },
  { value: 'container', label: 'Containers' },
  { value: 'storage', label: 'Storage' },
  { value: 'database', label: 'Databases' },
  { value: 'network', label: 'Network' },
  { value: 'messaging', label: 'Messaging' },
  { value: 'secret-store', label: 'Secret stores' },
  { value: 'other', label: 'Other' },
];

export const SEARCH_LIMIT = 500;

export function shownCount(rows: number): string {
  return `${rows >= SEARCH_LIMIT ? `${SEARCH_LIMIT}+` : rows} shown`;
}
