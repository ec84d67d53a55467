// What the journeys of the Logs, Traces and Cost views share: reading the page, and a screenshot
// in each theme.
import { expectEqual } from './session.mjs';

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
const setTheme = (page, theme) => page.evaluate((t) => {
  const root = document.documentElement;
  root.classList.add('theme-switching');
  root.setAttribute('data-theme', t);
  void getComputedStyle(root).color;
}, theme);

/** A screenshot in the light theme, then in the dark one; the page is left light. */
export async function bothThemes(page, shot, what) {
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    expectEqual(await page.getAttribute('html', 'data-theme'), theme, 'theme');
    await shot(`${what}-${theme}`);
  }
  await setTheme(page, 'light');
  await page.evaluate(() => document.documentElement.classList.remove('theme-switching'));
}

export function selectedSpan(page) {
  return page.evaluate(() => document.querySelector('.wf-span.on .wf-label')?.textContent ?? null);
}

export function spanNames(page) {
  return page.$$eval('.wf-span .wf-label', (els) => els.map((e) => e.textContent));
}
