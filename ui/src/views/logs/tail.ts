// The live tail: where each step starts, and how its answer joins the rows shown.
import { cellMillis, type LogRow } from './cells';

export const TAIL_EVERY_MS = 10_000;
export const TAIL_OVERLAP_MS = 180_000;
export const TAIL_START_MS = 900_000;
export const TAIL_KEEP = 2000;

/** The ISO time to tail from: 3 minutes before the newest row, or 18 minutes before now without one. */
export function tailSince(rows: LogRow[], timeColumn: number, now: number): string {
  let newest = 0;
  for (const row of rows) {
    const ms = cellMillis(row[timeColumn]);
    if (!Number.isNaN(ms) && ms > newest) newest = ms;
  }
  if (newest === 0) newest = now - TAIL_START_MS;
  return new Date(newest - TAIL_OVERLAP_MS).toISOString();
}

/** New rows (by JSON text) first, newest first, then the rows shown; at most 2000. */
export function mergeTail(shown: LogRow[], answer: LogRow[]): LogRow[] {
  const seen = new Set(shown.map((r) => JSON.stringify(r)));
  const fresh = answer.filter((r) => !seen.has(JSON.stringify(r))).reverse();
  if (fresh.length === 0) return shown;
  return fresh.concat(shown).slice(0, TAIL_KEEP);
}
