// Which audit rows the Activity view shows.
import type { AuditEntry } from '../../bridge/types';

export type OutcomeFilter = 'all' | 'failed';

/** The text matches as one piece, in the resource's name, the action's title or the resource type. */
export function filterRuns(rows: AuditEntry[], text: string, outcome: OutcomeFilter): AuditEntry[] {
  const needle = text.trim().toLowerCase();
  return rows.filter((r) => {
    if (outcome === 'failed' && r.ok) return false;
    if (needle === '') return true;
    return `${r.resourceName} ${r.title} ${r.resourceType}`.toLowerCase().includes(needle);
  });
}

export function resultText(r: AuditEntry): string {
  return r.ok ? r.detail || 'Requested' : r.error ?? '';
}
