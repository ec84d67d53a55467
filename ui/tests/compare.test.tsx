import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { CompareView } from '../src/views/compare/CompareView';
import { deferred } from './deferred';
import { fail, ok } from './fake-ipc';
import { backend, store } from './view-fixtures';

const STORES = [store('kv-dev', { provider: 'azure' }), store('never-synced', { syncedAt: null }), store('sm-prod', { provider: 'aws' })];
const DIFF = { onlyLeft: ['a-only'], onlyRight: ['b-only', 'c-only'], changed: [], same: 7 };

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  delete window.webkit;
});

const selects = (c: Element) => [...c.querySelectorAll<HTMLSelectElement>('select')];
const pick = (el: HTMLSelectElement, value: string) => fireEvent.change(el, { target: { value } });
const compareButton = (c: Element) => [...c.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === 'Compare')!;

describe('CompareView', () => {
  it('offers the synced stores, compares two different ones and shows the three columns', async () => {
    const calls = backend({ diff_stores: () => ok(DIFF) });
    const { container } = render(<CompareView stores={STORES} />);
    expect(calls).toEqual([]);
    const [left, right] = selects(container);
    expect([...left.options].map((o) => o.textContent)).toEqual(['Pick a store', 'kv-dev', 'sm-prod']);
    expect(compareButton(container).disabled).toBe(true);
    pick(left, 'kv-dev');
    pick(right, 'kv-dev');
    expect(compareButton(container).disabled).toBe(true);
    pick(right, 'sm-prod');
    expect(JSON.parse(localStorage.getItem('cmpRight')!)).toBe('sm-prod');
    fireEvent.click(compareButton(container));
    await waitFor(() => expect(container.querySelectorAll('.diff-col')).toHaveLength(3));
    expect(calls.map((c) => c.args)).toEqual([{ left: 'kv-dev', right: 'sm-prod' }]);
    const columns = [...container.querySelectorAll('.diff-col')].map((col) => [
      col.querySelector('.diff-head .ellipsis')!.textContent,
      col.querySelector('.diff-head .meta')!.textContent,
      [...col.querySelectorAll('li, .note')].map((e) => e.textContent),
    ]);
    expect(columns).toEqual([
      ['Only in kv-dev', '1', ['a-only']],
      ['Only in sm-prod', '2', ['b-only', 'c-only']],
      ['Different status, type or expiry', '0', ['None']],
    ]);
    expect(container.querySelector('.diff + .note')!.textContent).toBe('7 identical by metadata');
  });

  it('Swap exchanges the sides and drops the result; a failure keeps the result shown', async () => {
    localStorage.setItem('cmpLeft', '"kv-dev"');
    localStorage.setItem('cmpRight', '"sm-prod"');
    let broken = false;
    const calls = backend({
      diff_stores: (c) => (broken ? fail({ kind: 'cache', message: 'cache error: busy' }) : ok(c.args.left === 'kv-dev' ? DIFF : { ...DIFF, onlyLeft: DIFF.onlyRight, onlyRight: DIFF.onlyLeft })),
    });
    const { container, getByText, findByRole } = render(<CompareView stores={STORES} />);
    fireEvent.click(compareButton(container));
    await waitFor(() => expect(container.querySelector('.diff')).not.toBeNull());
    fireEvent.click(getByText('Swap'));
    expect(container.querySelector('.diff')).toBeNull();
    expect(selects(container).map((s) => s.value)).toEqual(['sm-prod', 'kv-dev']);
    fireEvent.click(compareButton(container));
    await waitFor(() => expect(container.querySelector('.diff-col li')?.textContent).toBe('b-only'));
    expect(container.querySelector('.diff-head .ellipsis')!.textContent).toBe('Only in sm-prod');
    broken = true;
    fireEvent.click(compareButton(container));
    expect((await findByRole('alert')).textContent).toBe('cache error: busy');
    expect(container.querySelector('.diff')).not.toBeNull();
    expect(calls).toHaveLength(3);
  });

  it('drops an answer that arrives after the pickers changed, and of two comparisons shows only the latest', async () => {
    localStorage.setItem('cmpLeft', '"kv-dev"');
    localStorage.setItem('cmpRight', '"sm-prod"');
    const answers: ReturnType<typeof deferred>[] = [];
    backend({ diff_stores: () => { const d = deferred(); answers.push(d); return d.promise; } });
    const { container, getByText } = render(<CompareView stores={STORES} />);
    fireEvent.click(compareButton(container));
    fireEvent.click(getByText('Swap'));
    await act(async () => { answers[0].resolve(ok(DIFF)); await new Promise((r) => setTimeout(r, 20)); });
    expect(container.querySelector('.diff')).toBeNull();

    fireEvent.click(compareButton(container));
    pick(selects(container)[1], 'kv-dev');
    pick(selects(container)[1], 'kv-dev');
    await act(async () => { answers[1].resolve(fail({ kind: 'cache', message: 'cache error: busy' })); await new Promise((r) => setTimeout(r, 20)); });
    expect(container.querySelector('[role=alert]')).toBeNull();

    pick(selects(container)[0], 'sm-prod');
    fireEvent.click(compareButton(container));
    fireEvent.click(compareButton(container));
    await act(async () => { answers[3].resolve(ok({ ...DIFF, onlyLeft: ['second'] })); });
    await act(async () => { answers[2].resolve(ok({ ...DIFF, onlyLeft: ['first'] })); });
    await waitFor(() => expect(container.querySelector('.diff-col li')?.textContent).toBe('second'));
    await act(async () => { await new Promise((r) => setTimeout(r, 20)); });
    expect(container.querySelector('.diff-col li')!.textContent).toBe('second');
  });

  it('a stored pick that no longer names a synced store still counts, and fewer than two synced stores say so', async () => {
    localStorage.setItem('cmpLeft', '"gone"');
    localStorage.setItem('cmpRight', '"kv-dev"');
    const calls = backend({ diff_stores: () => ok({ onlyLeft: [], onlyRight: ['x'], changed: [], same: 0 }) });
    const { container, getByText } = render(<CompareView stores={[STORES[0]]} />);
    expect(getByText('Sync at least two stores first')).toBeTruthy();
    expect(selects(container)[0].value).toBe('gone');
    expect(compareButton(container).disabled).toBe(false);
    fireEvent.click(compareButton(container));
    await waitFor(() => expect(container.querySelector('.diff')).not.toBeNull());
    expect(calls[0].args).toEqual({ left: 'gone', right: 'kv-dev' });
    // The unknown store has no name.
    expect(container.querySelector('.diff-head .ellipsis')!.textContent).toBe('Only in ');
  });
});
