// The two longest lists at the cache's scale: 500 resources and 2 000 secrets. A keystroke in
// their search is measured twice: the render of the keystroke itself, and the render of the rows
// its search brings back (script, style and layout; from the answer's arrival to the next task).
// The figures are printed, not judged; what is checked is that only the rows in view are in the
// document and that scrolling brings the others in.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expectEqual, runJourney } from '../lib/session.mjs';
import { signIn } from '../lib/views.mjs';

const SUB = '33333333-cccc-4ccc-8ccc-000000000001';
const pad = (n) => String(n).padStart(4, '0');

function fixture() {
  const resources = Array.from({ length: 500 }, (_, i) => ({
    id: `/subscriptions/${SUB}/resourceGroups/rg-${i % 20}/providers/Microsoft.Web/sites/res-${pad(i)}`,
    name: `res-${pad(i)}`, nativeType: 'microsoft.web/sites', category: 'compute', accountId: SUB,
    group: `rg-${i % 20}`, region: 'westeurope', tags: { env: i % 2 ? 'prod' : 'dev' },
  }));
  const stores = [0, 1, 2, 3].map((s) => ({ id: `kv-${s}`, name: `kv-${s}`, endpoint: `https://kv-${s}.vault.example`, accountId: SUB }));
  const now = Math.floor(Date.now() / 1000);
  const secrets = Object.fromEntries(stores.map((st, s) => [st.id, Array.from({ length: 500 }, (_, i) => ({
    name: `secret-${s}-${pad(i)}`, enabled: i % 17 !== 0, updated: now - i * 3600, expires: i % 3 ? now + i * 86400 : undefined,
  }))]));
  return {
    azure: {
      capabilities: ['inventory', 'secret_store'],
      accounts: [{ id: SUB, name: 'Scale subscription', tenantId: 't', isDefault: true }],
      resources, stores, secrets,
    },
  };
}

// In the page: one keystroke, and the rows of its answer. Answers milliseconds.
async function measure({ selector, text, command }) {
  const input = document.querySelector(selector);
  const answered = new Promise((resolve) => {
    const ipc = window.webkit.messageHandlers.ipc;
    const post = ipc.postMessage;
    ipc.postMessage = (m) => post(m).then((v) => {
      if (m.cmd !== command) return v;
      ipc.postMessage = post;
      const t0 = performance.now();
      // The next task runs once the answer's promise chain and the render it starts have run.
      setTimeout(() => {
        void document.body.offsetHeight;
        resolve(performance.now() - t0);
      }, 0);
      return v;
    });
  });
  const t0 = performance.now();
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  await Promise.resolve();
  await Promise.resolve();
  void document.body.offsetHeight;
  const keystroke = performance.now() - t0;
  return { keystroke, rows: await answered };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms`;

async function keystrokes(page, selector, command, words) {
  const keys = [];
  const rows = [];
  for (const word of words) {
    // Each word is typed onto the last, one character at a time, as a person types.
    const r = await page.evaluate(measure, { selector, text: word, command });
    keys.push(r.keystroke);
    rows.push(r.rows);
  }
  return { keys, rows };
}

export default async () => {
  const dir = mkdtempSync(join(tmpdir(), 'halvion-render-'));
  const file = join(dir, 'render.json');
  writeFileSync(file, JSON.stringify(fixture()));
  try {
    return await runJourney('render', file, async ({ page, origin, step, shot }) => {
      await step('500 resources: a keystroke and its rows, with only the rows in view rendered', async () => {
        await signIn(page, origin, 1);
        await page.waitForFunction(() => document.querySelector('.view-head .meta')?.textContent === '500+ shown');
        const { keys, rows } = await keystrokes(page, '.search input', 'search_resources', ['r', 're', 'res', 'res-', 'r', 're', 'res', 'res-']);
        console.log(`     render, 500 resources: keystroke ${fmt(keys)}; its rows ${fmt(rows)}`);
        const rendered = await page.$$eval('tbody tr:not(.spacer)', (r) => r.length);
        expectEqual(rendered < 100, true, `rows in the document (${rendered})`);
        expectEqual(await page.textContent('.view-head .meta'), '500+ shown', 'still every row');
        await page.$eval('.table-wrap', (w) => { w.scrollTop = w.scrollHeight; });
        await page.waitForFunction(() => [...document.querySelectorAll('tbody tr:not(.spacer) td:first-child')].some((td) => td.textContent === 'res-0499'));
        await shot('resources-scrolled');
      });

      await step('2 000 secrets: a keystroke and its rows, with only the rows in view rendered', async () => {
        await page.click('.nav-row:has-text("Secrets")');
        await page.click('.vaults > .btn');
        await page.waitForFunction(() => document.querySelector('.view-main .view-head .meta')?.textContent === '2000 of 2000 secrets', null, { timeout: 30_000 });
        const { keys, rows } = await keystrokes(page, '.search input', 'search_secrets', ['s', 'se', 'sec', 'secr', 's', 'se', 'sec', 'secr']);
        console.log(`     render, 2000 secrets: keystroke ${fmt(keys)}; its rows ${fmt(rows)}`);
        const rendered = await page.$$eval('tbody tr:not(.spacer)', (r) => r.length);
        expectEqual(rendered < 100, true, `rows in the document (${rendered})`);
        expectEqual(await page.textContent('.view-main .view-head .meta'), '2000 of 2000 secrets', 'still every row');
        await page.$eval('.table-wrap', (w) => { w.scrollTop = w.scrollHeight; });
        await page.waitForFunction(() => [...document.querySelectorAll('tbody tr:not(.spacer) td:first-child')].some((td) => td.textContent === 'secret-3-0499'));
        await shot('secrets-scrolled');
      });
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
};
