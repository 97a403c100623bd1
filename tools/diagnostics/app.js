// Walks the same road as the web app: challenge, pairing through the
// backend, session token, single-use ticket, then the audio WebSocket.
const sampleRate = 16000;
const keepSeconds = 30;
const bufferSize = 1600; // samples per frame: 100 ms

const $ = (id) => document.getElementById(id);
const history = new Int16Array(sampleRate * keepSeconds); // ring buffer of the last 30 s
let historyWrite = 0;
let historyFilled = 0;
let socket;
let frames = 0;
let bytes = 0;

window.kestovaDiagnostics = { state: 'idle', frames: 0, peak: 0, captureState: null, errors: [] };

function log(text, isError = false) {
  const item = document.createElement('li');
  item.textContent = `${new Date().toISOString().slice(11, 23)} ${text}`;
  if (isError) item.className = 'error';
  $('log').prepend(item);
}

function step(name, status) {
  const item = document.querySelector(`[data-step="${name}"]`);
  item.classList.remove('active', 'done', 'failed');
  item.classList.add(status);
  if (status !== 'failed') window.kestovaDiagnostics.state = name;
}

function fail(where, text) {
  step(where, 'failed');
  window.kestovaDiagnostics.errors.push(text);
  log(text, true);
}

async function requestJson(url, options = {}) {
  const response = await fetch(url, { ...options, headers: { 'Content-Type': 'application/json', ...(options.headers || {}) } });
  const text = await response.text();
  let body;
  try { body = JSON.parse(text); } catch { body = { message: text }; }
  if (!response.ok) throw new Error(`${response.status}: ${body.message ?? text}`);
  return body;
}

async function connect() {
  $('connect').disabled = true;
  document.querySelectorAll('#steps li').forEach((li) => li.classList.remove('active', 'done', 'failed'));
  const config = await requestJson('/config.json');
  let where = 'challenge';
  try {
    step('challenge', 'active');
    const challenge = await requestJson(`${config.controlBase}/challenge`);
    step('challenge', 'done');
    log(`challenge issued, expires ${challenge.expiresAtUtc}`);

    where = 'pairing';
    step('pairing', 'active');
    const { pairCode } = await requestJson(`${config.backendBase}/api/desktop-pair/codes`, {
      method: 'POST', body: JSON.stringify({ challengeNonce: challenge.challengeNonce }),
    });
    const session = await requestJson(`${config.controlBase}/pair/complete`, {
      method: 'POST', body: JSON.stringify({ pairCode, challengeNonce: challenge.challengeNonce }),
    });
    step('pairing', 'done');
    log(`paired as ${session.userId}, session until ${session.expiresAtUtc}`);

    where = 'ticket';
    step('ticket', 'active');
    const ticket = await requestJson(`${config.controlBase}/ws-ticket`, {
      method: 'POST', headers: { Authorization: `Bearer ${session.localSessionToken}` },
    });
    step('ticket', 'done');
    log(`ticket issued, expires ${ticket.expiresAtUtc}`);

    where = 'websocket';
    openSocket(config.audioUrl, ticket.wsTicket);
  } catch (error) {
    fail(where, `${where} failed: ${error.message}`);
    $('connect').disabled = false;
  }
}

function openSocket(url, wsTicket) {
  step('websocket', 'active');
  socket = new WebSocket(url);
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    log(`connected to ${url}`);
    socket.send(JSON.stringify({ type: 'auth', wsTicket }));
  };
  socket.onmessage = (event) => {
    if (typeof event.data !== 'string') return onAudio(event.data);
    const message = JSON.parse(event.data);
    if (message.type === 'auth_ok') {
      step('websocket', 'done');
      log('authenticated');
      step('ready', 'active');
      socket.send(JSON.stringify({ type: 'hello', bufferSize, sampleRate, channels: 1, bitsPerSample: 16 }));
    } else if (message.type === 'ready') {
      window.kestovaDiagnostics.captureState = message.captureState ?? null;
      $('capture-state').textContent = message.captureState ?? 'none';
      log(`ready: ${message.actualSampleRate} Hz, ${message.channels} channel, ${message.bitsPerSample} bit, ${message.captureState}`);
      if (message.captureState === 'starting') step('ready', 'done');
      if (message.captureState === 'ready_and_streaming') { step('ready', 'done'); step('streaming', 'active'); }
    } else if (message.type === 'error') {
      fail(window.kestovaDiagnostics.state === 'websocket' ? 'websocket' : 'streaming', `error ${message.code}: ${message.message}`);
    }
  };
  socket.onclose = (event) => {
    log(`connection closed (${event.code})`);
    $('connect').disabled = false;
    $('disconnect').disabled = true;
  };
  socket.onerror = () => log('WebSocket error (see the browser console)', true);
  $('disconnect').disabled = false;
}

function onAudio(buffer) {
  const samples = new Int16Array(buffer);
  frames += 1;
  bytes += buffer.byteLength;
  for (let i = 0; i < samples.length; i += 1) {
    history[historyWrite] = samples[i];
    historyWrite = (historyWrite + 1) % history.length;
  }
  historyFilled = Math.min(history.length, historyFilled + samples.length);
  let peak = 0;
  for (const sample of samples) peak = Math.max(peak, Math.abs(sample));
  window.kestovaDiagnostics.frames = frames;
  window.kestovaDiagnostics.peak = peak / 32768;
  if (frames === 1) step('streaming', 'done');
  $('save').disabled = false;
}

function draw() {
  $('frames').textContent = frames;
  $('bytes').textContent = bytes;
  const peak = window.kestovaDiagnostics.peak;
  $('meter-fill').style.width = `${Math.min(100, peak * 100)}%`;
  $('level-db').textContent = peak > 0 ? (20 * Math.log10(peak)).toFixed(1) : '−∞';

  const canvas = $('waveform');
  const context = canvas.getContext('2d');
  context.fillStyle = '#0f1722';
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.strokeStyle = '#5ed39a';
  context.beginPath();
  // The last two seconds, scrolling.
  const shown = Math.min(historyFilled, sampleRate * 2);
  for (let x = 0; x < canvas.width; x += 1) {
    const index = (historyWrite - shown + Math.floor((x / canvas.width) * shown) + history.length) % history.length;
    const y = canvas.height / 2 - (history[index] / 32768) * (canvas.height / 2);
    if (x === 0) context.moveTo(x, y); else context.lineTo(x, y);
  }
  context.stroke();
  requestAnimationFrame(draw);
}

function saveWav() {
  const count = historyFilled;
  const data = new Int16Array(count);
  for (let i = 0; i < count; i += 1) data[i] = history[(historyWrite - count + i + history.length) % history.length];
  const header = new DataView(new ArrayBuffer(44));
  const text = (offset, value) => [...value].forEach((c, i) => header.setUint8(offset + i, c.charCodeAt(0)));
  text(0, 'RIFF'); header.setUint32(4, 36 + count * 2, true); text(8, 'WAVE');
  text(12, 'fmt '); header.setUint32(16, 16, true); header.setUint16(20, 1, true); header.setUint16(22, 1, true);
  header.setUint32(24, sampleRate, true); header.setUint32(28, sampleRate * 2, true);
  header.setUint16(32, 2, true); header.setUint16(34, 16, true);
  text(36, 'data'); header.setUint32(40, count * 2, true);
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([header.buffer, data.buffer], { type: 'audio/wav' }));
  link.download = `kestova-companion-${new Date().toISOString().replace(/[:.]/g, '-')}.wav`;
  link.click();
  log(`saved ${(count / sampleRate).toFixed(1)} s as WAV`);
}

$('connect').onclick = connect;
$('disconnect').onclick = () => socket?.close(1000);
$('save').onclick = saveWav;
requestAnimationFrame(draw);
if (new URLSearchParams(location.search).has('autoconnect')) connect();
