// Compare stores: two stores synced one by one in Secrets, compared by metadata, then swapped.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectEqual, runJourney } from '../lib/session.mjs';
import { setTheme, signIn } from '../lib/views.mjs';

const here = dirname(fileURLToPath(import.meta.url));

const columns = (page) => page.$$eval('.diff-col', (cols) => cols.map((c) => [
  c.querySelector('.diff-head .ellipsis').textContent,
  [...c.querySelectorAll('li, .note')].map((e) => e.textContent),
]));

export default () => runJourney('compare', join(here, '..', 'fixtures', 'views.json'), async ({ page, origin, step, shot }) => {
  await step('before two stores are synced the view says so, and Compare waits for two picks', async () => {
    await signIn(page, origin);
    await page.click('.nav-row:has-text("Compare stores")');
    await page.waitForSelector('.empty-title');
    expectEqual(await page.textContent('.empty-title'), 'Sync at least two stores first', 'empty state');
    expectEqual(await page.$eval('select', (s) => [...s.options].map((e) => e.textContent)), ['Pick a store'], 'no synced stores');
    expectEqual(await page.isDisabled('.compare-bar .btn.primary'), true, 'Compare disabled');
  });

  await step('two stores synced in Secrets appear in both pickers', async () => {
    await page.click('.nav-row:has-text("Secrets")');
    await page.click('[aria-label="Sync kv-dev"]');
    await page.click('[aria-label="Sync kv-prod"]');
    await page.waitForFunction(() => document.querySelectorAll('.vault-row .meta:not(:empty)').length === 2, null, { timeout: 20_000 });
    await page.click('.nav-row:has-text("Compare stores")');
    const [left, right] = await page.$$('select');
    expectEqual(await left.$$eval('option', (o) => o.map((e) => e.textContent)), ['Pick a store', 'kv-dev', 'kv-prod'], 'left picker');
    await left.selectOption({ label: 'kv-dev' });
    await right.selectOption({ label: 'kv-dev' });
    expectEqual(await page.isDisabled('.compare-bar .btn.primary'), true, 'same store on both sides');
    await right.selectOption({ label: 'kv-prod' });
  });

  await step('Compare shows the names on one side only, the changed ones and the identical count', async () => {
    await page.click('.compare-bar .btn.primary');
    await page.waitForSelector('.diff');
    expectEqual(await columns(page), [
      ['Only in kv-dev', ['feature-flags', 'smtp-password']],
      ['Only in kv-prod', ['legacy-token', 'storage-conn']],
      ['Different status, type or expiry', ['db-password']],
    ], 'columns');
    expectEqual(await page.textContent('.diff + .note'), '2 identical by metadata', 'identical');
    await shot('compare-light');
    await setTheme(page, 'dark');
    await shot('compare-dark');
    await setTheme(page, 'light');
  });

  await step('Swap exchanges the pickers and drops the result; Compare gives the mirrored lists', async () => {
    await page.click('.compare-bar .swap-btn');
    expectEqual(await page.$('.diff'), null, 'result dropped');
    expectEqual(await page.$$eval('select', (s) => s.map((e) => e.selectedOptions[0].textContent)), ['kv-prod', 'kv-dev'], 'pickers');
    await page.click('.compare-bar .btn.primary');
    await page.waitForSelector('.diff');
    expectEqual(await columns(page), [
      ['Only in kv-prod', ['legacy-token', 'storage-conn']],
      ['Only in kv-dev', ['feature-flags', 'smtp-password']],
      ['Different status, type or expiry', ['db-password']],
    ], 'mirrored');
  });

  await step('the picks survive a reload', async () => {
    await page.reload();
    await page.waitForSelector('select');
    await page.waitForFunction(() => document.querySelectorAll('select option').length > 2);
    expectEqual(await page.$$eval('select', (s) => s.map((e) => e.value.split('/').pop())), ['kv-prod', 'kv-dev'], 'stored picks');
    expectEqual(await page.$('.diff'), null, 'no result before Compare');
  });
});
