// Logs: a template run with Ctrl+Enter, then the live tail on a fake clock: new rows on top every
// 10 s, rows already shown left out, and live off when a step fails.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectEqual, runJourney } from '../lib/session.mjs';
import { bothThemes, openPage, openView, tableRows, waitText } from '../lib/views.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const T0 = Date.UTC(2024, 4, 1, 10, 0, 0);
const WS = '/subscriptions/11111111-aaaa-4aaa-8aaa-000000000001/resourceGroups/ops/providers/Microsoft.OperationalInsights/workspaces/logs-prod';
const at = (minutesBefore) => new Date(T0 - minutesBefore * 60_000).toISOString();
const messages = async (page) => (await tableRows(page)).map((r) => r[2]);

export default () => runJourney('logs-live-tail', join(here, '..', 'fixtures', 'logs-traces.json'), async ({ page, origin, step, shot, readFixture, writeFixture }) => {
  await step('a template of the workspace runs with Ctrl+Enter', async () => {
    await page.clock.install({ time: T0 });
    await openPage(page, origin);
    await openView(page, 'Logs');
    await waitText(page, '.source-row.on .name', 'logs-prod');
    expectEqual(await page.textContent('.logs-main .view-sub'), 'logs-prod · workspace', 'subtitle');
    await page.selectOption('.logs-main select', { label: 'Errors and warnings' });
    expectEqual(await page.textContent('.logs-main .toolbar .note'), 'Rows of level Warning or Error', 'description');
    expectEqual((await page.inputValue('textarea.kql-input')).startsWith('AppTraces'), true, 'editor holds the template');
    await page.press('textarea.kql-input', 'Control+Enter');
    await page.waitForSelector('tbody tr');
    expectEqual(await messages(page), ['GET /orders failed: deadlock', 'orders listed'], 'rows');
    expectEqual(/^2 rows · \d+\.\d s · last 1 h$/.test(await page.textContent('.logs-main .toolbar .meta')), true, 'count');
  });

  await step('Live tails at once: the new row on top, the one already shown left out', async () => {
    await page.click('button.live');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 3);
    expectEqual(await messages(page), ['cache slow', 'GET /orders failed: deadlock', 'orders listed'], 'rows');
    expectEqual(await page.textContent('button.live.on'), 'Stop', 'live button');
    expectEqual(/^Live, every 10 s, checked \d\d:\d\d:\d\d$/.test(await page.textContent('.live-status')), true, 'live line');
  });

  await step('10 s later the next step adds what is new, newest first', async () => {
    const fixture = readFixture();
    const tail = fixture.azure.tailResults[WS];
    tail.rows = [...tail.rows, [at(0.5), 'Information', 'order 17 paid', ''], [at(0.2), 'Warning', 'order 18 slow', '']];
    writeFixture(fixture);
    await page.clock.fastForward(10_000);
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 5);
    expectEqual(await messages(page), ['order 18 slow', 'order 17 paid', 'cache slow', 'GET /orders failed: deadlock', 'orders listed'], 'rows');
    await bothThemes(page, shot, 'live-tail');
  });

  await step('a failed step shows its error, turns live off and keeps the rows', async () => {
    const fixture = readFixture();
    fixture.azure.errors = { tail: { kind: 'network', text: 'connection reset' } };
    writeFixture(fixture);
    await page.clock.fastForward(10_000);
    await waitText(page, '.logs-main .error-line', 'connection reset');
    expectEqual(await page.$('button.live.on'), null, 'live off');
    expectEqual(await page.textContent('button.live'), 'Live', 'live button');
    expectEqual((await tableRows(page)).length, 5, 'rows kept');
    await page.clock.fastForward(30_000);
    expectEqual((await tableRows(page)).length, 5, 'no more steps');
  });
});
