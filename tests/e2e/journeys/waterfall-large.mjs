// A trace of 20 000 spans: it opens, scrolls and folds with only the rows in view drawn. Prints
// how long opening and folding took in the page and the longest frame, for the report; they are
// measured, not asserted.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectEqual, runJourney } from '../lib/session.mjs';
import { openPage, openView } from '../lib/views.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const TRACE = 'b7ad6b7169203331b7ad6b7169203331';
const SPANS = 20_000;
const START = Date.UTC(2024, 4, 1, 9, 55, 0);

// One request with chains of ten calls under it, a failure every 997 calls.
function items() {
  const out = [{ kind: 'request', timeMs: START, id: 'root', parentId: TRACE, name: 'GET /batch', durationMs: 5000, success: true, resultCode: '200', service: 'batch-api' }];
  let parent = 'root';
  for (let i = 1; i < SPANS; i++) {
    if (i % 10 === 1) parent = 'root';
    const id = `call-${i}`;
    out.push({ kind: 'dependency', timeMs: START + (i * 7) % 4900, id, parentId: parent, name: `call ${i}`, durationMs: 20 + (i % 50),
      success: i % 997 !== 0, resultCode: i % 997 === 0 ? '500' : '200', target: 'orders-api', depType: 'HTTP', service: 'batch-api' });
    parent = id;
  }
  return out;
}

export default () => runJourney('waterfall-large', join(here, '..', 'fixtures', 'logs-traces.json'), async ({ page, origin, step, shot, readFixture, writeFixture }) => {
  await step(`a trace of ${SPANS} spans opens with only the rows in view drawn`, async () => {
    const fixture = readFixture();
    fixture.azure.traces[TRACE] = { items: items(), sources: [{ id: 'ai', name: 'ai-batch', rows: SPANS }] };
    writeFixture(fixture);
    await openPage(page, origin);
    await openView(page, 'Traces');
    await page.fill('.trace-input', TRACE);
    const open = await page.evaluate(async (id) => {
      window.__long = [];
      new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => e.duration))).observe({ type: 'longtask' });
      performance.clearResourceTimings();
      const t0 = performance.now();
      document.querySelector('.trace-find .btn.primary').click();
      await new Promise((resolve) => {
        const tick = () => (document.querySelector('.trace-id .strong')?.textContent === id ? resolve() : requestAnimationFrame(tick));
        tick();
      });
      await new Promise((r) => requestAnimationFrame(() => r()));
      const painted = performance.now();
      const answer = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/ipc')).pop();
      return { total: painted - t0, page: painted - answer.responseEnd, longest: Math.max(0, ...window.__long.splice(0)) };
    }, TRACE);
    const drawn = await page.$$eval('.wf-span', (els) => els.length);
    expectEqual(drawn > 10 && drawn < 200, true, `rows drawn: ${drawn}`);
    expectEqual(await page.textContent('.trace-summary .muted').then((t) => t.includes(`${SPANS} spans`)), true, 'all spans counted');
    console.log(`     open: ${open.total.toFixed(0)} ms from Find to the first painted rows, ${open.page.toFixed(0)} ms of it after the answer arrived; longest task ${open.longest.toFixed(0)} ms`);
    await shot('opened');
  });

  await step('it scrolls to its end and folds without redrawing more than the window', async () => {
    const timing = await page.evaluate(async () => {
      const wait = (n) => new Promise((resolve) => { const f = () => (--n <= 0 ? resolve() : requestAnimationFrame(f)); requestAnimationFrame(f); });
      const body = document.querySelector('.wf-body');
      const t0 = performance.now();
      for (let i = 0; i < 30; i++) { body.scrollTop += body.scrollHeight / 30; await wait(1); }
      const scroll = (performance.now() - t0) / 30;
      const scrollLong = Math.max(0, ...window.__long.splice(0));
      body.scrollTop = 0;
      await wait(2);
      window.__long.splice(0);
      const caret = document.querySelector('.wf-span [aria-label=Collapse]');
      const t1 = performance.now();
      caret.click();
      await wait(1);
      const fold = performance.now() - t1;
      const rows = document.querySelectorAll('.wf-span').length;
      const t2 = performance.now();
      document.querySelector('.wf-span [aria-label=Expand]').click();
      await wait(1);
      const unfold = performance.now() - t2;
      return { scroll, scrollLong, fold, unfold, rows, foldLong: Math.max(0, ...window.__long.splice(0)) };
    });
    expectEqual(timing.rows, 1, 'folding the root leaves its row');
    console.log(`     scroll: ${timing.scroll.toFixed(1)} ms a frame (longest task ${timing.scrollLong.toFixed(0)} ms); fold ${timing.fold.toFixed(0)} ms, unfold ${timing.unfold.toFixed(0)} ms to the next frame (longest task ${timing.foldLong.toFixed(0)} ms)`);
    await shot('unfolded');
  });
});
