import { act, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePersistentState } from '../src/state/usePersistentState';

function Persisted({ k, fallback, next }: { k: string; fallback: unknown; next?: unknown }) {
  const [value, setValue] = usePersistentState<unknown>(k, fallback);
  return <button data-testid="b" onClick={() => setValue(next)}>{JSON.stringify(value)}</button>;
}

describe('usePersistentState', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ['nothing stored', null, '"d"'],
    ['an empty text', '', '"d"'],
    ['text that is not JSON', '{nope', '"d"'],
    ['a stored JSON null', 'null', 'null'],
    ['a stored list', '["a","b"]', '["a","b"]'],
  ])('reads %s', (_, stored, shown) => {
    if (stored !== null) localStorage.setItem('k', stored);
    const { getByTestId } = render(<Persisted k="k" fallback="d" />);
    expect(getByTestId('b').textContent).toBe(shown);
    // The value read (or the default) is written back as JSON at once.
    expect(localStorage.getItem('k')).toBe(shown);
  });

  it('stores every change', () => {
    const { getByTestId } = render(<Persisted k="k" fallback={1} next={{ a: [1] }} />);
    act(() => getByTestId('b').click());
    expect(localStorage.getItem('k')).toBe('{"a":[1]}');
    expect(getByTestId('b').textContent).toBe('{"a":[1]}');
  });

  it('still changes the value when storage refuses', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => { throw new Error('quota'); });
    const { getByTestId } = render(<Persisted k="k" fallback={1} next={2} />);
    act(() => getByTestId('b').click());
    expect(getByTestId('b').textContent).toBe('2');
  });

  it('takes the default when storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => { throw new Error('denied'); });
    const { getByTestId } = render(<Persisted k="k" fallback="d" />);
    expect(getByTestId('b').textContent).toBe('"d"');
  });
});
