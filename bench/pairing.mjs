// The web app's road to an audio ticket, shared by the benchmarks' clients:
// challenge, pairing code from the backend stub, session token, single-use
// ticket. Every call takes the road it walks:
//   { ca, origin, controlBase, backend }
// ca is the certificate to trust for https (undefined for plain http),
// origin the web app's Origin header, controlBase the companion's control
// server (e.g. https://localhost:17778), backend the stub's base URL.
import https from 'node:https';
import http from 'node:http';

// A JSON request; rejects on any status but 200, an answer that is not JSON
// or no answer within 10 s.
export function requestJson(url, { ca, method = 'GET', body, headers = {} } = {}) {
  const target = new URL(url);
  const client = target.protocol === 'https:' ? https : http;
  const payload = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const request = client.request(target, {
      method, ca, agent: false,
      headers: { ...(payload ? { 'Content-Type': 'application/json' } : {}), ...headers },
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        if (response.statusCode !== 200) return reject(new Error(`${method} ${url}: ${response.statusCode} ${text}`));
        try { resolve(JSON.parse(text)); } catch { reject(new Error(`${method} ${url}: not JSON: ${text}`)); }
      });
    });
    request.setTimeout(10000, () => request.destroy(new Error(`${method} ${url}: timed out`)));
    request.on('error', reject);
    request.end(payload);
  });
}

// Pairs through the backend stub; resolves to the local session token.
export async function pair({ ca, origin, controlBase, backend }) {
  const headers = { Origin: origin };
  const challenge = await requestJson(`${controlBase}/challenge`, { ca, headers });
  const { pairCode } = await requestJson(`${backend}/api/desktop-pair/codes`,
    { ca, method: 'POST', body: { challengeNonce: challenge.challengeNonce } });
  const session = await requestJson(`${controlBase}/pair/complete`,
    { ca, method: 'POST', headers, body: { pairCode, challengeNonce: challenge.challengeNonce } });
  return session.localSessionToken;
}

// A single-use ticket for the audio WebSocket under a session token.
export async function sessionTicket({ ca, origin, controlBase }, sessionToken) {
  const issued = await requestJson(`${controlBase}/ws-ticket`,
    { ca, method: 'POST', headers: { Origin: origin, Authorization: `Bearer ${sessionToken}` } });
  return issued.wsTicket;
}

// The whole road: a fresh pairing and its ticket.
export async function ticket(road) {
  return sessionTicket(road, await pair(road));
}
