// End-to-end check of the MCP stdio server with the reference TypeScript MCP client:
// initialise, list the fourteen tools, call tools (also several at once), ping, close.
// Usage: node client.mjs <server-binary>. Exits non-zero on the first failed check.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const EXPECTED_TOOLS = [
  "korvane_remember", "korvane_recall", "korvane_receipt", "korvane_status",
  "korvane_annihilate", "korvane_prime", "korvane_inspect", "korvane_config",
  "korvane_backup", "korvane_enterprise", "korvane_crossagent", "korvane_inherit",
  "korvane_snapshot", "korvane_restore",
];

const server = process.argv[2];
assert.ok(server, "usage: node client.mjs <server-binary>");
const home = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-e2e-"));

const transport = new StdioClientTransport({
  command: server,
  args: [],
  env: {
    ...process.env,
    HOME: home,
    KORVANE_PROJECT_CWD: path.join(home, "workspace"),
    KORVANE_TELEMETRY_ENABLED: "false",
  },
  stderr: "pipe",
});
let serverLog = "";
transport.stderr?.on("data", (chunk) => { serverLog += chunk.toString(); });

const client = new Client({ name: "korvane-e2e", version: "1.0.0" });
try {
  await client.connect(transport);
  assert.equal(client.getServerVersion()?.name, "korvane-memory");
  assert.ok(client.getServerCapabilities()?.tools, "tools capability");

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), EXPECTED_TOOLS);
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  assert.deepEqual(byName.korvane_remember.inputSchema.required, ["content"]);
  assert.deepEqual(byName.korvane_status.inputSchema, { type: "object", properties: {} });
  assert.equal(byName.korvane_config.inputSchema.properties.decay_rate.minimum, 0.01);
  assert.ok(byName.korvane_snapshot.description.includes(
      "\n\nWHEN TO CALL:\n1. You notice the conversation has produced >10 significant changes"));
  assert.ok(byName.korvane_snapshot.description.includes("'bu chat uzad\u0131'"));
  assert.ok(byName.korvane_remember.description.startsWith("AUTONOMOUS MEMORY STORAGE \u2014 "));

  // A catalogue tool answers one text content holding a JSON object.
  const status = await client.callTool({ name: "korvane_status", arguments: {} });
  assert.equal(status.content.length, 1);
  assert.equal(status.content[0].type, "text");
  const answer = JSON.parse(status.content[0].text);
  assert.equal(typeof answer, "object");

  const unknown = await client.callTool({ name: "korvane_forget", arguments: {} });
  assert.equal(unknown.content[0].text, '{"error": "Unknown tool: korvane_forget"}');

  // Several requests in flight at once are each answered.
  const names = ["korvane_receipt", "korvane_prime", "korvane_config", "korvane_inherit"];
  const results = await Promise.all(
      names.map((name) => client.callTool({ name, arguments: { action: "status" } })));
  for (const r of results) JSON.parse(r.content[0].text);

  await client.ping();
  console.log(`e2e: ${tools.length} tools listed, calls answered`);
} catch (e) {
  console.error("e2e failed:", e);
  console.error("server stderr:\n" + serverLog);
  process.exitCode = 1;
} finally {
  await client.close().catch(() => {});
  fs.rmSync(home, { recursive: true, force: true });
}
