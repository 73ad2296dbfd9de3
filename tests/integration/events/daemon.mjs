// Starts the real daemon in a temporary HOME on a free loopback port, for the event-stream
// checks and measurements.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

export async function startDaemon() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-events-'));
  fs.mkdirSync(path.join(tmp, 'workspace'));
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('KORVANE_') && k !== 'HOME') env[k] = v;
  }
  Object.assign(env, {
    HOME: tmp,
    KORVANE_PROJECT_CWD: path.join(tmp, 'workspace'),
    KORVANE_TELEMETRY_ENABLED: 'false',
  });
  const port = await freePort();
  const child = spawn(process.env.KORVANE_DAEMON_BINARY, ['--port', String(port), '--no-tray'],
    { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const home = path.join(tmp, '.korvane');
  const deadline = Date.now() + 30000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`daemon exited: ${stderr}`);
    if (Date.now() > deadline) throw new Error(`daemon not ready: ${stderr}`);
    try {
      const p = Number(fs.readFileSync(path.join(home, 'daemon_port'), 'utf8'));
      const r = await fetch(`http://127.0.0.1:${p}/health`);
      if (r.status === 200) {
        const token = fs.readFileSync(path.join(home, 'daemon_token'), 'utf8').trim();
        return {
          port: p, token, home, pid: child.pid,
          logText: () => fs.readFileSync(path.join(home, 'logs', 'daemon.log'), 'utf8'),
          async stop() {
            child.kill('SIGTERM');
            await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
            fs.rmSync(tmp, { recursive: true, force: true });
          },
        };
      }
    } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function remember(d, content, project) {
  const headers = { Authorization: `Bearer ${d.token}`, 'Content-Type': 'application/json' };
  if (project) headers['X-Project-Hash'] = project;
  const r = await fetch(`http://127.0.0.1:${d.port}/tools/remember`, {
    method: 'POST', headers, body: JSON.stringify({ content }),
  });
  if (r.status !== 200) throw new Error(`remember answered ${r.status}`);
  return r.json();
}
