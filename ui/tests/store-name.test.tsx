import { render } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { StoreName } from '../src/components/StoreName';
import { shortStoreName, splitStoreName } from '../src/components/storeName';

describe('splitStoreName', () => {
  it.each([
    ['dev-sso · Parameters · eu-west-1', { account: 'dev-sso', kind: 'Parameters', region: 'eu-west-1' }],
    ['dev-sso · Secrets · ap-southeast-2', { account: 'dev-sso', kind: 'Secrets', region: 'ap-southeast-2' }],
    ['kv-app-prod', { account: 'kv-app-prod', kind: '', region: '' }],
    ['', { account: '', kind: '', region: '' }],
    ['ops · us-east-1', { account: 'ops', kind: '', region: 'us-east-1' }],
    // Only the first and the last part are set apart; whatever lies between is the kind.
    ['a · b · c · d', { account: 'a', kind: 'b · c', region: 'd' }],
    // A dot without the spaces around it is part of a name.
    ['team·vault', { account: 'team·vault', kind: '', region: '' }],
  ])('%j', (name, want) => expect(splitStoreName(name)).toEqual(want));
});

describe('shortStoreName', () => {
  it.each([
    ['a name that fits stays', 'dev-sso · Parameters · eu-west-1', 40, 'dev-sso · Parameters · eu-west-1'],
    ['exactly the room stays', 'dev-sso · Parameters · eu-west-1', 32, 'dev-sso · Parameters · eu-west-1'],
    ['the account is cut first', 'platform-sandbox · Parameters · ap-southeast-2', 40, 'platform-… · Parameters · ap-southeast-2'],
    ['then the kind, down to four characters', 'platform-sandbox · Parameters · ap-southeast-2', 30, 'pla… · Param… · ap-southeast-2'],
    ['the region is never cut', 'platform-sandbox · Parameters · ap-southeast-2', 10, 'pla… · Par… · ap-southeast-2'],
    ['two parts: only the account gives way', 'platform-sandbox · us-east-1', 20, 'platfor… · us-east-1'],
    ['a name of one part is cut at its end', 'kv-platform-engineering-sandbox', 12, 'kv-platform…'],
  ])('%s', (_, name, max, want) => {
    const got = shortStoreName(name, max);
    expect(got).toBe(want);
    expect(got.endsWith(splitStoreName(name).region)).toBe(true);
  });
});

describe('StoreName', () => {
  it.each([
    ['line' as const],
    ['lines' as const],
  ])('%s: keeps the whole name as its text and tooltip, with the parts apart', (layout) => {
    const { container } = render(<StoreName name="dev-sso · Parameters · us-east-1" layout={layout} />);
    const el = container.firstElementChild as HTMLElement;
    expect(el.textContent).toBe('dev-sso · Parameters · us-east-1');
    expect(el.title).toBe('dev-sso · Parameters · us-east-1');
    expect(el.querySelector('.store-account')?.textContent).toBe('dev-sso');
  });

  it('draws a one-part name as one cut line, and leaves the tooltip to its row when told', () => {
    const { container } = render(<StoreName name="kv-app-prod" layout="lines" tooltip={false} />);
    const el = container.firstElementChild as HTMLElement;
    expect(el.textContent).toBe('kv-app-prod');
    expect(el.hasAttribute('title')).toBe(false);
    expect(el.querySelector('.store-account')).toBeNull();
    expect(el.classList.contains('ellipsis')).toBe(false); // headings find their title by that class
  });
});

describe('StoreName wrap', () => {
  it('keeps the whole name, with the kind and the region each kept from breaking', () => {
    const { container } = render(<StoreName name="dev-sso · Parameters · ap-southeast-2" layout="wrap" />);
    const el = container.firstElementChild as HTMLElement;
    expect(el.textContent).toBe('dev-sso · Parameters · ap-southeast-2');
    expect([...el.children].map((c) => [c.className, c.textContent])).toEqual([['store-kind', 'Parameters'], ['store-region', 'ap-southeast-2']]);
  });
});
