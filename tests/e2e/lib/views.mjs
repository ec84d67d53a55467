// Helpers of the view journeys: the page's bridge calls as a log, the first Sync, the theme, the
// harness's records of the clipboard and the opener, and fixture times moved to the present.
import { expectEqual } from './session.mjs';

// An init script (runs in the page after the session's bridge shim): every bridge call, its start
// and its end, with the last segment of a store id for the syncs.
export function recordCalls() {
  window.__ipcLog = [];
  const ipc = window.webkit.messageHandlers.ipc;
  const post = ipc.postMessage.bind(ipc);
  ipc.postMessage = (m) => {
    const store = m.args && typeof m.args.storeId === 'string' ? m.args.storeId.split('/').pop() : undefined;
    window.__ipcLog.push({ cmd: m.cmd, phase: 'start', store });
    return post(m).then((v) => {
      window.__ipcLog.push({ cmd: m.cmd, phase: 'end', store });
      return v;
    });
  };
}

/** Opens the page and syncs the default accounts (inventory and stores). */
export async function signIn(page, origin, accounts = 3) {
  await page.goto(origin + '/');
  await page.waitForFunction((n) => document.querySelectorAll('.account-row').length === n, accounts);
  await page.click('.sync-btn');
  await page.waitForFunction(() => {
    const b = document.querySelector('.sync-btn');
    return !b.disabled && b.textContent.startsWith('Synced');
  });
}

// Clicked from the page's side, so that it also switches under an open dialog's backdrop (for its
// screenshots); a person closes the dialog first.
export async function setTheme(page, theme) {
  if ((await page.getAttribute('html', 'data-theme')) !== theme) await page.$eval('[data-theme-toggle]', (b) => b.click());
  await page.waitForFunction((t) => document.documentElement.getAttribute('data-theme') === t
    && !document.documentElement.classList.contains('theme-switching')
    && !document.documentElement.classList.contains('theme-fade'), theme);
  // The reveal animation runs on the compositor's clock, not the page's.
  await page.waitForTimeout(700);
}

export async function clipboard(origin) {
  return (await fetch(`${origin}/harness/clipboard`)).json();
}

export async function opened(origin) {
  return (await fetch(`${origin}/harness/opened`)).json();
}

const TIME_KEYS = new Set(['created', 'updated', 'expires', 'notBefore']);

/** The fixture with every secret and version time moved by `delta` seconds. */
export function shiftTimes(value, delta) {
  if (Array.isArray(value)) return value.map((v) => shiftTimes(v, delta));
  if (value === null || typeof value !== 'object') return value;
  return Object.fromEntries(Object.entries(value).map(([k, v]) =>
    [k, TIME_KEYS.has(k) && Number.isInteger(v) ? v + delta : shiftTimes(v, delta)]));
}

/** The times of views.json are written around this moment; journeys move them to the present. */
export const FIXTURE_NOW = 1_750_000_000;

export function isoDay(t) {
  return new Date(t * 1000).toISOString().slice(0, 10);
}

// What the journeys of the Logs, Traces and Cost views share: reading the page, and a screenshot
// in each theme.

export const PROD = '11111111-aaaa-4aaa-8aaa-000000000001';

/** Opens the page and waits for the accounts. */
export async function openPage(page, origin, accounts = 1) {
  await page.goto(origin + '/');
  await page.waitForFunction((n) => document.querySelectorAll('.account-row').length === n, accounts);
}

export async function openView(page, label) {
  await page.click(`.nav-row:has-text("${label}")`);
  await page.waitForFunction((l) => document.querySelector('.nav-row.on')?.textContent === l, label);
}

/** The text of each body row's cells. */
export function tableRows(page, selector = 'tbody tr') {
  return page.$$eval(selector, (trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent)));
}

export async function waitText(page, selector, text) {
  await page.waitForFunction(([s, t]) => [...document.querySelectorAll(s)].some((e) => e.textContent === t), [selector, text]);
}

// Colours ease over a third of a second; the class the theme switch itself sets holds them still,
// so that a screenshot shows the theme and not a blend of both.
const holdTheme = (page, theme) => page.evaluate((t) => {
  const root = document.documentElement;
  root.classList.add('theme-switching');
  root.setAttribute('data-theme', t);
  void getComputedStyle(root).color;
}, theme);

/** A screenshot in the light theme, then in the dark one; the page is left light. */
export async function bothThemes(page, shot, what) {
  for (const theme of ['light', 'dark']) {
    await holdTheme(page, theme);
    expectEqual(await page.getAttribute('html', 'data-theme'), theme, 'theme');
    await shot(`${what}-${theme}`);
  }
  await holdTheme(page, 'light');
  await page.evaluate(() => document.documentElement.classList.remove('theme-switching'));
}

export function selectedSpan(page) {
  return page.evaluate(() => document.querySelector('.wf-span.on .wf-label')?.textContent ?? null);
}

export function spanNames(page) {
  return page.$$eval('.wf-span .wf-label', (els) => els.map((e) => e.textContent));
}
