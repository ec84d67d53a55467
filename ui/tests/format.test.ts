import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { age, DAY, expiryState, isoDate, localDateTime, nowSeconds, platformKeyLabel, relativeDays, shortAge, shortType } from '../src/format';

// A fixed "now"; the test configuration pins TZ=Europe/Berlin.
const NOW = 1_760_000_000; // 2025-10-09T08:53:20Z

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW * 1000 + 999); // the fraction of a second is dropped
});
afterEach(() => vi.useRealTimers());

describe('nowSeconds', () => {
  it('drops the fraction', () => expect(nowSeconds()).toBe(NOW));
});

describe('isoDate and localDateTime', () => {
  it.each([
    [0, ''],
    [null, ''],
    [undefined, ''],
    [NOW, '2025-10-09'],
    [Date.UTC(2024, 1, 29, 23, 59, 59) / 1000, '2024-02-29'],
  ])('isoDate(%s) = %j', (t, want) => expect(isoDate(t)).toBe(want));

  it('is UTC while localDateTime is local, so they can show different dates', () => {
    const t = Date.UTC(2025, 0, 31, 23, 30) / 1000; // 00:30 on 1 February in Berlin
    expect(isoDate(t)).toBe('2025-01-31');
    expect(localDateTime(t)).toBe('2025-02-01 00:30');
  });

  it('pads month, day, hours and minutes and uses the 24-hour clock', () => {
    expect(localDateTime(Date.UTC(2025, 6, 4, 13, 5) / 1000)).toBe('2025-07-04 15:05'); // summer time
    expect(localDateTime(Date.UTC(2025, 2, 1, 8, 0) / 1000)).toBe('2025-03-01 09:00');
  });
});

describe('relativeDays', () => {
  it.each([
    ['none', 0, ''],
    ['now', NOW, 'today'],
    ['36 hours ahead', NOW + 36 * 3600, 'in 2 days'],
    ['exactly 12 hours ahead', NOW + 12 * 3600, 'in 1 day'],
    ['just under 12 hours ahead', NOW + 12 * 3600 - 1, 'today'],
    ['exactly 12 hours back', NOW - 12 * 3600, 'today'],
    ['12 hours and one second back', NOW - 12 * 3600 - 1, '1 day ago'],
    ['ten days back', NOW - 10 * DAY, '10 days ago'],
    ['a year ahead', NOW + 365 * DAY, 'in 365 days'],
  ])('%s', (_, t, want) => expect(relativeDays(t)).toBe(want));
});

describe('expiryState', () => {
  it.each([
    ['none', null, 30, 'none'],
    ['zero', 0, 30, 'none'],
    ['one second in the past', NOW - 1, 30, 'expired'],
    ['exactly now', NOW, 30, 'soon'],
    ['one second before the window ends', NOW + 30 * DAY - 1, 30, 'soon'],
    ['exactly at the window end', NOW + 30 * DAY, 30, 'ok'],
    ['a custom window of 7 days', NOW + 8 * DAY, 7, 'ok'],
    ['inside a custom window of 7 days', NOW + 6 * DAY, 7, 'soon'],
  ])('%s', (_, t, days, want) => expect(expiryState(t, days)).toBe(want));

  it('uses 30 days by default', () => {
    expect(expiryState(NOW + 29 * DAY)).toBe('soon');
    expect(expiryState(NOW + 31 * DAY)).toBe('ok');
  });
});

describe('shortType', () => {
  it.each([
    ['microsoft.web/sites', 'web/sites'],
    ['AWS::Lambda::Function', 'Lambda::Function'],
    ['Microsoft.Web/sites', 'Microsoft.Web/sites'],
    ['aws::s3::bucket', 'aws::s3::bucket'],
    ['', ''],
    ['microsoft.AWS::x', 'x'],
  ])('%j becomes %j', (type, want) => expect(shortType(type)).toBe(want));
});

describe('age', () => {
  it.each([
    [0, 'today'],
    [0.4, 'today'],
    [0.5, '1d'],
    [13, '13d'],
    [14, '2w'],
    [69, '10w'],
    [70, '2mo'],
    [364, '12mo'],
    [365, '1y'],
    [3 * 365 + 100, '3y'],
  ])('%s days old gives %s', (days, want) => expect(age(NOW - days * DAY)).toBe(want));

  it('gives today for a time in the future and the empty text for none', () => {
    expect(age(NOW + 5 * DAY)).toBe('today');
    expect(age(null)).toBe('');
    expect(age(0)).toBe('');
  });
});

describe('shortAge', () => {
  it.each([
    [0, 'now'],
    [59, 'now'],
    [60, '1m'],
    [3599, '59m'],
    [3600, '1h'],
    [86399, '23h'],
    [86400, '1d'],
    [20 * 86400, '3w'],
    [-500, 'now'],
  ])('%s seconds ago gives %s', (s, want) => expect(shortAge(NOW - s)).toBe(want));
});

describe('platformKeyLabel', () => {
  it.each([
    ['MacIntel', '⌘'],
    ['iPhone', '⌘'],
    ['iPad', '⌘'],
    ['Linux x86_64', 'Ctrl'],
    ['Win32', 'Ctrl'],
    ['', 'Ctrl'],
  ])('%j gives %s', (platform, want) => expect(platformKeyLabel(platform)).toBe(want));
});
