import { describe, expect, it } from 'vitest';
import {
  errorRows, findWords, keyEffect, matchingSpans, rowAt, spanHaystack, visibleSpans, waterfallRows,
} from '../src/views/traces/waterfall/rows';
import { makeTrace } from './trace-fixtures';

// 0 GET /          (critical)
// 1   auth
// 2     token      (critical? no)
// 3   db           (critical, failed)
// 4     query      (critical)
// 5   cache        (failed)
const trace = makeTrace([
  { name: 'GET /', critical: true, children: [
    { name: 'auth', children: [{ name: 'token', critical: true }] },
    { name: 'db', critical: true, error: true, children: [{ name: 'query', critical: true, logs: [{ message: 'slow' }] }] },
    { name: 'cache', error: true },
  ] },
], {}, [{ message: 'loose one' }]);
const spans = trace.spans;

describe('visibleSpans', () => {
  it.each([
    ['everything', [], false, [0, 1, 2, 3, 4, 5]],
    ['a folded span hides its descendants', [1], false, [0, 1, 3, 4, 5]],
    ['a folded root hides all', [0], false, [0]],
    ['critical only', [], true, [0, 2, 3, 4]],
    ['critical only: a folded critical span hides its critical descendants', [3], true, [0, 2, 3]],
    ['critical only: a folded span that is not critical hides nothing', [1], true, [0, 2, 3, 4]],
  ])('%s', (_, folded, crit, want) => expect(visibleSpans(spans, new Set(folded as number[]), crit as boolean)).toEqual(want));
});

describe('waterfallRows', () => {
  it('puts each span\'s logs under it and the loose logs in a section at the end', () => {
    const { rows, tops, spanRow } = waterfallRows(spans, trace.logs, [0, 3, 4], true);
    expect(rows.map((r) => r.kind)).toEqual(['span', 'span', 'span', 'log', 'section', 'log']);
    expect(rows[3]).toEqual({ kind: 'log', log: 0, depth: 3, owner: 4 });
    expect([...tops]).toEqual([0, 28, 56, 84, 108, 144, 168]);
    expect([...spanRow]).toEqual([0, -1, -1, 1, 2, -1]);
    expect(rowAt(tops, 0)).toBe(0);
    expect(rowAt(tops, 27.9)).toBe(0);
    expect(rowAt(tops, 28)).toBe(1);
    expect(rowAt(tops, 1000)).toBe(rows.length);
  });

  it('draws no log rows while logs are hidden', () => {
    expect(waterfallRows(spans, trace.logs, [0, 3, 4], false).rows.map((r) => r.kind)).toEqual(['span', 'span', 'span']);
  });
});

describe('find', () => {
  const hay = spans.map(spanHaystack);
  it.each([
    ['blank text matches nothing specially', '   ', null],
    ['every word must occur', 'GET  /', [0]],
    ['case is ignored', 'DB', [3]],
    ['service names count', 'api cache', [5]],
    ['no span', 'nothing', []],
  ])('%s', (_, text, want) => {
    const m = matchingSpans(hay, findWords(text));
    expect(m === null ? null : [...m]).toEqual(want);
  });
});

describe('keyEffect', () => {
  const visible = [0, 1, 2, 3, 4, 5];
  const errs = errorRows(spans, visible);
  const key = (k: string, selected: number | null, collapsed: number[] = [], vis = visible) =>
    keyEffect(k, { visible: vis, errorRows: errorRows(spans, vis), selected, spans, collapsed: new Set(collapsed) });

  it('lists the error rows as places among the visible rows', () => expect(errs).toEqual([3, 5]));

  it.each([
    ['j moves down', 'j', 1, [], { kind: 'select', span: 2 }],
    ['ArrowDown stops at the last row', 'ArrowDown', 5, [], { kind: 'select', span: 5 }],
    ['j with nothing selected takes the first row', 'j', null, [], { kind: 'select', span: 0 }],
    ['k moves up and stops at the first row', 'k', 0, [], { kind: 'select', span: 0 }],
    ['h folds an open span with descendants', 'h', 1, [], { kind: 'fold', span: 1 }],
    ['h on a folded span goes to its parent', 'ArrowLeft', 1, [1], { kind: 'select', span: 0 }],
    ['h on a leaf goes to its parent', 'h', 2, [], { kind: 'select', span: 1 }],
    ['h on the root does nothing', 'h', null, [], { kind: 'none' }],
    ['l unfolds a folded span', 'l', 1, [1], { kind: 'unfold', span: 1 }],
    ['l on an open span does nothing', 'ArrowRight', 1, [], { kind: 'none' }],
    ['e goes to the next error row', 'e', 0, [], { kind: 'select', span: 3 }],
    ['e after the last error wraps to the first', 'e', 5, [], { kind: 'select', span: 3 }],
    ['E goes to the error row before', 'E', 5, [], { kind: 'select', span: 3 }],
    ['E on the first error wraps to the last', 'E', 3, [], { kind: 'select', span: 5 }],
    ['E with nothing selected takes the last error', 'E', null, [], { kind: 'select', span: 5 }],
    ['Escape selects nothing', 'Escape', 3, [], { kind: 'select', span: null }],
    ['c flips the critical path', 'c', 3, [], { kind: 'critical' }],
    ['g flips the logs', 'g', 3, [], { kind: 'logs' }],
    ['/ goes to the find field', '/', 3, [], { kind: 'find' }],
    ['another key does nothing', 'x', 3, [], { kind: 'none' }],
  ])('%s', (_, k, selected, collapsed, want) => expect(key(k, selected, collapsed).effect).toEqual(want));

  it('j from a span that is hidden starts again at the top', () => {
    expect(key('j', 2, [1], [0, 1, 3, 4, 5]).effect).toEqual({ kind: 'select', span: 0 });
  });

  it('e and E do nothing without error rows', () => {
    expect(key('e', 0, [], [0, 1, 2]).effect).toEqual({ kind: 'none' });
    expect(key('E', 0, [], [0, 1, 2]).effect).toEqual({ kind: 'none' });
  });

  it('stops the browser only for /, j/k and the up and down arrows', () => {
    expect(['/', 'j', 'k', 'ArrowDown', 'ArrowUp', 'h', 'l', 'e', 'c', 'g', 'Escape'].map((k) => key(k, 1).prevent))
      .toEqual([true, true, true, true, true, false, false, false, false, false, false]);
  });
});
