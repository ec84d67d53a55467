// The page in Debian's Chromium against the real command layer: first start, a Sync with one
// provider signed out, Retry once it is signed in again, a theme kept across a reload, and the
// fixture's costs, actions, logs and traces over the bridge.
// Environment: HARNESS (the harness binary), DIST (the built page), CHROMIUM (default /usr/bin/chromium).
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const harnessBin = process.env.HARNESS;
const dist = process.env.DIST;
const browserBin = process.env.CHROMIUM || '/usr/bin/chromium';
if (!harnessBin || !dist) {
  console.error('HARNESS and DIST must be set');
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), 'halvion-e2e-'));
const fixture = join(work, 'fixture.json');
copyFileSync(join(here, 'fixtures', 'journey.json'), fixture);

function startHarness() {
  const child = spawn(harnessBin, ['--dist', dist, '--fixture', fixture, '--data', join(work, 'data')], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, no_proxy: '127.0.0.1,localhost', NO_PROXY: '127.0.0.1,localhost' },
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the harness did not start')), 20_000);
    child.on('exit', (code) => reject(new Error(`the harness ended with ${code}`)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ child, origin: m[1] });
      }
    });
  });
}

// The page's bridge over the harness's HTTP endpoint, defined before any page script runs.
function shim() {
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage: (message) =>
          fetch('/ipc', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(message) })
            .then((r) => r.json()),
      },
    },
  };
}

const results = [];
async function step(name, fn) {
  try {
    await fn();
    results.push([name, true]);
    console.log(`ok   ${name}`);
  } catch (e) {
    results.push([name, false]);
    console.log(`FAIL ${name}\n     ${String(e && e.stack ? e.stack : e).split('\n').slice(0, 4).join('\n     ')}`);
  }
}

function expectEqual(got, want, what) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  if (g !== w) throw new Error(`${what}: got ${g}, want ${w}`);
}

let harness;
let context;
const problems = [];
try {
  harness = await startHarness();
  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: browserBin,
    headless: true,
    viewport: { width: 1280, height: 820 },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-proxy-server',
    ],
  });
  context.setDefaultTimeout(15_000);
  await context.addInitScript(shim);
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));

  const checks = () => page.$$eval('.account-row input', (els) => els.map((e) => e.checked));

  await step('first start picks the default accounts, Resources, light theme, 248px sidebar', async () => {
    await page.goto(harness.origin + '/');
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
    const fixed = JSON.parse(readFileSync(fixture, 'utf8'));
    delete fixed.azure.errors;
    writeFileSync(fixture, JSON.stringify(fixed));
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

  await step('the fixture serves costs, actions, logs and traces over the bridge', async () => {
    const call = (cmd, args) => page.evaluate(([c, a]) => window.webkit.messageHandlers.ipc.postMessage({ cmd: c, args: a }), [cmd, args]);
    const prod = '11111111-aaaa-4aaa-8aaa-000000000001';
    const cost = await call('cost_report', {
      provider: 'azure', accountIds: [prod],
      query: { groupBy: { kind: 'service' }, current: { from: '2024-05-01', to: '2024-05-31' },
               previous: { from: '2024-04-01', to: '2024-04-30' } },
    });
    expectEqual(cost.value.groups.map((g) => g.key), ['App Service', 'Storage'], 'cost groups');
    expectEqual(cost.value.spikes.map((s) => [s.key, s.date]), [['', '2024-05-31'], ['Storage', '2024-05-31']], 'spikes');

    const web = '/subscriptions/11111111-aaaa-4aaa-8aaa-000000000001/resourceGroups/web/providers/Microsoft.Web/sites/web-app-prod';
    const offered = await call('resource_actions', { resourceId: web });
    expectEqual(offered.value.map((a) => a.id), ['restart', 'scale', 'connection-string'], 'actions');
    const fetched = await call('run_action', { request: { resourceId: web, action: 'connection-string' } });
    expectEqual(fetched.value.detail, 'primary', 'outcome detail');
    expectEqual(fetched.value.secret.endsWith('fixtureSecret0=='), true, 'secret reaches the page');
    const audit = await call('audit_log', { resourceId: web, limit: 5 });
    expectEqual(audit.value.map((e) => [e.action, e.ok, e.detail]), [['connection-string', true, 'primary']], 'audit');
    expectEqual(JSON.stringify(audit.value).includes('fixtureSecret'), false, 'no secret in the audit');

    const sources = await call('list_log_sources', { provider: 'azure', accountIds: [prod] });
    expectEqual(sources.value.map((s) => s.name), ['logs-prod', 'ai-web-prod'], 'log sources');
    const rows = await call('query_logs', { source: sources.value[0], query: 'x', timespan: 'PT1H' });
    expectEqual(rows.value.rows.length, 2, 'log rows');
    const trace = await call('find_trace', {
      provider: 'azure', accountIds: [prod], traceId: '00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01', timespan: 'P1D',
    });
    expectEqual(trace.value.spans.map((s) => [s.name, s.depth]), [['GET /orders', 0], ['SELECT orders', 1]], 'trace spans');
  });

  await step('nothing broke the policy or threw', async () => {
    const violations = await page.evaluate(() => window.__cspViolations);
    expectEqual(violations, [], 'policy violations');
    expectEqual(problems, [], 'errors');
  });
} catch (e) {
  results.push(['the journey could run', false]);
  console.log(`FAIL the journey could run\n     ${e && e.stack ? e.stack : e}`);
} finally {
  await context?.close().catch(() => {});
  if (harness) {
    harness.child.stdin.end();
    harness.child.kill('SIGTERM');
  }
  rmSync(work, { recursive: true, force: true });
}

const passed = results.filter(([, ok]) => ok).length;
const failed = results.length - passed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
