// Which spans the waterfall lists, the flat list of rows it draws, and the moves of its keys.
import type { TraceLog, TraceSpan } from '../traceTypes';

/** Positions of the listed spans: critical ones only when asked, nothing under a folded span. */
export function visibleSpans(spans: TraceSpan[], collapsed: ReadonlySet<number>, criticalOnly: boolean): number[] {
  const out: number[] = [];
  for (let i = 0; i < spans.length; i++) {
    const s = spans[i];
    if (criticalOnly && !s.critical) continue;
    out.push(i);
    if (collapsed.has(i)) i += Math.max(0, s.descendants | 0);
  }
  return out;
}

export const SPAN_ROW = 28;
export const LOG_ROW = 24;
export const SECTION_ROW = 36;

export type WaterfallRow =
  | { kind: 'span'; span: number }
  | { kind: 'log'; log: number; depth: number; owner: number | null }
  | { kind: 'section'; count: number };

export function rowHeight(row: WaterfallRow): number {
  return row.kind === 'span' ? SPAN_ROW : row.kind === 'log' ? LOG_ROW : SECTION_ROW;
}

/**
 * Every row in drawing order, with its top offset (`tops` has one more entry: the total height) and
 * the row of each listed span (-1 for a span not listed).
 */
export function waterfallRows(
  spans: TraceSpan[],
  logs: TraceLog[],
  visible: number[],
  logsShown: boolean,
): { rows: WaterfallRow[]; tops: Float64Array; spanRow: Int32Array } {
  const rows: WaterfallRow[] = [];
  const spanRow = new Int32Array(spans.length).fill(-1);
  for (const i of visible) {
    spanRow[i] = rows.length;
    rows.push({ kind: 'span', span: i });
    if (!logsShown) continue;
    const s = spans[i];
    for (const l of s.logs ?? []) if (logs[l]) rows.push({ kind: 'log', log: l, depth: s.depth + 1, owner: i });
  }
  if (logsShown) {
    const loose: number[] = [];
    logs.forEach((l, i) => { if (l.span === null || l.span === undefined) loose.push(i); });
    if (loose.length > 0) {
      rows.push({ kind: 'section', count: loose.length });
      for (const l of loose) rows.push({ kind: 'log', log: l, depth: 0, owner: null });
    }
  }
  const tops = new Float64Array(rows.length + 1);
  for (let r = 0; r < rows.length; r++) tops[r + 1] = tops[r] + rowHeight(rows[r]);
  return { rows, tops, spanRow };
}

/** The first row whose bottom lies below `y`. */
export function rowAt(tops: Float64Array, y: number): number {
  let lo = 0;
  let hi = tops.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The find words, or none while the text is blank. */
export function findWords(text: string): string[] {
  return text.trim().toLowerCase().split(/\s+/).filter((w) => w !== '');
}

export function spanHaystack(s: TraceSpan): string {
  return [s.name, s.service, s.target, s.depType, s.resultCode, s.data].map((v) => v ?? '').join(' ').toLowerCase();
}

/** Positions of the spans that hold every word; none when there are no words. */
export function matchingSpans(haystacks: string[], words: string[]): Set<number> | null {
  if (words.length === 0) return null;
  const out = new Set<number>();
  haystacks.forEach((h, i) => { if (words.every((w) => h.includes(w))) out.add(i); });
  return out;
}

/** Indexes into `visible` of the rows whose span failed, in row order. */
export function errorRows(spans: TraceSpan[], visible: number[]): number[] {
  const out: number[] = [];
  visible.forEach((s, at) => { if (spans[s].error) out.push(at); });
  return out;
}

export interface KeyState {
  visible: number[];
  /** Indexes into `visible`, as `errorRows` gives them. */
  errorRows: number[];
  selected: number | null;
  spans: TraceSpan[];
  collapsed: ReadonlySet<number>;
}

export type KeyEffect =
  | { kind: 'select'; span: number | null }
  | { kind: 'fold'; span: number }
  | { kind: 'unfold'; span: number }
  | { kind: 'critical' }
  | { kind: 'logs' }
  | { kind: 'find' }
  | { kind: 'none' };

/** What a key does to the waterfall; `prevent` when the browser's own action must not run. */
export function keyEffect(key: string, st: KeyState): { effect: KeyEffect; prevent: boolean } {
  const { visible, errorRows, selected, spans, collapsed } = st;
  const p = selected === null ? -1 : visible.indexOf(selected);
  const none = { effect: { kind: 'none' } as KeyEffect, prevent: false };
  switch (key) {
    case '/':
      return { effect: { kind: 'find' }, prevent: true };
    case 'j':
    case 'ArrowDown':
      if (visible.length === 0) return { effect: { kind: 'none' }, prevent: true };
      return { effect: { kind: 'select', span: visible[Math.min(visible.length - 1, p + 1)] }, prevent: true };
    case 'k':
    case 'ArrowUp':
      if (visible.length === 0) return { effect: { kind: 'none' }, prevent: true };
      return { effect: { kind: 'select', span: visible[Math.max(0, p - 1)] }, prevent: true };
    case 'h':
    case 'ArrowLeft': {
      if (selected === null) return none;
      const s = spans[selected];
      if (s.descendants > 0 && !collapsed.has(selected)) return { effect: { kind: 'fold', span: selected }, prevent: false };
      if (s.parent !== null && s.parent !== undefined) return { effect: { kind: 'select', span: s.parent }, prevent: false };
      return none;
    }
    case 'l':
    case 'ArrowRight':
      if (selected !== null && collapsed.has(selected)) return { effect: { kind: 'unfold', span: selected }, prevent: false };
      return none;
    case 'e': {
      if (errorRows.length === 0) return none;
      const after = errorRows.find((at) => at > p);
      return { effect: { kind: 'select', span: visible[after ?? errorRows[0]] }, prevent: false };
    }
    case 'E': {
      if (errorRows.length === 0) return none;
      let before: number | undefined;
      for (const at of errorRows) if (at < p) before = at;
      return { effect: { kind: 'select', span: visible[before ?? errorRows[errorRows.length - 1]] }, prevent: false };
    }
    case 'c':
      return { effect: { kind: 'critical' }, prevent: false };
    case 'g':
      return { effect: { kind: 'logs' }, prevent: false };
    case 'Escape':
      return { effect: { kind: 'select', span: null }, prevent: false };
    default:
      return none;
  }
}
