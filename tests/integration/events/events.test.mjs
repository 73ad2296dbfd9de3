// The daemon's event stream through library clients: a WebSocket (ws) and Server-Sent
// Events (eventsource) receive the events of a remember, only for their own project; the
// refusals happen before any upgrade; the query token never reaches the log.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { EventSource } from 'eventsource';
import WebSocket from 'ws';
import { remember, startDaemon } from './daemon.mjs';

let d;
before(async () => { d = await startDaemon(); });
after(async () => { await d?.stop(); });

const PROJECT = 'a1a1a1a1a1a1a1a1';
const OTHER = 'b2b2b2b2b2b2b2b2';

// Messages of a client as a queue that tests can wait on.
function inbox() {
  const items = [];
  const waiters = [];
  return {
    push(m) {
      const w = waiters.shift();
      if (w) w(m); else items.push(m);
    },
    next(ms = 10000) {
      if (items.length) return Promise.resolve(items.shift());
      return new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error('no message in time')), ms);
        waiters.push((m) => { clearTimeout(t); resolve(m); });
      });
    },
  };
}

async function nextOfType(box, type) {
  for (;;) {
    const m = JSON.parse(await box.next());
    if (m.type === type) return m;
  }
}

function openWs(query) {
  return new WebSocket(`ws://127.0.0.1:${d.port}/ws/events${query}`);
}

function refusedStatus(ws) {
  return new Promise((resolve, reject) => {
    ws.on('unexpected-response', (req, res) => { resolve(res.statusCode); req.destroy(); });
    ws.on('open', () => reject(new Error('accepted')));
    ws.on('error', () => {});
  });
}

async function sessionToken() {
  const r = await fetch(`http://127.0.0.1:${d.port}/auth/session`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${d.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ client_type: 'browser' }),
  });
  return (await r.json()).data.token;
}

function openSse(token, project) {
  const box = inbox();
  const es = new EventSource(`http://127.0.0.1:${d.port}/events`, {
    fetch: (input, init) => fetch(input, {
      ...init,
      headers: { ...init.headers, Authorization: `Bearer ${token}`, 'X-Project-Hash': project },
    }),
  });
  es.onmessage = (e) => box.push(e.data);
  const opened = new Promise((resolve, reject) => {
    es.onopen = resolve;
    es.onerror = (e) => reject(new Error(`stream failed: ${e.message ?? e.code}`));
  });
  return { es, box, opened };
}

test('a WebSocket client is greeted, then receives the event of a remember', async () => {
  const ws = openWs(`?token=${d.token}`);
  const box = inbox();
  ws.on('message', (data, isBinary) => { assert.equal(isBinary, false); box.push(data.toString()); });
  assert.equal(await box.next(), '{"type": "hello", "data": {}}');
  const stored = await remember(d, 'The event stream carries what the daemon stores');
  const ev = await nextOfType(box, 'memory_stored');
  assert.equal(ev.data.type, 'memory_stored');
  assert.equal(ev.data.memory_id, stored.data.memory_id);
  ws.close();
  assert.ok(!d.logText().includes(d.token), 'the query token reached the log');
});

test('an SSE client receives its own project\'s events only, with a session token', async () => {
  const token = await sessionToken();
  const { es, box, opened } = openSse(token, PROJECT);
  await opened;
  await remember(d, 'Another project stores a note nobody here should see', OTHER);
  const mine = await remember(d, 'This project stores a note its stream should carry', PROJECT);
  const ev = await nextOfType(box, 'memory_stored');
  assert.equal(ev.data.memory_id, mine.data.memory_id);
  es.close();
});

test('refusals come before any upgrade or stream', async () => {
  const session = await sessionToken();
  for (const query of ['', '?token=', '?token=wrong', `?token=${session}`]) {
    assert.equal(await refusedStatus(openWs(query)), 403, query);
  }
  const r = await fetch(`http://127.0.0.1:${d.port}/events`);
  assert.equal(r.status, 401);
  assert.equal(r.headers.get('www-authenticate'), 'Bearer');
  // A plain request (no upgrade) to the WebSocket route is answered, not streamed.
  const status = await new Promise((resolve, reject) => {
    http.get(`http://127.0.0.1:${d.port}/ws/events?token=${d.token}`, (res) => {
      res.resume();
      resolve(res.statusCode);
    }).on('error', reject);
  });
  assert.equal(status, 426);
});
