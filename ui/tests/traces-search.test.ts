import { describe, expect, it } from 'vitest';
import { rangeForAge, retryAfter, secondsLeft, withRecent } from '../src/views/traces/search';

const MIN = 60_000;

describe('rangeForAge', () => {
  it.each([
    ['40 minutes', 40 * MIN, 'PT1H'],
    ['just under 50 minutes', 50 * MIN - 1, 'PT1H'],
    ['50 minutes', 50 * MIN, 'P1D'],
    ['2 hours', 120 * MIN, 'P1D'],
    ['23 hours', 23 * 60 * MIN, 'P7D'],
    ['3 days', 3 * 1440 * MIN, 'P7D'],
    ['6.5 days', 6.5 * 1440 * MIN, 'P30D'],
    ['10 days', 10 * 1440 * MIN, 'P30D'],
    ['a time in the future', -5 * MIN, 'PT1H'],
  ])('%s ago picks %s', (_, age, want) => expect(rangeForAge(age)).toBe(want));
});

describe('withRecent', () => {
  it.each([
    ['puts a new id first', ['a', 'b'], 'c', ['c', 'a', 'b']],
    ['moves a known id to the front', ['a', 'b', 'c'], 'c', ['c', 'a', 'b']],
    ['keeps eight', ['1', '2', '3', '4', '5', '6', '7', '8'], '9', ['9', '1', '2', '3', '4', '5', '6', '7']],
    ['ignores what is stored in another shape', 'junk', 'a', ['a']],
  ])('%s', (_, stored, id, want) => expect(withRecent(stored, id)).toEqual(want));
});

describe('retryAfter', () => {
  const empty = { spans: [], logs: [], sources: [{ id: 'a', name: 'a', rows: 0, error: null }] };
  it.each([
    ['an empty answer to the first search', empty, 0, { attempt: 1, due: 21_000 }],
    ['an empty answer to the fifth retry', empty, 5, { attempt: 6, due: 21_000 }],
    ['an empty answer to the sixth retry: no more', empty, 6, null],
    ['a found trace', { ...empty, logs: [{}] }, 0, null],
    ['every source failed', { spans: [], logs: [], sources: [{ id: 'a', name: 'a', rows: 0, error: 'denied' }] }, 0, null],
    ['one of two sources failed', { spans: [], logs: [], sources: [{ id: 'a', name: 'a', rows: 0, error: 'x' }, empty.sources[0]] }, 0, { attempt: 1, due: 21_000 }],
    ['no source at all', { spans: [], logs: [], sources: [] }, 0, { attempt: 1, due: 21_000 }],
  ])('%s', (_, trace, attempt, want) => expect(retryAfter(trace as never, attempt, 1000)).toEqual(want));

  it.each([[20_000, 0, 20], [19_001, 0, 20], [19_000, 0, 19], [0, 500, 0], [0, 0, 0]])(
    'secondsLeft(%s, %s) = %s', (due, now, want) => expect(secondsLeft(due, now)).toBe(want));
});
