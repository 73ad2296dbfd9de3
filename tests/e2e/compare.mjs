// Side-by-side MCP figures through the reference TypeScript MCP client over stdio:
// korvane-mcp in local mode, korvane-mcp in bridge mode (daemon running), and a reference
// memory server. For each: cold start to the initialize answer, per-call p50/p99 of storing
// a fact and of searching after 1,000 and 5,000 facts are stored, resident memory and the
// bytes its home holds on disk. Each fact is a coding-agent decision with two topic tags, one
// of 49 technologies and one of 30 services (real projects reuse a few tags).
// Usage: node compare.mjs <korvane-mcp> <korvane-daemon> <reference-entry.js>
// Environment: COMPARE_COUNTS (default "1000,5000"), COMPARE_SAMPLES (200), COMPARE_STARTS (10),
// COMPARE_SERVERS (comma-separated labels to run, default all).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [mcpBinary, daemonBinary, referenceEntry] = process.argv.slice(2);
assert.ok(mcpBinary && daemonBinary && referenceEntry,
          "usage: node compare.mjs <korvane-mcp> <korvane-daemon> <reference-entry.js>");
const counts = (process.env.COMPARE_COUNTS ?? "1000,5000").split(",").map(Number);
const samples = Number(process.env.COMPARE_SAMPLES ?? 200);
const starts = Number(process.env.COMPARE_STARTS ?? 10);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const fmt = (ms) => (ms < 1 ? `${(ms * 1000).toFixed(0)} µs` : `${ms.toFixed(2)} ms`);
function stats(samplesMs) {
  const s = [...samplesMs].sort((a, b) => a - b);
  return { p50: quantile(s, 0.5), p99: quantile(s, 0.99) };
}
function rssMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
}
const loadavg = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");

// Facts of varied wording (a fixed pseudo-random sequence), so none repeats another.
const words = ("postgres redis kafka terraform grpc nginx envoy istio vault consul prometheus " +
  "grafana jaeger sentry webpack vite babel eslint jest vitest docker podman helm argo flux " +
  "celery rabbitmq nats etcd zookeeper cassandra scylla clickhouse duckdb sqlite mongo elastic " +
  "opensearch kibana logstash fluentd vector otel zipkin linkerd traefik caddy haproxy varnish " +
  "memcached minio ceph rook longhorn velero keda knative tekton jenkins drone gitea sonar " +
  "snyk trivy falco opa kyverno cilium calico flannel metallb coredns").split(" ");
let seed = 12345;
const rand = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
function fact(i) {
  const pick = () => words[rand(words.length)];
  return `Decision ${i}: the ${pick()} cluster talks to ${pick()} through ${pick()} with ` +
         `${pick()} retries; ${pick()} and ${pick()} were rejected after incident ${1000 + i}.`;
}
// The two tags of fact i: a technology (49) and a service (30), the first few far more often.
const technologies = words.slice(0, 49);
const services = ("billing checkout auth search catalog inventory shipping payments ledger " +
  "notifications email sms reports analytics gateway profile orders cart pricing reviews " +
  "recommendations media uploads audit admin onboarding scheduler webhooks exports imports")
  .split(" ");
const skewed = (n, i) => Math.floor(n * Math.pow(((i * 7919) % 1000) / 1000, 2));
const tags = (i) => [technologies[skewed(technologies.length, i)],
                     services[skewed(services.length, i + 17)]];
function bytesUnder(dir) {
  let total = 0;
  let entries = [];
  try { entries = fs.readdirSync(dir, { withFileTypes: true }); } catch { return 0; }
  for (const e of entries) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) total += bytesUnder(p);
    else if (e.isFile()) { try { total += fs.statSync(p).size; } catch { /* just removed */ } }
  }
  return total;
}

const korvaneStore = (i) =>
  ({ name: "korvane_remember", arguments: { content: fact(i), topic_tags: tags(i) } });
const korvaneSearch = (i) =>
  ({ name: "korvane_recall", arguments: { query: `${tags(i)[0]} ${tags(i)[1]} incident retries` } });
const allServers = {
  "korvane local": { command: mcpBinary, args: [], daemon: false,
                     store: korvaneStore, search: korvaneSearch },
  "korvane bridge": { command: mcpBinary, args: [], daemon: true,
                      store: korvaneStore, search: korvaneSearch },
  "reference": {
    command: process.execPath, args: [referenceEntry], daemon: false,
    store: (i) => ({ name: "create_entities", arguments: { entities: [
      { name: `decision-${i}`, entityType: "decision",
        observations: [fact(i), `tags: ${tags(i).join(", ")}`] }] } }),
    search: (i) => ({ name: "search_nodes", arguments: { query: tags(i)[0] } }),
  },
};
const only = process.env.COMPARE_SERVERS?.split(",");
const servers = Object.fromEntries(
  Object.entries(allServers).filter(([label]) => !only || only.includes(label)));

async function startDaemon(env, home) {
  const port = 20000 + Math.floor(Math.random() * 30000);
  const daemon = spawn(daemonBinary, ["--port", String(port), "--no-tray"],
                       { env, stdio: ["ignore", "ignore", "ignore"] });
  for (let i = 0; i < 400; ++i) {
    try {
      const p = fs.readFileSync(path.join(home, "daemon_port"), "utf8").trim();
      if ((await fetch(`http://127.0.0.1:${p}/health`)).status === 200) return daemon;
    } catch { /* not yet */ }
    await sleep(50);
  }
  daemon.kill("SIGKILL");
  throw new Error("daemon did not start");
}

async function connect(server, env) {
  const transport = new StdioClientTransport({ command: server.command, args: server.args, env,
                                               stderr: "ignore" });
  const client = new Client({ name: "korvane-compare", version: "1.0.0" });
  const t0 = process.hrtime.bigint();
  await client.connect(transport);
  return { client, transport, ms: Number(process.hrtime.bigint() - t0) / 1e6 };
}

async function timed(client, request) {
  const t0 = process.hrtime.bigint();
  const r = await client.callTool(request, undefined, { timeout: 600000 });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (r.isError) throw new Error(`${request.name} failed: ${JSON.stringify(r.content)}`);
  return ms;
}

const rows = [];
for (const [label, server] of Object.entries(servers)) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-compare-"));
  const env = { ...process.env, HOME: tmp, KORVANE_PROJECT_CWD: path.join(tmp, "workspace"),
                KORVANE_TELEMETRY_ENABLED: "false", MEMORY_FILE_PATH: path.join(tmp, "memory.json") };
  fs.mkdirSync(env.KORVANE_PROJECT_CWD);
  const daemon = server.daemon ? await startDaemon(env, path.join(tmp, ".korvane")) : null;
  try {
    // Cold start: the first spawn creates the home; the others find it.
    (await connect(server, env)).client.close();
    const cold = [];
    for (let i = 0; i < starts; ++i) {
      const s = await connect(server, env);
      cold.push(s.ms);
      await s.client.close();
    }
    const coldStats = stats(cold);
    console.log(`${label}: cold start p50 ${fmt(coldStats.p50)} p99 ${fmt(coldStats.p99)} ` +
                `(load ${loadavg()})`);

    const { client, transport } = await connect(server, env);
    const { tools } = await client.listTools();
    for (const name of [server.store(0).name, server.search(0).name]) {
      assert.ok(tools.some((t) => t.name === name), `${label} has no tool ${name}`);
    }
    let stored = 0;
    for (const target of counts) {
      while (stored < target) await timed(client, server.store(stored++));
      const store = [];
      const search = [];
      for (let i = 0; i < samples; ++i) {
        search.push(await timed(client, server.search(i)));
        store.push(await timed(client, server.store(stored++)));
      }
      const st = stats(store);
      const se = stats(search);
      const rss = rssMiB(transport.pid);
      const daemonRss = daemon ? rssMiB(daemon.pid) : null;
      // The home on disk (the database and its log, or the reference's JSON file), after an
      // idle second and a half: the engine empties its write-ahead log after one idle second.
      await sleep(1500);
      const diskMiB = bytesUnder(tmp) / 1048576;
      const row = { label, facts: target, store: st, search: se, rss, daemonRss, diskMiB,
                    cold: coldStats, load: loadavg() };
      rows.push(row);
      console.log(`${label} @${target}: store p50 ${fmt(st.p50)} p99 ${fmt(st.p99)}; ` +
                  `search p50 ${fmt(se.p50)} p99 ${fmt(se.p99)}; RSS ${rss.toFixed(1)} MiB` +
                  (daemonRss ? ` (daemon ${daemonRss.toFixed(1)} MiB)` : "") +
                  `; disk ${diskMiB.toFixed(2)} MiB (load ${row.load})`);
    }
    await client.close();
  } finally {
    if (daemon) {
      daemon.kill("SIGTERM");
      await new Promise((r) => daemon.once("exit", r));
    }
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

console.log("\n| Server | Facts | Store p50 | Store p99 | Search p50 | Search p99 | RSS | Disk | Cold start p50 | Load |");
console.log("|---|---|---|---|---|---|---|---|---|---|");
for (const r of rows) {
  console.log(`| ${r.label} | ${r.facts} | ${fmt(r.store.p50)} | ${fmt(r.store.p99)} | ` +
              `${fmt(r.search.p50)} | ${fmt(r.search.p99)} | ${r.rss.toFixed(1)} MiB` +
              (r.daemonRss ? ` (+ daemon ${r.daemonRss.toFixed(1)} MiB)` : "") +
              ` | ${r.diskMiB.toFixed(2)} MiB | ${fmt(r.cold.p50)} | ${r.load} |`);
}
