// The fixture's costs, actions, logs and traces read over the bridge, once both providers have synced.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expectEqual, runJourney } from '../lib/session.mjs';

const here = dirname(fileURLToPath(import.meta.url));

export default () => runJourney('commands', join(here, '..', 'fixtures', 'journey.json'), async ({ page, origin, step, readFixture, writeFixture }) => {
  const call = (cmd, args) => page.evaluate(([c, a]) => window.webkit.messageHandlers.ipc.postMessage({ cmd: c, args: a }), [cmd, args]);
  const prod = '11111111-aaaa-4aaa-8aaa-000000000001';

  await step('both providers sync', async () => {
    const signedIn = readFixture();
    delete signedIn.azure.errors;
    writeFixture(signedIn);
    await page.goto(origin + '/');
    await page.waitForFunction(() => document.querySelectorAll('.account-row').length === 4);
    await page.click('.sync-btn');
    await page.waitForFunction(() => document.querySelector('.sync-btn').textContent === 'Synced just now');
    expectEqual(await page.$$eval('.problem', (els) => els.length), 0, 'problem cards');
  });

  await step('a cost report with its groups and spikes', async () => {
    const cost = await call('cost_report', {
      provider: 'azure', accountIds: [prod],
      query: { groupBy: { kind: 'service' }, current: { from: '2024-05-01', to: '2024-05-31' },
               previous: { from: '2024-04-01', to: '2024-04-30' } },
    });
    expectEqual(cost.value.groups.map((g) => g.key), ['App Service', 'Storage'], 'cost groups');
    expectEqual(cost.value.spikes.map((s) => [s.key, s.date]), [['', '2024-05-31'], ['Storage', '2024-05-31']], 'spikes');
  });

  await step('an action runs, its secret reaches the page and its audit row does not hold it', async () => {
    const web = `/subscriptions/${prod}/resourceGroups/web/providers/Microsoft.Web/sites/web-app-prod`;
    const offered = await call('resource_actions', { resourceId: web });
    expectEqual(offered.value.map((a) => a.id), ['restart', 'scale', 'connection-string'], 'actions');
    const fetched = await call('run_action', { request: { resourceId: web, action: 'connection-string' } });
    expectEqual(fetched.value.detail, 'primary', 'outcome detail');
    expectEqual(fetched.value.secret.endsWith('fixtureSecret0=='), true, 'secret reaches the page');
    const audit = await call('audit_log', { resourceId: web, limit: 5 });
    expectEqual(audit.value.map((e) => [e.action, e.ok, e.detail]), [['connection-string', true, 'primary']], 'audit');
    expectEqual(JSON.stringify(audit.value).includes('fixtureSecret'), false, 'no secret in the audit');
  });

  await step('log sources, a log query and a trace', async () => {
    const sources = await call('list_log_sources', { provider: 'azure', accountIds: [prod] });
    expectEqual(sources.value.map((s) => s.name), ['logs-prod', 'ai-web-prod'], 'log sources');
    const rows = await call('query_logs', { source: sources.value[0], query: 'x', timespan: 'PT1H' });
    expectEqual(rows.value.rows.length, 2, 'log rows');
    const trace = await call('find_trace', {
      provider: 'azure', accountIds: [prod], traceId: '00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01', timespan: 'P1D',
    });
    expectEqual(trace.value.spans.map((s) => [s.name, s.depth]), [['GET /orders', 0], ['SELECT orders', 1]], 'trace spans');
  });
});
