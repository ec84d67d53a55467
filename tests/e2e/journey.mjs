// Every journey under journeys/, one after another, each with its own harness and browser profile.
// Environment: HARNESS (the harness binary, default the default build's), DIST (the built page,
// default ui/dist), CHROMIUM (default /usr/bin/chromium), SHOTS (keep screenshots there), ONLY (run
// the journeys whose file name contains this text).
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { toolsPresent } from './lib/session.mjs';

const here = dirname(fileURLToPath(import.meta.url));
if (!toolsPresent()) process.exit(2);
const only = process.env.ONLY || '';
const files = readdirSync(join(here, 'journeys')).filter((f) => f.endsWith('.mjs') && f.includes(only)).sort();

const results = [];
for (const file of files) {
  const journey = await import(pathToFileURL(join(here, 'journeys', file)).href);
  results.push(...(await journey.default()));
}

const passed = results.filter(([, ok]) => ok).length;
const failed = results.length - passed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
