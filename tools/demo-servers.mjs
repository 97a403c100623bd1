// Local stand-ins for the web app's side, for trying the companion on one
// machine: the diagnostics page on http://localhost:4200 and a pairing
// backend stub for the "local" environment on http://127.0.0.1:7009.
//
//   node tools/demo-servers.mjs [--page-port 4200] [--backend-port 7009] [--insecure]
//
// The stub binds a challenge nonce to a one-time pairing code
// (POST /api/desktop-pair/codes, called by the page) and validates codes
// for the companion (POST /api/desktop-pair/validate). Both listen on the
// loopback interface only.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { randomUUID, randomInt } from 'node:crypto';
import { extname, join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const index = args.indexOf(name);
  return index >= 0 && args[index + 1] ? args[index + 1] : fallback;
};
const pagePort = Number(option('--page-port', 4200));
const backendPort = Number(option('--backend-port', 7009));
const insecure = args.includes('--insecure');
const pageDir = join(dirname(fileURLToPath(import.meta.url)), 'diagnostics');

const maxBodyBytes = 16 * 1024;
const codeLifetimeMs = 5 * 60 * 1000;
const pairCodes = new Map(); // code -> { challengeNonce, expiresAt }
const userId = randomUUID();

function readJson(request) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size > maxBodyBytes) request.destroy();
      else chunks.push(chunk);
    });
    request.on('end', () => {
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
      } catch {
        resolve(undefined);
      }
    });
    request.on('error', () => resolve(undefined));
  });
}

function send(response, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  response.writeHead(status, {
    'Content-Type': typeof body === 'string' ? 'text/plain; charset=utf-8' : 'application/json',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
    ...headers,
  });
  response.end(text);
}

const allowedPageOrigins = new Set([`http://localhost:${pagePort}`, `http://127.0.0.1:${pagePort}`]);

const backend = createServer(async (request, response) => {
  const origin = request.headers.origin;
  const cors = allowedPageOrigins.has(origin)
    ? { 'Access-Control-Allow-Origin': origin, 'Access-Control-Allow-Headers': 'Content-Type', 'Vary': 'Origin' }
    : {};
  if (request.method === 'OPTIONS') return send(response, 204, '', cors);

  if (request.method === 'POST' && request.url === '/api/desktop-pair/codes') {
    const body = await readJson(request);
    if (!body || typeof body.challengeNonce !== 'string') return send(response, 400, { message: 'challengeNonce required' }, cors);
    const pairCode = String(randomInt(100000, 1000000));
    pairCodes.set(pairCode, { challengeNonce: body.challengeNonce, expiresAt: Date.now() + codeLifetimeMs });
    console.log(`pairing backend: issued a pairing code for a challenge`);
    return send(response, 200, { pairCode }, cors);
  }

  if (request.method === 'POST' && request.url === '/api/desktop-pair/validate') {
    const body = await readJson(request);
    const entry = body && typeof body.pairCode === 'string' ? pairCodes.get(body.pairCode) : undefined;
    if (entry) pairCodes.delete(body.pairCode); // one use
    if (!entry || entry.expiresAt < Date.now()) {
      console.log('pairing backend: refused an unknown or expired pairing code');
      return send(response, 404, { message: 'unknown pairing code' });
    }
    console.log('pairing backend: validated a pairing code');
    return send(response, 200, {
      pairingId: randomUUID(),
      userId,
      sessionScope: 'desktop_audio',
      maxSessionDurationSeconds: 3600,
      companionChallengeNonce: entry.challengeNonce,
    });
  }
  send(response, 404, 'Not Found', cors);
});

const contentTypes = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

const page = createServer(async (request, response) => {
  const path = new URL(request.url, 'http://localhost').pathname;
  if (path === '/config.json') {
    return send(response, 200, {
      controlBase: insecure ? 'http://127.0.0.1:17778' : 'https://localhost:17778',
      audioUrl: insecure ? 'ws://localhost:17777/audio' : 'wss://localhost:17777/audio',
      backendBase: `http://localhost:${backendPort}`,
    });
  }
  const name = path === '/' ? 'index.html' : path.slice(1);
  if (!/^[a-z]+\.(html|js|css)$/.test(name)) return send(response, 404, 'Not Found');
  try {
    const body = await readFile(join(pageDir, name));
    response.writeHead(200, { 'Content-Type': contentTypes[extname(name)], 'Cache-Control': 'no-store' });
    response.end(body);
  } catch {
    send(response, 404, 'Not Found');
  }
});

backend.listen(backendPort, '127.0.0.1', () => console.log(`pairing backend stub on http://127.0.0.1:${backendPort}`));
page.listen(pagePort, '127.0.0.1', () => console.log(`diagnostics page on http://localhost:${pagePort}`));
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    backend.close();
    page.close();
    process.exit(0);
  });
}
