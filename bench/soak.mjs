// The soak client for bench/soak: streams from a running companion for a
// while, reconnecting now and then and letting a second client take the
// stream over now and then, like a long day of sessions. Prints one JSON
// line per minute on stdout (audio received, reconnects, takeovers, errors)
// and stops by itself.
//
//   node bench/soak.mjs --ca <certificate file> [--minutes 30]
//     [--reconnect-seconds 60] [--takeover-seconds 300]
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { pair, sessionTicket } from './pairing.mjs';

const require = createRequire(new URL('../tests/browser/package.json', import.meta.url));
const WebSocket = require('ws');

const rest = process.argv.slice(2);
const option = (name, fallback) => {
  const index = rest.indexOf(`--${name}`);
  return index >= 0 && rest[index + 1] !== undefined ? rest[index + 1] : fallback;
};
const ca = readFileSync(option('ca'));
const minutes = Number(option('minutes', 30));
const reconnectMs = Number(option('reconnect-seconds', 60)) * 1000;
const takeoverMs = Number(option('takeover-seconds', 300)) * 1000;
const origin = 'http://localhost:4200';
const road = { ca, origin, controlBase: 'https://localhost:17778', backend: 'http://127.0.0.1:7009' };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Pairs once; every session then asks for its own single-use ticket.
let sessionToken;
async function ticket() {
  if (!sessionToken) sessionToken = await pair(road);
  return sessionTicket(road, sessionToken);
}

const counts = { audioBytes: 0, sessions: 0, reconnects: 0, takeovers: 0, errors: [] };

// Opens a session and resolves once audio flows; the socket counts its audio.
async function openSession() {
  const wsTicket = await ticket();
  const socket = new WebSocket('wss://localhost:17777/audio', { ca, origin, perMessageDeflate: false });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no audio within 20 s')), 20000);
    socket.on('open', () => socket.send(JSON.stringify({ type: 'auth', wsTicket })));
    socket.on('message', (data, isBinary) => {
      if (isBinary) {
        counts.audioBytes += data.length;
        clearTimeout(timer);
        resolve(socket);
        return;
      }
      const message = JSON.parse(data.toString('utf8'));
      if (message.type === 'auth_ok') {
        socket.send(JSON.stringify({ type: 'hello', bufferSize: 1600, sampleRate: 16000, channels: 1, bitsPerSample: 16 }));
      } else if (message.type === 'error') {
        counts.errors.push(`${message.code}: ${message.message}`);
      }
    });
    socket.on('error', (error) => { clearTimeout(timer); reject(error); });
  });
}

function closeSession(socket) {
  return new Promise((resolve) => {
    if (socket.readyState === WebSocket.CLOSED) return resolve();
    socket.once('close', resolve);
    socket.close(1000);
    setTimeout(resolve, 3000);
  });
}

const started = Date.now();
const ends = started + minutes * 60000;
let minute = 0;
const reporter = setInterval(() => {
  minute += 1;
  console.log(JSON.stringify({ minute, audioSeconds: Math.round(counts.audioBytes / 32000), sessions: counts.sessions,
    reconnects: counts.reconnects, takeovers: counts.takeovers, errors: counts.errors.splice(0) }));
  counts.audioBytes = 0;
}, 60000);

let current = await openSession();
counts.sessions += 1;
let nextReconnect = started + reconnectMs;
let nextTakeover = started + takeoverMs;
while (Date.now() < ends) {
  await sleep(500);
  try {
    if (Date.now() >= nextTakeover) {
      // A second client's hello takes the stream over; the first is closed by the companion.
      const newer = await openSession();
      await closeSession(current);
      current = newer;
      counts.sessions += 1;
      counts.takeovers += 1;
      nextTakeover += takeoverMs;
      nextReconnect = Date.now() + reconnectMs;
    } else if (Date.now() >= nextReconnect) {
      await closeSession(current);
      current = await openSession();
      counts.sessions += 1;
      counts.reconnects += 1;
      nextReconnect += reconnectMs;
    } else if (current.readyState !== WebSocket.OPEN) {
      counts.errors.push('the companion closed the stream');
      current = await openSession();
      counts.sessions += 1;
    }
  } catch (error) {
    counts.errors.push(error.message);
    await sleep(2000);
    try { current = await openSession(); counts.sessions += 1; } catch (again) { counts.errors.push(again.message); }
  }
}
await closeSession(current);
clearInterval(reporter);
process.exit(0);
