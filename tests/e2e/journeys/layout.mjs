// Layouts with a real estate's amounts of data, at 1280×820 and maximised (1920×1080): a comparison
// of 300 names against one long name, three stores of one account told apart in narrow places, a
// list beside a detail panel, and a log result wider than the window.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectEqual, runJourney } from '../lib/session.mjs';
import { FIXTURE_NOW, openView, signIn } from '../lib/views.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const SMALL = { width: 1280, height: 820 };
const LARGE = { width: 1920, height: 1080 };
const PROD = '22222222-bbbb-4bbb-8bbb-000000000001';
const vault = (name) => `/subscriptions/${PROD}/resourceGroups/kv/providers/Microsoft.KeyVault/vaults/${name}`;
const BIG = vault('kv-orders-big');
const LONELY = vault('kv-orders-lonely');
const LONG_NAME = 'orders-service/integration/payment-provider-webhook-signing-secret-rotation-schedule';
const REGIONS = ['eu-west-1', 'us-east-1', 'ap-southeast-2'];
const awsStore = (region) => `aws:ssm:${region}:dev`;
const APPI = `/subscriptions/${PROD}/resourceGroups/obs/providers/Microsoft.Insights/components/appi-orders`;
const LONG_RESOURCE = 'orders-service-integration-webhook-processor-eu';
// Application Insights' requests table, whole.
const WIDE_COLUMNS = ['timestamp', 'id', 'source', 'name', 'url', 'success', 'resultCode', 'duration', 'performanceBucket',
  'itemType', 'customDimensions', 'customMeasurements', 'operation_Name', 'operation_ParentId', 'session_Id', 'user_Id',
  'user_AuthenticatedId', 'application_Version', 'client_Type', 'client_OS', 'client_IP', 'client_City',
  'client_CountryOrRegion', 'cloud_RoleName', 'cloud_RoleInstance', 'appId', 'appName', 'iKey', 'sdkVersion', 'itemId',
  'itemCount', 'operation_Id'];

const secret = (name, i = 0) => ({ name, created: FIXTURE_NOW - 86400 * 30, updated: FIXTURE_NOW - 3600 * i });

function grow(fixture) {
  const az = fixture.azure;
  az.stores.push(
    { id: BIG, name: 'kv-orders-big', endpoint: 'https://kv-orders-big.vault.azure.example', accountId: PROD },
    { id: LONELY, name: 'kv-orders-lonely', endpoint: 'https://kv-orders-lonely.vault.azure.example', accountId: PROD },
  );
  az.secrets[BIG] = Array.from({ length: 300 }, (_, i) => secret(`orders-config-${String(i).padStart(3, '0')}`, i));
  az.secrets[LONELY] = [secret(LONG_NAME)];
  az.resources.push({
    id: `/subscriptions/${PROD}/resourceGroups/orders-integration/providers/Microsoft.Web/sites/${LONG_RESOURCE}`,
    name: LONG_RESOURCE, nativeType: 'microsoft.web/sites', category: 'compute', accountId: PROD,
    group: 'orders-integration', region: 'westeurope', tags: {},
  });
  az.logSources = [{ id: APPI, name: 'appi-orders', kind: 'app-insights', accountId: PROD, group: 'obs', region: 'westeurope', timeColumn: 'timestamp' }];
  const row = (i) => WIDE_COLUMNS.map((c) => (c === 'timestamp' ? new Date(Date.UTC(2024, 4, 1, 9, 50 - i)).toISOString()
    : c === 'duration' ? 40 + i : c === 'operation_Id' ? `${String(i).padStart(2, '0')}f067aa0ba902b7a3ce929d0e0e4736` : `${c}-${i}`));
  az.logResults = { [APPI]: { columns: WIDE_COLUMNS.map((name) => ({ name, type: name === 'timestamp' ? 'datetime' : 'string' })), rows: [0, 1, 2].map(row) } };
  const aws = fixture.aws;
  aws.stores = REGIONS.map((r) => ({ id: awsStore(r), name: `dev-sso · Parameters · ${r}`, endpoint: `https://ssm.${r}.amazonaws.example`, accountId: 'dev' }));
  aws.secrets = Object.fromEntries(REGIONS.map((r, i) => [awsStore(r), [secret(`/orders/${r}/db-url`, i), secret(LONG_NAME, i)]]));
  return fixture;
}

// Every item of each list: its height, and whether it overlaps the one before it or leaves its column.
const listRows = (page) => page.$$eval('.diff-col', (cols) => cols.map((col) => {
  const colBox = col.getBoundingClientRect();
  const items = [...col.querySelectorAll('.diff-list > li')].map((li) => li.getBoundingClientRect());
  return {
    count: items.length,
    heights: [...new Set(items.map((r) => Math.round(r.height * 10) / 10))],
    overlaps: items.filter((r, i) => i > 0 && r.top < items[i - 1].bottom - 0.5).length,
    outside: items.filter((r) => r.left < colBox.left - 0.5 || r.right > colBox.right + 0.5).length,
  };
}));

// Whether an element's text shows whole: not cut by its own box nor by any ancestor that clips.
const shownWhole = (page, selector) => page.$$eval(selector, (els) => els.map((el) => {
  const box = el.getBoundingClientRect();
  if (box.width === 0 || el.scrollWidth > el.clientWidth + 1) return false;
  for (let p = el.parentElement; p; p = p.parentElement) {
    if (getComputedStyle(p).overflowX === 'visible') continue;
    const clip = p.getBoundingClientRect();
    if (box.left < clip.left - 0.5 || box.right > clip.right + 0.5) return false;
  }
  return true;
}));

// How many of the first characters of each selected cell's text fit its content box (Infinity: all).
const fittingChars = (page, selector) => page.$$eval(selector, (cells) => cells.map((cell) => {
  const style = getComputedStyle(cell);
  const room = cell.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  let fit = 0;
  let start = null;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.length; i++) {
      range.setStart(start?.node ?? node, start?.offset ?? i);
      if (!start) start = { node, offset: i };
      range.setEnd(node, i + 1);
      if (range.getBoundingClientRect().width > room + 0.5) return fit;
      fit += 1;
    }
  }
  return Infinity;
}));

// The filter tabs sit on one line: every tab at the first one's height.
const tabsOnOneLine = (page) => page.$eval('.view-main .segmented', (seg) => {
  const tops = [...seg.children].map((b) => Math.round(b.getBoundingClientRect().top));
  return new Set(tops).size === 1;
});

export default () => runJourney('layout', join(here, '..', 'fixtures', 'views.json'), async ({ page, origin, step, shot, readFixture, writeFixture }) => {
  writeFixture(grow(readFixture()));
  const sizes = async (what, fn) => {
    for (const [label, size] of [['1280', SMALL], ['maximised', LARGE]]) {
      await page.setViewportSize(size);
      await fn(label);
      await shot(`${what}-${label}`);
    }
    await page.setViewportSize(SMALL);
  };

  await step('the stores are synced; three stores of one account differ only in their regions', async () => {
    await signIn(page, origin);
    await openView(page, 'Secrets');
    await page.click('.vaults > .btn');
    await page.waitForFunction(() => document.querySelector('.vaults > .btn').textContent === 'Sync all stores', null, { timeout: 30_000 });
    await page.waitForFunction(() => document.querySelector('.view-main .view-head .meta')?.textContent === '321 of 321 secrets');
  });

  await step('Compare: 300 names each at full height, one under another, scrolling under their heading', async () => {
    await openView(page, 'Compare stores');
    const [left, right] = await page.$$('.compare-bar select');
    await left.selectOption({ label: 'kv-orders-big' });
    await right.selectOption({ label: 'kv-orders-lonely' });
    await page.click('.compare-bar .btn.primary');
    await page.waitForSelector('.diff-list');
    await sizes('compare', async (label) => {
      const rows = await listRows(page);
      expectEqual(rows.map((c) => c.count), [300, 1, 0], `${label}: names`);
      expectEqual(rows.map((c) => c.heights), [[28], [28], []], `${label}: row heights`);
      expectEqual(rows.map((c) => c.overlaps + c.outside), [0, 0, 0], `${label}: rows overlapping or out of their column`);
      // The long list scrolls inside its column; its heading and the closing line stay in the window.
      const { scrolls, headTop, lastShown, noteShown } = await page.evaluate(async () => {
        const list = document.querySelector('.diff-list');
        const head = document.querySelector('.diff-head');
        const top = head.getBoundingClientRect().top;
        list.scrollTop = list.scrollHeight;
        await new Promise(requestAnimationFrame);
        const last = list.lastElementChild.getBoundingClientRect();
        const box = list.getBoundingClientRect();
        const note = document.querySelector('.diff + .note').getBoundingClientRect();
        const shownNow = { scrolls: list.scrollHeight > list.clientHeight, headTop: head.getBoundingClientRect().top === top,
          lastShown: last.top >= box.top - 0.5 && last.bottom <= box.bottom + 0.5, noteShown: note.bottom <= innerHeight };
        list.scrollTop = 0;
        return shownNow;
      });
      expectEqual([scrolls, headTop, lastShown, noteShown], [true, true, true, true], `${label}: scrolls, heading kept, last name reachable, closing line shown`);
      expectEqual(await page.getAttribute('.diff-col:nth-child(2) li', 'title'), LONG_NAME, `${label}: the long name's tooltip`);
    });
  });

  await step('stores of one account keep their regions in the store list, the Store column, the panel and the palette', async () => {
    await openView(page, 'Secrets');
    await page.fill('.view-main .search input', 'db-url');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 3);
    await page.click('tbody tr:first-child');
    await page.waitForSelector('.detail');
    await sizes('stores', async (label) => {
      const regions = await page.$$eval('.vault-row .store-where', (els) => els.map((e) => e.textContent));
      expectEqual(regions, [...REGIONS].sort().map((r) => `Parameters · ${r}`), `${label}: store list`);
      expectEqual(await shownWhole(page, '.vault-row .store-region'), [true, true, true], `${label}: store list shows the regions`);
      expectEqual(await page.$$eval('.vault-row .vault-pick', (els) => els.map((e) => e.title.split('\n')[0]).filter((t) => t.startsWith('dev-sso'))),
        [...REGIONS].sort().map((r) => `dev-sso · Parameters · ${r}`), `${label}: store list tooltips`);
      expectEqual(await shownWhole(page, 'tbody .store-region'), [true, true, true], `${label}: Store column shows the regions`);
      expectEqual(await page.$$eval('tbody td:nth-child(2) .store-name', (els) => els.map((e) => e.title).sort()),
        [...REGIONS].sort().map((r) => `dev-sso · Parameters · ${r}`), `${label}: Store column tooltips`);
      expectEqual(await page.getAttribute('.detail .props dd .store-name', 'title'), await page.getAttribute('tr.on .store-name', 'title'), `${label}: panel`);
      expectEqual(await shownWhole(page, '.detail .props .store-region'), [true], `${label}: panel shows the region`);
    });
    await page.click('.topbar-search');
    await page.fill('.palette input', 'db-url');
    await page.waitForFunction(() => document.querySelectorAll('.palette li .store-name').length === 3);
    expectEqual(await shownWhole(page, '.palette li .store-region'), [true, true, true], 'palette shows the regions');
    await shot('stores-palette');
    await page.keyboard.press('Escape');
    await openView(page, 'Compare stores');
    await page.selectOption('.compare-bar .field:nth-of-type(1) select', awsStore('us-east-1'));
    await page.selectOption('.compare-bar .field:nth-of-type(2) select', awsStore('ap-southeast-2'));
    expectEqual(await page.$$eval('.compare-bar select', (s) => s.map((e) => e.title)),
      ['dev-sso · Parameters · us-east-1', 'dev-sso · Parameters · ap-southeast-2'], 'pickers name the picks whole');
    await page.click('.compare-bar .btn.primary');
    await page.waitForSelector('.diff');
    await sizes('compare-regions', async (label) => {
      expectEqual(await shownWhole(page, '.diff-head .store-region'), [true, true], `${label}: headings show the regions`);
    });
  });

  await step('a detail panel beside a list leaves 28 characters of each name, the tabs on one line and more than the Name column', async () => {
    await openView(page, 'Secrets');
    await page.fill('.view-main .search input', 'payment-provider');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 4);
    await page.click('tbody tr:first-child');
    await page.waitForSelector('.detail');
    await sizes('secret-panel', async (label) => {
      for (const n of await fittingChars(page, 'tbody td:first-child')) if (n < 28) throw new Error(`${label}: only ${n} characters of a secret's name show`);
      expectEqual(await tabsOnOneLine(page), true, `${label}: filter tabs on one line`);
      const shown = await page.$$eval('thead th', (ths) => ths.filter((t) => t.offsetWidth > 0).map((t) => t.textContent));
      expectEqual(shown.slice(0, 2), ['Name', 'Store'], `${label}: columns`);
    });
    await openView(page, 'Resources');
    await page.fill('.view-main .search input', LONG_RESOURCE);
    await page.click(`tbody tr:has-text("${LONG_RESOURCE}")`);
    await page.waitForSelector('.detail');
    await sizes('resource-panel', async (label) => {
      const [n] = await fittingChars(page, 'tbody tr.on td:first-child');
      if (n < 28) throw new Error(`${label}: only ${n} characters of the resource's name show`);
      expectEqual(await tabsOnOneLine(page), true, `${label}: category tabs on one line`);
      const shown = await page.$$eval('thead th', (ths) => ths.filter((t) => t.offsetWidth > 0).length);
      if (shown < 3) throw new Error(`${label}: only ${shown} columns`);
    });
  });

  await step('a log result wider than the window scrolls sideways with its header', async () => {
    await openView(page, 'Logs');
    await page.click('.source-row:has-text("appi-orders")');
    await page.fill('textarea.kql-input', 'requests | take 50');
    await page.click('.kql-bar .btn.primary');
    await page.waitForSelector('.log-table tbody tr');
    await sizes('wide-log', async (label) => {
      const got = await page.evaluate(async () => {
        const wrap = document.querySelector('.logs-main .table-wrap');
        const wide = wrap.scrollWidth > wrap.clientWidth;
        wrap.scrollLeft = wrap.scrollWidth;
        await new Promise(requestAnimationFrame);
        const box = wrap.getBoundingClientRect();
        const th = [...wrap.querySelectorAll('thead th')].pop().getBoundingClientRect();
        const td = [...wrap.querySelector('tbody tr').children].pop().getBoundingClientRect();
        const lastRow = [...wrap.querySelectorAll('tbody tr')].pop().getBoundingClientRect();
        wrap.scrollLeft = 0;
        return {
          wide,
          lastHeadShown: th.left >= box.left && th.right <= box.right - 24,
          aligned: Math.abs(th.left - td.left) < 0.5 && Math.abs(th.right - td.right) < 0.5,
          // The scroll bar lies under the last row, not at the window's bottom.
          barUnderRows: box.bottom - lastRow.bottom <= 16,
        };
      });
      expectEqual(got, { wide: true, lastHeadShown: true, aligned: true, barUnderRows: true }, `${label}: sideways scrolling`);
    });
    await page.evaluate(() => { const w = document.querySelector('.logs-main .table-wrap'); w.scrollLeft = w.scrollWidth; });
    await shot('wide-log-scrolled');
  });
});
