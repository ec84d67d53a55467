import { describe, expect, it } from 'vitest';
import { clampSidebarWidth, initialSidebarWidth } from '../src/shell/sidebarWidth';

describe('sidebar width', () => {
  it.each([
    [null, 248], ['', 248], ['abc', 248], ['0', 248], ['-5', 248], ['Infinity', 248],
    ['1000', 420], ['150', 200], ['300', 300], ['250.5', 250.5],
  ])('stored %j starts at %s', (stored, want) => expect(initialSidebarWidth(stored)).toBe(want));

  it.each([
    [500, 1280, 420],
    [500, 1000, 280],
    [300, 910, 200],
    [100, 1600, 200],
    [300.4, 1600, 300],
    [300.5, 1600, 301],
  ])('a drag to %s in a window %s wide gives %s', (w, win, want) => expect(clampSidebarWidth(w, win)).toBe(want));
});
