import { describe, expect, it } from 'vitest';
import { canRun, countValid, initialCount, runLabel } from '../src/views/resources/actionRules';
import { shownCount } from '../src/views/resources/categories';
import { clusterLink, consoleLinkLabel, consoleUrl, owningAccount } from '../src/views/resources/links';
import { resource, spec } from './view-fixtures';

describe('console links', () => {
  it.each([
    ['an AWS ARN, encoded as one component', { provider: 'aws' as const, id: 'arn:aws:lambda:eu-west-1:1:function:a b/c' },
      'https://console.aws.amazon.com/go/view?arn=arn%3Aaws%3Alambda%3Aeu-west-1%3A1%3Afunction%3Aa%20b%2Fc'],
    ['an AWS id that is no ARN', { provider: 'aws' as const, id: 'i-0abc' },
      'https://console.aws.amazon.com/resource-groups/resource-explorer'],
    ['an Azure id, ending the portal link', { provider: 'azure' as const, id: '/subscriptions/s/resourceGroups/g/providers/Microsoft.Web/sites/web-app' },
      'https://portal.azure.com/#@/resource/subscriptions/s/resourceGroups/g/providers/Microsoft.Web/sites/web-app'],
    ['an Azure id with characters that would change the link', { provider: 'azure' as const, id: '/subscriptions/s/x?y#z/a b' },
      'https://portal.azure.com/#@/resource/subscriptions/s/x%3Fy%23z/a%20b'],
  ])('%s', (_, r, want) => expect(consoleUrl(r)).toBe(want));

  it('labels the link by provider', () => {
    expect(consoleLinkLabel({ provider: 'aws' })).toBe('Open in AWS console');
    expect(consoleLinkLabel({ provider: 'azure' })).toBe('Open in portal');
  });

  it('an AKS cluster with nothing optional has the five fixed parameters, group empty', () => {
    const aks = resource('aks-1', { id: '/subscriptions/s/rg/x/aks-1', accountId: 's', group: null, region: null, raw: { properties: {} } });
    expect(clusterLink(aks)).toBe('pellori://cluster?provider=azure&id=%2Fsubscriptions%2Fs%2Frg%2Fx%2Faks-1&subscription=s&group=&name=aks-1');
  });

  it('an AKS cluster with region, FQDNs and Entra adds them, lower-cased and form-encoded', () => {
    const aks = resource('aks 1', {
      id: 'id&x=1', accountId: 's', group: 'g', region: 'westeurope',
      raw: { properties: { fqdn: 'AKS-1.HCP.example', privateFQDN: 'Private.example', aadProfile: { managed: true } } },
    });
    const q = new URLSearchParams(clusterLink(aks).split('?')[1]);
    expect([...q.keys()]).toEqual(['provider', 'id', 'subscription', 'group', 'name', 'location', 'fqdn', 'privateFqdn', 'entra']);
    expect(q.get('id')).toBe('id&x=1');
    expect(q.get('name')).toBe('aks 1');
    expect(q.get('fqdn')).toBe('aks-1.hcp.example');
    expect(q.get('privateFqdn')).toBe('private.example');
    expect(q.get('entra')).toBe('1');
  });

  it('reads the owning account of AWS resources only, and only as text', () => {
    expect(owningAccount(resource('a', { provider: 'aws', raw: { owningAccountId: '123' } }))).toBe('123');
    expect(owningAccount(resource('a', { provider: 'aws', raw: { owningAccountId: 123 } }))).toBeNull();
    expect(owningAccount(resource('a', { provider: 'azure', raw: { owningAccountId: '123' } }))).toBeNull();
  });
});

describe('action rules', () => {
  const scale = spec('scale', { title: 'Scale', count: { label: 'Instances', min: 1, max: 10, current: 2 } });
  const base = { typed: '', resourceName: 'web-app', busy: false, done: false };

  it.each([
    [2, false, 'Scale to 2'],
    [3, true, 'Scale to 3'],
    [10, true, 'Scale to 10'],
    [1, true, 'Scale to 1'],
    [0, false, 'Scale to …'],
    [11, false, 'Scale to …'],
    [2.5, false, 'Scale to …'],
    [NaN, false, 'Scale to …'],
  ])('scale from 2 to %s: runnable %s, labelled %j', (count, runnable, label) => {
    expect(canRun(scale, { ...base, count })).toBe(runnable);
    expect(runLabel(scale, count)).toBe(label);
  });

  it('starts the count at the current one, else the minimum', () => {
    expect(initialCount(scale)).toBe(2);
    expect(initialCount(spec('scale', { count: { label: 'n', min: 3, max: 5, current: null } }))).toBe(3);
    expect(initialCount(spec('restart'))).toBe(1);
    expect(countValid(spec('restart'), NaN)).toBe(true);
  });

  it.each([
    ['', false], ['web-ap', false], ['Web-App', false], ['web-app ', false], ['web-app', true],
  ])('a disruptive action with %j typed runs: %s', (typed, want) => {
    expect(canRun(spec('stop', { risk: 'disruptive' }), { ...base, typed, count: 1 })).toBe(want);
  });

  it('never runs while busy or once an outcome is in', () => {
    expect(canRun(spec('restart'), { ...base, count: 1, busy: true })).toBe(false);
    expect(canRun(spec('restart'), { ...base, count: 1, done: true })).toBe(false);
  });

  it('names the run button by risk, then count, then title', () => {
    expect(runLabel(spec('connection-string', { risk: 'reveal', title: 'Connection string' }), 1)).toBe('Fetch');
    expect(runLabel(spec('restart'), 1)).toBe('Restart');
  });

  it.each([[0, '0 shown'], [499, '499 shown'], [500, '500+ shown'], [501, '500+ shown']])('%s rows read %j', (n, want) =>
    expect(shownCount(n)).toBe(want));
});
