// Local floods and slow peers against a running companion in TLS mode, for
// bench/flood. Each scenario is bounded in count and time, stops by itself,
// and prints one JSON line.
//
//   node bench/flood.mjs <scenario> --ca <certificate file> [--pid <companion pid>] [--count N] [--seconds S]
//
// With --pid, scenarios that hold connections report the companion's
// resident memory while they hold them (heldRssKb).
//
// Scenarios:
//   held      N connections to the control port (or --port 17777) that hold
//             still: a third only TCP, a third half a TLS ClientHello, a third
//             half a request after the handshake; counts how many the
//             companion still holds open after S seconds, and times a
//             legitimate GET /status meanwhile.
//   trickle   N peers trickle a large request over TLS for S seconds while a
//             legitimate client asks GET /status once a second.
//   trickle-header  N peers send --prefill-kb of an unfinished header block,
//             then one byte at a time, while GET /status is timed twice a second.
//   split     a request of --kb kilobytes sent over TLS in several writes;
//             prints the status the companion answered.
//   aborted   N connections to the control port that send no TLS at all.
//   ws-ping   N unauthenticated WebSocket clients that send pings and never
//             read; seconds until the companion closed them (at most S).
//   ws-hello  N authenticated clients (ticket from the backend stub) that
//             send half of a large hello; held open after S seconds.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import https from 'node:https';
import crypto from 'node:crypto';
import { ticket } from './pairing.mjs';

const [scenario, ...rest] = process.argv.slice(2);
const option = (name, fallback) => {
  const index = rest.indexOf(`--${name}`);
  return index >= 0 && rest[index + 1] !== undefined ? rest[index + 1] : fallback;
};
const ca = readFileSync(option('ca'));
const count = Number(option('count', 300));
const seconds = Number(option('seconds', 10));
const origin = 'http://localhost:4200';
const road = { ca, origin, controlBase: 'https://localhost:17778', backend: 'http://127.0.0.1:7009' };
const companionPid = option('pid');
// The companion's resident memory in kB while the flood still holds on.
const rssKb = () => {
  if (!companionPid) return null;
  const match = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${companionPid}/status`, 'utf8'));
  return match ? Number(match[1]) : null;
};
const host = '127.0.0.1';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6;
const round = (value) => Math.round(value * 10) / 10;
const median = (values) => {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// A connection that reports whether the far end closed it.
function track(socket) {
  const state = { socket, closed: false, closedAt: undefined };
  socket.on('error', () => {});
  socket.on('close', () => { state.closed = true; state.closedAt = now(); });
  return state;
}

// Connects; a connection the companion does not take up within 3 s (no
// accept, no handshake) is handed over as it is, still held.
function connectWith(makeSocket) {
  return new Promise((resolve) => {
    const state = track(makeSocket(() => { clearTimeout(timer); resolve(state); }));
    state.socket.on('error', () => { clearTimeout(timer); resolve(state); });
    const timer = setTimeout(() => { state.stalled = true; resolve(state); }, 3000);
  });
}
const tcp = (port) => connectWith((onConnect) => net.connect({ host, port }, onConnect));
const tlsConnect = (port) => connectWith((onConnect) => tls.connect({ host, port, ca, servername: 'localhost' }, onConnect));

// The first bytes of a TLS 1.2 ClientHello record that announces 512 bytes.
const halfClientHello = Buffer.concat([Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03]),
  crypto.randomBytes(32)]);

async function status() {
  const started = now();
  return new Promise((resolve) => {
    const request = https.request({ host: 'localhost', port: 17778, path: '/status', ca, agent: false,
      headers: { Origin: origin } }, (response) => {
      response.resume();
      response.on('end', () => resolve({ status: response.statusCode, ms: now() - started }));
    });
    const timer = setTimeout(() => {
      request.destroy();
      resolve({ status: 0, error: 'no answer within 15 s', ms: now() - started });
    }, 15000);
    request.on('close', () => clearTimeout(timer));
    request.on('error', (error) => resolve({ status: 0, error: error.message, ms: now() - started }));
    request.end();
  });
}

// A masked client frame.
function frame(opcode, payload, fin = true, announcedLength = payload.length) {
  const header = [];
  header.push((fin ? 0x80 : 0) | opcode);
  if (announcedLength < 126) {
    header.push(0x80 | announcedLength);
  } else if (announcedLength < 65536) {
    header.push(0x80 | 126, announcedLength >> 8, announcedLength & 0xff);
  } else {
    header.push(0x80 | 127, 0, 0, 0, 0);
    header.push((announcedLength >>> 24) & 0xff, (announcedLength >>> 16) & 0xff, (announcedLength >>> 8) & 0xff,
      announcedLength & 0xff);
  }
  const mask = crypto.randomBytes(4);
  const body = Buffer.from(payload);
  for (let i = 0; i < body.length; ++i) body[i] ^= mask[i % 4];
  return Buffer.concat([Buffer.from(header), mask, body]);
}

// A TLS WebSocket after the upgrade; the upgrade answer is read and dropped.
async function webSocket() {
  const state = await tlsConnect(17777);
  if (state.closed) return state;
  const key = crypto.randomBytes(16).toString('base64');
  state.socket.write(`GET /audio HTTP/1.1\r\nHost: localhost:17777\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\nOrigin: ${origin}\r\n\r\n`);
  await new Promise((resolve) => {
    let text = '';
    const onData = (chunk) => {
      text += chunk.toString('latin1');
      if (text.includes('\r\n\r\n')) { state.socket.off('data', onData); state.rest = text.slice(text.indexOf('\r\n\r\n') + 4); resolve(); }
    };
    state.socket.on('data', onData);
    state.socket.on('close', resolve);
  });
  return state;
}

// Opens count connections with open(index), at most 50 at a time.
async function openAll(total, open) {
  const all = [];
  for (let i = 0; i < total; i += 50) {
    all.push(...await Promise.all(Array.from({ length: Math.min(50, total - i) }, (_, k) => open(i + k))));
  }
  return all;
}

async function held() {
  const port = Number(option('port', 17778));
  const third = Math.ceil(count / 3);
  const connections = await openAll(count, async (index) => {
    if (index < third) return tcp(port);
    if (index < 2 * third) {
      const state = await tcp(port);
      if (!state.closed) state.socket.write(halfClientHello);
      return state;
    }
    const state = await tlsConnect(port);
    if (!state.closed && !state.stalled) state.socket.write(`GET /status HTTP/1.1\r\nOrigin: ${origin}\r\n`);
    return state;
  });
  const opened = now();
  const legitimate = await status();
  await sleep(seconds * 1000);
  const stillOpen = connections.filter((state) => !state.closed).length;
  const heldRssKb = rssKb();
  const afterwards = await status();
  for (const state of connections) state.socket.destroy();
  return { connections: connections.length, stillOpenAfterSeconds: seconds, stillOpen, heldRssKb,
    statusDuringFlood: legitimate.status, statusDuringFloodMs: round(legitimate.ms),
    statusAfterwards: afterwards.status, statusAfterwardsMs: round(afterwards.ms), elapsedMs: round(now() - opened) };
}

// For the scenario's seconds, writes chunk to every peer still open every
// writeEveryMs while timing a GET /status every statusEveryMs; then counts
// the peers still open, reads the resident memory and lets the peers go.
async function trickleAndTimeStatus(peers, chunk, writeEveryMs, statusEveryMs) {
  const ends = now() + seconds * 1000;
  let sent = 0;
  const writer = (async () => {
    while (now() < ends) {
      for (const state of peers) {
        if (!state.closed) { state.socket.write(chunk); sent += chunk.length; }
      }
      await sleep(writeEveryMs);
    }
  })();
  const latencies = [];
  let failures = 0;
  while (now() < ends) {
    const answer = await status();
    if (answer.status === 200) latencies.push(answer.ms); else failures += 1;
    await sleep(statusEveryMs);
  }
  await writer;
  const stillOpen = peers.filter((state) => !state.closed).length;
  const heldRssKb = rssKb();
  for (const state of peers) state.socket.destroy();
  return { sent, latencies, failures, stillOpen, heldRssKb };
}

async function trickle() {
  const peers = await openAll(count, async () => {
    const state = await tlsConnect(17778);
    if (!state.closed) state.socket.write(`POST /ws-ticket HTTP/1.1\r\nOrigin: ${origin}\r\nContent-Length: 60000\r\n\r\n`);
    return state;
  });
  const { sent, latencies, failures, stillOpen, heldRssKb } = await trickleAndTimeStatus(peers, Buffer.alloc(256, 0x61), 50, 1000);
  return { peers: count, heldRssKb, bytesPerSecond: Math.round(sent / seconds), statusMedianMs: round(median(latencies)),
    statusMaxMs: round(Math.max(...latencies)), statusFailures: failures, peersStillOpen: stillOpen };
}

// Peers that send a large unfinished header block at once and then one byte
// at a time (each its own TLS record, so each a read of its own): a parser
// that re-reads its buffer on every read does work that grows with the
// square of the request.
async function trickleHeader() {
  const prefill = Number(option('prefill-kb', 30)) * 1024;
  const peers = await openAll(count, async () => {
    const state = await tlsConnect(17778);
    if (!state.closed) state.socket.write(`GET /status HTTP/1.1\r\nOrigin: ${origin}\r\nX-Padding: ${'p'.repeat(prefill)}`);
    return state;
  });
  const { sent, latencies, failures, stillOpen, heldRssKb } = await trickleAndTimeStatus(peers, 'p', 10, 500);
  return { peers: count, heldRssKb, oneByteWritesPerSecond: Math.round(sent / seconds),
    statusMedianMs: round(median(latencies)), statusMaxMs: latencies.length ? round(Math.max(...latencies)) : null,
    statusFailures: failures, peersStillOpen: stillOpen };
}

async function split() {
  const kb = Number(option('kb', 75));
  const state = await tlsConnect(17778);
  const body = Buffer.alloc(kb * 1024 - 200, 0x61);
  const request = Buffer.concat([Buffer.from(`POST /ws-ticket HTTP/1.1\r\nOrigin: ${origin}\r\n` +
    `Content-Length: ${body.length}\r\n\r\n`), body]);
  let answer = '';
  state.socket.on('data', (chunk) => { answer += chunk.toString('latin1'); });
  // Just under the limit first, then the rest: the request completes in
  // the read that crosses the limit.
  for (const [from, to] of [[0, 60000], [60000, request.length]]) {
    if (state.closed) break;
    state.socket.write(request.subarray(from, to));
    await sleep(200);
  }
  for (let i = 0; i < 50 && !state.closed; ++i) await sleep(100);
  state.socket.destroy();
  return { requestBytes: request.length, answer: answer.split('\r\n')[0] || '(closed without an answer)' };
}

async function aborted() {
  const started = now();
  let done = 0;
  const batch = 50;
  for (let i = 0; i < count; i += batch) {
    await Promise.all(Array.from({ length: Math.min(batch, count - i) }, async () => {
      const state = await tcp(17778);
      state.socket.end('GET /status HTTP/1.1\r\n\r\n');
      for (let wait = 0; wait < 100 && !state.closed; ++wait) await sleep(20);
      state.socket.destroy();
      done += 1;
    }));
  }
  return { abortedHandshakes: done, perSecond: Math.round(done / ((now() - started) / 1000)) };
}

async function wsPing() {
  const clients = await openAll(count, async () => {
    const state = await webSocket();
    state.socket.pause();  // never reads again
    return state;
  });
  const opened = now();
  const ping = frame(0x9, Buffer.alloc(125, 0x70));
  const ends = opened + seconds * 1000;
  while (now() < ends && clients.some((state) => !state.closed)) {
    for (const state of clients) {
      if (!state.closed && state.socket.writableLength < 4 * 1024 * 1024) state.socket.write(Buffer.concat(Array(512).fill(ping)));
    }
    await sleep(20);
  }
  const closedAfter = clients.filter((state) => state.closed).map((state) => (state.closedAt - opened) / 1000);
  const stillOpen = clients.length - closedAfter.length;
  const heldRssKb = rssKb();
  for (const state of clients) state.socket.destroy();
  return { clients: clients.length, heldRssKb, watchedSeconds: seconds, stillOpen,
    closedAfterSecondsMax: closedAfter.length ? round(Math.max(...closedAfter)) : null };
}

async function wsHello() {
  const megabytes = Number(option('mb', 8));
  const clients = [];
  for (let i = 0; i < count; ++i) {
    const wsTicket = await ticket(road);
    const state = await webSocket();
    let text = state.rest || '';
    state.socket.on('data', (chunk) => { text += chunk.toString('latin1'); });
    state.socket.write(frame(0x1, Buffer.from(JSON.stringify({ type: 'auth', wsTicket }))));
    for (let wait = 0; wait < 100 && !text.includes('auth_ok') && !state.closed; ++wait) await sleep(20);
    state.authenticated = text.includes('auth_ok');
    // Half of a large hello: the header announces the whole, half follows.
    const announced = megabytes * 1024 * 1024;
    const half = Buffer.alloc(announced / 2, 0x20);
    state.socket.write(frame(0x1, half, true, announced).subarray(0, 14 + half.length));
    clients.push(state);
  }
  const opened = now();
  await sleep(seconds * 1000);
  const stillOpen = clients.filter((state) => !state.closed).length;
  const heldRssKb = rssKb();
  for (const state of clients) state.socket.destroy();
  return { clients: clients.length, heldRssKb, authenticated: clients.filter((state) => state.authenticated).length,
    halfHelloMegabytes: megabytes / 2, stillOpenAfterSeconds: round((now() - opened) / 1000), stillOpen };
}

const scenarios = { held, trickle, 'trickle-header': trickleHeader, split, aborted, 'ws-ping': wsPing, 'ws-hello': wsHello };
if (!scenarios[scenario]) {
  console.error(`unknown scenario ${scenario}; one of ${Object.keys(scenarios).join(', ')}`);
  process.exit(2);
}
// Every scenario stops by itself; this is the backstop.
setTimeout(() => {
  console.log(JSON.stringify({ scenario, error: 'gave up after 120 s' }));
  process.exit(1);
}, 120000).unref();
const result = await scenarios[scenario]();
console.log(JSON.stringify({ scenario, ...result }));
process.exit(0);
