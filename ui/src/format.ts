// Short texts for Unix times (seconds) and type names, as tables and panels show them.

export const DAY = 86400;

type Time = number | null | undefined;

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

function none(t: Time): t is null | undefined | 0 {
  return t === undefined || t === null || t === 0;
}

// Halves go upward, also below zero (-0.5 gives 0); `+ 0` turns -0 into 0.
function nearest(x: number): number {
  return Math.round(x) + 0;
}

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

export function isoDate(t: Time): string {
  if (none(t)) return '';
  const d = new Date(t * 1000);
  return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
}

export function localDateTime(t: Time): string {
  if (t === undefined || t === null) return '';
  const d = new Date(t * 1000);
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function relativeDays(t: Time): string {
  if (none(t)) return '';
  const d = nearest((t - nowSeconds()) / DAY);
  if (d === 0) return 'today';
  if (d === 1) return 'in 1 day';
  if (d > 1) return `in ${d} days`;
  if (d === -1) return '1 day ago';
  return `${-d} days ago`;
}

export type ExpiryState = 'none' | 'expired' | 'soon' | 'ok';

export function expiryState(t: Time, windowDays = 30): ExpiryState {
  if (none(t)) return 'none';
  const now = nowSeconds();
  if (t < now) return 'expired';
  if (t < now + windowDays * DAY) return 'soon';
  return 'ok';
}

export function shortType(type: string): string {
  let s = type;
  if (s.startsWith('microsoft.')) s = s.slice('microsoft.'.length);
  if (s.startsWith('AWS::')) s = s.slice('AWS::'.length);
  return s;
}

export function age(t: Time): string {
  if (none(t)) return '';
  const d = Math.max(0, nearest((nowSeconds() - t) / DAY));
  if (d === 0) return 'today';
  if (d < 14) return `${d}d`;
  if (d < 70) return `${nearest(d / 7)}w`;
  if (d < 365) return `${nearest(d / 30)}mo`;
  return `${nearest(d / 365)}y`;
}

export function shortAge(t: Time): string {
  if (none(t)) return '';
  const s = Math.max(0, nowSeconds() - t);
  if (s < 60) return 'now';
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < DAY) return `${Math.floor(s / 3600)}h`;
  return age(t);
}

export function platformKeyLabel(platform: string = typeof navigator === 'undefined' ? '' : navigator.platform): string {
  return /Mac|iPhone|iPad/.test(platform) ? '⌘' : 'Ctrl';
}
