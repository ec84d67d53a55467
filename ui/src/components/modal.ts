// Dialogs and overlays that hold the keyboard while open: the focus moves in on opening, Tab and
// Shift+Tab go round inside, Escape closes the top one only, and closing hands the focus back.
import type { RefObject } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

// Open modals, innermost last. Page-wide keys (a view's "/", the waterfall's keys) stay quiet
// while any is open.
const open: symbol[] = [];

export function modalOpen(): boolean {
  return open.length > 0;
}

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)];
}

/**
 * Whether a key press is Tab (Shift+Tab included). WebKitGTK on X reports Shift+Tab (the key
 * ISO_Left_Tab) with the key "Unidentified"; its code ("Tab") and keyCode (9) still say Tab.
 * A key that names anything else is that key, whatever the code, as a remapped layout gives it.
 */
export function isTabKey(e: Pick<KeyboardEvent, 'key' | 'code' | 'keyCode'>): boolean {
  if (e.key === 'Tab') return true;
  return (e.key === 'Unidentified' || e.key === '') && (e.code === 'Tab' || e.keyCode === 9);
}

/** Keeps a Tab press inside `root`: past the last element it wraps to the first, and back. */
function keepTabInside(e: KeyboardEvent, root: HTMLElement) {
  const items = focusableIn(root);
  const active = document.activeElement as HTMLElement | null;
  const inside = !!active && root.contains(active);
  if (items.length === 0) {
    e.preventDefault();
    root.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  if (!inside || active === root) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  } else if (e.shiftKey && active === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && active === last) {
    e.preventDefault();
    first.focus();
  }
}

/**
 * Makes `ref` (the dialog element, with tabIndex -1 so that it can hold the focus itself) modal
 * while the component is mounted. `initialFocus` picks the element focused on opening; without
 * one, or when it gives nothing, the first focusable element, else the dialog itself.
 */
export function useModal(
  ref: RefObject<HTMLElement>,
  onClose: () => void,
  initialFocus?: () => HTMLElement | null | undefined,
): void {
  const close = useRef(onClose);
  close.current = onClose;
  useLayoutEffect(() => {
    const id = Symbol('modal');
    open.push(id);
    const opener = document.activeElement as HTMLElement | null;
    const root = ref.current;
    if (root) (initialFocus?.() ?? focusableIn(root)[0] ?? root).focus();

    // On the capture path, so that the modal sees the key before anything below it does.
    const onKey = (e: KeyboardEvent) => {
      if (open[open.length - 1] !== id || !ref.current) return;
      if (e.key === 'Escape') {
        // Escape is the modal's alone. The page may render in between two listeners of one key
        // press and unmount the modal, so the keys below it would take this press as theirs.
        e.preventDefault();
        e.stopPropagation();
        close.current();
      } else if (isTabKey(e)) {
        keepTabInside(e, ref.current);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      open.splice(open.indexOf(id), 1);
      if (opener && opener !== document.body && opener.isConnected) opener.focus();
    };
  }, []);
}
