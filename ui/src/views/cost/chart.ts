// The daily chart's geometry, in drawing units: 1000 × 200, the plot from x 0 to 936 and y 0 to 192.
import type { CostPoint } from './costTypes';
import { niceCeiling } from './numbers';

export const WIDTH = 1000;
export const HEIGHT = 200;
export const PLOT_RIGHT = 936;
export const PLOT_BOTTOM = 192;

export function pointX(i: number, n: number): number {
  return n <= 1 ? PLOT_RIGHT / 2 : (i / (n - 1)) * PLOT_RIGHT;
}

/** The top of the scale: never below 0.01, so that a chart of zeros or credits still has one. */
export function scaleTop(series: CostPoint[][]): number {
  let largest = 0;
  for (const s of series) for (const p of s) if (Number.isFinite(p.cost) && p.cost > largest) largest = p.cost;
  return Math.max(niceCeiling(largest), 0.01);
}

/** The height of a cost; a credit (below zero) is drawn on the zero line. */
export function pointY(cost: number, top: number): number {
  const c = Number.isFinite(cost) ? Math.max(0, cost) : 0;
  return PLOT_BOTTOM - (Math.min(c, top) / top) * PLOT_BOTTOM;
}

export function linePath(series: CostPoint[], n: number, top: number): string {
  return series
    .map((p, i) => `${i === 0 ? 'M' : 'L'}${pointX(i, n).toFixed(1)},${pointY(p.cost, top).toFixed(1)}`)
    .join(' ');
}

/** The day under the pointer, from its place across the box (0 to 1), or none. */
export function hoveredIndex(fraction: number, n: number, length: number): number | null {
  const units = fraction * WIDTH;
  const i = Math.round((units / PLOT_RIGHT) * (n - 1)) + 0;
  return Number.isFinite(i) && i >= 0 && i < length ? i : null;
}
