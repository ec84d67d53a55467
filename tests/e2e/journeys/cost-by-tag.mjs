// Cost: this month by service, then by the values of a tag typed into its field, on a fake clock.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectEqual, runJourney } from '../lib/session.mjs';
import { bothThemes, openPage, openView, tableRows } from '../lib/views.mjs';

const here = dirname(fileURLToPath(import.meta.url));
// Noon UTC: 15 May on the local calendar of every zone from UTC-11 to UTC+11.
const T0 = Date.UTC(2024, 4, 15, 12, 0, 0);
const tab = (label) => `.cost-main [role=tab]:text-is("${label}")`;

export default () => runJourney('cost-by-tag', join(here, '..', 'fixtures', 'cost.json'), async ({ page, origin, step, shot }) => {
  await step('a Sync fills the cache the tag keys are suggested from', async () => {
    await page.clock.install({ time: T0 });
    await openPage(page, origin);
    await page.click('.sync-btn');
    await page.waitForFunction(() => document.querySelector('.sync-btn')?.textContent === 'Synced just now');
  });

  await step('this month against the same days of last month, by service', async () => {
    await openView(page, 'Cost');
    await page.waitForSelector('.cost-total');
    expectEqual(await page.textContent('.cost-main .view-sub'), '2024-05-01 to 2024-05-15, compared with same days last month', 'periods');
    expectEqual((await tableRows(page)).map((r) => r[0]), ['App Service', 'SQL Database', 'Storage'], 'groups');
    expectEqual(await page.textContent('.cost-main thead th'), 'Service', 'first column');
    expectEqual(await page.getAttribute('.chart svg', 'viewBox'), '0 0 1000 200', 'chart drawing');
  });

  await step('Tag asks for a key, then groups by its values 500 ms after the typing stops', async () => {
    await page.click(tab('Tag'));
    await page.waitForSelector('.empty-title:has-text("Pick a tag key")');
    expectEqual(await page.$eval('.cost-main .toolbar .btn', (b) => b.disabled), true, 'Refresh disabled');
    expectEqual(await page.$$eval('#cost-tag-keys option', (els) => els.map((e) => e.value)), ['cost-center', 'env', 'team'], 'suggestions');
    await page.fill('input[aria-label="Tag key"]', 'team');
    await page.clock.fastForward(500);
    await page.waitForFunction(() => document.querySelector('.cost-main thead th')?.textContent === 'Tag: team');
    await page.waitForFunction(() => document.querySelector('.cost-main tbody tr td')?.textContent === 'shop');
    expectEqual((await tableRows(page)).map((r) => r[0]), ['shop', 'data'], 'groups by tag value');
    expectEqual(await page.evaluate(() => localStorage.getItem('cost.group')), '"tag"', 'grouping kept');
    await bothThemes(page, shot, 'cost-by-team');
  });

  await step('a report fetched before comes from the cache until Refresh', async () => {
    await page.click(tab('Service'));
    await page.waitForFunction(() => document.querySelector('.cost-main thead th')?.textContent === 'Service');
    expectEqual(await page.textContent('.cost-main .toolbar .btn'), 'Refresh', 'no request under way');
    await page.click('.cost-main .toolbar .btn');
    await page.waitForFunction(() => document.querySelector('.cost-main .toolbar .btn')?.textContent === 'Refresh');
    expectEqual((await tableRows(page)).map((r) => r[0]), ['App Service', 'SQL Database', 'Storage'], 'groups');
  });
});
