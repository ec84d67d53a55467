// The top bar's problem chips: one per provider in trouble.
import { providerLabel, type Problem } from '../bridge/errors';
import type { ProviderKey } from '../bridge/types';

export function chipText(problem: Problem): string {
  const P = providerLabel(problem.provider ?? '');
  switch (problem.kind) {
    case 'network': return `${P} unreachable`;
    case 'auth': return problem.title.includes('CLI') ? problem.title.replace(' not found', ' missing') : `${P} signed out`;
    case 'forbidden': return `${P} permission`;
    default: return `${P} error`;
  }
}

export interface Chip {
  provider: ProviderKey;
  problem: Problem;
  text: string;
  warn: boolean;
}

/** One chip per provider in trouble, in first-occurrence order, showing its first problem. */
export function chipsFor(problems: Problem[]): Chip[] {
  const chips: Chip[] = [];
  for (const p of problems) {
    if (p.provider === undefined || chips.some((c) => c.provider === p.provider)) continue;
    chips.push({ provider: p.provider, problem: p, text: chipText(p), warn: p.kind === 'network' });
  }
  return chips;
}
