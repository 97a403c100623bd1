// Loads one https URL in Debian's headless Chromium and reports whether the
// page loaded. Certificate errors are never ignored: the point is to see
// whether Chromium trusts the server's certificate through the NSS database
// of the HOME it runs with.
// Usage: node localhost-tls-check.mjs <url>
// Prints one JSON line; exits 0 when the page loaded, 3 when Chromium refused
// the connection, 1 on any other problem.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const url = process.argv[2];
if (!url) {
  console.log(JSON.stringify({ loaded: false, error: 'usage: localhost-tls-check.mjs <url>' }));
  process.exit(1);
}

const userDataDir = mkdtempSync(join(tmpdir(), 'kestova-chromium-'));
let context;
let exitCode = 1;
try {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: 60000,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  try {
    const response = await page.goto(url, { waitUntil: 'load', timeout: 30000 });
    const title = await page.title();
    console.log(JSON.stringify({ loaded: true, status: response?.status() ?? 0, title }));
    exitCode = 0;
  } catch (error) {
    const message = String(error?.message ?? error).split('\n')[0];
    console.log(JSON.stringify({ loaded: false, error: message }));
    exitCode = /net::ERR_/.test(message) ? 3 : 1;
  }
} catch (error) {
  console.log(JSON.stringify({ loaded: false, error: String(error?.message ?? error).split('\n')[0] }));
} finally {
  await context?.close().catch(() => {});
  rmSync(userDataDir, { recursive: true, force: true });
}
process.exit(exitCode);
