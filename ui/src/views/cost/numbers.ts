// The cost view's number texts: money, changes, shares, group names and the chart's scale.
import type { Account } from '../../bridge/types';
import { powerOfTenBelow } from '../traces/waterfall/timeline';

export type Money = (amount: number) => string;

export function moneyFormatter(currency: string | null | undefined): Money {
  const code = currency || 'USD';
  try {
    const format = new Intl.NumberFormat(undefined, { style: 'currency', currency: code, maximumFractionDigits: 2 });
    return (amount) => format.format(amount);
  } catch {
    return (amount) => `${amount.toFixed(2)} ${code}`;
  }
}

export function changeRatio(current: number, previous: number): number | null {
  if (!(previous > 0.005)) return null;
  return current / previous - 1;
}

/** A ratio as a signed percentage to one decimal, halves rounded upwards. */
export function percentText(ratio: number): string {
  // Through 12 significant digits first, so that 0.0015 reads as the half it stands for.
  const tenths = Math.round(Number((ratio * 1000).toPrecision(12))) + 0;
  const value = tenths / 10;
  return `${value > 0 ? '+' : ''}${value}%`;
}

/**
 * The first of 1, 2, 2.5, 5 and 10 times the power of ten not above v that is at least v.
 * Zero, negative and non-finite values have no such power; their ceiling is 0.
 */
export function niceCeiling(v: number): number {
  if (!(v > 0) || !Number.isFinite(v)) return 0;
  const p = powerOfTenBelow(v);
  return [1, 2, 2.5, 5, 10].map((m) => m * p).find((x) => x >= v) ?? 10 * p;
}

export type Grouping = 'service' | 'resource-group' | 'resource' | 'resource-type' | 'account' | 'tag';

export const GROUPINGS: { value: Grouping; label: string }[] = [
  { value: 'service', label: 'Service' },
  { value: 'resource-group', label: 'Resource group' },
  { value: 'resource', label: 'Resource' },
  { value: 'resource-type', label: 'Type' },
  { value: 'account', label: 'Subscription' },
  { value: 'tag', label: 'Tag' },
];

export function groupLabel(key: string, grouping: Grouping, accounts: Account[]): string {
  switch (grouping) {
    case 'account': {
      const k = key.toLowerCase();
      return accounts.find((a) => a.id.toLowerCase() === k)?.name ?? key;
    }
    case 'resource': {
      const parts = key.split('/').filter((p) => p !== '');
      return parts.length > 0 ? parts[parts.length - 1] : key;
    }
    case 'resource-type':
      return key.replace(/^microsoft\./i, '');
    default:
      return key;
  }
}

/** A money text without its cents when they are zero: the chart's scale labels. */
export function roundMoney(text: string): string {
  return text.replace(/[.,]00(?=\D*$)/, '');
}
