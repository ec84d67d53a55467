// The shell: first start, a Sync with one provider signed out, Retry once it is signed in again,
// a theme kept across a reload and the sidebar's drag.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectEqual, runJourney } from '../lib/session.mjs';

const here = dirname(fileURLToPath(import.meta.url));

export default () => runJourney('shell', join(here, '..', 'fixtures', 'journey.json'), async ({ page, origin, step, readFixture, writeFixture }) => {
  const checks = () => page.$$eval('.account-row input', (els) => els.map((e) => e.checked));

  await step('first start picks the default accounts, Resources, light theme, 248px sidebar', async () => {
    await page.goto(origin + '/');
    await page.waitForFunction(() => document.querySelectorAll('.account-row').length === 4);
    expectEqual(await checks(), [true, false, true, false], 'picked accounts');
    expectEqual(await page.textContent('.nav-row.on'), 'Resources', 'current view');
    expectEqual(await page.getAttribute('html', 'data-theme'), 'light', 'theme');
    const width = await page.$eval('.sidebar', (e) => Math.round(e.getBoundingClientRect().width));
    expectEqual(width, 248, 'sidebar width');
    expectEqual(await page.textContent('.sync-btn'), 'Sync', 'sync label');
    // All seven views: Azure offers the rest.
    expectEqual(await page.$$eval('.nav-row', (els) => els.length), 7, 'views');
  });

  await step('the style sheet, fonts and logo load under the policy', async () => {
    const font = await page.evaluate(async () => {
      await document.fonts.ready;
      return document.fonts.check('14px "IBM Plex Sans Variable"');
    });
    expectEqual(font, true, 'sans face loaded');
    const bg = await page.$eval('.sidebar', (e) => getComputedStyle(e).backgroundColor);
    expectEqual(bg, 'rgb(247, 248, 250)', 'sidebar background');
    const logo = await page.$eval('.brand img', (e) => e.naturalWidth > 0);
    expectEqual(logo, true, 'logo');
  });

  await step('a Sync with Azure signed out shows its card and chip, AWS still syncs', async () => {
    await page.click('.sync-btn');
    await page.waitForSelector('.problem');
    await page.waitForFunction(() => !document.querySelector('.sync-btn').disabled);
    expectEqual(await page.$$eval('.problem-title', (els) => els.map((e) => e.textContent)), ['Signed out of Azure'], 'cards');
    expectEqual(await page.textContent('.problem-hint'), 'Run az login in a terminal, then retry', 'hint');
    expectEqual(await page.$$eval('.chip', (els) => els.map((e) => e.textContent)), ['Azure signed out'], 'chips');
    expectEqual(await page.textContent('.sync-btn'), 'Synced just now', 'sync label');
    await page.click('.problem-toggle');
    expectEqual(await page.textContent('.problem-detail'), 'not signed in: the Azure CLI session has expired', 'detail');
    const found = await page.evaluate(() =>
      window.webkit.messageHandlers.ipc.postMessage({ cmd: 'search_resources', args: { query: { text: 'orders' } } }));
    expectEqual(found.value.map((r) => r.name), ['orders'], 'AWS resources synced');
  });

  await step('Retry after the fixture is fixed clears the card and the chip', async () => {
    const fixed = readFixture();
    delete fixed.azure.errors;
    writeFixture(fixed);
    await page.click('.problem .btn:has-text("Retry")');
    await page.waitForFunction(() => !document.querySelector('.problem') && !document.querySelector('.chip'));
    const found = await page.evaluate(() =>
      window.webkit.messageHandlers.ipc.postMessage({ cmd: 'search_resources', args: { query: { text: 'web-app' } } }));
    expectEqual(found.value.map((r) => r.name), ['web-app-prod'], 'Azure resources synced');
    const stores = await page.evaluate(() =>
      window.webkit.messageHandlers.ipc.postMessage({ cmd: 'list_stores', args: {} }));
    expectEqual(stores.value.map((s) => s.name).sort(), ['Secrets Manager eu-west-1', 'kv-prod'], 'stores');
  });

  await step('the theme switch is kept across a reload', async () => {
    await page.click('[data-theme-toggle]');
    await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
    await page.waitForFunction(() => !document.documentElement.classList.contains('theme-switching'));
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('.account-row').length === 4);
    expectEqual(await page.getAttribute('html', 'data-theme'), 'dark', 'theme after reload');
    expectEqual(await page.getAttribute('[data-theme-toggle]', 'aria-label'), 'Switch to light theme', 'toggle label');
    const bg = await page.$eval('.sidebar', (e) => getComputedStyle(e).backgroundColor);
    expectEqual(bg, 'rgb(26, 28, 31)', 'dark sidebar background');
    expectEqual(await checks(), [true, false, true, false], 'picks kept');
  });

  await step('the sidebar drags within its bounds and keeps its width', async () => {
    const box = await page.locator('.sidebar-resizer').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 40, y, { steps: 4 });
    expectEqual(await page.$eval('.sidebar', (e) => Math.round(e.getBoundingClientRect().width)), 288, 'while dragging');
    await page.mouse.move(x + 400, y, { steps: 4 });
    await page.mouse.up();
    expectEqual(await page.$eval('.sidebar', (e) => Math.round(e.getBoundingClientRect().width)), 420, 'at the maximum');
    expectEqual(await page.evaluate(() => localStorage.getItem('halviondesk.sidebar.width')), '420', 'stored');
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('.account-row').length === 4);
    expectEqual(await page.$eval('.sidebar', (e) => Math.round(e.getBoundingClientRect().width)), 420, 'after reload');
  });
});
