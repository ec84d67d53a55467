// The gzipped script and style sheet together (fonts aside) must stay under the budget.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const BUDGET = 60 * 1024;
const dir = new URL('../dist/assets/', import.meta.url).pathname;
const files = readdirSync(dir).filter((f) => f.endsWith('.js') || f.endsWith('.css'));
const scripts = files.filter((f) => f.endsWith('.js'));
const sheets = files.filter((f) => f.endsWith('.css'));
if (scripts.length !== 1 || sheets.length !== 1) {
  console.error(`expected one script and one style sheet, found ${files.join(', ')}`);
  process.exit(1);
}
let total = 0;
for (const f of files) {
  const size = gzipSync(readFileSync(join(dir, f)), { level: 9 }).length;
  total += size;
  console.log(`${f}: ${(size / 1024).toFixed(1)} KB gzipped`);
}
console.log(`script + style sheet: ${(total / 1024).toFixed(1)} KB gzipped (budget ${BUDGET / 1024} KB)`);
if (total >= BUDGET) process.exit(1);
