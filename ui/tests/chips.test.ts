import { describe, expect, it } from 'vitest';
import type { Problem } from '../src/bridge/errors';
import { chipsFor } from '../src/shell/chips';

describe('chips', () => {
  const p = (provider: Problem['provider'], kind: string, title = 't'): Problem => ({ provider, kind, title, detail: kind + title });
  it('gives one chip per provider in first-occurrence order', () => {
    const chips = chipsFor([p('azure', 'network'), p('azure', 'network', 'u'), p(undefined, 'other'), p('azure', 'auth'), p('aws', 'auth')]);
    expect(chips.map((c) => [c.provider, c.text, c.warn])).toEqual([
      ['azure', 'Azure unreachable', true],
      ['aws', 'AWS signed out', false],
    ]);
  });
  it.each([
    [p('azure', 'auth', 'Azure CLI not found'), 'Azure CLI missing'],
    [p('aws', 'forbidden'), 'AWS permission'],
    [p('gcp', 'cache'), 'Google Cloud error'],
    [p('azure', 'request'), 'Azure error'],
  ])('chip of %j reads %s', (problem, want) => expect(chipsFor([problem])[0].text).toBe(want));
});
