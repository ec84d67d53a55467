// The handle on the sidebar's right edge that sets --sidebar-w.
import { useEffect, useRef } from 'preact/hooks';
import { clampSidebarWidth, initialSidebarWidth, SIDEBAR_DEFAULT, SIDEBAR_KEY } from './sidebarWidth';

function applyWidth(width: number): void {
  document.documentElement.style.setProperty('--sidebar-w', `${width}px`);
}

function storeWidth(width: number | null): void {
  try {
    if (width === null) window.localStorage.removeItem(SIDEBAR_KEY);
    else window.localStorage.setItem(SIDEBAR_KEY, String(width));
  } catch {
    // The width still applies for this page.
  }
}

function storedWidth(): string | null {
  try {
    return window.localStorage.getItem(SIDEBAR_KEY);
  } catch {
    return null;
  }
}

export function SidebarResizer() {
  const width = useRef(SIDEBAR_DEFAULT);
  const cleanup = useRef<() => void>();
  const handleRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    width.current = initialSidebarWidth(storedWidth());
    applyWidth(width.current);
    return () => cleanup.current?.();
  }, []);

  const set = (w: number) => {
    width.current = w;
    applyWidth(w);
  };
  const reset = () => {
    set(SIDEBAR_DEFAULT);
    storeWidth(null);
  };

  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    const handle = handleRef.current;
    if (!handle) return;
    const sidebar = handle.parentElement;
    const startWidth = sidebar ? sidebar.getBoundingClientRect().width : width.current;
    const startX = e.clientX;
    const pointerId = e.pointerId;
    try { handle.setPointerCapture(pointerId); } catch { /* not every pointer can be captured */ }
    document.body.classList.add('resizing-sidebar');
    e.preventDefault();

    const move = (ev: PointerEvent) => set(clampSidebarWidth(startWidth + ev.clientX - startX, window.innerWidth));
    const end = () => {
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', end);
      handle.removeEventListener('pointercancel', end);
      handle.removeEventListener('lostpointercapture', end);
      document.body.classList.remove('resizing-sidebar');
      cleanup.current = undefined;
      storeWidth(width.current);
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', end);
    handle.addEventListener('pointercancel', end);
    handle.addEventListener('lostpointercapture', end);
    cleanup.current = end;
  };

  // Listened to directly: the pointer events' names are the same in every engine.
  useEffect(() => {
    const handle = handleRef.current;
    if (!handle) return;
    handle.addEventListener('pointerdown', onPointerDown);
    return () => handle.removeEventListener('pointerdown', onPointerDown);
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    const step = e.shiftKey ? 48 : 16;
    if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
      e.preventDefault();
      set(clampSidebarWidth(width.current + (e.key === 'ArrowLeft' ? -step : step), window.innerWidth));
      storeWidth(width.current);
    } else if (e.key === 'Home') {
      e.preventDefault();
      reset();
    }
  };

  return (
    <div
      class="sidebar-resizer"
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize sidebar"
      title="Drag to resize · double-click to reset"
      ref={handleRef}
      tabIndex={0}
      onKeyDown={onKeyDown}
      onDblClick={reset}
    />
  );
}
