// Drives the diagnostics page (http://localhost:4200) in Debian's headless
// Chromium against a running companion: pairing, ticket, wss, hello, audio.
// A second page then takes the stream over. Certificate errors are never
// ignored, so the companion's certificate must be trusted through the NSS
// database of the HOME this runs with.
// Usage: node companion-e2e.mjs <page-url> <tone-hz> <tone-hz>
// Prints one JSON line with what it saw; exits 0 when the run completed.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [pageUrl, ...toneArgs] = process.argv.slice(2);
const tones = toneArgs.map(Number);
const userDataDir = mkdtempSync(join(tmpdir(), 'kestova-chromium-'));

// Power of one frequency in the samples (Goertzel), normalised by length.
function power(samples, hz, rate = 16000) {
  const k = 2 * Math.cos((2 * Math.PI * hz) / rate);
  let s1 = 0, s2 = 0;
  for (const x of samples) { const s0 = x / 32768 + k * s1 - s2; s2 = s1; s1 = s0; }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / samples.length;
}

async function streamingPage(context) {
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });
  await page.goto(`${pageUrl}/?autoconnect`, { waitUntil: 'load', timeout: 30000 });
  await page.waitForFunction(() => window.kestovaDiagnostics.frames >= 20 || window.kestovaDiagnostics.errors.length > 0,
    null, { timeout: 45000 });
  return { page, consoleErrors };
}

async function summary(page) {
  return page.evaluate(() => {
    const d = window.kestovaDiagnostics;
    return { state: d.state, frames: d.frames, peak: d.peak, frameSizes: d.frameSizes, errors: d.errors,
      messages: d.messages, closed: d.closed, samples: d.lastSamples(16000) };
  });
}

let context;
const result = {};
let exitCode = 1;
try {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium', headless: true, timeout: 60000,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  const first = await streamingPage(context);
  const firstSummary = await summary(first.page);
  result.first = { ...firstSummary, samples: undefined, consoleErrors: first.consoleErrors,
    tonePower: tones.map((hz) => power(firstSummary.samples, hz)), referencePower: power(firstSummary.samples, 1000) };
  await first.page.screenshot({ path: join(tmpdir(), 'kestova-diagnostics.png') }).catch(() => {});
  result.screenshot = join(tmpdir(), 'kestova-diagnostics.png');

  const second = await streamingPage(context);
  const secondSummary = await summary(second.page);
  await first.page.waitForFunction(() => window.kestovaDiagnostics.closed, null, { timeout: 10000 }).catch(() => {});
  result.second = { ...secondSummary, samples: undefined };
  result.firstClosedAfterTakeover = await first.page.evaluate(() => window.kestovaDiagnostics.closed);
  exitCode = 0;
} catch (error) {
  result.error = String(error?.message ?? error).split('\n')[0];
} finally {
  await context?.close().catch(() => {});
  rmSync(userDataDir, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
process.exit(exitCode);
