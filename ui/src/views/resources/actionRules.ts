// When an action may run, and what its button says.
import type { ActionSpec } from '../../bridge/types';

export function initialCount(spec: ActionSpec): number {
  return spec.count ? spec.count.current ?? spec.count.min ?? 1 : 1;
}

/** A whole number within the action's count bounds; anything goes when the action takes no count. */
export function countValid(spec: ActionSpec, count: number): boolean {
  if (!spec.count) return true;
  return Number.isInteger(count) && count >= spec.count.min && count <= spec.count.max;
}

/** The count asked for is the one the resource already has. */
export function countUnchanged(spec: ActionSpec, count: number): boolean {
  return !!spec.count && spec.count.current !== null && spec.count.current !== undefined && count === spec.count.current;
}

/** Disruptive actions need the resource's name typed exactly, case included. */
export function confirmed(spec: ActionSpec, typed: string, resourceName: string): boolean {
  return spec.risk !== 'disruptive' || typed === resourceName;
}

export function canRun(spec: ActionSpec, s: { count: number; typed: string; resourceName: string; busy: boolean; done: boolean }): boolean {
  return countValid(spec, s.count) && !countUnchanged(spec, s.count) && confirmed(spec, s.typed, s.resourceName) && !s.busy && !s.done;
}

export function runLabel(spec: ActionSpec, count: number): string {
  if (spec.risk === 'reveal') return 'Fetch';
  if (spec.count) return `Scale to ${countValid(spec, count) ? count : '…'}`;
  return spec.title;
}
