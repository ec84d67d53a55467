// The two periods a cost report compares, on the machine's local calendar.
import type { CostPeriod } from '../../bridge/types';

export type PeriodChoice = 'mtd' | 'last-month' | '30d';

export const PERIODS: { value: PeriodChoice; label: string; comparison: string }[] = [
  { value: 'mtd', label: 'This month', comparison: 'same days last month' },
  { value: 'last-month', label: 'Last month', comparison: 'the month before' },
  { value: '30d', label: 'Last 30 days', comparison: 'the 30 days before' },
];

export interface CostPeriods {
  current: CostPeriod;
  previous: CostPeriod;
  comparison: string;
}

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

/** A local calendar day, written YYYY-MM-DD; months and days out of range roll over as Date does. */
function day(year: number, month: number, date: number): string {
  const d = new Date(year, month, date, 12);
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

const daysIn = (year: number, month: number) => new Date(year, month + 1, 0, 12).getDate();

export function costPeriods(choice: PeriodChoice, today: Date): CostPeriods {
  const y = today.getFullYear();
  const m = today.getMonth();
  const d = today.getDate();
  const comparison = (PERIODS.find((p) => p.value === choice) ?? PERIODS[0]).comparison;
  switch (choice) {
    case 'last-month':
      return {
        current: { from: day(y, m - 1, 1), to: day(y, m, 0) },
        previous: { from: day(y, m - 2, 1), to: day(y, m - 1, 0) },
        comparison,
      };
    case '30d':
      return {
        current: { from: day(y, m, d - 29), to: day(y, m, d) },
        previous: { from: day(y, m, d - 59), to: day(y, m, d - 30) },
        comparison,
      };
    default: {
      const last = new Date(y, m - 1, 1, 12);
      const lastDays = daysIn(last.getFullYear(), last.getMonth());
      return {
        current: { from: day(y, m, 1), to: day(y, m, d) },
        previous: { from: day(y, m - 1, 1), to: day(y, m - 1, Math.min(d, lastDays)) },
        comparison,
      };
    }
  }
}
