// Long tables render only the rows in view (and a margin), with spacer rows standing in for the rest,
// so that a keystroke in search never re-renders thousands of rows.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useState } from 'preact/hooks';

export const ROW_HEIGHT = 36;

export interface RowWindow {
  start: number;
  end: number;
  before: number;
  after: number;
}

/**
 * Lists up to `whole` rows are rendered whole; longer ones only around the view of `scroller` (the
 * element that scrolls; give it through a state-setting ref, so that the window follows it when
 * it appears).
 */
export function useRowWindow(scroller: HTMLElement | null, count: number, {
  rowHeight = ROW_HEIGHT, overscan = 12, whole = 120,
}: { rowHeight?: number; overscan?: number; whole?: number } = {}): RowWindow {
  const [view, setView] = useState({ top: 0, height: 0 });
  useLayoutEffect(() => {
    const el = scroller;
    if (!el) return;
    const update = () =>
      setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
    update();
    el.addEventListener('scroll', update, { passive: true });
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(update);
    observer?.observe(el);
    return () => {
      el.removeEventListener('scroll', update);
      observer?.disconnect();
    };
  }, [scroller]);

  if (count <= whole) return { start: 0, end: count, before: 0, after: 0 };
  // Before the first layout the window is one tall screen.
  const height = view.height > 0 ? view.height : 1200;
  const start = Math.min(count, Math.max(0, Math.floor(view.top / rowHeight) - overscan));
  const end = Math.min(count, Math.ceil((view.top + height) / rowHeight) + overscan);
  return { start, end: Math.max(start, end), before: start * rowHeight, after: (count - Math.max(start, end)) * rowHeight };
}

/** A row of the given height that stands in for rows not rendered. */
export function SpacerRow({ height, columns }: { height: number; columns: number }) {
  if (height <= 0) return null;
  return (
    <tr class="spacer static" aria-hidden="true">
      <td colSpan={columns} style={{ height: `${height}px` }} />
    </tr>
  );
}

export interface TableColumn {
  label: string;
  width?: string;
  class?: string;
}

/**
 * A table of the rows of `window` (its children), with spacer rows for the rest. `scrollerRef`
 * takes the element that scrolls, for useRowWindow.
 */
export function WindowedTable({ columns, window, scrollerRef, tableClass, children }: {
  columns: TableColumn[];
  window: RowWindow;
  scrollerRef: (el: HTMLDivElement | null) => void;
  /** A further class of the table, for the rules that let its columns give way. */
  tableClass?: string;
  children: ComponentChildren;
}) {
  return (
    <div class="table-wrap" ref={scrollerRef}>
      <table class={tableClass ? `table ${tableClass}` : 'table'}>
        <thead>
          <tr>
            {columns.map((c) => (
              <th key={c.label} class={c.class} style={c.width ? { width: c.width } : undefined}>{c.label}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          <SpacerRow height={window.before} columns={columns.length} />
          {children}
          <SpacerRow height={window.after} columns={columns.length} />
        </tbody>
      </table>
    </div>
  );
}
