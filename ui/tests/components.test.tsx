import { fireEvent, render } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { EmptyState } from '../src/components/EmptyState';
import { ErrorLine } from '../src/components/ErrorLine';
import { Highlight, highlightRuns } from '../src/components/Highlight';
import { Kbd } from '../src/components/Kbd';
import { Segmented } from '../src/components/Segmented';

const marked = (text: string, query: string) =>
  highlightRuns(text, query).map((r) => (r.hit ? `[${r.text}]` : r.text)).join('');

describe('Highlight', () => {
  it.each([
    ['web-app-prod', 'app PROD', 'web-[app]-[prod]'],
    ['aaaa', 'aa', '[aaaa]'],
    ['aaa', 'aa', '[aa]a'],
    ['web-app-prod', '   ', 'web-app-prod'],
    ['Key-Vault', 'vault key', '[Key]-[Vault]'],
    ['abcdef', 'bcd cde', 'a[bcde]f'],
    ['abc', 'x', 'abc'],
    ['İstanbul-web', 'web', 'İstanbul-[web]'],
  ])('%j with %j marks %j', (text, query, want) => expect(marked(text, query)).toBe(want));

  it('renders marks as elements and never as markup', () => {
    const { container } = render(<Highlight text={'<b>x</b> app'} query="app" />);
    expect(container.querySelectorAll('mark')).toHaveLength(1);
    expect(container.querySelector('mark')!.textContent).toBe('app');
    expect(container.querySelector('b')).toBeNull();
    expect(container.textContent).toBe('<b>x</b> app');
  });
});

describe('small components', () => {
  it('Kbd is a kbd key cap', () => {
    const { container } = render(<Kbd>K</Kbd>);
    expect(container.innerHTML).toBe('<kbd class="kbd">K</kbd>');
  });

  it('Segmented marks the current option and reports clicks', () => {
    const onChange = vi.fn();
    const { getAllByRole, getByRole } = render(
      <Segmented value="b" options={[{ value: 'a', label: 'All' }, { value: 'b', label: 'Expiring' }]} onChange={onChange} />,
    );
    expect(getByRole('tablist').className).toBe('segmented');
    const tabs = getAllByRole('tab');
    expect(tabs.map((t) => [t.textContent, t.getAttribute('aria-selected'), t.className])).toEqual([
      ['All', 'false', ''],
      ['Expiring', 'true', 'on'],
    ]);
    fireEvent.click(tabs[0]);
    expect(onChange).toHaveBeenCalledWith('a');
  });

  it('EmptyState shows the body only when given', () => {
    const { container, rerender } = render(<EmptyState title="No secrets" />);
    expect(container.querySelector('.empty-title')!.textContent).toBe('No secrets');
    expect(container.querySelector('.empty-body')).toBeNull();
    rerender(<EmptyState title="No secrets" body="Sync a store" />);
    expect(container.querySelector('.empty-body')!.textContent).toBe('Sync a store');
  });

  it.each([[''], [null], [undefined]])('ErrorLine renders nothing for %j', (text) => {
    const { container } = render(<ErrorLine text={text} />);
    expect(container.innerHTML).toBe('');
  });

  it('ErrorLine keeps both lines of a two-line text in one alert', () => {
    const { getByRole } = render(<ErrorLine text={'first\nsecond'} />);
    const p = getByRole('alert');
    expect(p.className).toBe('error-line');
    expect(p.textContent).toBe('first\nsecond');
  });
});
