// MCP figures through the reference TypeScript MCP client over the stdio transport:
// cold start (spawn of the server until the initialize answer has arrived) and the round
// trip of tools/list and of a tools/call whose handler answers at once, one request in
// flight at a time. Prints p50/p99 and the server's CPU time per request.
// Usage: node bench.mjs <server-binary> [calls] [cold-starts].
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const server = process.argv[2];
assert.ok(server, "usage: node bench.mjs <server-binary> [calls] [cold-starts]");
const calls = Number(process.argv[3] ?? 1000);
const coldStarts = Number(process.argv[4] ?? 20);
// A catalogue row without a handler answers "Tool not available yet" without touching the
// store; an unknown name answers at once as well and serves when every row has a handler.
const trivialTool = process.env.BENCH_MCP_TOOL ?? "korvane_status";

const home = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-mcp-bench-"));
const env = {
  ...process.env,
  HOME: home,
  KORVANE_PROJECT_CWD: path.join(home, "workspace"),
  KORVANE_TELEMETRY_ENABLED: "false",
};
const clockTicks = 100;  // USER_HZ on Linux

// Server CPU time (user + system) in ms, 10 ms resolution.
function serverCpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / clockTicks;
}

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function summary(label, samplesMs) {
  const s = [...samplesMs].sort((a, b) => a - b);
  const mean = s.reduce((a, b) => a + b, 0) / s.length;
  const fmt = (v) => (v < 1 ? `${(v * 1000).toFixed(0)} µs` : `${v.toFixed(2)} ms`);
  console.log(`${label}: n=${s.length} p50 ${fmt(quantile(s, 0.5))} p99 ${fmt(quantile(s, 0.99))} ` +
              `min ${fmt(s[0])} max ${fmt(s[s.length - 1])} mean ${fmt(mean)}`);
}

async function start() {
  const transport = new StdioClientTransport({ command: server, args: [], env, stderr: "ignore" });
  const client = new Client({ name: "korvane-mcp-bench", version: "1.0.0" });
  const t0 = process.hrtime.bigint();
  await client.connect(transport);  // spawn, initialize request, answer, initialized notice
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  return { client, transport, ms, cpuMs: serverCpuMs(transport.pid) };
}

async function timedLoop(label, pid, fn) {
  for (let i = 0; i < 50; ++i) await fn();  // warm-up
  const samples = [];
  const cpuBefore = serverCpuMs(pid);
  const clientBefore = process.cpuUsage();
  const wall0 = process.hrtime.bigint();
  for (let i = 0; i < calls; ++i) {
    const t0 = process.hrtime.bigint();
    await fn();
    samples.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const wallMs = Number(process.hrtime.bigint() - wall0) / 1e6;
  const serverMs = serverCpuMs(pid) - cpuBefore;
  const c = process.cpuUsage(clientBefore);
  summary(label, samples);
  console.log(`  ${calls} calls in ${wallMs.toFixed(0)} ms wall; server CPU ${serverMs.toFixed(0)} ms ` +
              `(${((serverMs * 1000) / calls).toFixed(0)} µs/call, 10 ms tick); client CPU ` +
              `${((c.user + c.system) / 1000).toFixed(0)} ms (${((c.user + c.system) / calls).toFixed(0)} µs/call)`);
}

let exitCode = 0;
try {
  // The first start creates the home's databases; it is reported apart from the others.
  const first = await start();
  console.log(`cold start, fresh home: ${first.ms.toFixed(1)} ms (server CPU ${first.cpuMs} ms)`);
  await first.client.close();

  const wall = [];
  const cpu = [];
  for (let i = 0; i < coldStarts; ++i) {
    const s = await start();
    wall.push(s.ms);
    cpu.push(s.cpuMs);
    await s.client.close();
  }
  summary("cold start, existing home (spawn until initialize answer)", wall);
  summary("  server CPU at initialize answer (10 ms tick)", cpu);

  const { client, transport } = await start();
  const { tools } = await client.listTools();
  const probe = await client.callTool({ name: trivialTool, arguments: {} });
  console.log(`tools/call ${trivialTool} answers: ${probe.content[0].text}`);
  await timedLoop(`tools/list (${tools.length} tools)`, transport.pid, () => client.listTools());
  await timedLoop(`tools/call ${trivialTool}`, transport.pid,
                  () => client.callTool({ name: trivialTool, arguments: {} }));
  await client.close();
} catch (e) {
  console.error("bench-mcp failed:", e);
  exitCode = 1;
} finally {
  fs.rmSync(home, { recursive: true, force: true });
}
process.exitCode = exitCode;
