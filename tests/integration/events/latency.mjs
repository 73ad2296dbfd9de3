// Measures the event stream: delivery latency from the remember answer to the client's
// receipt of its memory_stored event, with 1 and with 100 WebSocket subscribers, and the
// remember time with 100 subscribers against none. Prints one JSON object of medians (ms).
// Usage (through run.sh): run.sh <daemon> <work-dir> latency.mjs [rounds]
import { performance } from 'node:perf_hooks';
import WebSocket from 'ws';
import { startDaemon } from './daemon.mjs';

const rounds = Number(process.argv[2] ?? 40);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? Number(s[Math.floor(s.length / 2)].toFixed(2)) : null;
};

async function subscribers(d, n) {
  const clients = [];
  for (let i = 0; i < n; ++i) {
    const ws = new WebSocket(`ws://127.0.0.1:${d.port}/ws/events?token=${d.token}`);
    const seen = new Map();  // memory_id -> time of receipt
    ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m.type === 'memory_stored') seen.set(m.data.memory_id, performance.now());
    });
    await new Promise((resolve, reject) => { ws.once('message', resolve); ws.once('error', reject); });
    clients.push({ ws, seen });
  }
  return clients;
}

async function run(d, clients, tag) {
  const rememberMs = [];
  const latencyMs = [];
  for (let i = 0; i < rounds; ++i) {
    const start = performance.now();
    const r = await fetch(`http://127.0.0.1:${d.port}/tools/remember`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${d.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ content: `${tag} measurement note ${i} about the build cache` }),
    });
    const body = await r.json();
    const answered = performance.now();
    rememberMs.push(answered - start);
    const id = body.data.memory_id;
    for (const c of clients) {
      while (!c.seen.has(id)) await new Promise((res) => setTimeout(res, 1));
      latencyMs.push(c.seen.get(id) - answered);
    }
  }
  return { remember_p50: median(rememberMs), delivery_p50: median(latencyMs) };
}

const d = await startDaemon();
try {
  await run(d, [], 'warm-up');
  const none = await run(d, [], 'none');
  const one = await subscribers(d, 1);
  const withOne = await run(d, one, 'one');
  one.forEach((c) => c.ws.close());
  const hundred = await subscribers(d, 100);
  const withHundred = await run(d, hundred, 'hundred');
  hundred.forEach((c) => c.ws.close());
  console.log(JSON.stringify({
    rounds,
    remember_p50_no_subscribers: none.remember_p50,
    remember_p50_1_subscriber: withOne.remember_p50,
    remember_p50_100_subscribers: withHundred.remember_p50,
    delivery_p50_1_subscriber: withOne.delivery_p50,
    delivery_p50_100_subscribers: withHundred.delivery_p50,
  }));
} finally {
  await d.stop();
}
