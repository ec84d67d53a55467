// How a log result's cells read: in the table, in the row panel, and as times.
import type { LogColumn } from '../../bridge/types';

export type LogRow = unknown[];

/** The rows of a result as arrays of cells in column order. */
export function rowsOf(rows: unknown, columns: LogColumn[]): LogRow[] {
  if (!Array.isArray(rows)) return [];
  return rows.map((r) => {
    if (Array.isArray(r)) return r;
    if (typeof r === 'object' && r !== null) return columns.map((c) => (r as Record<string, unknown>)[c.name] ?? null);
    return [r];
  });
}

export function cellText(value: unknown): string {
  if (value === null || value === undefined) return '';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

export function prettyValue(value: unknown): string {
  if (typeof value === 'string') {
    try {
      const parsed: unknown = JSON.parse(value);
      if (typeof parsed === 'object' && parsed !== null) return JSON.stringify(parsed, null, 2);
    } catch {
      // Not JSON: the text as it is.
    }
    return value;
  }
  return JSON.stringify(value ?? null, null, 2);
}

/** A cell as epoch milliseconds, NaN when it is no date. */
export function cellMillis(value: unknown): number {
  const text = cellText(value);
  return text === '' ? NaN : Date.parse(text);
}

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

export function logTime(value: unknown): string {
  const ms = cellMillis(value);
  if (Number.isNaN(ms)) return cellText(value);
  const d = new Date(ms);
  return `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

export function isOperationIdColumn(name: string): boolean {
  return /^operation_?id$/i.test(name);
}

/** A row's time for opening its trace: the time cell in milliseconds when it is a date other than 0. */
export function rowTime(row: LogRow, timeColumn: number): number | undefined {
  if (timeColumn < 0) return undefined;
  const ms = cellMillis(row[timeColumn]);
  return Number.isNaN(ms) || ms === 0 ? undefined : ms;
}

export function filterWords(text: string): string[] {
  return text.toLowerCase().split(/\s+/).filter((w) => w !== '');
}

export function filterRows(rows: LogRow[], text: string): LogRow[] {
  const words = filterWords(text);
  if (words.length === 0) return rows;
  return rows.filter((row) => {
    const hay = row.map(cellText).join(' ').toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

/** The row as one JSON object from column names to values; a later column of the same name wins. */
export function rowJson(columns: LogColumn[], row: LogRow): string {
  const o: Record<string, unknown> = {};
  columns.forEach((c, i) => { o[c.name] = row[i] ?? null; });
  return JSON.stringify(o, null, 2);
}

/** A value the row panel shows as a block rather than on one line. */
export function isLongValue(value: unknown): boolean {
  if (value === null || value === undefined || typeof value === 'object') return true;
  const text = cellText(value);
  return text.length > 80 || /[\r\n]/.test(text);
}
