// A log row's operation id opens the Traces view on that trace, over the range its time needs.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectEqual, runJourney } from '../lib/session.mjs';
import { bothThemes, openPage, openView, selectedSpan, waitText } from '../lib/views.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const T0 = Date.UTC(2024, 4, 1, 10, 0, 0);
const TRACE = '0af7651916cd43dd8448eb211c80319c';

export default () => runJourney('logs-open-trace', join(here, '..', 'fixtures', 'logs-traces.json'), async ({ page, origin, step, shot }) => {
  await step('the operation id of a row is a link', async () => {
    await page.clock.install({ time: T0 });
    await openPage(page, origin);
    await openView(page, 'Logs');
    await waitText(page, '.source-row.on .name', 'logs-prod');
    await page.fill('textarea.kql-input', 'AppTraces | project TimeGenerated, Level, Message, operation_Id');
    await page.click('.kql-bar .btn.primary');
    await page.waitForSelector('tbody tr');
    expectEqual(await page.$$eval('.link-cell', (els) => els.map((e) => [e.textContent, e.title])), [[TRACE, 'Open this trace']], 'links');
  });

  await step('clicking it opens Traces with the id, the range of its age and the waterfall', async () => {
    await page.click('.link-cell');
    await page.waitForFunction(() => document.querySelector('.nav-row.on')?.textContent === 'Traces');
    expectEqual(await page.inputValue('.trace-input'), TRACE, 'id field');
    expectEqual(await page.textContent('.traces-main [role=tab][aria-selected=true]'), '1 h', 'range for a row 5 minutes old');
    expectEqual(await page.evaluate(() => localStorage.getItem('traces.range')), '"PT1H"', 'range stored');
    await page.waitForSelector('.wf-span');
    expectEqual(await page.textContent('.trace-id .strong'), TRACE, 'trace shown');
    expectEqual(await selectedSpan(page), 'GET /orders', 'first failed span selected');
    await bothThemes(page, shot, 'opened-from-logs');
  });

  await step('the same link a week later asks for 30 days', async () => {
    await page.clock.fastForward(7 * 86_400_000);
    await openView(page, 'Logs');
    await page.waitForSelector('.source-row.on');
    await page.click('.kql-bar .btn.primary');
    await page.waitForSelector('.link-cell');
    await page.click('.link-cell');
    await page.waitForSelector('.wf-span');
    expectEqual(await page.textContent('.traces-main [role=tab][aria-selected=true]'), '30 days', 'range for a row a week old');
  });
});
