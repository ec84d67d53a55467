import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readTheme, revealCircle, switchTheme } from '../src/shell/theme';

// The DOM library declares startViewTransition; tests put their own in its place.
const slot = document as unknown as Record<string, unknown>;
const root = document.documentElement;

beforeEach(() => {
  localStorage.clear();
  root.className = '';
  document.body.innerHTML = '';
  Object.defineProperty(window, 'innerWidth', { value: 1000, configurable: true });
  Object.defineProperty(window, 'innerHeight', { value: 800, configurable: true });
});
afterEach(() => {
  delete slot.startViewTransition;
  delete (window as { matchMedia?: unknown }).matchMedia;
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('readTheme', () => {
  it.each([[null, 'light'], ['dark', 'dark'], ['light', 'light'], ['Dark', 'light'], ['"dark"', 'light']])(
    'stored %j reads as %s', (stored, want) => {
      if (stored !== null) localStorage.setItem('theme', stored);
      expect(readTheme()).toBe(want);
    });

  it('reads light when storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => { throw new Error('denied'); });
    expect(readTheme()).toBe('light');
  });
});

describe('revealCircle', () => {
  it('starts at the theme button and reaches the farthest corner', () => {
    const button = document.createElement('button');
    button.setAttribute('data-theme-toggle', '');
    button.getBoundingClientRect = () => ({ left: 940, top: 12, width: 32, height: 32 } as DOMRect);
    document.body.append(button);
    const { x, y, radius } = revealCircle();
    expect([x, y]).toEqual([956, 28]);
    expect(radius).toBeCloseTo(Math.hypot(956, 772));
  });

  it('starts at the window centre without a theme button', () => {
    expect(revealCircle()).toEqual({ x: 500, y: 400, radius: Math.hypot(500, 400) });
  });
});

describe('switchTheme', () => {
  it('with a view transition: transitions off during the swap, the clip grows from the button, then on again', async () => {
    let finish!: () => void;
    const finished = new Promise<void>((r) => { finish = r; });
    const seen: string[] = [];
    slot.startViewTransition = (update: () => void) => {
      seen.push(`switching=${root.classList.contains('theme-switching')}`);
      update();
      return { ready: Promise.resolve(), finished };
    };
    const animate = vi.fn();
    (root as unknown as { animate: unknown }).animate = animate;

    const change = vi.fn(() => root.setAttribute('data-theme', 'dark'));
    switchTheme(change);
    expect(change).toHaveBeenCalledTimes(1);
    expect(seen).toEqual(['switching=true']);
    await Promise.resolve();
    await Promise.resolve();
    expect(animate).toHaveBeenCalledWith(
      { clipPath: ['circle(0px at 500px 400px)', `circle(${Math.hypot(500, 400)}px at 500px 400px)`] },
      { duration: 550, easing: 'ease-in-out', pseudoElement: '::view-transition-new(root)' },
    );
    expect(root.classList.contains('theme-switching')).toBe(true);
    finish();
    await finished;
    await Promise.resolve();
    expect(root.classList.contains('theme-switching')).toBe(false);
    expect(root.classList.contains('theme-fade')).toBe(false);
  });

  it('ignores a failed ready step and still ends the switch', async () => {
    slot.startViewTransition = (update: () => void) => {
      update();
      return { ready: Promise.reject(new Error('skipped')), finished: Promise.reject(new Error('skipped')) };
    };
    switchTheme(() => {});
    for (let i = 0; i < 5; i++) await Promise.resolve();
    expect(root.classList.contains('theme-switching')).toBe(false);
  });

  it('with reduced motion: only fades, for 450 ms', () => {
    vi.useFakeTimers();
    const start = vi.fn();
    slot.startViewTransition = start;
    window.matchMedia = ((q: string) => ({ matches: q === '(prefers-reduced-motion: reduce)' })) as unknown as typeof window.matchMedia;
    const change = vi.fn();
    switchTheme(change);
    expect(start).not.toHaveBeenCalled();
    expect(change).toHaveBeenCalledTimes(1);
    expect(root.classList.contains('theme-fade')).toBe(true);
    vi.advanceTimersByTime(449);
    expect(root.classList.contains('theme-fade')).toBe(true);
    vi.advanceTimersByTime(1);
    expect(root.classList.contains('theme-fade')).toBe(false);
  });
});
