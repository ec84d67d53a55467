// What every journey needs: the harness (the real command layer over providers from a JSON
// fixture) on loopback, Debian's Chromium with the page's bridge shim, steps that report and go on,
// and screenshots. Environment: HARNESS, DIST, CHROMIUM (default /usr/bin/chromium), SHOTS (where
// screenshots go; default a folder in the journey's temporary directory, removed at the end).
// HARNESS defaults to the default build's, DIST to ui/dist.
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const top = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const harnessBin = process.env.HARNESS || join(top, 'build', 'default', 'tests', 'e2e', 'halvion_e2e_harness');
export const dist = process.env.DIST || join(top, 'ui', 'dist');
export const browserBin = process.env.CHROMIUM || '/usr/bin/chromium';

// Whether the harness, the built page and the browser are there; says which is missing.
export function toolsPresent() {
  for (const [what, path] of [['harness', harnessBin], ['built page', join(dist, 'index.html')], ['browser', browserBin]]) {
    if (!existsSync(path)) {
      console.error(`no ${what} at ${path} (build the default preset and the page first)`);
      return false;
    }
  }
  return true;
}

const browserArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-proxy-server',
];

function startHarness(harnessBin, dist, fixture, data) {
  const child = spawn(harnessBin, ['--dist', dist, '--fixture', fixture, '--data', data], {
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

export function expectEqual(got, want, what) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  if (g !== w) throw new Error(`${what}: got ${g}, want ${w}`);
}

// Runs one journey: `body(session)` with session = {page, context, origin, fixture, step, shot,
// readFixture, writeFixture, problems}. Answers the list of [step name, passed].
export async function runJourney(name, fixtureFile, body, { viewport = { width: 1280, height: 820 } } = {}) {
  const work = mkdtempSync(join(tmpdir(), 'halvion-e2e-'));
  const shots = process.env.SHOTS ? join(process.env.SHOTS, name) : join(work, 'shots');
  mkdirSync(shots, { recursive: true });
  const fixture = join(work, 'fixture.json');
  copyFileSync(fixtureFile, fixture);

  const results = [];
  const problems = [];
  const step = async (stepName, fn) => {
    const label = `${name}: ${stepName}`;
    try {
      await fn();
      results.push([label, true]);
      console.log(`ok   ${label}`);
    } catch (e) {
      results.push([label, false]);
      console.log(`FAIL ${label}\n     ${String(e && e.stack ? e.stack : e).split('\n').slice(0, 4).join('\n     ')}`);
    }
  };

  let harness;
  let context;
  try {
    harness = await startHarness(harnessBin, dist, fixture, join(work, 'data'));
    context = await chromium.launchPersistentContext(join(work, 'profile'), {
      executablePath: browserBin,
      headless: true,
      viewport,
      // The page shows local times: one fixed zone, whatever the machine's.
      timezoneId: 'Europe/Berlin',
      args: browserArgs,
    });
    context.setDefaultTimeout(15_000);
    await context.addInitScript(shim);
    const page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
    page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
    let shotCount = 0;
    await body({
      page,
      context,
      origin: harness.origin,
      fixture,
      problems,
      step,
      shot: (what) => page.screenshot({ path: join(shots, `${String(++shotCount).padStart(2, '0')}-${what}.png`) }),
      readFixture: () => JSON.parse(readFileSync(fixture, 'utf8')),
      writeFixture: (value) => writeFileSync(fixture, JSON.stringify(value)),
    });
    await step('nothing broke the policy or threw', async () => {
      expectEqual(await page.evaluate(() => window.__cspViolations), [], 'policy violations');
      expectEqual(problems, [], 'errors');
    });
  } catch (e) {
    results.push([`${name}: the journey could run`, false]);
    console.log(`FAIL ${name}: the journey could run\n     ${e && e.stack ? e.stack : e}`);
  } finally {
    await context?.close().catch(() => {});
    if (harness) {
      harness.child.stdin.end();
      harness.child.kill('SIGTERM');
    }
    rmSync(work, { recursive: true, force: true });
  }
  return results;
}
