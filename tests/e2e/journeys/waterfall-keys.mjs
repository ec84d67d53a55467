// The waterfall walked with the keyboard: j/k moves, h/l folds, e/E errors, c the critical path,
// g the logs, "/" the find field, Escape.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectEqual, runJourney } from '../lib/session.mjs';
import { bothThemes, openPage, openView, selectedSpan, spanNames } from '../lib/views.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const TRACE = '0af7651916cd43dd8448eb211c80319c';
const ALL = ['GET /orders', 'POST /token', 'GET token', 'GET orders-api', 'GET /api/orders', 'SELECT orders'];

export default () => runJourney('waterfall-keys', join(here, '..', 'fixtures', 'logs-traces.json'), async ({ page, origin, step, shot }) => {
  const press = async (key, want) => {
    await page.keyboard.press(key);
    await page.waitForFunction((w) => (document.querySelector('.wf-span.on .wf-label')?.textContent ?? null) === w, want);
  };

  await step('the trace opens with its first failed span selected', async () => {
    await page.clock.install({ time: Date.UTC(2024, 4, 1, 10, 0, 0) });
    await openPage(page, origin);
    await openView(page, 'Traces');
    await page.fill('.trace-input', TRACE);
    await page.click('.trace-find .btn.primary');
    await page.waitForSelector('.wf-span');
    expectEqual(await spanNames(page), ALL, 'rows in tree order');
    expectEqual(await selectedSpan(page), 'GET /orders', 'selected');
    expectEqual(await page.textContent('.span-detail .detail-head'), 'GET /orders', 'detail');
  });

  await step('j and k move, h folds or goes up, l unfolds', async () => {
    await page.click('.trace-summary .muted');
    await press('j', 'POST /token');
    await press('ArrowDown', 'GET token');
    await press('k', 'POST /token');
    await page.keyboard.press('h');
    await page.waitForFunction(() => document.querySelectorAll('.wf-span').length === 5);
    expectEqual(await spanNames(page), ALL.filter((n) => n !== 'GET token'), 'folded');
    expectEqual(await page.textContent('.wf-span.on'), 'POST /tokenHTTP+1105 ms', 'a folded row tells what it hides');
    await page.keyboard.press('l');
    await page.waitForFunction(() => document.querySelectorAll('.wf-span').length === 6);
    await press('j', 'GET token');
    await press('h', 'POST /token');
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => document.querySelectorAll('.wf-span').length === 5);
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.querySelectorAll('.wf-span').length === 6);
    await press('k', 'GET /orders');
  });

  await step('e and E walk the failed spans, wrapping at the ends', async () => {
    await press('e', 'GET orders-api');
    await press('e', 'GET /api/orders');
    await press('e', 'SELECT orders');
    await press('e', 'GET /orders');
    await press('E', 'SELECT orders');
    await press('E', 'GET /api/orders');
    expectEqual(await page.$$eval('.span-detail dt', (els) => els.map((e) => e.textContent)).then((l) => l.includes('Kind')), true, 'detail follows');
  });

  await step('c shows the critical path only, g hides the logs', async () => {
    await page.keyboard.press('c');
    await page.waitForFunction(() => document.querySelector('.btn.toggle.on')?.textContent.includes('Critical path'));
    // The token call overlaps the orders call, so only the orders chain decides the request's end.
    expectEqual(await spanNames(page), ['GET /orders', 'GET orders-api', 'GET /api/orders', 'SELECT orders'], 'critical rows');
    await page.keyboard.press('c');
    await page.waitForFunction(() => document.querySelectorAll('.wf-span').length === 6);
    expectEqual(await page.$$eval('.wf-log', (els) => els.length), 3, 'log rows');
    await page.keyboard.press('g');
    await page.waitForFunction(() => document.querySelectorAll('.wf-log').length === 0);
    // Stored just after the rows are drawn.
    await page.waitForFunction(() => localStorage.getItem('traces.logs') === 'false');
    await page.keyboard.press('g');
    await page.waitForFunction(() => document.querySelectorAll('.wf-log').length === 3);
  });

  await step('"/" goes to the find field, Escape leaves it, Escape again closes the detail', async () => {
    await page.keyboard.press('/');
    expectEqual(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Find span', 'focus');
    await page.keyboard.type('sql');
    await page.waitForFunction(() => document.querySelector('.wf-row.head .wf-name')?.textContent === '1 of 6 spans match');
    expectEqual(await page.$$eval('.wf-span', (els) => els.map((e) => e.classList.contains('dim'))), [true, true, true, true, true, false], 'dimmed');
    await page.keyboard.press('j'); // typed into the field, not a move
    expectEqual(await selectedSpan(page), 'GET /api/orders', 'keys in the field do not move');
    await page.keyboard.press('Escape');
    expectEqual(await page.evaluate(() => document.activeElement?.tagName), 'BODY', 'focus left the field');
    await page.fill('input[aria-label="Find span"]', '');
    await page.click('.trace-summary .muted');
    await press('e', 'SELECT orders');
    await bothThemes(page, shot, 'waterfall');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.span-detail'));
    expectEqual(await selectedSpan(page), null, 'nothing selected');
  });
});
