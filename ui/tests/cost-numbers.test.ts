import { afterEach, describe, expect, it, vi } from 'vitest';
import { hoveredIndex, linePath, pointX, pointY, scaleTop } from '../src/views/cost/chart';
import { changeRatio, groupLabel, moneyFormatter, niceCeiling, percentText, roundMoney } from '../src/views/cost/numbers';
import { costPeriods, type PeriodChoice } from '../src/views/cost/periods';
import { acct } from './shell-fixtures';

afterEach(() => vi.restoreAllMocks());

describe('costPeriods', () => {
  // Local dates: the periods follow the machine's calendar, whatever its zone.
  it.each([
    ['mtd on 31 March compares with all of February', 'mtd', [2025, 2, 31], ['2025-03-01', '2025-03-31', '2025-02-01', '2025-02-28']],
    ['mtd on 31 March of a leap year', 'mtd', [2024, 2, 31], ['2024-03-01', '2024-03-31', '2024-02-01', '2024-02-29']],
    ['mtd on 15 May', 'mtd', [2025, 4, 15], ['2025-05-01', '2025-05-15', '2025-04-01', '2025-04-15']],
    ['mtd in January compares with December', 'mtd', [2025, 0, 10], ['2025-01-01', '2025-01-10', '2024-12-01', '2024-12-10']],
    ['mtd on the 1st', 'mtd', [2025, 6, 1], ['2025-07-01', '2025-07-01', '2025-06-01', '2025-06-01']],
    ['last month in January is December against November', 'last-month', [2025, 0, 20], ['2024-12-01', '2024-12-31', '2024-11-01', '2024-11-30']],
    ['last month in February is January against December', 'last-month', [2025, 1, 3], ['2025-01-01', '2025-01-31', '2024-12-01', '2024-12-31']],
    ['last month in March of a leap year', 'last-month', [2024, 2, 3], ['2024-02-01', '2024-02-29', '2024-01-01', '2024-01-31']],
    ['30 days on 30 April', '30d', [2025, 3, 30], ['2025-04-01', '2025-04-30', '2025-03-02', '2025-03-31']],
    ['30 days across a new year', '30d', [2025, 0, 5], ['2024-12-07', '2025-01-05', '2024-11-07', '2024-12-06']],
    ['30 days across the change to summer time', '30d', [2025, 3, 10], ['2025-03-12', '2025-04-10', '2025-02-10', '2025-03-11']],
  ])('%s', (_, choice, [y, m, d], [from, to, pfrom, pto]) => {
    const p = costPeriods(choice as PeriodChoice, new Date(y as number, m as number, d as number, 23, 59));
    expect([p.current.from, p.current.to, p.previous.from, p.previous.to]).toEqual([from, to, pfrom, pto]);
  });

  it('names what it compares with', () => {
    const at = new Date(2025, 4, 15);
    expect((['mtd', 'last-month', '30d'] as const).map((c) => costPeriods(c, at).comparison))
      .toEqual(['same days last month', 'the month before', 'the 30 days before']);
  });
});

describe('niceCeiling', () => {
  it.each([
    [1, 1], [1.5, 2], [2, 2], [2.2, 2.5], [3, 5], [5.01, 10], [730, 1000], [1000, 1000], [1001, 2000],
    [0.3, 0.5], [0.011, 0.02], [123_456, 200_000],
    // No power of ten lies under these: the chart falls back to its smallest scale.
    [0, 0], [-40, 0], [Number.NaN, 0], [Number.POSITIVE_INFINITY, 0],
  ])('niceCeiling(%s) = %s', (v, want) => expect(niceCeiling(v)).toBe(want));
});

describe('changeRatio and percentText', () => {
  it.each([
    [110, 100, 0.1], [90, 100, -0.1], [5, 0.005, null], [5, 0, null], [5, -3, null], [0, 0.006, -1],
  ])('changeRatio(%s, %s) = %s', (c, p, want) => {
    const r = changeRatio(c, p);
    if (want === null) expect(r).toBeNull();
    else expect(r).toBeCloseTo(want, 12);
  });

  it.each([
    [0.125, '+12.5%'], [-0.03, '-3%'], [0, '0%'], [0.0015, '+0.2%'], [-0.0015, '-0.1%'], [-0.0005, '0%'],
    [0.00004, '0%'], [2, '+200%'], [-1, '-100%'], [0.1 + 0.2 - 0.3, '0%'],
  ])('percentText(%s) = %j', (r, want) => expect(percentText(r)).toBe(want));
});

describe('money and labels', () => {
  it('formats the report\'s currency, USD when it has none', () => {
    expect(moneyFormatter('EUR')(1234.567)).toMatch(/1,234\.57|1\.234,57/);
    expect(moneyFormatter('')(3)).toMatch(/\$|US/);
  });

  it('falls back to two decimals and the code when no formatter takes the code', () => {
    expect(moneyFormatter('not a code')(3.5)).toBe('3.50 not a code');
  });

  it.each([
    ['$1,000.00', '$1,000'], ['1.000,00 €', '1.000 €'], ['$12.50', '$12.50'], ['$0.01', '$0.01'],
  ])('a scale label drops zero cents: %s', (text, want) => expect(roundMoney(text)).toBe(want));

  const accounts = [acct('azure', 'SUB-1'), { ...acct('azure', 'sub-2'), name: 'Dev' }];
  it.each([
    ['account', 'sub-1', 'SUB-1'],
    ['account', 'SUB-2', 'Dev'],
    ['account', 'unknown', 'unknown'],
    ['resource', '/subscriptions/x/resourceGroups/web/providers/Microsoft.Web/sites/app/', 'app'],
    ['resource', '///', '///'],
    ['resource-type', 'Microsoft.Web/sites', 'Web/sites'],
    ['resource-type', 'microsoft.web/sites', 'web/sites'],
    ['service', 'microsoft.web', 'microsoft.web'],
  ])('groupLabel for %s of %j is %j', (grouping, key, want) =>
    expect(groupLabel(key, grouping as 'account', accounts)).toBe(want));
});

describe('chart geometry', () => {
  const day = (cost: number, i = 0) => ({ date: `2025-05-${String(i + 1).padStart(2, '0')}`, cost });

  it('puts a single day in the middle and spreads more over the plot', () => {
    expect(pointX(0, 1)).toBe(468);
    expect([0, 1, 2].map((i) => pointX(i, 3))).toEqual([0, 468, 936]);
  });

  it('scales to a nice ceiling of the largest cost of both series', () => {
    const top = scaleTop([[day(40), day(73)], [day(90)]]);
    expect(top).toBe(100);
    expect(linePath([day(40), day(73)], 3, top)).toBe('M0.0,115.2 L468.0,51.8');
  });

  it('has a scale, and finite points, when every cost is zero or below', () => {
    for (const series of [[day(0), day(0)], [day(-20), day(-5)], [day(Number.NaN)]]) {
      const top = scaleTop([series]);
      expect(top).toBe(0.01);
      const path = linePath(series, series.length, top);
      expect(path).not.toMatch(/NaN|Infinity/);
      for (const p of series) expect(pointY(p.cost, top)).toBe(192);
    }
  });

  it('draws credits on the zero line between ordinary days', () => {
    const top = scaleTop([[day(50), day(-30), day(100)]]);
    expect(top).toBe(100);
    expect(pointY(-30, top)).toBe(192);
  });

  it.each([
    ['the left edge', 0, 10, 10, 0],
    ['the right end of the plot', 0.936, 10, 10, 9],
    ['past the plot, beyond the series', 1, 10, 10, null],
    ['a day the previous period has but this one not yet', 0.936, 10, 6, null],
    ['a single day', 0.2, 1, 1, 0],
    ['left of the box', -0.1, 10, 10, null],
  ])('hover at %s', (_, f, n, len, want) => expect(hoveredIndex(f as number, n as number, len as number)).toBe(want));
});
