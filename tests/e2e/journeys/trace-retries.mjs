// Traces: an id that is not searchable yet is tried again every 20 s with a countdown, and shows
// its waterfall when the third search finds it.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectEqual, runJourney } from '../lib/session.mjs';
import { bothThemes, openPage, openView } from '../lib/views.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const T0 = Date.UTC(2024, 4, 1, 10, 0, 0);
const KNOWN = '0af7651916cd43dd8448eb211c80319c';
const LATE = '7d3efb1b173fecfa9b6b1d6e8a2c4f10';
const emptyBody = (page) => page.textContent('.traces-main .empty-body');

export default () => runJourney('trace-retries', join(here, '..', 'fixtures', 'logs-traces.json'), async ({ page, origin, step, shot, readFixture, writeFixture }) => {
  await step('an id not in Application Insights yet plans a retry in 20 s', async () => {
    await page.clock.install({ time: T0 });
    await openPage(page, origin);
    await openView(page, 'Traces');
    await page.fill('.trace-input', `00-${LATE}-00f067aa0ba902b7-01`);
    await page.press('.trace-input', 'Enter');
    await page.waitForSelector('.traces-main .empty-title:has-text("Not in Application Insights yet")');
    expectEqual(await emptyBody(page), 'Telemetry usually arrives 1 to 3 minutes after the request. Checking again in 20 s (try 1 of 6).', 'countdown');
    expectEqual(await page.$$eval('.trace-sources li', (els) => els.map((e) => e.textContent)), ['ai-web-prod · 0 rows'], 'sources');
    await page.clock.fastForward(1000);
    await page.waitForFunction(() => document.querySelector('.traces-main .empty-body')?.textContent.includes('in 19 s (try 1 of 6)'));
    await bothThemes(page, shot, 'countdown');
  });

  await step('the second search is empty too and counts on', async () => {
    await page.clock.fastForward(19_000);
    await page.waitForFunction(() => document.querySelector('.traces-main .empty-body')?.textContent.includes('(try 2 of 6)'));
    expectEqual((await emptyBody(page)).includes('Checking again in 20 s'), true, 'a fresh countdown');
  });

  await step('the third search finds it and shows the waterfall', async () => {
    const fixture = readFixture();
    fixture.azure.traces[LATE] = fixture.azure.traces[KNOWN];
    writeFixture(fixture);
    await page.clock.fastForward(20_000);
    await page.waitForSelector('.wf-span');
    expectEqual(await page.textContent('.trace-id .strong'), LATE, 'trace id');
    expectEqual(/^GET \/orders · 730 ms · 6 spans · 2 services · 3 logs$/.test(await page.textContent('.trace-summary .muted')), true, 'summary');
    await page.clock.fastForward(60_000);
    expectEqual(await page.$('.traces-main .empty'), null, 'no further retries replace it');
    await bothThemes(page, shot, 'found-on-third-try');
  });

  await step('the id is kept among the recent ones', async () => {
    expectEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('traces.recent'))), [LATE], 'recent');
  });
});
