// The benchmarks' client for a running companion: walks the web app's road
// (challenge, pairing code from the backend stub, session token, single-use
// ticket), opens the audio WebSocket and then measures one thing.
//
//   node bench/companion-client.mjs <mode> [--option value ...]
//
// Modes (each prints one JSON line on stdout at the end):
//   stream    bufferSize --buffer-size, for --seconds after the first frame;
//             prints "streaming" on stderr when the first frame arrives so
//             the caller can start its CPU window.
//   delivery  bufferSize 1: frames per second, frame sizes, and a check of
//             the sample stream against the pure tone it must carry.
//   latency   bufferSize 160: plays clicks into the private audio server's
//             speaker and times their arrival, next to a plain PulseAudio
//             record client on the same monitor as the reference.
//   sessions  --sessions sessions one after another, each until its first
//             audio frame and then closed; reads the companion's resident
//             memory (--companion-pid) a second after every tenth and the last.
//   first-frame  --sessions sessions (default 10) one after another with
//             bufferSize 160: the time from sending hello to the first audio
//             frame of each, and their median.
//
// Options: --ca <certificate file> (https/wss; without it http/ws),
//   --origin (default http://localhost:4200), --backend
//   (default http://127.0.0.1:7009), --seconds, --buffer-size,
//   --tone-hz (delivery), --clicks (latency), --speaker (sink name),
//   --sessions and --companion-pid (sessions).
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { ticket } from './pairing.mjs';

const require = createRequire(new URL('../tests/browser/package.json', import.meta.url));
const WebSocket = require('ws');

const [mode, ...rest] = process.argv.slice(2);
const option = (name, fallback) => {
  const index = rest.indexOf(`--${name}`);
  return index >= 0 && rest[index + 1] !== undefined ? rest[index + 1] : fallback;
};
const ca = option('ca') ? readFileSync(option('ca')) : undefined;
const origin = option('origin', 'http://localhost:4200');
const backend = option('backend', 'http://127.0.0.1:7009');
const controlBase = ca ? 'https://localhost:17778' : 'http://127.0.0.1:17778';
const road = { ca, origin, controlBase, backend };
const audioUrl = ca ? 'wss://localhost:17777/audio' : 'ws://localhost:17777/audio';
const seconds = Number(option('seconds', 20));
const sampleRate = 16000;
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

function fail(message) {
  console.log(JSON.stringify({ mode, error: message }));
  process.exit(1);
}

// Opens the audio socket and calls onFrame(buffer, receivedAtMs) for every
// binary frame once "ready_and_streaming" has been seen.
async function openAudio(bufferSize, onFrame) {
  const wsTicket = await ticket(road);
  const socket = new WebSocket(audioUrl, { ca, origin, perMessageDeflate: false });
  const messages = [];
  const opened = { at: nowMs(), streamingAt: undefined, helloAt: undefined };
  socket.on('open', () => socket.send(JSON.stringify({ type: 'auth', wsTicket })));
  socket.on('message', (data, isBinary) => {
    const receivedAt = nowMs();
    if (isBinary) return onFrame(data, receivedAt);
    const message = JSON.parse(data.toString('utf8'));
    messages.push({ ...message, afterOpenMs: round(receivedAt - opened.at, 1) });
    if (message.type === 'auth_ok') {
      opened.helloAt = nowMs();
      socket.send(JSON.stringify({ type: 'hello', bufferSize, sampleRate, channels: 1, bitsPerSample: 16 }));
    } else if (message.type === 'ready' && message.captureState === 'ready_and_streaming') {
      opened.streamingAt = receivedAt;
    } else if (message.type === 'error') {
      fail(`companion error ${message.code}: ${message.message}`);
    }
  });
  socket.on('error', (error) => fail(`WebSocket: ${error.message}`));
  socket.on('close', (code) => { if (!socket.closingOnPurpose) fail(`WebSocket closed by the companion (${code})`); });
  // Closes cleanly and resolves once the companion has answered the close.
  socket.finish = () => new Promise((resolve) => {
    socket.closingOnPurpose = true;
    socket.once('close', resolve);
    socket.close(1000);
    setTimeout(resolve, 3000);
  });
  return { socket, messages, opened };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  const index = Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1);
  return sorted[Math.max(0, index)];
}

const round = (value, digits = 2) => (value === null || value === undefined ? null : Number(value.toFixed(digits)));

// Streams for the window and reports what arrived.
async function stream() {
  const bufferSize = Number(option('buffer-size', 1600));
  let first, last, frames = 0, bytes = 0, firstSecondBytes = 0;
  const sizes = new Set();
  const { socket, opened, messages } = await openAudio(bufferSize, (data, at) => {
    if (first === undefined) { first = at; process.stderr.write('streaming\n'); }
    last = at;
    frames += 1;
    bytes += data.length;
    if (at - first <= 1000) firstSecondBytes += data.length;
    sizes.add(data.length);
  });
  const deadline = nowMs() + 30000;
  while (first === undefined && nowMs() < deadline) await sleep(20);
  if (first === undefined) fail('no audio frame within 30 s');
  await sleep(seconds * 1000);
  await socket.finish();
  console.log(JSON.stringify({
    mode, bufferSize, frames, audioSeconds: round(bytes / 2 / sampleRate, 3), wallSeconds: round((last - first) / 1000, 3),
    frameSizes: [...sizes], firstFrameAfterOpenMs: round(first - opened.at, 1), messages,
    // Audio that arrived within a second of the first frame: above 1000 ms
    // means audio older than the stream's start was sent in a burst.
    firstSecondAudioMs: round((firstSecondBytes / 2 / sampleRate) * 1000, 0),
  }));
}

// bufferSize 1: every frame must be one sample, and the samples must be the
// tone: a pure sine obeys x[n+1] = 2cos(w) x[n] - x[n-1], so one lost,
// repeated or swapped sample leaves a residual of thousands of LSB where
// rounding and resampling leave a handful.
async function delivery() {
  const toneHz = Number(option('tone-hz', 1000));
  const warmupMs = Number(option('warmup-ms', 3000));
  const tolerance = Number(option('tolerance', 200));
  const twoCos = 2 * Math.cos((2 * Math.PI * toneHz) / sampleRate);
  let first, windowStart, windowFrames = 0, frames = 0, wrongSize = 0;
  let prev2, prev1, checked = 0, violations = 0, worstResidual = 0, peak = 0, lastAt;
  let minLagMs = Infinity, maxLagMs = -Infinity, lastLagMs = 0, firstSecondFrames = 0;
  const { socket } = await openAudio(1, (data, at) => {
    frames += 1;
    lastAt = at;
    if (first === undefined) first = at;
    if (at - first <= 1000) firstSecondFrames += 1;
    if (data.length !== 2) { wrongSize += 1; return; }
    if (at - first < warmupMs) return; // the sources settle
    if (windowStart === undefined) windowStart = at;
    windowFrames += 1;
    // Audio time passed minus audio received: bounded jitter when the
    // stream keeps up, a steady climb when it falls behind or loses samples.
    const lagMs = at - windowStart - ((windowFrames - 1) / sampleRate) * 1000;
    minLagMs = Math.min(minLagMs, lagMs);
    maxLagMs = Math.max(maxLagMs, lagMs);
    lastLagMs = lagMs;
    const x = data.readInt16LE(0);
    peak = Math.max(peak, Math.abs(x));
    if (prev2 !== undefined) {
      const residual = Math.abs(x - twoCos * prev1 + prev2);
      checked += 1;
      worstResidual = Math.max(worstResidual, residual);
      if (residual > tolerance) violations += 1;
    }
    prev2 = prev1;
    prev1 = x;
  });
  const deadline = nowMs() + 30000;
  while (first === undefined && nowMs() < deadline) await sleep(20);
  if (first === undefined) fail('no audio frame within 30 s');
  await sleep(warmupMs + seconds * 1000);
  await socket.finish();
  const windowSeconds = (lastAt - windowStart) / 1000;
  console.log(JSON.stringify({
    mode, frames, wrongSize, windowFrames, windowSeconds: round(windowSeconds, 3),
    framesPerSecond: round(windowFrames / windowSeconds, 0),
    // Samples that arrived against the audio time that passed (1.0 = none missing).
    deliveredRatio: round(windowFrames / (windowSeconds * sampleRate), 4),
    firstSecondAudioMs: round((firstSecondFrames / sampleRate) * 1000, 0),
    minLagMs: round(minLagMs, 1), maxLagMs: round(maxLagMs, 1), endLagMs: round(lastLagMs, 1),
    toneHz, tolerance, checked, violations, worstResidual: round(worstResidual, 1), peak,
  }));
}

// Latency: between clicks the speaker is silent (the microphone carries a
// faint tone so the mix runs); a click is a 10 ms burst written to a pacat
// process whose stream is in underrun, so it goes to the server at once. The
// hand-over time is taken just before the write; the arrival time is when
// the frame holding the click's first loud sample is received. Latency =
// arrival - hand-over - the frame's 10 ms; also reported: minus only the
// part of the frame after the onset (what that sample waited for its frame),
// and the raw arrival - hand-over. The reference is parec on the same
// monitor with 10 ms fragments, timed from the same hand-overs. Both clocks
// are this process's; its event loop adds up to about 1 ms when busy.
async function latency() {
  const clicks = Number(option('clicks', 100));
  const speaker = option('speaker', 'kestova_speaker');
  const bufferSize = 160;
  const frameMs = (bufferSize / sampleRate) * 1000;
  const threshold = 6000;
  const refractoryMs = 150;
  const handovers = [];

  // Finds click onsets in a 16 kHz s16le stream delivered in pieces.
  function onsetDetector(name) {
    let quietUntil = -Infinity;
    const found = [];
    return {
      found,
      feed(buffer, receivedAt) {
        const count = Math.floor(buffer.length / 2);
        for (let i = 0; i < count; i += 1) {
          if (Math.abs(buffer.readInt16LE(i * 2)) < threshold) continue;
          // Audio after the onset in this piece: the wait for the piece to fill.
          const restMs = ((count - i - 1) / sampleRate) * 1000;
          if (receivedAt < quietUntil) continue;
          quietUntil = receivedAt + refractoryMs;
          const handover = handovers.filter((h) => h <= receivedAt).at(-1);
          if (handover !== undefined && receivedAt - handover < 1000) found.push({ total: receivedAt - handover, restMs });
          else found.push(null);
        }
      },
      name,
    };
  }

  const companion = onsetDetector('companion');
  const reference = onsetDetector('reference');
  let frameSizes = new Set();
  let streaming = false;
  const { socket } = await openAudio(bufferSize, (data, at) => {
    streaming = true;
    frameSizes.add(data.length);
    companion.feed(data, at);
  });

  const parec = spawn('parec', ['--raw', '--format=s16le', '--rate=16000', '--channels=1', '--latency-msec=10',
    `--device=${speaker}.monitor`], { stdio: ['ignore', 'pipe', 'inherit'] });
  let pending = Buffer.alloc(0);
  parec.stdout.on('data', (chunk) => {
    const at = nowMs();
    const data = Buffer.concat([pending, chunk]);
    const even = data.length & ~1;
    pending = data.subarray(even);
    reference.feed(data.subarray(0, even), at);
  });
  // 48 kHz stereo, the sink's own format: no resampling on the way in.
  const pacat = spawn('pacat', ['--playback', '--raw', '--format=s16le', '--rate=48000', '--channels=2',
    '--latency-msec=5', `--device=${speaker}`], { stdio: ['pipe', 'ignore', 'inherit'] });
  const click = Buffer.alloc(480 * 4);
  for (let i = 0; i < 480; i += 1) {
    const value = (Math.floor(i / 12) % 2 ? 1 : -1) * 20000; // 2 kHz square
    click.writeInt16LE(value, i * 4);
    click.writeInt16LE(value, i * 4 + 2);
  }

  const deadline = nowMs() + 30000;
  while (!streaming && nowMs() < deadline) await sleep(20);
  if (!streaming) fail('no audio frame within 30 s');
  await sleep(1500);
  for (let k = 0; k < clicks; k += 1) {
    // Irregular spacing so clicks fall at every position within a frame.
    await sleep(200 + Math.random() * 100);
    handovers.push(nowMs());
    pacat.stdin.write(click);
  }
  await sleep(800);
  await socket.finish();
  pacat.stdin.end();
  parec.kill('SIGTERM');
  pacat.kill('SIGTERM');

  // Primary figure: beyond the 10 ms frame. Second figure: beyond the part
  // of the frame that came after the onset (what that sample itself waited).
  const summary = (detector) => {
    const matched = detector.found.filter((v) => v !== null);
    const beyondFrame = matched.map((v) => v.total - frameMs).sort((a, b) => a - b);
    const beyondRest = matched.map((v) => v.total - v.restMs).sort((a, b) => a - b);
    const total = matched.map((v) => v.total).sort((a, b) => a - b);
    return {
      detected: matched.length, unmatched: detector.found.length - matched.length,
      totalMedianMs: round(percentile(total, 50)), totalP99Ms: round(percentile(total, 99)),
      medianMs: round(percentile(beyondFrame, 50)), p99Ms: round(percentile(beyondFrame, 99)),
      minMs: round(beyondFrame[0]), maxMs: round(beyondFrame.at(-1)),
      afterOnsetMedianMs: round(percentile(beyondRest, 50)), afterOnsetP99Ms: round(percentile(beyondRest, 99)),
    };
  };
  console.log(JSON.stringify({ mode, clicks, frameSizes: [...frameSizes], companion: summary(companion),
    reference: summary(reference) }));
}

// Opens and closes sessions in turn and reads the companion's resident set
// after the first ten and after the last: what a day of sessions leaves behind.
async function sessions() {
  const count = Number(option('sessions', 100));
  const pid = option('companion-pid');
  if (!pid) fail('--companion-pid is required');
  // The resident set and its parts (heap and stacks, mapped files, shared
  // memory such as the audio server's buffers), in kB.
  const residentKb = () => {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)[1]);
    return { rss: field('VmRSS'), anon: field('RssAnon'), file: field('RssFile'), shmem: field('RssShmem') };
  };
  const readings = [];
  const started = nowMs();
  for (let index = 1; index <= count; index += 1) {
    let firstFrame;
    const arrived = new Promise((resolve) => { firstFrame = resolve; });
    const { socket } = await openAudio(1600, () => firstFrame());
    const timer = setTimeout(() => fail(`session ${index}: no audio within 20 s`), 20000);
    await arrived;
    clearTimeout(timer);
    await socket.finish();
    // Every tenth session, once the companion has settled.
    if (index % 10 === 0 || index === count) {
      await sleep(1000);
      readings.push({ sessions: index, ...residentKb() });
    }
  }
  const at = (sessionCount) => readings.find((reading) => reading.sessions === sessionCount);
  console.log(JSON.stringify({ mode, sessions: count, rssAfter10Kb: at(10)?.rss, rssAfterLastKb: at(count)?.rss,
    residentKb: readings, seconds: round((nowMs() - started) / 1000, 1) }));
}

// How long a new session waits for audio: hello sent to first frame, each
// session on a socket of its own, one after another (a second apart, so each
// finds the companion idle, as a reconnecting web app does).
async function firstFrame() {
  const count = Number(option('sessions', 10));
  const times = [];
  for (let index = 1; index <= count; index += 1) {
    let arrivedAt;
    const { socket, opened } = await openAudio(160, (data, at) => { if (arrivedAt === undefined) arrivedAt = at; });
    const deadline = nowMs() + 20000;
    while (arrivedAt === undefined && nowMs() < deadline) await sleep(2);
    if (arrivedAt === undefined) fail(`session ${index}: no audio within 20 s`);
    times.push(round(arrivedAt - opened.helloAt, 1));
    await socket.finish();
    await sleep(1000);
  }
  const sorted = [...times].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  const median = sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  console.log(JSON.stringify({ mode, sessions: count, helloToFirstFrameMs: times, medianMs: round(median, 1),
    minMs: sorted[0], maxMs: sorted[sorted.length - 1] }));
}

const modes = { stream, delivery, latency, sessions, 'first-frame': firstFrame };
if (!modes[mode]) fail(`unknown mode ${mode}; use one of ${Object.keys(modes).join(', ')}`);
try {
  await modes[mode]();
  process.exit(0);
} catch (error) {
  fail(String(error?.message ?? error));
}
