import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CommandPalette } from '../src/palette/CommandPalette';
import { COMMANDS, paletteRows } from '../src/palette/commands';
import { ShortcutsDialog } from '../src/palette/ShortcutsDialog';
import { deferred } from './deferred';
import { fail, ok, type Call } from './fake-ipc';
import { backend, resource, secret, store } from './view-fixtures';

const STORES = [store('kv-prod')];

afterEach(() => {
  cleanup();
  delete window.webkit;
  vi.useRealTimers();
});

describe('paletteRows', () => {
  it('lists resources, then secrets, then the commands that hold the query', () => {
    const rows = paletteRows('cost', [resource('cost-export', { group: null, nativeType: 'AWS::S3::Bucket' })], [secret('kv-prod', 'cost-key'), secret('kv-x', 'cost-2')], STORES);
    expect(rows.map((r) => [r.title, r.meta])).toEqual([
      ['cost-export', 'S3::Bucket · '], ['cost-key', 'kv-prod'], ['cost-2', ''], ['Go to Cost', ''],
    ]);
    expect(rows[0].target).toEqual({ kind: 'resource', id: rows[0].target.kind === 'resource' ? rows[0].target.id : '', name: 'cost-export' });
    expect(rows[1].target).toEqual({ kind: 'secret', storeId: 'kv-prod', name: 'cost-key' });
  });

  it.each([
    // Every title holds one space, none holds two.
    ['', 8], [' ', 8], ['  ', 0], ['GO TO', 6], ['theme', 1], ['compare', 1], ['xyz', 0],
  ])('%j keeps %s commands', (q, n) => expect(paletteRows(q, [], [], []).length).toBe(n));

  it('has the eight commands in order', () => {
    expect(COMMANDS.map((c) => c.key)).toEqual(['v-res', 'v-kv', 'v-cmp', 'v-logs', 'v-traces', 'v-cost', 'v-act', 'a-theme']);
  });
});

describe('CommandPalette', () => {
  const searchCalls = (calls: Call[]) => calls.filter((c) => c.cmd.startsWith('search_'));

  it('asks both searches 80 ms after the last key, picks with the arrows and opens with Enter', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const calls = backend({
      search_resources: () => ok([resource('web-app'), resource('web-api')]),
      search_secrets: () => ok([secret('kv-prod', 'web-key')]),
    });
    const onOpen = vi.fn();
    const onClose = vi.fn();
    const { container, getByPlaceholderText } = render(<CommandPalette stores={STORES} onClose={onClose} onOpen={onOpen} />);
    const input = getByPlaceholderText('Search resources and secrets');
    expect(document.activeElement).toBe(input);
    expect(container.querySelectorAll('li')).toHaveLength(8);
    fireEvent.input(input, { target: { value: 'we' } });
    act(() => { vi.advanceTimersByTime(60); });
    fireEvent.input(input, { target: { value: 'web' } });
    act(() => { vi.advanceTimersByTime(79); });
    expect(searchCalls(calls)).toEqual([]);
    await act(async () => { vi.advanceTimersByTime(1); });
    expect(searchCalls(calls).map((c) => c.args)).toEqual([
      { query: { text: 'web', accountIds: [], categories: [], limit: 8 } },
      { query: { text: 'web', storeIds: [], status: 'all', days: 30, now: 0, limit: 8 } },
    ]);
    await waitFor(() => expect(container.querySelectorAll('li')).toHaveLength(3));
    expect(container.querySelector('li.on')!.textContent).toContain('web-app');
    expect(container.querySelector('li mark')!.textContent).toBe('web');
    fireEvent.keyDown(input, { key: 'ArrowUp' });
    expect(container.querySelector('li.on')!.textContent).toContain('web-app');
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    expect(container.querySelector('li.on')!.textContent).toContain('web-key');
    expect(container.querySelector('li.on .meta')!.textContent).toBe('kv-prod');
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(onOpen).toHaveBeenCalledWith({ kind: 'secret', storeId: 'kv-prod', name: 'web-key' });
    fireEvent.keyDown(input, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('a query of a space runs no search, lists every command and says nothing was found', async () => {
    const calls = backend({});
    const { container, findByText, getByPlaceholderText } = render(<CommandPalette stores={[]} onClose={() => {}} onOpen={() => {}} />);
    fireEvent.input(getByPlaceholderText('Search resources and secrets'), { target: { value: ' ' } });
    expect(await findByText('No matches in synced data')).toBeTruthy();
    expect(container.querySelectorAll('li')).toHaveLength(8);
    expect(searchCalls(calls)).toEqual([]);
  });

  it('failed searches show as no results; hovering and clicking open a command', async () => {
    backend({ search_resources: () => fail('boom'), search_secrets: () => fail({ kind: 'cache', message: 'x' }) });
    const onOpen = vi.fn();
    const { container, findByText, getByPlaceholderText } = render(<CommandPalette stores={[]} onClose={() => {}} onOpen={onOpen} />);
    fireEvent.input(getByPlaceholderText('Search resources and secrets'), { target: { value: 'theme' } });
    expect(await findByText('No matches in synced data')).toBeTruthy();
    await waitFor(() => expect(container.querySelectorAll('li')).toHaveLength(1));
    fireEvent.mouseEnter(container.querySelector('li')!);
    fireEvent.click(container.querySelector('li')!);
    expect(onOpen).toHaveBeenCalledWith({ kind: 'theme' });
  });
});

describe('CommandPalette answers', () => {
  it('says nothing matched only once both searches have answered', async () => {
    const resources = deferred();
    const secrets = deferred();
    backend({ search_resources: () => resources.promise, search_secrets: () => secrets.promise });
    const { container, getByPlaceholderText, queryByText, findByText } = render(<CommandPalette stores={[]} onClose={() => {}} onOpen={() => {}} />);
    fireEvent.input(getByPlaceholderText('Search resources and secrets'), { target: { value: 'nothing-here' } });
    await waitFor(() => expect(container.querySelectorAll('li')).toHaveLength(0));
    await act(async () => { resources.resolve(ok([])); });
    expect(queryByText('No matches in synced data')).toBeNull();
    await act(async () => { secrets.resolve(ok([])); });
    expect(await findByText('No matches in synced data')).toBeTruthy();
  });
});

describe('overlays hold the keyboard', () => {
  function withOpener(overlay: (close: () => void) => preact.JSX.Element) {
    const onClose = vi.fn();
    const opener = document.createElement('button');
    document.body.append(opener);
    opener.focus();
    const utils = render(overlay(onClose));
    return { ...utils, onClose, opener };
  }

  it.each([
    ['the palette', (close: () => void) => <CommandPalette stores={[]} onClose={close} onOpen={() => {}} />, 'input'],
    ['the shortcuts overlay', (close: () => void) => <ShortcutsDialog onClose={close} />, 'button'],
  ])('%s takes the focus, keeps Tab inside, closes on Escape and gives the focus back', (_, overlay, first) => {
    backend({ search_resources: () => ok([]), search_secrets: () => ok([]) });
    const { container, onClose, opener, unmount } = withOpener(overlay);
    const box = container.querySelector<HTMLElement>('[role=dialog]')!;
    expect(document.activeElement!.tagName.toLowerCase()).toBe(first);
    expect(box.contains(document.activeElement)).toBe(true);
    for (const shiftKey of [false, true, true, false, false]) {
      fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey });
      expect(box.contains(document.activeElement)).toBe(true);
    }
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
    unmount();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });

  it.each([
    ['the palette', (close: () => void) => <CommandPalette stores={[]} onClose={close} onOpen={() => {}} />],
    ['the shortcuts overlay', (close: () => void) => <ShortcutsDialog onClose={close} />],
  ])('%s wraps Shift+Tab with the key unidentified, as WebKitGTK reports it under Xvfb', (_, overlay) => {
    backend({ search_resources: () => ok([]), search_secrets: () => ok([]) });
    const { container, opener } = withOpener(overlay);
    const box = container.querySelector<HTMLElement>('[role=dialog]')!;
    const items = [...box.querySelectorAll<HTMLElement>('input, button')];
    items[0].focus();
    const shiftTab = { key: 'Unidentified', code: 'Tab', keyCode: 9, shiftKey: true };
    expect(fireEvent.keyDown(items[0], shiftTab)).toBe(false);
    expect(document.activeElement).toBe(items[items.length - 1]);
    expect(fireEvent.keyDown(document.activeElement!, { ...shiftTab, shiftKey: false })).toBe(false);
    expect(document.activeElement).toBe(items[0]);
    opener.remove();
  });

  it('of two overlays, Escape closes the one on top, and nothing below sees that Escape', () => {
    const closedShortcuts = vi.fn();
    const closedPalette = vi.fn();
    const below = vi.fn();
    window.addEventListener('keydown', below);
    backend({});
    const { rerender } = render(<ShortcutsDialog onClose={closedShortcuts} />);
    rerender(<><ShortcutsDialog onClose={closedShortcuts} /><CommandPalette stores={[]} onClose={closedPalette} onOpen={() => {}} /></>);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect([closedPalette.mock.calls.length, closedShortcuts.mock.calls.length]).toEqual([1, 0]);
    rerender(<ShortcutsDialog onClose={closedShortcuts} />);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(closedShortcuts).toHaveBeenCalledTimes(1);
    window.removeEventListener('keydown', below);
    expect(below).not.toHaveBeenCalled();
  });
});

describe('ShortcutsDialog', () => {
  it('lists the groups and closes on Escape, "?" and the backdrop', () => {
    const onClose = vi.fn();
    const { container } = render(<ShortcutsDialog onClose={onClose} />);
    expect([...container.querySelectorAll('.section-label')].map((h) => h.textContent)).toEqual(['Everywhere', 'Logs', 'Traces']);
    const first = container.querySelector('.shortcut-row')!;
    expect([...first.querySelectorAll('.kbd')].map((k) => k.textContent)).toEqual(['Ctrl', 'K']);
    expect(container.querySelectorAll('.shortcut-row')).toHaveLength(12);
    fireEvent.keyDown(window, { key: '?' });
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.mouseDown(container.querySelector('.dialog')!);
    fireEvent.mouseDown(container.querySelector('.overlay')!);
    expect(onClose).toHaveBeenCalledTimes(3);
  });
});
