// The Traces view's rules: time ranges, recent ids, and when an empty answer is tried again.
import type { Trace } from './traceTypes';

export type TraceRange = 'PT1H' | 'P1D' | 'P7D' | 'P30D';

export const TRACE_RANGES: { value: TraceRange; label: string }[] = [
  { value: 'PT1H', label: '1 h' },
  { value: 'P1D', label: '24 h' },
  { value: 'P7D', label: '7 days' },
  { value: 'P30D', label: '30 days' },
];

export const RETRY_DELAY_MS = 20_000;
export const MAX_RETRIES = 6;
export const RECENT_LIMIT = 8;

export function rangeLabel(range: string): string {
  return TRACE_RANGES.find((r) => r.value === range)?.label ?? range;
}

/** The range that covers a trace that started `ageMs` ago. */
export function rangeForAge(ageMs: number): TraceRange {
  if (ageMs < 3_000_000) return 'PT1H';
  if (ageMs < 82_800_000) return 'P1D';
  if (ageMs < 561_600_000) return 'P7D';
  return 'P30D';
}

/** The stored recent ids, as far as they are ids. */
export function recentIds(stored: unknown): string[] {
  return Array.isArray(stored) ? stored.filter((r): r is string => typeof r === 'string').slice(0, RECENT_LIMIT) : [];
}

export function withRecent(stored: unknown, id: string): string[] {
  return [id, ...recentIds(stored).filter((r) => r !== id)].slice(0, RECENT_LIMIT);
}

export function isEmptyTrace(trace: Pick<Trace, 'spans' | 'logs'>): boolean {
  return (trace.spans ?? []).length === 0 && (trace.logs ?? []).length === 0;
}

export interface RetryPlan {
  attempt: number;
  due: number;
}

/** The retry after an answer to `attempt`, or none: found, every source failed, or tried enough. */
export function retryAfter(trace: Pick<Trace, 'spans' | 'logs' | 'sources'>, attempt: number, now: number): RetryPlan | null {
  if (!isEmptyTrace(trace)) return null;
  const sources = trace.sources ?? [];
  if (sources.length > 0 && sources.every((s) => !!s.error)) return null;
  if (attempt >= MAX_RETRIES) return null;
  return { attempt: attempt + 1, due: now + RETRY_DELAY_MS };
}

export function secondsLeft(due: number, now: number): number {
  return Math.max(0, Math.ceil((due - now) / 1000));
}
