// Looks into the development web shell's Chromium through its remote
// debugging port (the port Chromium wrote to DevToolsActivePort in the
// shell's profile) and, as a person would, presses Connect on the newest
// window showing the page.
// Usage:
//   node web-shell-e2e.mjs windows <profile-dir> <page-url>
//     prints {"windows": N, "marked": M}: the open windows showing page-url,
//     and how many of them still hold the mark (none after a reload)
//   node web-shell-e2e.mjs mark <profile-dir> <page-url>
//     marks the page in every such window (a script value a reload drops)
//   node web-shell-e2e.mjs stream <profile-dir> <page-url> <tone-hz> <tone-hz>
//     presses Connect, waits for 20 frames and prints what the page saw;
//     the window stays open and keeps streaming
// Exits 0 when it could look (and, for stream, the page streamed).
import { chromium } from 'playwright-core';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const [mode, profileDir, pageUrl, ...toneArgs] = process.argv.slice(2);
const tones = toneArgs.map(Number);

// Power of one frequency in the samples (Goertzel), normalised by length.
function power(samples, hz, rate = 16000) {
  const k = 2 * Math.cos((2 * Math.PI * hz) / rate);
  let s1 = 0, s2 = 0;
  for (const x of samples) { const s0 = x / 32768 + k * s1 - s2; s2 = s1; s1 = s0; }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / samples.length;
}

function debuggingPort() {
  try {
    return Number(readFileSync(join(profileDir, 'DevToolsActivePort'), 'utf8').split('\n')[0]) || undefined;
  } catch {
    return undefined;
  }
}

const result = {};
let exitCode = 1;
let browser;
try {
  const port = debuggingPort();
  if (!port) throw new Error(`no DevToolsActivePort in ${profileDir} yet`);
  browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: 15000 });
  const pages = browser.contexts().flatMap((context) => context.pages()).filter((page) => page.url().startsWith(pageUrl));
  result.windows = pages.length;
  if (mode === 'mark') {
    for (const page of pages) await page.evaluate(() => { window.kestovaTestMark = true; });
  }
  result.marked = 0;
  for (const page of pages) {
    if (await page.evaluate(() => window.kestovaTestMark === true).catch(() => false)) result.marked += 1;
  }
  if (mode === 'stream') {
    const page = pages.at(-1);
    if (!page) throw new Error(`no window shows ${pageUrl}`);
    await page.waitForFunction(() => window.kestovaDiagnostics !== undefined, null, { timeout: 15000 });
    await page.click('#connect', { timeout: 10000 });
    await page.waitForFunction(() => window.kestovaDiagnostics.frames >= 20 || window.kestovaDiagnostics.errors.length > 0,
      null, { timeout: 45000 });
    const seen = await page.evaluate(() => {
      const d = window.kestovaDiagnostics;
      return { state: d.state, frames: d.frames, frameSizes: d.frameSizes, errors: d.errors,
        captureState: d.captureState, closed: d.closed, samples: d.lastSamples(16000) };
    });
    Object.assign(result, seen, { samples: undefined, tonePower: tones.map((hz) => power(seen.samples, hz)),
      referencePower: power(seen.samples, 1000) });
  }
  exitCode = 0;
} catch (error) {
  result.error = String(error?.message ?? error).split('\n')[0];
}
// Leaving drops only the debugging connection; the browser and its windows
// stay (closing the connected browser could end it).
console.log(JSON.stringify(result));
process.exit(exitCode);
