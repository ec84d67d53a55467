import { describe, expect, it } from 'vitest';
import {
  cellText, filterRows, isLongValue, isOperationIdColumn, logTime, prettyValue, rowJson, rowsOf, rowTime,
} from '../src/views/logs/cells';
import { mergeTail, tailSince } from '../src/views/logs/tail';

// The test script pins TZ=Europe/Berlin; times below are UTC.
describe('cell texts', () => {
  it.each([
    [null, ''],
    [undefined, ''],
    ['', ''],
    [0, '0'],
    [false, 'false'],
    [{ a: 1 }, '{"a":1}'],
    [[1, 'x'], '[1,"x"]'],
  ])('cellText(%j) = %j', (v, want) => expect(cellText(v)).toBe(want));

  it.each([
    ['a text holding a JSON object is indented', '{"a":{"b":1}}', '{\n  "a": {\n    "b": 1\n  }\n}'],
    ['a text holding a JSON number stays as it is', '42', '42'],
    ['a plain text', 'hello', 'hello'],
    ['null', null, 'null'],
    ['an object', { a: [1] }, '{\n  "a": [\n    1\n  ]\n}'],
  ])('prettyValue: %s', (_, v, want) => expect(prettyValue(v)).toBe(want));

  it.each([
    ['a UTC time in local time with milliseconds', '2024-05-01T07:58:00.123Z', '05-01 09:58:00.123'],
    ['winter time', '2024-01-31T23:30:05Z', '02-01 00:30:05.000'],
    ['no date', 'yesterday', 'yesterday'],
    ['null', null, ''],
  ])('logTime: %s', (_, v, want) => expect(logTime(v)).toBe(want));

  it.each([
    ['operation_Id', true], ['OperationId', true], ['operationid', true], ['operation__Id', false],
    ['parent_operation_Id', false], ['operation_Name', false],
  ])('%s is an operation-id column: %s', (name, want) => expect(isOperationIdColumn(name)).toBe(want));

  it.each([
    ['a short text', 'short', false],
    ['81 characters', 'x'.repeat(81), true],
    ['80 characters', 'x'.repeat(80), false],
    ['a line break', 'a\nb', true],
    ['null', null, true],
    ['an object', { a: 1 }, true],
    ['a number', 12, false],
  ])('%s is shown as a block: %s', (_, v, want) => expect(isLongValue(v)).toBe(want));
});

describe('rows', () => {
  const columns = [{ name: 'TimeGenerated', type: 'datetime' }, { name: 'msg', type: 'string' }, { name: 'msg', type: 'string' }];

  it('takes object rows by column name', () => {
    expect(rowsOf([{ TimeGenerated: 't', msg: 'm' }, ['a', 'b', 'c']], columns)).toEqual([['t', 'm', 'm'], ['a', 'b', 'c']]);
  });

  it('gives a row\'s time only for a date other than 0 in the time column', () => {
    expect(rowTime(['2024-05-01T09:58:00.000Z', 'x'], 0)).toBe(Date.UTC(2024, 4, 1, 9, 58));
    expect(rowTime(['not a date'], 0)).toBeUndefined();
    expect(rowTime(['1970-01-01T00:00:00Z'], 0)).toBeUndefined();
    expect(rowTime(['2024-05-01T09:58:00Z'], -1)).toBeUndefined();
  });

  it('copies a row as JSON, a later column of the same name winning', () => {
    expect(rowJson(columns, ['t', 'first', null])).toBe('{\n  "TimeGenerated": "t",\n  "msg": null\n}');
  });

  it.each([
    ['no words lets every row pass', '  ', 3],
    ['each word must occur somewhere in the row', 'GET 500', 1],
    ['case is ignored', 'get', 2],
    ['words across cells', 'post ok', 1],
    ['nothing matches', 'delete', 0],
  ])('filter: %s', (_, text, n) => {
    const rows = [['GET', 500], ['get', 200], ['POST', 'ok']];
    expect(filterRows(rows, text)).toHaveLength(n);
  });
});

describe('tailSince', () => {
  const now = Date.UTC(2024, 4, 1, 10, 0, 0);
  it.each([
    ['no rows: 18 minutes before now', [], '2024-05-01T09:42:00.000Z'],
    ['rows without a date count as 0', [['never'], [null]], '2024-05-01T09:42:00.000Z'],
    ['3 minutes before the newest row, wherever it is', [['2024-05-01T09:50:00Z'], ['2024-05-01T09:58:00.500Z'], ['2024-05-01T09:40:00Z']], '2024-05-01T09:55:00.500Z'],
  ])('%s', (_, rows, want) => {
    const since = tailSince(rows as unknown[][], 0, now);
    expect(since).toBe(want);
    expect(since).toHaveLength(24);
  });
});

describe('mergeTail', () => {
  it.each([
    ['new rows go on top, newest first', [['b'], ['a']], [['c'], ['d']], [['d'], ['c'], ['b'], ['a']]],
    ['rows already shown are dropped by their JSON text', [['b', 1], ['a', 1]], [['a', 1], ['c', 1], ['b', 1]], [['c', 1], ['b', 1], ['a', 1]]],
    ['nothing new leaves the rows', [['a']], [['a']], [['a']]],
    ['into an empty table', [], [['x'], ['y']], [['y'], ['x']]],
  ])('%s', (_, shown, answer, want) => expect(mergeTail(shown, answer)).toEqual(want));

  it('keeps the newest 2000 rows', () => {
    const shown = Array.from({ length: 1999 }, (_, i) => [`old ${i}`]);
    const merged = mergeTail(shown, [['new 1'], ['new 2']]);
    expect(merged).toHaveLength(2000);
    expect(merged[0]).toEqual(['new 2']);
    expect(merged[1]).toEqual(['new 1']);
    expect(merged[1999]).toEqual(['old 1997']);
  });
});
