// Resources: search with category and account filters, the detail panel and its links, resource
// deep links handed over while the page runs, the palette, the shortcuts and the Activity view.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectEqual, runJourney } from '../lib/session.mjs';
import { opened, setTheme, signIn } from '../lib/views.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const SUB1 = '22222222-bbbb-4bbb-8bbb-000000000001';
const AKS_ID = `/subscriptions/${SUB1}/resourceGroups/k8s/providers/Microsoft.ContainerService/managedClusters/aks-prod`;

const names = (page) => page.$$eval('tbody tr:not(.spacer) td:first-child', (tds) => tds.map((td) => td.textContent));
const props = (page) => page.$$eval('.detail .props dt', (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
// What the shell does with a link that a second start of the program hands over.
const handOver = (page, url) => page.evaluate((u) => window.__ipcEmit('deep-link://new-url', [u]), url);

export default () => runJourney('resources', join(here, '..', 'fixtures', 'views.json'), async ({ page, origin, step, shot }) => {
  await step('after a Sync every resource of the picked accounts is listed by name', async () => {
    await signIn(page, origin);
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 9);
    expectEqual(await names(page), ['aks-prod', 'hub-vnet', 'orders-bus', 'orders-sql', 'orders-worker', 'sessions-cache',
      'web-app-dev', 'web-app-prod', 'web-app-staging'], 'rows');
    expectEqual(await page.textContent('.view-head .meta'), '9 shown', 'count');
    await shot('resources-light');
    await setTheme(page, 'dark');
    await shot('resources-dark');
    await setTheme(page, 'light');
  });

  await step('the search has the focus when the view opens; its words are highlighted, categories and picks narrow the list', async () => {
    await page.click('.nav-row:has-text("Activity")');
    await page.click('.nav-row:has-text("Resources")');
    await page.waitForFunction(() => document.activeElement?.placeholder === 'Name, type, resource group, tag');
    await page.keyboard.type('web app');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 3);
    expectEqual(await page.$$eval('tbody tr:first-child td:first-child mark', (m) => m.map((e) => e.textContent)), ['web', 'app'], 'marks');
    expectEqual(await page.textContent('tbody tr:first-child td:nth-child(3) mark'), 'web', 'group marked');
    await page.fill('.search input', '');
    await page.click('.segmented button:has-text("Containers")');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 1);
    expectEqual(await names(page), ['aks-prod'], 'containers');
    await page.click('.segmented button:has-text("All")');
    await page.uncheck('.account-row:has-text("Dev subscription") input');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 8);
    await page.check('.account-row:has-text("Dev subscription") input');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 9);
  });

  await step('an Azure resource shows its properties, tags and raw JSON and links to the portal', async () => {
    await page.click('tbody tr:has-text("web-app-prod")');
    await page.waitForSelector('.detail');
    expectEqual(await props(page), [['Type', 'microsoft.web/sites'], ['Resource group', 'web'], ['Region', 'westeurope'],
      ['Subscription', 'Prod subscription']], 'properties');
    expectEqual(await page.$$eval('.detail .tags li', (li) => li.map((e) => e.textContent)), ['env prod', 'team storefront'], 'tags');
    expectEqual(JSON.parse(await page.textContent('.detail pre.code')).name, 'web-app-prod', 'raw');
    await page.click('.detail button:has-text("Open in portal")');
    await page.waitForFunction(async (o) => (await (await fetch(`${o}/harness/opened`)).json()).length === 1, origin);
    expectEqual(await opened(origin), [`https://portal.azure.com/#@/resource/subscriptions/${SUB1}/resourceGroups/web/providers/Microsoft.Web/sites/web-app-prod`], 'portal link');
    await shot('resource-detail');
  });

  await step('an AKS cluster opens in Pellori with its FQDNs and Entra flag', async () => {
    await page.click('tbody tr:has-text("aks-prod")');
    await page.waitForFunction(() => document.querySelector('.detail-head').textContent === 'aks-prod');
    await page.click('.detail button:has-text("Open in Pellori")');
    await page.waitForFunction(async (o) => (await (await fetch(`${o}/harness/opened`)).json()).length === 2, origin);
    const link = new URL((await opened(origin))[1]);
    expectEqual(link.protocol + link.host, 'pellori:cluster', 'target');
    expectEqual([...link.searchParams.entries()], [['provider', 'azure'], ['id', AKS_ID], ['subscription', SUB1], ['group', 'k8s'],
      ['name', 'aks-prod'], ['location', 'westeurope'], ['fqdn', 'aks-prod-dns-1a2b.hcp.westeurope.azmk8s.example'],
      ['privateFqdn', 'aks-prod.3c1f.privatelink.westeurope.azmk8s.example'], ['entra', '1']], 'parameters');
  });

  await step('an AWS function shows its profile and account and links to the console by ARN', async () => {
    await page.click('tbody tr:has-text("orders-worker")');
    await page.waitForFunction(() => document.querySelector('.detail-head').textContent === 'orders-worker');
    expectEqual(await props(page), [['Type', 'AWS::Lambda::Function'], ['Region', 'eu-west-1'], ['Profile', 'dev'],
      ['Account', '123456789012']], 'properties');
    expectEqual(await page.$('.detail .action-list'), null, 'no actions for AWS');
    await page.click('.detail button:has-text("Open in AWS console")');
    await page.waitForFunction(async (o) => (await (await fetch(`${o}/harness/opened`)).json()).length === 3, origin);
    expectEqual((await opened(origin))[2],
      'https://console.aws.amazon.com/go/view?arn=arn%3Aaws%3Alambda%3Aeu-west-1%3A123456789012%3Afunction%3Aorders-worker', 'console link');
  });

  await step('"/" moves the focus to the search unless a field has it', async () => {
    await page.click('.detail-head');
    await page.keyboard.press('/');
    expectEqual(await page.evaluate(() => document.activeElement.placeholder), 'Name, type, resource group, tag', 'focused');
    expectEqual(await page.inputValue('.search input'), '', 'nothing typed');
    await page.keyboard.press('/');
    expectEqual(await page.inputValue('.search input'), '/', 'typed in the field');
    await page.fill('.search input', '');
  });

  await step('a resource link handed over while another view is shown opens the resource by its private FQDN', async () => {
    await page.click('.nav-row:has-text("Activity")');
    await page.waitForSelector('.empty-title');
    await handOver(page, 'halviondesk://resource?fqdn=AKS-PROD.3c1f.privatelink.westeurope.azmk8s.example');
    await page.waitForFunction(() => document.querySelector('.nav-row.on').textContent === 'Resources');
    await page.waitForFunction(() => document.querySelector('.detail-head')?.textContent === 'aks-prod');
    expectEqual(await page.textContent('tr.on td:first-child'), 'aks-prod', 'selected row');
    expectEqual(await page.inputValue('.search input'), 'aks-prod', 'search text');
  });

  await step('a link to something not synced leaves one notice; its text stays text', async () => {
    await handOver(page, 'halviondesk://resource?name=%3Cimg%20src%3Dx%20onerror%3D%22window.__pwned%3D1%22%3E');
    await page.waitForSelector('.problem');
    await handOver(page, 'halviondesk://resource?id=/subscriptions/x/providers/Microsoft.Web/sites/gone&name=gone');
    await page.waitForFunction(() => document.querySelector('.problem-title')?.textContent === 'gone is not in the synced resources');
    expectEqual(await page.$$eval('.problem', (p) => p.length), 1, 'one notice');
    expectEqual(await page.textContent('.problem-hint'), 'Pick the subscription that holds it and press Sync', 'hint');
    expectEqual(await page.$$eval('.chip', (c) => c.length), 0, 'no chip');
    await page.click('.problem-toggle');
    expectEqual(await page.textContent('.problem-detail'), '/subscriptions/x/providers/Microsoft.Web/sites/gone', 'detail');
    expectEqual(await page.evaluate(() => [window.__pwned, document.querySelectorAll('img[src=x]').length]), [undefined, 0], 'not evaluated');
    await page.click('.problem [aria-label="Dismiss"]');
  });

  await step('the palette finds resources of every account and goes to views; the shortcuts list the keys', async () => {
    await page.uncheck('.account-row:has-text("Dev subscription") input');
    await page.click('.topbar-search');
    await page.keyboard.type('web-app');
    await page.waitForFunction(() => document.querySelectorAll('.palette li').length === 3);
    expectEqual(await page.$$eval('.palette li .meta', (m) => m.map((e) => e.textContent)),
      ['web/sites · web', 'web/sites · web', 'web/sites · web'], 'meta');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.detail-head')?.textContent === 'web-app-prod');
    await page.keyboard.press('Control+K');
    await page.keyboard.type('activity');
    await page.waitForSelector('.palette li:has-text("Go to Activity")');
    await page.waitForSelector('.palette-empty');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.nav-row.on').textContent === 'Activity');
    await page.click('.view-head');
    await page.keyboard.press('?');
    await page.waitForSelector('.dialog.shortcuts');
    await page.waitForTimeout(300); // its entry animation
    await shot('shortcuts');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.dialog.shortcuts', { state: 'detached' });
  });
});
