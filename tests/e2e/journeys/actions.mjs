// Resource actions through the real command layer: a disruptive action confirmed by name, a scale
// with its count rules, a refused run, a connection string copied and cleared, and the Activity
// view that lists every run. The page's clock is Playwright's.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectEqual, runJourney } from '../lib/session.mjs';
import { clipboard, setTheme, signIn } from '../lib/views.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const SECRET = 'sessions-cache.redis.cache.windows.example:6380,password=Zm9vYmFyc2VjcmV0,ssl=True';

const openResource = async (page, name) => {
  await page.fill('.search input', name);
  await page.click(`tbody tr:has-text("${name}")`);
  await page.waitForFunction((n) => document.querySelector('.detail-head')?.textContent === n, name);
  await page.waitForSelector('.detail .action-list');
};
const openAction = async (page, title) => {
  await page.click(`.detail .action-list button:has-text("${title}")`);
  await page.waitForSelector('.dialog');
  await page.waitForTimeout(250); // its entry animation
};
const runs = (page) => page.$$eval('.runs li .ellipsis', (els) => els.map((e) => e.textContent));
const runButton = '.dialog .run-btn';

export default () => runJourney('actions', join(here, '..', 'fixtures', 'views.json'), async ({ page, origin, step, shot }) => {
  await page.clock.install();

  await step('a web app offers its actions; Stop waits for the name typed exactly and is danger-styled', async () => {
    await signIn(page, origin);
    await openResource(page, 'web-app-prod');
    expectEqual(await page.$$eval('.detail .action-list button', (b) => b.map((e) => e.textContent)), ['Restart', 'Stop', 'Scale'], 'actions');
    await openAction(page, 'Stop');
    expectEqual(await page.evaluate(() => document.activeElement.className), 'text-input confirm-input', 'confirmation focused');
    expectEqual(await page.getAttribute(runButton, 'class'), 'btn danger run-btn', 'danger');
    await page.keyboard.type('Web-App-Prod');
    expectEqual(await page.isDisabled(runButton), true, 'another case is refused');
    await shot('stop-dialog-light');
    await setTheme(page, 'dark');
    await shot('stop-dialog-dark');
    await setTheme(page, 'light');
    await page.fill('.confirm-input', 'web-app-prod');
    expectEqual(await page.isDisabled(runButton), false, 'the exact name');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.outcome');
    expectEqual(await page.textContent('.outcome p'), 'Stop requested the app answers 403 until started.', 'outcome');
    expectEqual(await page.$(runButton), null, 'no second run');
    await page.click('.dialog-foot button:has-text("Close")');
    await page.waitForFunction(() => document.querySelectorAll('.runs li').length === 1);
    expectEqual(await runs(page), ['Stop, the app answers 403 until started'], 'last runs');
  });

  await step('Scale refuses the current count and counts out of bounds, then runs with the one typed', async () => {
    await openAction(page, 'Scale');
    expectEqual(await page.inputValue('.count-row input'), '2', 'current count');
    expectEqual(await page.textContent('.count-row .note'), 'Now 2. Between 1 and 10', 'note');
    expectEqual([await page.isDisabled(runButton), await page.textContent(runButton)], [true, 'Scale to 2Enter'], 'at the current count');
    await page.fill('.count-row input', '11');
    expectEqual([await page.isDisabled(runButton), await page.textContent(runButton)], [true, 'Scale to …Enter'], 'above the maximum');
    await page.fill('.count-row input', '3');
    expectEqual([await page.isDisabled(runButton), await page.textContent(runButton)], [false, 'Scale to 3Enter'], 'a new count');
    await page.click(runButton);
    await page.waitForSelector('.outcome');
    expectEqual(await page.textContent('.outcome p'), 'Scale requested 3 instances.', 'outcome');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.querySelectorAll('.runs li').length === 2);
    expectEqual(await runs(page), ['Scale, 3 instances', 'Stop, the app answers 403 until started'], 'newest first');
  });

  await step('a refused run shows its error with the role hint, keeps the dialog open and is audited as failed', async () => {
    await openAction(page, 'Restart');
    await page.click(runButton);
    await page.waitForSelector('.dialog [role=alert]');
    expectEqual(await page.textContent('.dialog [role=alert]'),
      'permission denied: the client may not perform Microsoft.Web/sites/restart/action. This action needs a role that can change the resource, such as Contributor',
      'error');
    expectEqual(await page.isDisabled(runButton), false, 'may run again');
    await page.mouse.click(5, 5); // the backdrop
    await page.waitForSelector('.dialog', { state: 'detached' });
    await page.waitForFunction(() => document.querySelectorAll('.runs li').length === 3);
    expectEqual(await page.$$eval('.runs .status-dot.failed', (d) => d.length), 1, 'one failed run');
    expectEqual((await runs(page))[0], 'Restart, failed', 'failed run');
  });

  await step('a connection string is shown for 60 s, and its copy is cleared from the clipboard after 45 s', async () => {
    await openResource(page, 'sessions-cache');
    await openAction(page, 'Connection string');
    expectEqual(await page.textContent(runButton), 'FetchEnter', 'label');
    await page.click(runButton);
    await page.waitForSelector('.outcome pre');
    expectEqual(await page.textContent('.outcome pre'), SECRET, 'shown');
    expectEqual(await page.textContent('.outcome p'), 'Connection string fetched', 'detail held back while shown');
    await page.click('.outcome button:has-text("Copy")');
    await page.waitForSelector('.outcome button:has-text("Copied")');
    expectEqual(await clipboard(origin), [SECRET], 'copied');
    await shot('connection-string');
    await page.clock.fastForward(44_000);
    expectEqual(await clipboard(origin), [SECRET], 'not yet cleared');
    await page.clock.fastForward(1_000);
    await page.waitForFunction(async (o) => (await (await fetch(`${o}/harness/clipboard`)).json()).length === 2, origin);
    expectEqual(await clipboard(origin), [SECRET, ''], 'cleared');
    expectEqual(await page.textContent('.outcome pre'), SECRET, 'still shown at 45 s');
    await page.clock.fastForward(15_000);
    await page.waitForSelector('.outcome pre', { state: 'detached' });
    expectEqual(await page.textContent('.outcome p'), 'Connection string fetched primary key.', 'detail after the secret is gone');
    await page.click('.dialog-foot button:has-text("Close")');
  });

  await step('Activity lists every run newest first, never the connection string, and filters them', async () => {
    await page.click('.nav-row:has-text("Activity")');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 4);
    expectEqual(await page.textContent('.view-head .meta'), '4 of 4', 'count');
    const rows = await page.$$eval('tbody tr', (trs) => trs.map((tr) => [...tr.querySelectorAll('td')].slice(1).map((td) => td.textContent)));
    expectEqual(rows, [
      ['Connection string', 'sessions-cache cache/redis', 'Prod subscription', 'primary key'],
      ['Restart', 'web-app-prod web/sites', 'Prod subscription', 'permission denied: the client may not perform Microsoft.Web/sites/restart/action'],
      ['Scale', 'web-app-prod web/sites', 'Prod subscription', '3 instances'],
      ['Stop', 'web-app-prod web/sites', 'Prod subscription', 'the app answers 403 until started'],
    ], 'rows');
    const audit = await page.evaluate(() => window.webkit.messageHandlers.ipc.postMessage({ cmd: 'audit_log', args: {} }));
    expectEqual(JSON.stringify(audit).includes('Zm9vYmFyc2VjcmV0'), false, 'secret in the audit');
    await shot('activity-light');
    await setTheme(page, 'dark');
    await shot('activity-dark');
    await setTheme(page, 'light');
    await page.click('.segmented button:has-text("Failed")');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 1);
    await page.fill('.search input', 'prod restart');
    await page.waitForFunction(() => document.querySelector('.view-head .meta').textContent === '1 of 4');
    await page.fill('.search input', 'restart prod');
    await page.waitForSelector('.empty-title:has-text("Nothing matches")');
    await page.fill('.search input', '');
    await page.click('tbody tr');
    await page.waitForFunction(() => document.querySelector('.detail-head')?.textContent === 'web-app-prod');
    expectEqual(await page.textContent('.nav-row.on'), 'Resources', 'opened in Resources');
  });
});
