// The sources of bench/soak: a microphone on a clock of its own and a
// speaker on the audio server's, each sounding a tone burst once a second of
// its own clock, until stopped.
//
//   node bench/drift-sources.mjs --fifo <module-pipe-source FIFO> --ppm <drift>
//     --speaker <sink>
//
// The microphone: 48 kHz mono 16-bit samples written into the FIFO at
// 48000 × (1 + ppm / 10^6) frames per second of the monotonic clock, silence
// with 100 ms of 3000 Hz at 40 % of full scale at the start of every 48000
// frames. The speaker: pacat playing 100 ms of 600 Hz at 50 % at the start of
// every 48000 frames, as fast as the sink takes them (its clock).
import { constants, openSync, writeSync } from 'node:fs';
import { spawn } from 'node:child_process';

const rest = process.argv.slice(2);
const option = (name, fallback) => {
  const index = rest.indexOf(`--${name}`);
  return index >= 0 && rest[index + 1] !== undefined ? rest[index + 1] : fallback;
};
const fifo = option('fifo');
const ppm = Number(option('ppm', 0));
const speakerSink = option('speaker');

const RATE = 48000;
const BURST = RATE / 10;

// Frames first..first+count of a stream with a burst of `hz` at `level` at
// the start of every second of its own.
function frames(first, count, hz, level) {
  const block = Buffer.alloc(count * 2);
  for (let i = 0; i < count; i += 1) {
    const inSecond = (first + i) % RATE;
    const value = inSecond < BURST ? Math.round(level * 32767 * Math.sin((2 * Math.PI * hz * inSecond) / RATE)) : 0;
    block.writeInt16LE(value, i * 2);
  }
  return block;
}

// The microphone, paced by the monotonic clock. While nothing reads the
// FIFO (the server records nothing from it yet) its frames go nowhere, as a
// real microphone's do: the writer does not catch up in a burst later.
const fd = openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK);
const rate = RATE * (1 + ppm / 1e6);
const started = process.hrtime.bigint();
let written = 0;
setInterval(() => {
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  const due = Math.floor(elapsed * rate);
  try {
    while (written < due) {
      const count = Math.min(480, due - written);
      writeSync(fd, frames(written, count, 3000, 0.4));
      written += count;
    }
  } catch (error) {
    if (error.code !== 'EAGAIN') throw error;
    if (due - written > RATE / 5) written = due;
  }
}, 5);

// The speaker, paced by the sink.
const player = spawn('pacat', ['--playback', `--device=${speakerSink}`, '--format=s16le', '--rate=48000',
  '--channels=1', '--latency-msec=200', '--client-name=kestova-soak-speaker'], { stdio: ['pipe', 'ignore', 'inherit'] });
let played = 0;
function play() {
  for (;;) {
    const block = frames(played, 4800, 600, 0.5);
    played += 4800;
    if (!player.stdin.write(block)) {
      player.stdin.once('drain', play);
      return;
    }
  }
}
player.stdin.on('error', () => {});
play();

const stop = () => {
  player.kill();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
