import { describe, expect, it } from 'vitest';
import { idsForCapability, viewShown } from '../src/shell/capabilities';
import { acct, ACCOUNTS, PROVIDERS } from './shell-fixtures';

describe('views and capabilities', () => {
  const awsOnly = [acct('aws', 'dev')];
  it.each([
    ['no condition', undefined, PROVIDERS, awsOnly, true],
    ['logs with only AWS accounts', 'logs', PROVIDERS, awsOnly, false],
    ['logs before the providers arrive', 'logs', [], awsOnly, true],
    ['logs with an Azure account', 'logs', PROVIDERS, ACCOUNTS, true],
    ['cost with no accounts at all', 'cost', PROVIDERS, [], false],
  ] as const)('%s', (_, cap, providers, accounts, want) =>
    expect(viewShown(cap, [...providers], [...accounts])).toBe(want));

  it('gives the picked ids of the providers that offer a capability, in providers-list order', () => {
    const picked = ['dev', 'sub-b', 'sub-a'];
    expect(idsForCapability('logs', PROVIDERS, ACCOUNTS, picked)).toEqual(['sub-b', 'sub-a']);
    expect(idsForCapability('inventory', PROVIDERS, ACCOUNTS, picked)).toEqual(['sub-b', 'sub-a', 'dev']);
    expect(idsForCapability('logs', [], ACCOUNTS, picked)).toEqual([]);
  });
});
