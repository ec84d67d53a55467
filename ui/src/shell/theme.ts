// Light and dark themes, and the animated switch between them.
import { useCallback, useEffect, useState } from 'preact/hooks';

export type Theme = 'light' | 'dark';
export const THEME_KEY = 'theme';

export function readTheme(): Theme {
  try {
    return window.localStorage.getItem(THEME_KEY) === 'dark' ? 'dark' : 'light';
  } catch {
    return 'light';
  }
}

export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute('data-theme', theme);
}

type ViewTransition = { ready: Promise<void>; finished: Promise<void> };
type TransitionDocument = Document & { startViewTransition?: (update: () => void) => ViewTransition };

function prefersReducedMotion(): boolean {
  try {
    return window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
  } catch {
    return false;
  }
}

/** The circle the new theme is revealed from: the theme button's centre, else the window's. */
export function revealCircle(): { x: number; y: number; radius: number } {
  const w = window.innerWidth;
  const h = window.innerHeight;
  let x = w / 2;
  let y = h / 2;
  const toggle = document.querySelector('[data-theme-toggle]');
  if (toggle) {
    const r = toggle.getBoundingClientRect();
    x = r.left + r.width / 2;
    y = r.top + r.height / 2;
  }
  return { x, y, radius: Math.hypot(Math.max(x, w - x), Math.max(y, h - y)) };
}

export function switchTheme(change: () => void): void {
  const root = document.documentElement;
  const doc = document as TransitionDocument;
  if (typeof doc.startViewTransition !== 'function' || prefersReducedMotion()) {
    root.classList.add('theme-fade');
    change();
    setTimeout(() => root.classList.remove('theme-fade'), 450);
    return;
  }
  const { x, y, radius } = revealCircle();
  root.classList.add('theme-switching');
  let transition: ViewTransition;
  try {
    transition = doc.startViewTransition.call(document, change);
  } catch {
    change();
    root.classList.remove('theme-switching');
    return;
  }
  transition.ready
    .then(() => {
      root.animate(
        { clipPath: [`circle(0px at ${x}px ${y}px)`, `circle(${radius}px at ${x}px ${y}px)`] },
        { duration: 550, easing: 'ease-in-out', pseudoElement: '::view-transition-new(root)' },
      );
    })
    .catch(() => {});
  transition.finished
    .catch(() => {})
    .then(() => root.classList.remove('theme-switching'));
}

export function useTheme(): [Theme, () => void] {
  const [theme, setTheme] = useState<Theme>(readTheme);
  useEffect(() => {
    try {
      window.localStorage.setItem(THEME_KEY, theme);
    } catch {
      // The theme still changes on the page.
    }
  }, [theme]);
  const toggle = useCallback(() => {
    const next: Theme = document.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
    switchTheme(() => {
      applyTheme(next);
      setTheme(next);
    });
  }, []);
  return [theme, toggle];
}
