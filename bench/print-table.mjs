// Prints bench/run-all's table from the JSON files it left in one folder.
//   node bench/print-table.mjs <results folder>
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const folder = process.argv[2];
const read = (name) => JSON.parse(readFileSync(join(folder, name), 'utf8'));
const fixed = (value, digits) => (value === null || value === undefined || Number.isNaN(value) ? 'n/a' : value.toFixed(digits));

const cpu = read('cpu.json');
const stream = read('stream.json');
const delivery = read('delivery.json');
const deliveryCpu = read('delivery-cpu.json');
const latency = read('latency.json');
const sessions = read('sessions.json');
const memoryEnd = read('memory-end.json');
const firstFrame = read('first-frame.json');
const wrk = (server) => readdirSync(folder).filter((name) => name.startsWith(`wrk-${server}-`)).map(read);
const rate = (runs) => {
  const requests = runs.reduce((sum, run) => sum + run.requests, 0);
  const seconds = runs.reduce((sum, run) => sum + run.seconds, 0);
  const errors = runs.reduce((sum, run) => sum + run.connectErrors + run.readErrors + run.writeErrors + run.statusErrors + run.timeouts, 0);
  return { requestsPerSecond: requests / seconds, requests, errors, p99: Math.max(...runs.map((run) => run.latencyP99Ms)) };
};

const perAudioMinute = (cpuNs) => (cpuNs / 1e9 / cpu.seconds) * 60;
// The median round of each side: one round spoilt by a stray load (or by
// the audio server's state, see the wake-ups) moves neither figure.
const median = (rounds) => {
  const cpuNs = rounds.map((r) => r.cpuNs).sort((a, b) => a - b);
  const middle = Math.floor(cpuNs.length / 2);
  return cpuNs.length % 2 ? cpuNs[middle] : (cpuNs[middle - 1] + cpuNs[middle]) / 2;
};
const companionCpu = perAudioMinute(median(cpu.companionRounds));
const ffmpegCpu = perAudioMinute(median(cpu.ffmpegRounds));
// The capture cost is decided per round: the companion's window against
// ffmpeg's right after it, on nearly the same machine.
const quantile = (sorted, q) => {
  const position = (sorted.length - 1) * q;
  const below = Math.floor(position);
  const above = Math.min(sorted.length - 1, below + 1);
  return sorted[below] + (sorted[above] - sorted[below]) * (position - below);
};
const ratios = cpu.companionRounds.map((round, index) => round.cpuNs / cpu.ffmpegRounds[index].cpuNs);
const sortedRatios = [...ratios].sort((a, b) => a - b);
const ratio = {
  median: quantile(sortedRatios, 0.5), min: sortedRatios[0], max: sortedRatios[sortedRatios.length - 1],
  q1: quantile(sortedRatios, 0.25), q3: quantile(sortedRatios, 0.75),
};
const ratioTarget = 0.6;
// Decided: the middle half of the rounds lies on one side of the target.
const ratioDecided = ratio.q3 <= ratioTarget || ratio.q1 > ratioTarget;
// Against the floor: two bare parec reading the same devices in the same round.
const spreadOf = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return {
    median: quantile(sorted, 0.5), min: sorted[0], max: sorted[sorted.length - 1],
    q1: quantile(sorted, 0.25), q3: quantile(sorted, 0.75),
  };
};
const floorRatios = cpu.floorRounds.map((round, index) => cpu.companionRounds[index].cpuNs / round.cpuNs);
const floorRatio = spreadOf(floorRatios);
const floorTarget = 1.5;
const floorDecided = floorRatio.q3 <= floorTarget || floorRatio.q1 > floorTarget;
const floorCpu = perAudioMinute(median(cpu.floorRounds));
// The same companion with its echo canceller off, in the same rounds
// (information: what the canceller adds to the capture cost).
const echoOffRounds = cpu.echoOffRounds ?? [];
const echoOffRatios = echoOffRounds.map((round, index) => round.cpuNs / cpu.ffmpegRounds[index].cpuNs);
const echoOffRatio = spreadOf(echoOffRatios);
const echoOffFloorRatios = echoOffRounds.map((round, index) => round.cpuNs / cpu.floorRounds[index].cpuNs);
const echoOffFloorRatio = spreadOf(echoOffFloorRatios);
const echoOffCpu = echoOffRounds.length ? perAudioMinute(median(echoOffRounds)) : NaN;
const spreadText = (spread) =>
  `${fixed(spread.min, 2)}-${fixed(spread.max, 2)}, ${fixed(spread.q1, 2)}-${fixed(spread.q3, 2)}`;
const roundsText = (rounds) => rounds.map((r) => fixed(perAudioMinute(r.cpuNs), 2)).join(' / ');
const switchesText = (rounds) => rounds.map((r) => fixed(r.switches / cpu.seconds, 0)).join(' / ');
const companionPeakMb = Math.max(cpu.companionPeakKb, memoryEnd.companionPeakKb) / 1024;
const ffmpegPeakMb = cpu.ffmpegPeakKb / 1024;
const companionHttp = rate(wrk('companion'));
const nginxHttp = rate(wrk('nginx'));
// Each round on its own: the companion's rate against nginx's in the same round.
const wrkRounds = readdirSync(folder).filter((name) => /^wrk-companion-\d+\.json$/.test(name))
  .map((name) => Number(name.match(/(\d+)/)[1])).sort((a, b) => a - b);
const httpRounds = wrkRounds.map((round) => {
  const companion = read(`wrk-companion-${round}.json`);
  const nginx = read(`wrk-nginx-${round}.json`);
  return {
    round, companionRate: companion.requests / companion.seconds, nginxRate: nginx.requests / nginx.seconds,
    companionCpuUsPerRequest: read(`wrk-cpu-companion-${round}.json`).cpuNs / 1e3 / companion.requests,
    nginxCpuUsPerRequest: read(`wrk-cpu-nginx-${round}.json`).cpuNs / 1e3 / nginx.requests,
    companionBusy: read(`wrk-cpu-companion-${round}.json`).cpuNs / 1e9 / companion.seconds,
    nginxBusy: read(`wrk-cpu-nginx-${round}.json`).cpuNs / 1e9 / nginx.seconds,
    companionWaitUsPerRequest: (read(`wrk-cpu-companion-${round}.json`).waitNs ?? 0) / 1e3 / companion.requests,
    nginxWaitUsPerRequest: (read(`wrk-cpu-nginx-${round}.json`).waitNs ?? 0) / 1e3 / nginx.requests,
  };
});
const httpRatios = httpRounds.map((r) => r.companionRate / r.nginxRate);
const httpLowest = Math.min(...httpRatios);
const middleOf = (values) => spreadOf(values).median;
const tray = read('tray.json');
const trayRssRatio = tray.companion.rssKb / tray.minimal.rssKb;
const trayPssRatio = tray.companion.pssKb / tray.minimal.pssKb;
const pssTarget = 0.3;
const pssRatio = cpu.companionPssKb / cpu.ffmpegPssKb;
// Kept up: every frame one sample, the tone unbroken, and the stream no more
// than 100 ms behind real time at the end of the window (no growing backlog).
const deliveryClean = delivery.wrongSize === 0 && delivery.violations === 0 && Math.abs(delivery.endLagMs) <= 100;
const deliveryCpuPerMinute = (deliveryCpu.cpuNs / 1e9 / delivery.windowSeconds) * 60;

// Growth from the 10th session to the last; a quarter of a megabyte is the
// allocator's and the kernel's noise, not a leak.
const sessionGrowthMb = (sessions.rssAfterLastKb - sessions.rssAfter10Kb) / 1024;
const sessionsClean = sessionGrowthMb <= 0.25;

const yes = (ok) => (ok ? 'yes' : 'NO');
const rows = [
  ['measure', 'companion', 'reference', 'target', 'met'],
  ['capture cost, companion / ffmpeg CPU (median of the rounds\' ratios)', fixed(ratio.median, 2), '1 (ffmpeg)',
    `<= ${ratioTarget}`, yes(ratio.median <= ratioTarget)],
  ['  spread of the ratio: min-max, interquartile range',
    `${fixed(ratio.min, 2)}-${fixed(ratio.max, 2)}, ${fixed(ratio.q1, 2)}-${fixed(ratio.q3, 2)}`, '-',
    'IQR on one side', ratioDecided ? 'decided' : 'NOT decided'],
  ['  the same with the echo canceller off (median of the rounds\' ratios)', fixed(echoOffRatio.median, 2),
    '1 (ffmpeg)', '-', '-'],
  ['    spread of the ratio: min-max, interquartile range', spreadText(echoOffRatio), '-', '-', '-'],
  ['capture cost, companion / floor CPU (median of the rounds\' ratios)', fixed(floorRatio.median, 2),
    '1 (2 x parec)', `<= ${floorTarget}`, yes(floorRatio.median <= floorTarget)],
  ['  spread of the ratio: min-max, interquartile range',
    `${fixed(floorRatio.min, 2)}-${fixed(floorRatio.max, 2)}, ${fixed(floorRatio.q1, 2)}-${fixed(floorRatio.q3, 2)}`,
    '-', `IQR below ${floorTarget}`, floorRatio.q3 < floorTarget ? 'yes (decided)' : floorDecided ? 'NO (decided)' : 'NOT decided'],
  ['  the same with the echo canceller off (median of the rounds\' ratios)', fixed(echoOffFloorRatio.median, 2),
    '1 (2 x parec)', '-', '-'],
  ['    spread of the ratio: min-max, interquartile range', spreadText(echoOffFloorRatio), '-', '-', '-'],
  ['capture cost, CPU s per audio minute (median round)', `${fixed(companionCpu, 2)} (${fixed(echoOffCpu, 2)} canceller off)`,
    `${fixed(ffmpegCpu, 2)} (ffmpeg), ${fixed(floorCpu, 2)} (floor)`, '-', '-'],
  [`first frame after hello (median of ${firstFrame.sessions} sessions, bufferSize 160, ms)`,
    fixed(firstFrame.medianMs, 0), '-', '<= 100 ms', yes(firstFrame.medianMs <= 100)],
  ['threads with one client streaming', String(cpu.companionThreads), '-', '<= 12', yes(cpu.companionThreads <= 12)],
  ['memory, PSS at the end of the capture window (MB)', fixed(cpu.companionPssKb / 1024, 1),
    `${fixed(cpu.ffmpegPssKb / 1024, 1)} (ffmpeg)`, `<= ${pssTarget} x ffmpeg`, yes(pssRatio <= pssTarget)],
  ['memory, peak RSS while streaming (MB; shared libraries counted whole)', fixed(companionPeakMb, 1),
    `${fixed(ffmpegPeakMb, 1)} (ffmpeg)`, '-', '-'],
  [`memory, RSS after 10 and after ${sessions.sessions} sessions (MB)`,
    `${fixed(sessions.rssAfter10Kb / 1024, 1)} / ${fixed(sessions.rssAfterLastKb / 1024, 1)}`, '-', 'no growth',
    yes(sessionsClean)],
  ['latency median, beyond the 10 ms frame (ms)', fixed(latency.companion.medianMs, 1),
    `${fixed(latency.reference.totalMedianMs, 1)} (parec, no frame)`, '-', '-'],
  ['latency p99, beyond the 10 ms frame (ms)', fixed(latency.companion.p99Ms, 1),
    `${fixed(latency.reference.totalP99Ms, 1)} (parec, no frame)`, '<= 30 ms', yes(latency.companion.p99Ms <= 30)],
  ['control API, GET /status req/s (TLS, 1 per conn.)', fixed(companionHttp.requestsPerSecond, 0),
    `${fixed(nginxHttp.requestsPerSecond, 0)} (nginx)`, '-', '-'],
  [`  companion / nginx rate by round, lowest of ${httpRounds.length} (all rounds)`, fixed(httpLowest, 2),
    httpRatios.map((r) => fixed(r, 2)).join(' / '), '>= 1.0, >= 4 rounds',
    yes(httpRounds.length >= 4 && httpLowest >= 1.0 && companionHttp.errors === 0)],
  ['  CPU per request, median round (us)', fixed(middleOf(httpRounds.map((r) => r.companionCpuUsPerRequest)), 0),
    `${fixed(middleOf(httpRounds.map((r) => r.nginxCpuUsPerRequest)), 0)} (nginx)`, '-', '-'],
  [`tray app idle, resident (MB, median of ${tray.rounds})`, fixed(tray.companion.rssKb / 1024, 1),
    `${fixed(tray.minimal.rssKb / 1024, 1)} (plain Qt tray)`, '<= 1.3 x', `${yes(trayRssRatio <= 1.3)} (${fixed(trayRssRatio, 2)})`],
  ['tray app idle, PSS (MB)', fixed(tray.companion.pssKb / 1024, 1), `${fixed(tray.minimal.pssKb / 1024, 1)} (plain Qt tray)`,
    '<= 1.3 x', `${yes(trayPssRatio <= 1.3)} (${fixed(trayPssRatio, 2)})`],
  ['tray app idle, threads', String(tray.companion.threads), `${tray.minimal.threads} (plain Qt tray)`, '<= 8',
    yes(tray.companion.threads <= 8)],
  ['WebSocket delivery, frames/s (bufferSize 1)', fixed(delivery.framesPerSecond, 0), '16000 (audio rate)',
    'keeps up, none lost', yes(deliveryClean)],
];

const widths = rows[0].map((_, column) => Math.max(...rows.map((row) => row[column].length)));
const line = (row) => row.map((cell, column) => cell.padEnd(widths[column])).join(' | ');
console.log('');
console.log(line(rows[0]));
console.log(widths.map((width) => '-'.repeat(width)).join('-|-'));
for (const row of rows.slice(1)) console.log(line(row));
console.log('');
console.log('Details:');
const streamingMessage = stream.messages.find((m) => m.captureState === 'ready_and_streaming');
console.log(`  capture: taking turns, ${cpu.companionRounds.length} rounds of ${cpu.seconds} s each; CPU s per audio minute companion ${roundsText(cpu.companionRounds)}, ` +
  `ffmpeg ${roundsText(cpu.ffmpegRounds)}; context switches per second companion ` +
  `${switchesText(cpu.companionRounds)}, ffmpeg ${switchesText(cpu.ffmpegRounds)}; the client got ${stream.frames} frames of ` +
  `${stream.frameSizes.join('/')} bytes in the last round`);
console.log(`  capture cost ratio by round: ${ratios.map((r) => fixed(r, 2)).join(' / ')}; load average at the end ` +
  `of the rounds ${cpu.loadAverage}`);
console.log(`  floor (two parec): CPU s per audio minute ${roundsText(cpu.floorRounds)}; context switches per second ` +
  `${switchesText(cpu.floorRounds)}; companion / floor by round ${floorRatios.map((r) => fixed(r, 2)).join(' / ')}`);
console.log(`  echo canceller off: CPU s per audio minute ${roundsText(echoOffRounds)}; context switches per second ` +
  `${switchesText(echoOffRounds)}; against ffmpeg by round ${echoOffRatios.map((r) => fixed(r, 2)).join(' / ')}, ` +
  `against the floor ${echoOffFloorRatios.map((r) => fixed(r, 2)).join(' / ')}; the canceller as the companions logged ` +
  `it when capture started: "${cpu.echoCancellationLogged ?? 'n/a'}" (bundle under test), ` +
  `"${cpu.echoOffCancellationLogged ?? 'n/a'}" (copy with "echoCancellation": false)`);
console.log(`  control API by round: ${httpRounds.map((r) => `${r.round}: ${fixed(r.companionRate, 0)} vs ${fixed(r.nginxRate, 0)} ` +
  `req/s, CPU ${fixed(r.companionCpuUsPerRequest, 0)} vs ${fixed(r.nginxCpuUsPerRequest, 0)} us/request, ` +
  `on a CPU ${fixed(100 * r.companionBusy, 0)} vs ${fixed(100 * r.nginxBusy, 0)} % of the time, runnable but waiting ` +
  `for a CPU ${fixed(r.companionWaitUsPerRequest, 0)} vs ${fixed(r.nginxWaitUsPerRequest, 0)} us/request`).join('; ')}`);
console.log(`  tray idle by round, resident / PSS kB / threads: companion ${tray.companion.rssRoundsKb.map((v, i) =>
  `${v}/${tray.companion.pssRoundsKb[i]}/${tray.companion.threadRounds[i]}`).join(', ')}; plain ${tray.minimal.rssRoundsKb.map((v, i) =>
  `${v}/${tray.minimal.pssRoundsKb[i]}/${tray.minimal.threadRounds[i]}`).join(', ')}`);
console.log(`  tray threads: companion ${tray.companion.threadNames}; plain ${tray.minimal.threadNames}`);
console.log(`  first frame after hello, by session (ms): ${firstFrame.helloToFirstFrameMs.join(' / ')}`);
console.log(`  threads (${cpu.companionThreads}): ${cpu.threadNames}`);
console.log(`  wake-ups per second by thread of the companion (last round): ` +
  `${cpu.threadWakeups.map((t) => `${t.thread} ${t.perSecond}`).join(', ')}`);
console.log(`  start-up: "ready_and_streaming" ${fixed(streamingMessage?.afterOpenMs, 0)} ms and the first frame ` +
  `${fixed(stream.firstFrameAfterOpenMs, 0)} ms after the socket opened`);
console.log(`  memory: companion resident at the end of the capture window ${fixed((cpu.companionAnonKb + cpu.companionFileKb) / 1024, 1)} MB, ` +
  `of which anonymous (heap, stacks) ${fixed(cpu.companionAnonKb / 1024, 1)} MB and file-backed (binary, shared libraries) ` +
  `${fixed(cpu.companionFileKb / 1024, 1)} MB (proportional share, PSS: ${fixed(cpu.companionPssKb / 1024, 1)} MB); peak after the capture window ${fixed(cpu.companionPeakKb / 1024, 1)} MB, ` +
  `after the last streaming test ${fixed(memoryEnd.companionPeakKb / 1024, 1)} MB`);
console.log(`  latency: ${latency.companion.detected}/${latency.clicks} clicks found (reference ${latency.reference.detected}); ` +
  `companion min ${fixed(latency.companion.minMs, 1)} max ${fixed(latency.companion.maxMs, 1)} ms; ` +
  `measured from the onset sample instead of the whole frame: median ${fixed(latency.companion.afterOnsetMedianMs, 1)}, ` +
  `p99 ${fixed(latency.companion.afterOnsetP99Ms, 1)} ms (parec ${fixed(latency.reference.afterOnsetMedianMs, 1)}, ` +
  `${fixed(latency.reference.afterOnsetP99Ms, 1)} ms); hand-over to arrival without any subtraction: companion median ` +
  `${fixed(latency.companion.totalMedianMs, 1)}, p99 ${fixed(latency.companion.totalP99Ms, 1)} ms`);
console.log(`  control API: companion ${companionHttp.requests} requests, ${companionHttp.errors} errors, p99 (worse round) ` +
  `${fixed(companionHttp.p99, 1)} ms; nginx ${nginxHttp.requests} requests, ${nginxHttp.errors} errors, p99 (worse round) ${fixed(nginxHttp.p99, 1)} ms`);
console.log(`  delivery: ${delivery.windowFrames} frames in ${delivery.windowSeconds} s, every frame 2 bytes: ` +
  `${delivery.wrongSize === 0 ? 'yes' : `no (${delivery.wrongSize} others)`}; samples per elapsed audio time ` +
  `${delivery.deliveredRatio} (lag behind real time between ${delivery.minLagMs} and ${delivery.maxLagMs} ms, ` +
  `${delivery.endLagMs} ms at the end); tone check ${delivery.checked} samples, ${delivery.violations} breaks ` +
  `(worst residual ${delivery.worstResidual} LSB, limit ${delivery.tolerance}); companion CPU ` +
  `${fixed(deliveryCpuPerMinute, 2)} s per audio minute at this frame rate`);
console.log(`  sessions: ${sessions.sessions} opened and closed one after another in ${sessions.seconds} s, each until its first ` +
  `audio frame; resident ${sessions.rssAfter10Kb} kB after 10, ${sessions.rssAfterLastKb} kB after ${sessions.sessions} ` +
  `(${sessionGrowthMb >= 0 ? '+' : ''}${fixed(sessionGrowthMb, 2)} MB); every tenth session, resident / anonymous / ` +
  `shared memory in kB: ${(sessions.residentKb ?? []).map((r) => `${r.sessions}: ${r.rss}/${r.anon}/${r.shmem}`).join(', ')}`);
