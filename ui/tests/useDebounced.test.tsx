import { act, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useDebounced } from '../src/state/useDebounced';

function Debounced({ value, delay }: { value: string; delay?: number }) {
  const v = useDebounced(value, delay);
  return <span data-testid="v">{v}</span>;
}

describe('useDebounced', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('takes the first value at once and follows 120 ms after the last change', () => {
    const { getByTestId, rerender } = render(<Debounced value="a" />);
    expect(getByTestId('v').textContent).toBe('a');
    rerender(<Debounced value="ab" />);
    act(() => { vi.advanceTimersByTime(100); });
    rerender(<Debounced value="abc" />);
    act(() => { vi.advanceTimersByTime(100); });
    // 200 ms after the first change, but only 100 after the last: not yet.
    expect(getByTestId('v').textContent).toBe('a');
    act(() => { vi.advanceTimersByTime(19); });
    expect(getByTestId('v').textContent).toBe('a');
    act(() => { vi.advanceTimersByTime(1); });
    expect(getByTestId('v').textContent).toBe('abc');
  });

  it('honours another delay', () => {
    const { getByTestId, rerender } = render(<Debounced value="x" delay={500} />);
    rerender(<Debounced value="y" delay={500} />);
    act(() => { vi.advanceTimersByTime(499); });
    expect(getByTestId('v').textContent).toBe('x');
    act(() => { vi.advanceTimersByTime(1); });
    expect(getByTestId('v').textContent).toBe('y');
  });
});
