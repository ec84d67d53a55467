// Secrets: a sync of five stores with at most four in flight, a value revealed and hidden again,
// a copy cleared from the clipboard, versions, and a palette jump into a store that is not picked.
// The page's clock is Playwright's: time runs, and the long waits are jumped over.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectEqual, runJourney } from '../lib/session.mjs';
import { clipboard, FIXTURE_NOW, isoDay, recordCalls, setTheme, shiftTimes, signIn } from '../lib/views.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const MASK = '\u2022'.repeat(16);

export default () => runJourney('secrets', join(here, '..', 'fixtures', 'views.json'), async ({ page, context, origin, step, shot, readFixture, writeFixture }) => {
  // The secrets' dates around the present, so that the back end's expiry windows (on the real
  // clock) and the page's (on Playwright's, started at the real time) agree.
  const delta = Math.floor(Date.now() / 1000) - FIXTURE_NOW;
  writeFixture(shiftTimes(readFixture(), delta));
  await context.addInitScript(recordCalls);
  await page.clock.install();

  await step('the Secrets view lists the synced stores, none synced yet', async () => {
    await signIn(page, origin);
    await page.click('.nav-row:has-text("Secrets")');
    await page.waitForSelector('.vault-row');
    expectEqual(await page.$$eval('.vault-row .vault-pick', (els) => els.map((e) => e.textContent)),
      ['kv-dev', 'kv-prod', 'kv-qa', 'kv-stage', 'kv-test'], 'stores');
    expectEqual(await page.textContent('.vaults-head .meta'), '5/5', 'store count');
    expectEqual(await page.textContent('.empty-title'), 'No secrets synced yet', 'empty state');
    expectEqual(await page.getAttribute('[aria-label="Sync kv-prod"]', 'title'), 'Not synced', 'tooltip');
  });

  await step('Sync all stores runs four at once, the fifth when the first has finished', async () => {
    await page.evaluate(() => { window.__ipcLog.length = 0; });
    await page.click('.vaults > .btn');
    await page.waitForFunction(() => document.querySelector('.vaults > .btn').textContent === 'Syncing 5');
    await page.waitForFunction(() => document.querySelector('.vaults > .btn').textContent === 'Syncing 4');
    await page.waitForFunction(() => document.querySelector('.vaults > .btn').textContent === 'Sync all stores', null, { timeout: 20_000 });
    const log = await page.evaluate(() => window.__ipcLog.filter((e) => e.cmd === 'sync_secrets'));
    let inFlight = 0;
    let most = 0;
    for (const e of log) {
      inFlight += e.phase === 'start' ? 1 : -1;
      most = Math.max(most, inFlight);
    }
    expectEqual(most, 4, 'most syncs at once');
    const starts = log.filter((e) => e.phase === 'start').map((e) => e.store);
    expectEqual(starts, ['kv-dev', 'kv-prod', 'kv-qa', 'kv-stage', 'kv-test'], 'queue order');
    // The two quick stores: the fifth starts only once the first to finish (kv-prod) has ended.
    const fifth = log.findIndex((e) => e.phase === 'start' && e.store === 'kv-test');
    const firstEnd = log.findIndex((e) => e.phase === 'end');
    expectEqual(log[firstEnd].store, 'kv-prod', 'first to finish');
    expectEqual(firstEnd < fifth, true, 'the fifth waited for a free place');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 14);
    expectEqual(await page.textContent('.view-main .view-head .meta'), '14 of 14 secrets', 'count');
    expectEqual(await page.textContent('.vault-row:has-text("kv-prod") .meta'), '5', 'store count after sync');
  });

  await step('picks narrow the search, a search word is highlighted and the filters apply', async () => {
    await page.check('.vault-row:has-text("kv-prod") input');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 5);
    expectEqual(await page.textContent('.vaults-head .meta'), '1/5', 'picked count');
    expectEqual(await page.textContent('.vaults > .btn'), 'Sync picked stores', 'sync button');
    await page.fill('.search input', 'pass');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 1);
    expectEqual(await page.textContent('tbody mark'), 'pass', 'highlight');
    await page.fill('.search input', '');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 5);
    await page.click('.segmented button:has-text("Expired")');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 1);
    expectEqual(await page.textContent('tbody td:first-child'), 'legacy-tokendisabled', 'expired row');
    expectEqual(await page.getAttribute('tbody .expiry', 'class'), 'expiry expired', 'expiry cell');
    await page.click('.segmented button:has-text("All")');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 5);
  });

  await step('Reveal shows the value until 30 s have passed; Hide drops it at once', async () => {
    await page.click('tbody tr:has-text("db-password")');
    await page.waitForSelector('.detail');
    expectEqual(await page.textContent('.secret-box pre'), MASK, 'masked');
    await page.click('.secret-box button:has-text("Reveal")');
    await page.waitForFunction(() => document.querySelector('.secret-box pre').textContent === 'correct-horse-battery-staple');
    await shot('revealed');
    await page.clock.fastForward(29_000);
    expectEqual(await page.textContent('.secret-box pre'), 'correct-horse-battery-staple', 'still shown at 29 s');
    await page.clock.fastForward(1_000);
    await page.waitForFunction((mask) => document.querySelector('.secret-box pre').textContent === mask, MASK);
    await page.click('.secret-box button:has-text("Reveal")');
    await page.waitForSelector('.secret-box button:has-text("Hide")');
    await page.click('.secret-box button:has-text("Hide")');
    expectEqual(await page.textContent('.secret-box pre'), MASK, 'hidden at once');
    // Nothing of the value went to the page's storage.
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    expectEqual(stored.includes('horse'), false, 'value in local storage');
  });

  await step('Copy fetches the value afresh and the clipboard is empty 45 s later, the panel closed or not', async () => {
    const fetchesBefore = await page.evaluate(() => window.__ipcLog.filter((e) => e.cmd === 'secret_value' && e.phase === 'start').length);
    await page.click('.secret-box button:has-text("Copy")');
    await page.waitForSelector('.secret-box button:has-text("Copied")');
    expectEqual(await clipboard(origin), ['correct-horse-battery-staple'], 'copied');
    const fetches = await page.evaluate(() => window.__ipcLog.filter((e) => e.cmd === 'secret_value' && e.phase === 'start').length);
    expectEqual(fetches - fetchesBefore, 1, 'fetched for the copy');
    await page.click('.detail [aria-label="Close"]');
    await page.clock.fastForward(44_000);
    expectEqual(await clipboard(origin), ['correct-horse-battery-staple'], 'not yet cleared');
    await page.clock.fastForward(1_000);
    await page.waitForFunction(async (o) => (await (await fetch(`${o}/harness/clipboard`)).json()).length === 2, origin);
    expectEqual(await clipboard(origin), ['correct-horse-battery-staple', ''], 'cleared');
  });

  await step('versions load on demand, the first labelled current, and copy by version', async () => {
    await page.click('tbody tr:has-text("db-password")');
    await page.click('.detail button:has-text("Load versions")');
    await page.waitForSelector('.versions li');
    expectEqual(await page.$$eval('.versions li', (els) => els.map((li) => [...li.querySelectorAll('span')].map((s) => s.textContent))),
      [['7f3c9a1e', isoDay(FIXTURE_NOW - 3 * 86400 + delta), 'current'], ['0a1b2c3d', isoDay(FIXTURE_NOW - 90 * 86400 + delta), 'disabled']],
      'versions');
    await page.click('.versions li:nth-child(2) [aria-label="Copy this version"]');
    await page.waitForFunction(async (o) => (await (await fetch(`${o}/harness/clipboard`)).json()).length === 3, origin);
    expectEqual((await clipboard(origin))[2], 'old-horse', 'older version copied');
    await shot('secret-detail-light');
    await setTheme(page, 'dark');
    await shot('secret-detail-dark');
    await setTheme(page, 'light');
  });

  await step('the palette opens a secret of a store that is not picked: the store joins the picks', async () => {
    await page.keyboard.press('Control+K');
    await page.waitForSelector('.palette input');
    await page.keyboard.type('smtp');
    await page.waitForSelector('.palette li:has-text("smtp-password")');
    expectEqual(await page.textContent('.palette li.on .meta'), 'kv-dev', 'store name as meta');
    await shot('palette');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.palette', { state: 'detached' });
    await page.waitForFunction(() => document.querySelector('.detail .detail-head')?.textContent === 'smtp-password');
    expectEqual(await page.$$eval('.vault-row input', (els) => els.map((e) => e.checked)), [true, true, false, false, false], 'picks');
    expectEqual(await page.inputValue('.search input'), 'smtp-password', 'search text');
    expectEqual(await page.textContent('tr.on td:nth-child(2)'), 'kv-dev', 'selected row');
    expectEqual((await page.evaluate(() => JSON.parse(localStorage.getItem('vaults')))).length, 2, 'picks kept');
  });

  await step('the view reads well in both themes', async () => {
    await page.fill('.search input', '');
    await page.click('.detail [aria-label="Close"]');
    await page.uncheck('.vault-row:has-text("kv-dev") input');
    await page.uncheck('.vault-row:has-text("kv-prod") input');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 14);
    await shot('secrets-light');
    await setTheme(page, 'dark');
    await shot('secrets-dark');
  });
});
