// The soak client for bench/soak: streams from a running companion for a
// while, optionally reconnecting now and then and letting a second client
// take the stream over now and then, like a long day of sessions. Prints one
// JSON line per minute on stdout (audio received, reconnects, takeovers,
// errors, and the microphone's offset against the speaker) and a summary
// line, and stops by itself.
//
//   node bench/soak.mjs --ca <certificate file> [--minutes 60]
//     [--reconnect-seconds 0] [--takeover-seconds 0] [--drift-ppm 2000]
//
// 0 seconds: never. The offset: the microphone and the speaker each sound a
// tone burst once a second of their own clocks (bench/drift-sources.mjs: the
// microphone 3000 Hz, its clock --drift-ppm off the speaker's; the speaker
// 600 Hz). Each burst's onset in the received audio, less where the burst
// would be if both were delayed evenly, is its delay; the microphone's less
// the speaker's is the offset. Per minute the range of the offset, in ms
// against where it stood in the session's first settled half minute (30 s to
// 60 s in), and at the end its range over each session from 30 s on.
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
const minutes = Number(option('minutes', 60));
const reconnectMs = Number(option('reconnect-seconds', 0)) * 1000 || Infinity;
const takeoverMs = Number(option('takeover-seconds', 0)) * 1000 || Infinity;
const driftPpm = Number(option('drift-ppm', 2000));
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

// Tone bursts in 16 kHz audio: the tone's envelope over the last 10 ms (a
// whole number of periods of both tones, so each is blind to the other), a
// burst where it reaches half the tone's amplitude after 200 ms without it.
// Onsets are sample indices in the session's audio.
class BurstFinder {
  constructor(hz, amplitude) {
    this.step = (2 * Math.PI * hz) / 16000;
    this.amplitude = amplitude;
    this.window = 160;
    this.inPhase = new Float64Array(this.window);
    this.quadrature = new Float64Array(this.window);
    this.sumInPhase = 0;
    this.sumQuadrature = 0;
    this.n = 0;
    this.lastHeard = -Infinity;
    this.afterQuiet = false;
    this.inSound = false;
    this.counted = false;
    this.onsets = [];
  }

  push(sample) {
    const slot = this.n % this.window;
    const angle = this.step * (this.n % 16000);
    this.sumInPhase += sample * Math.cos(angle) - this.inPhase[slot];
    this.sumQuadrature += sample * Math.sin(angle) - this.quadrature[slot];
    this.inPhase[slot] = sample * Math.cos(angle);
    this.quadrature[slot] = sample * Math.sin(angle);
    const envelope = (2 * Math.hypot(this.sumInPhase, this.sumQuadrature)) / this.window;
    if (envelope >= 0.2 * this.amplitude) {
      if (!this.inSound) {
        this.inSound = true;
        this.counted = false;
        this.afterQuiet = this.n - this.lastHeard >= 3200;
      }
      if (!this.counted && envelope >= 0.5 * this.amplitude) {
        this.counted = true;
        if (this.afterQuiet) this.onsets.push(this.n);
      }
      this.lastHeard = this.n;
    } else {
      this.inSound = false;
    }
    this.n += 1;
  }
}

// One session's microphone offset against the speaker (see the top).
class OffsetMeter {
  constructor() {
    this.microphone = new BurstFinder(3000, 0.4 * 32767);
    this.speaker = new BurstFinder(600, 0.5 * 32767);
    this.microphoneSpacing = 16000 / (1 + driftPpm / 1e6);
    this.seen = 0;  // microphone onsets already turned into offsets
    this.offsets = [];  // [second, ms]
    this.reference = undefined;
    this.minuteLow = Infinity;
    this.minuteHigh = -Infinity;
    this.low = Infinity;
    this.high = -Infinity;
  }

  push(bytes) {
    for (let i = 0; i + 1 < bytes.length; i += 2) {
      const sample = bytes.readInt16LE(i);
      this.microphone.push(sample);
      this.speaker.push(sample);
    }
    const microphone = this.microphone.onsets;
    const speaker = this.speaker.onsets;
    while (this.seen < microphone.length && speaker.length > 0) {
      const onset = microphone[this.seen];
      this.seen += 1;
      const number = Math.round((onset - microphone[0]) / this.microphoneSpacing);
      const delay = onset - number * this.microphoneSpacing;
      const last = speaker[speaker.length - 1];
      const speakerDelay = last - Math.round((last - speaker[0]) / 16000) * 16000;
      this.record(onset / 16000, (delay - speakerDelay) / 16);
    }
  }

  record(second, ms) {
    if (second < 30) return;
    if (second < 60) {
      this.offsets.push(ms);
      return;
    }
    if (this.reference === undefined) {
      const sorted = [...this.offsets].sort((a, b) => a - b);
      this.reference = sorted.length ? sorted[Math.floor(sorted.length / 2)] : ms;
      for (const early of this.offsets) this.note(early - this.reference);
    }
    this.note(ms - this.reference);
  }

  note(relative) {
    this.minuteLow = Math.min(this.minuteLow, relative);
    this.minuteHigh = Math.max(this.minuteHigh, relative);
    this.low = Math.min(this.low, relative);
    this.high = Math.max(this.high, relative);
  }

  // The minute's range, then starts the next minute's.
  takeMinute() {
    const range = this.minuteLow <= this.minuteHigh ? [round(this.minuteLow), round(this.minuteHigh)] : null;
    this.minuteLow = Infinity;
    this.minuteHigh = -Infinity;
    return range;
  }
}
const round = (value) => Math.round(value * 10) / 10;
let meter = new OffsetMeter();
const sessionRanges = [];
function newMeter() {
  if (meter.low <= meter.high) sessionRanges.push([round(meter.low), round(meter.high)]);
  meter = new OffsetMeter();
}

// Opens a session and resolves once audio flows; the socket counts its audio.
async function openSession() {
  const wsTicket = await ticket();
  const socket = new WebSocket('wss://localhost:17777/audio', { ca, origin, perMessageDeflate: false });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no audio within 20 s')), 20000);
    socket.on('open', () => socket.send(JSON.stringify({ type: 'auth', wsTicket })));
    let measured;
    socket.on('message', (data, isBinary) => {
      if (isBinary) {
        counts.audioBytes += data.length;
        // The offset belongs to the session that has the stream.
        if (!measured) {
          newMeter();
          measured = meter;
        }
        if (measured === meter) meter.push(data);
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
    reconnects: counts.reconnects, takeovers: counts.takeovers, offsetMs: meter.takeMinute(),
    errors: counts.errors.splice(0) }));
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
newMeter();
console.log(JSON.stringify({ summary: true, driftPpm, offsetRangeMsPerSession: sessionRanges }));
process.exit(0);
