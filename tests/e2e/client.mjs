// End-to-end check of korvane-mcp with the reference TypeScript MCP client, one table of
// cases run in both modes: with a daemon running in the temporary HOME (bridge) and without
// one (local server). Usage: node client.mjs <korvane-mcp> <korvane-daemon> <golden-tools>.
// Exits non-zero on the first failed check.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [mcpBinary, daemonBinary, goldenPath] = process.argv.slice(2);
assert.ok(mcpBinary && daemonBinary && goldenPath,
          "usage: node client.mjs <korvane-mcp> <korvane-daemon> <golden-tools>");
const golden = JSON.parse(fs.readFileSync(goldenPath, "utf8"));

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-e2e-"));
const workspace = path.join(tmp, "workspace");
fs.mkdirSync(workspace);
const env = {
  ...process.env,
  HOME: tmp,
  KORVANE_PROJECT_CWD: workspace,
  KORVANE_TELEMETRY_ENABLED: "false",
};
const home = path.join(tmp, ".korvane");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const textOf = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
};
const jsonOf = (result) => JSON.parse(textOf(result));

// Starts the daemon in the temporary HOME and waits for /health.
async function startDaemon() {
  const port = 20000 + Math.floor(Math.random() * 30000);
  const daemon = spawn(daemonBinary, ["--port", String(port), "--no-tray"],
                       { env, stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  daemon.stderr.on("data", (c) => { log += c.toString(); });
  for (let i = 0; i < 300; ++i) {
    try {
      const p = fs.readFileSync(path.join(home, "daemon_port"), "utf8").trim();
      const r = await fetch(`http://127.0.0.1:${p}/health`);
      if (r.status === 200) return { daemon, log: () => log };
    } catch { /* not yet */ }
    await sleep(50);
  }
  daemon.kill("SIGKILL");
  throw new Error("daemon did not start:\n" + log);
}

async function stopDaemon(d) {
  const exited = new Promise((r) => d.daemon.once("exit", r));
  d.daemon.kill("SIGTERM");
  await exited;
}

// One korvane-mcp session: the client, its process and everything it wrote to stderr.
async function open() {
  const transport = new StdioClientTransport({ command: mcpBinary, args: [], env, stderr: "pipe" });
  const session = { transport, stderr: "", protocolErrors: [] };
  transport.stderr?.on("data", (c) => { session.stderr += c.toString(); });
  // A line on stdout that is not a JSON-RPC message surfaces here.
  transport.onerror = (e) => session.protocolErrors.push(String(e));
  session.client = new Client({ name: "korvane-e2e", version: "1.0.0" });
  await session.client.connect(transport);
  session.process = transport._process;
  session.exit = new Promise((r) => session.process.once("exit", (code, signal) => r({ code, signal })));
  return session;
}

const cases = [
  ["initialize names the mode's server", async (s, mode) => {
    const expected = mode === "bridge" ? "korvane-daemon-bridge" : "korvane-memory";
    assert.equal(s.client.getServerVersion()?.name, expected);
    assert.ok(s.client.getServerCapabilities()?.tools);
    const line = mode === "bridge" ? "Running in DAEMON mode" : "falling back to local MCP mode";
    assert.ok(s.stderr.includes(line), s.stderr);
  }],
  ["tools/list gives the golden definitions", async (s) => {
    const { tools } = await s.client.listTools();
    assert.deepEqual(tools, golden);
  }],
  ["remember then recall", async (s, mode) => {
    const content = `The ${mode} billing service stores invoices in PostgreSQL 15 with logical ` +
                    "replication to the reporting cluster, decided after the March outage.";
    const stored = jsonOf(await s.client.callTool({
      name: "korvane_remember", arguments: { content, topic_tags: ["billing", "database"] } }));
    assert.equal(stored.status, "stored", JSON.stringify(stored));
    assert.match(stored.receipt_id, /^[0-9a-f-]{36}$/);
    const recalled = textOf(await s.client.callTool({
      name: "korvane_recall", arguments: { query: `${mode} billing PostgreSQL replication` } }));
    assert.ok(recalled.includes(stored.memory_id), recalled);
  }],
  ["unknown tool", async (s) => {
    const r = await s.client.callTool({ name: "korvane_teleport", arguments: {} });
    assert.equal(textOf(r), '{"error": "Unknown tool: korvane_teleport"}');
  }],
  ["a failing tool answers the same error in both modes", async (s) => {
    const r = await s.client.callTool({ name: "korvane_remember", arguments: { content: 5 } });
    const error = jsonOf(r).error;
    assert.match(error, /^Tool execution failed: /);
    s.failure = error;
  }],
  ["concurrent calls with Promise.all", async (s, mode) => {
    const topics = ["Redis session cache eviction", "Kafka consumer lag alerting",
                    "Terraform state locking in S3", "gRPC deadline propagation"];
    const calls = topics.map((t, i) => s.client.callTool({ name: "korvane_remember", arguments: {
      content: `${mode} decision ${i}: ${t} was configured after the incident review, see runbook ${i}.` } }));
    calls.push(s.client.callTool({ name: "korvane_recall", arguments: { query: "incident review" } }));
    calls.push(s.client.callTool({ name: "korvane_status", arguments: {} }));
    const results = await Promise.all(calls);
    for (const r of results.slice(0, 4)) {
      assert.ok(["stored", "merged"].includes(jsonOf(r).status), textOf(r));
    }
    for (const r of results) JSON.parse(textOf(r));
  }],
  ["ping", async (s) => { await s.client.ping(); }],
];

const failures = {};
let exitCode = 0;
let daemon = null;
try {
  for (const mode of ["bridge", "local"]) {
    if (mode === "bridge") daemon = await startDaemon();
    const s = await open();
    try {
      for (const [name, run] of cases) {
        try {
          await run(s, mode);
        } catch (e) {
          throw new Error(`${mode}: ${name}: ${e.stack}\nstderr:\n${s.stderr}`);
        }
      }
      failures[mode] = s.failure;
    } finally {
      await s.client.close();
    }
    // The client closed its end: the process ends by itself with status 0.
    const { code, signal } = await s.exit;
    assert.equal(signal, null, `${mode}: ended by ${signal}`);
    assert.equal(code, 0, `${mode}: exit status`);
    assert.deepEqual(s.protocolErrors, [], `${mode}: stdout carried something else`);
    if (daemon) {
      await stopDaemon(daemon);
      daemon = null;
    }
    console.log(`e2e ${mode}: ${cases.length} cases passed`);
  }
  assert.equal(failures.bridge, failures.local);
} catch (e) {
  console.error("e2e failed:", e.message ?? e);
  if (daemon) console.error("daemon log:\n" + daemon.log());
  exitCode = 1;
} finally {
  if (daemon) daemon.daemon.kill("SIGKILL");
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exitCode = exitCode;
