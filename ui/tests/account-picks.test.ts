import { describe, expect, it } from 'vitest';
import { nextPicks, togglePick } from '../src/shell/accountPicks';
import { ACCOUNTS } from './shell-fixtures';

describe('picks', () => {
  it.each([
    ['first start picks the defaults', [], ['sub-a', 'dev']],
    ['kept picks stay in their order', ['prod', 'gone', 'sub-b'], ['prod', 'sub-b']],
    ['none left picks the defaults again', ['gone'], ['sub-a', 'dev']],
  ])('%s', (_, prev, want) => expect(nextPicks(prev, ACCOUNTS)).toEqual(want));

  it('ticking appends, unticking removes', () => {
    expect(togglePick(['a'], 'b', true)).toEqual(['a', 'b']);
    expect(togglePick(['a', 'b'], 'a', false)).toEqual(['b']);
    expect(togglePick(['a'], 'a', true)).toEqual(['a']);
  });
});
