// A value that follows another once it has been still for a while.
import { useEffect, useState } from 'preact/hooks';

/** A copy of `value` that follows it once it has been still for `delay` milliseconds. */
export function useDebounced<T>(value: T, delay = 120): T {
  const [settled, setSettled] = useState<T>(value);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(value), delay);
    return () => clearTimeout(timer);
  }, [value, delay]);
  return settled;
}
