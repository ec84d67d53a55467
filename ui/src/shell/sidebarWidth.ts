// The sidebar's width: its bounds, the width a drag gives and the width at start.
export const SIDEBAR_KEY = 'halviondesk.sidebar.width';
export const SIDEBAR_DEFAULT = 248;
export const SIDEBAR_MIN = 200;
export const SIDEBAR_MAX = 420;
export const SIDEBAR_RESERVE = 720;

/** The width a drag or a key gives: capped by the maximum and the window, then at least the minimum. */
export function clampSidebarWidth(width: number, windowWidth: number): number {
  const capped = Math.min(width, SIDEBAR_MAX, windowWidth - SIDEBAR_RESERVE);
  return Math.round(Math.max(capped, SIDEBAR_MIN));
}

/** The width at start: the stored one when it is a finite number above 0, within [min, max]. */
export function initialSidebarWidth(stored: string | null | undefined): number {
  const n = stored === null || stored === undefined || stored.trim() === '' ? NaN : Number(stored);
  const w = Number.isFinite(n) && n > 0 ? n : SIDEBAR_DEFAULT;
  return Math.min(Math.max(w, SIDEBAR_MIN), SIDEBAR_MAX);
}
